#include "core/log.h"

#include "core/io_error.h"
#include "core/safe_file.h"
#include "core/sys.h"
#include "core/thread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace quillsong::log {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Serialises the file writes of one process for one lock path, first come first served. A writer
// that gives up waiting leaves its ticket in the abandoned set, so the writers queued behind it
// are not held up by a ticket that nobody will release. Each waiter sleeps on its own condition
// variable and a release wakes only the writer whose turn it is: waking every waiter would make
// them all fight for the mutex on every record.
struct TicketLock {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> abandoned;
    std::map<std::uint64_t, std::condition_variable *> waiting;

    IoResult<void> acquire(SteadyClock::time_point deadline) {
        std::unique_lock lock(mutex);
        if (next == std::numeric_limits<std::uint64_t>::max())
            return fail(
                IoError::with_message(IoErrorKind::Other, "log write lock ticket space exhausted"));
        const std::uint64_t ticket = next++;
        if (serving == ticket)
            return {};
        std::condition_variable turn;
        waiting.emplace(ticket, &turn);
        while (serving != ticket) {
            if (turn.wait_until(lock, deadline) == std::cv_status::timeout && serving != ticket) {
                waiting.erase(ticket);
                abandoned.insert(ticket);
                return fail(IoError::with_message(IoErrorKind::TimedOut,
                                                  "timed out waiting for log write lock"));
            }
        }
        waiting.erase(ticket);
        return {};
    }

    void release() {
        std::lock_guard lock(mutex);
        ++serving;
        while (abandoned.erase(serving) > 0)
            ++serving;
        // Notified under the mutex: the waiter's condition variable lives on its stack and is
        // gone once it returns.
        if (auto it = waiting.find(serving); it != waiting.end())
            it->second->notify_one();
    }
};

// Every LogFile of the process for one lock path shares one ticket lock.
std::shared_ptr<TicketLock> ticket_lock_for(const std::string &lock_path) {
    static auto *mutex = new std::mutex;
    static auto *table = new std::map<std::string, std::weak_ptr<TicketLock>>;
    std::lock_guard guard(*mutex);
    if (auto it = table->find(lock_path); it != table->end())
        if (auto existing = it->second.lock())
            return existing;
    std::erase_if(*table, [](const auto &entry) { return entry.second.expired(); });
    auto lock = std::make_shared<TicketLock>();
    (*table)[lock_path] = lock;
    return lock;
}

std::atomic<int> g_stderr_fd{STDERR_FILENO};
std::atomic<ClockFn> g_clock{nullptr};

// The time a record carries: the clock set for tests, or the system's.
std::chrono::system_clock::time_point now() {
    const ClockFn clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : std::chrono::system_clock::now();
}

// The standard-error copy: one write per record where the system allows it, so records of
// different threads and processes do not interleave there either. Failures are ignored.
void write_stderr(std::string_view text) {
    const int fd = g_stderr_fd.load(std::memory_order_relaxed);
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Opens a log or lock file, never through a symbolic link and never blocking on a FIFO, and
// makes sure it is a private regular file.
IoResult<sys::Fd> open_private_file(const std::string &path, int flags) {
    sys::Fd fd = TRY(sys::open(path, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
    const struct stat st = TRY(sys::fstat(fd));
    if (!S_ISREG(st.st_mode))
        return fail(IoError::with_message(IoErrorKind::Other,
                                          fmt::format("{} is not a regular file", path)));
    if ((st.st_mode & 077) != 0)
        TRY(sys::fchmod(fd, 0600));
    return fd;
}

IoResult<sys::Fd> open_log_file(const std::string &path) {
    return open_private_file(path, O_WRONLY | O_APPEND);
}

class LogFile {
public:
    LogFile(const std::filesystem::path &root, const FileLogOptions &options)
        : m_log_path((root / "quillsong.log").string()),
          m_rotated_path((root / "quillsong.log.1").string()),
          m_lock_path((root / ".quillsong-log-write.lock").string()),
          m_ticket_lock(ticket_lock_for(m_lock_path)), m_max_size(options.max_size),
          m_write_deadline(options.write_deadline), m_stop_deadline(options.stop_deadline),
          m_queue_size(options.queue_size), m_owner_pid(::getpid()) {
        auto writer = spawn_thread("quillsong-log", [this] { run_writer(); });
        if (writer) {
            m_writer = std::make_unique<WorkerThread>(std::move(*writer));
            m_has_writer = true;
        } else
            write_stderr(fmt::format("log writer thread could not start, writing the log file "
                                     "on each caller: {}\n",
                                     writer.error().display()));
    }

    // The writer has ended by now: every file side is stopped before it is let go (let_go).
    ~LogFile() { (void)stop_writer(); }
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    bool enabled() const { return m_enabled.load(std::memory_order_acquire); }
    // Whether this process started the writer: a forked child has a copy of the object but
    // not the thread.
    bool owned_here() const { return ::getpid() == m_owner_pid; }

    // Queues the record for the writer thread and returns at once; the record goes into the
    // file when the locks allow. A full queue drops the record and counts it.
    void write(std::string_view record) {
        if (!enabled())
            return;
        // Only the first part of a record ever reaches the file; keep no more of it than that.
        record = record.substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(record.size(), m_max_size)));
        // A forked child has no writer thread (and the writer's state may be half-changed in
        // its copy), and a writer that never started cannot take records: write on the caller.
        if (!owned_here() || !m_has_writer) {
            write_now(record);
            return;
        }
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_closed)
                return;
            // An empty queue takes any record, so one long record is never lost for its size.
            if (!m_queue.empty() && m_queued_bytes + record.size() > m_queue_size) {
                ++m_dropped;
                return;
            }
            m_queue.emplace_back(record);
            m_queued_bytes += record.size();
        }
        m_queue_changed.notify_all();
    }

    // Waits until every record queued so far is in the file (or given up on), at most until
    // deadline. Returns whether the queue was drained.
    bool flush(SteadyClock::time_point deadline) {
        if (!owned_here())
            return true;
        std::unique_lock lock(m_queue_mutex);
        return m_queue_changed.wait_until(
            lock, deadline, [this] { return m_queue.empty() && m_dropped == 0 && !m_busy; });
    }

    // Long enough for the record in hand to get its turn or give up, after which a failed file
    // side skips the rest.
    std::chrono::milliseconds flush_deadline() const { return 4 * m_write_deadline; }

    // Returns whether the writer ended; one that did not (a write that hangs) is left running,
    // and the caller keeps this object for it.
    bool disable_quietly() {
        // Records already queued still land: the caller stops the file side, it does not
        // take back what was logged before.
        const bool ended = stop_writer();
        m_enabled.store(false, std::memory_order_release);
        // Taking a ticket waits for the write in progress on another thread, if any; writers
        // behind it see the flag and leave the files alone. A forked child has no other thread,
        // and the ticket lock it inherited may have been held by one of the parent's.
        if (owned_here() && m_ticket_lock->acquire(SteadyClock::now() + flush_deadline()))
            m_ticket_lock->release();
        return ended;
    }

private:
    // The writer thread: takes what is queued in one go and writes it in order, so the callers
    // never wait for the cross-process lock. Records dropped while the queue was full are
    // reported after the records queued before them.
    void run_writer() {
        std::uint64_t given_up = 0;
        try {
            given_up = write_queue();
        } catch (const std::exception &e) {
            writer_failed(e.what());
        } catch (...) {
            writer_failed("unknown exception");
        }
        if (given_up > 0)
            write_stderr(fmt::format("{} log record{} not written to {}: the file side was "
                                     "stopped before the file was free\n",
                                     given_up, given_up == 1 ? "" : "s", m_log_path));
    }

    // Writes the queue in batches until the file side is closed and the queue is empty; returns
    // how many records were given up because stopping ran out of time.
    std::uint64_t write_queue() {
        std::uint64_t given_up = 0;
        std::unique_lock lock(m_queue_mutex);
        for (;;) {
            m_queue_changed.wait(lock,
                                 [this] { return !m_queue.empty() || m_dropped > 0 || m_closed; });
            if (m_queue.empty() && m_dropped == 0)
                return given_up;
            std::deque<std::string> batch = std::exchange(m_queue, {});
            const std::uint64_t dropped = std::exchange(m_dropped, 0);
            m_queued_bytes = 0;
            m_busy = true;
            lock.unlock();
            for (const auto &record : batch)
                if (!write_now(record, m_stop.get_token()))
                    ++given_up;
            if (dropped > 0 && !write_now(dropped_notice(dropped), m_stop.get_token()))
                given_up += dropped;
            lock.lock();
            m_busy = false;
            m_queue_changed.notify_all();
        }
    }

    // A writer that failed (out of memory) turns the file side off as a failed write does, and
    // takes no more records, so nothing waits for it and nothing piles up behind it.
    void writer_failed(std::string_view what) {
        if (m_enabled.exchange(false))
            write_stderr(fmt::format("file logging disabled after the log writer failed at {}: "
                                     "{}\n",
                                     m_log_path, what));
        {
            std::lock_guard lock(m_queue_mutex);
            m_closed = true;
            m_busy = false;
            m_queue.clear();
            m_queued_bytes = 0;
            m_dropped = 0;
        }
        m_queue_changed.notify_all();
    }

    // Ends the writer once it has written everything queued before, or once the stop deadline
    // has passed: then the record in hand stops waiting for the file and the rest are given up
    // (standard error has them all). Returns whether the writer ended; one caught in a write
    // that hangs is left running.
    bool stop_writer() {
        if (!owned_here())
            return true;
        {
            std::lock_guard lock(m_queue_mutex);
            m_closed = true;
        }
        m_queue_changed.notify_all();
        if (!m_writer || !m_writer->joinable())
            return true;
        if (!m_writer->wait_for(m_stop_deadline)) {
            m_stop.request_stop();
            if (!m_writer->wait_for(m_stop_deadline)) {
                write_stderr(
                    fmt::format("the log writer for {} did not stop; left running\n", m_log_path));
                m_writer->detach();
                return false;
            }
        }
        (void)m_writer->join();
        m_queue_changed.notify_all();
        return true;
    }

    std::string dropped_notice(std::uint64_t dropped) const {
        return format_record(now(), Level::Warn, "quillsong_core::log",
                             fmt::format("{} log record{} dropped while the log file was busy",
                                         dropped, dropped == 1 ? "" : "s"));
    }

    // Returns false only for a record given up because the file side is being stopped.
    bool write_now(std::string_view record, std::stop_token stop = {}) {
        if (!enabled())
            return true;
        if (stop.stop_requested())
            return false;
        const auto deadline = SteadyClock::now() + m_write_deadline;
        auto written = write_under_ticket(record, deadline, stop);
        if (!written && written.error().kind() == IoErrorKind::Interrupted)
            return false;
        if (!written && m_enabled.exchange(false))
            write_stderr(fmt::format("file logging disabled after a safe write/rotation failure "
                                     "at {}: {}\n",
                                     m_log_path, written.error().display()));
        return true;
    }

    // A forked child writes under the file lock alone: it has one thread, and the ticket lock it
    // inherited may be held by a thread of the parent that does not exist in it. The file lock
    // is taken on a descriptor of each write's own, so it serialises within a process as well.
    IoResult<void> write_under_ticket(std::string_view record, SteadyClock::time_point deadline,
                                      std::stop_token stop) {
        if (!owned_here())
            return write_under_file_lock(record, deadline, stop);
        TRY(m_ticket_lock->acquire(deadline));
        // Given back however the write ends, a throw included: a turn kept would make every later
        // write for this file in the process wait out its deadline.
        const struct Turn {
            TicketLock &lock;
            ~Turn() { lock.release(); }
        } turn{*m_ticket_lock};
        return enabled() ? write_under_file_lock(record, deadline, stop) : IoResult<void>{};
    }

    IoResult<void> write_under_file_lock(std::string_view record, SteadyClock::time_point deadline,
                                         std::stop_token stop) {
        if (SteadyClock::now() >= deadline)
            return fail(IoError::with_message(IoErrorKind::TimedOut,
                                              "timed out waiting for log write lock"));
        sys::Fd lock_fd = TRY(open_private_file(m_lock_path, O_RDWR));
        TRY(lock_file_with_deadline(lock_fd, deadline, "log write lock", LockMode::Exclusive,
                                    std::move(stop)));
        auto written = append(record);
        // Closing the descriptor releases the flock; unlock first so that the order is explicit.
        (void)sys::flock(lock_fd, LOCK_UN);
        return written;
    }

    IoResult<void> append(std::string_view record) {
        sys::Fd log_fd = TRY(open_log_file(m_log_path));
        const std::uint64_t n = std::min<std::uint64_t>(record.size(), m_max_size);
        const struct stat st = TRY(sys::fstat(log_fd));
        // n never exceeds the maximum, so this is "size + n > maximum" without overflow.
        if (static_cast<std::uint64_t>(st.st_size) > m_max_size - n) {
            TRY(log_fd.close());
            TRY(move_onto_regular_file(m_log_path, m_rotated_path));
            log_fd = TRY(open_log_file(m_log_path));
        }
        TRY(sys::write_all(log_fd, record.substr(0, static_cast<std::size_t>(n))));
        return log_fd.close();
    }

    const std::string m_log_path;
    const std::string m_rotated_path;
    const std::string m_lock_path;
    const std::shared_ptr<TicketLock> m_ticket_lock;
    const std::uint64_t m_max_size;
    const std::chrono::milliseconds m_write_deadline;
    const std::chrono::milliseconds m_stop_deadline;
    const std::size_t m_queue_size;
    const pid_t m_owner_pid;
    std::atomic<bool> m_enabled{true};

    std::mutex m_queue_mutex;
    std::condition_variable m_queue_changed;
    std::deque<std::string> m_queue;
    std::size_t m_queued_bytes = 0;
    std::uint64_t m_dropped = 0;
    bool m_busy = false;       // the writer holds a batch taken from the queue
    bool m_closed = false;     // no more records are taken; the writer ends once the queue is empty
    bool m_has_writer = false; // set before the object is shared, never changed after
    std::stop_source m_stop;   // requested when stopping runs out of time
    std::unique_ptr<WorkerThread> m_writer; // last: it runs on the members above
};

// The installed file side. Writers copy the pointer, so replacing it never pulls a LogFile away
// from under a write.
struct Sink {
    std::mutex mutex;
    std::shared_ptr<LogFile> file;
};

Sink &sink() {
    static auto *s = new Sink;
    return *s;
}

// Stops a file side that was replaced or stopped, on the caller that replaced or stopped it,
// and drops it. Kept instead: one inherited by a forked child (its writer's waits were copied
// mid-flight, and destroying their condition variable would wait for a thread that does not
// exist in this process), and one whose writer did not end and still runs on it.
void let_go(std::shared_ptr<LogFile> file) {
    static auto *kept = new std::vector<std::shared_ptr<LogFile>>;
    static auto *mutex = new std::mutex;
    if (file && (!file->owned_here() || !file->disable_quietly())) {
        std::lock_guard lock(*mutex);
        kept->push_back(std::move(file));
    }
}

std::shared_ptr<LogFile> current_file() {
    auto &s = sink();
    std::lock_guard lock(s.mutex);
    return s.file;
}

// The level filter is read on every record and replaced only by set-up and tests; replaced
// filters are kept so that a reader never sees one freed.
struct FilterState {
    std::mutex mutex;
    std::atomic<const LevelFilter *> current{nullptr};
    std::vector<std::unique_ptr<LevelFilter>> all;
};

FilterState &filter_state() {
    static auto *s = new FilterState;
    return *s;
}

const LevelFilter &current_filter() {
    auto &s = filter_state();
    if (const auto *f = s.current.load(std::memory_order_acquire))
        return *f;
    std::lock_guard lock(s.mutex);
    if (const auto *f = s.current.load(std::memory_order_acquire))
        return *f;
    s.all.push_back(std::make_unique<LevelFilter>(LevelFilter::from_environment()));
    s.current.store(s.all.back().get(), std::memory_order_release);
    return *s.all.back();
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "error")
        return Level::Error;
    if (lower == "warn" || lower == "warning")
        return Level::Warn;
    if (lower == "info")
        return Level::Info;
    if (lower == "debug")
        return Level::Debug;
    if (lower == "trace")
        return Level::Trace;
    return std::nullopt;
}

bool is_off(std::string_view text) {
    return text == "off" || text == "OFF" || text == "Off";
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Whether a directive for module covers target: the module itself or a module below it.
bool covers(std::string_view module, std::string_view target) {
    if (!target.starts_with(module))
        return false;
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

std::mutex g_capture_mutex;
std::atomic<int> g_capture_count{0};
std::vector<Record> g_captured;

} // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "INFO";
}

LevelFilter::LevelFilter() = default;

LevelFilter LevelFilter::parse(std::string_view directives) {
    LevelFilter filter;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        const std::string_view item = trim(directives.substr(0, comma));
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty())
            continue;
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            // A bare word is a default level, or a module that logs everything.
            if (is_off(item))
                filter.m_default = std::nullopt;
            else if (auto level = parse_level(item))
                filter.m_default = level;
            else
                filter.m_directives.push_back({std::string(item), Level::Trace});
            continue;
        }
        const std::string_view target = trim(item.substr(0, equals));
        const std::string_view value = trim(item.substr(equals + 1));
        if (target.empty())
            continue;
        if (is_off(value))
            filter.m_directives.push_back({std::string(target), std::nullopt});
        else if (auto level = parse_level(value))
            filter.m_directives.push_back({std::string(target), level});
    }
    // Longest target first, so the first directive that covers a target is the most specific;
    // among equal targets the last one written wins.
    std::reverse(filter.m_directives.begin(), filter.m_directives.end());
    std::stable_sort(
        filter.m_directives.begin(), filter.m_directives.end(),
        [](const Directive &a, const Directive &b) { return a.target.size() > b.target.size(); });
    return filter;
}

LevelFilter LevelFilter::from_environment() {
    const char *value = std::getenv("QUILLSONG_LOG");
    if (value == nullptr || *value == '\0')
        return LevelFilter();
    return parse(value);
}

bool LevelFilter::allows(Level level, std::string_view target) const {
    for (const auto &d : m_directives)
        if (covers(d.target, target))
            return d.max && level <= *d.max;
    return m_default && level <= *m_default;
}

void set_filter(LevelFilter filter) {
    auto &s = filter_state();
    std::lock_guard lock(s.mutex);
    s.all.push_back(std::make_unique<LevelFilter>(std::move(filter)));
    s.current.store(s.all.back().get(), std::memory_order_release);
}

std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::string out;
    out.reserve(32 + target.size() + message.size());
    fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {:<5}",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, level_name(level));
    if (!target.empty()) {
        out += ' ';
        out += target;
    }
    out += "] ";
    for (const char c : message) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    out += '\n';
    return out;
}

void set_clock(ClockFn clock) {
    g_clock.store(clock, std::memory_order_release);
}

void set_stderr_fd(int fd) {
    g_stderr_fd.store(fd < 0 ? STDERR_FILENO : fd, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
    return g_capture_count.load(std::memory_order_relaxed) > 0 ||
           current_filter().allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (g_capture_count.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(g_capture_mutex);
        g_captured.push_back(Record{level, std::string(target), std::string(message)});
    }
    if (!current_filter().allows(level, target))
        return;
    const std::string record = format_record(now(), level, target, message);
    // Standard error first and outside every lock, so a slow file never delays it.
    write_stderr(record);
    if (auto file = current_file())
        file->write(record);
}

void start_file_logging(const std::filesystem::path &data_root, FileLogOptions options) {
    std::error_code ec;
    std::filesystem::create_directories(data_root, ec);
    if (ec)
        write_stderr(fmt::format("could not create log directory {}: {}\n", data_root.string(),
                                 IoError::from_errno(ec.value()).display()));
    auto file = std::make_shared<LogFile>(data_root, options);
    {
        auto &s = sink();
        std::lock_guard lock(s.mutex);
        file = std::exchange(s.file, std::move(file));
    }
    let_go(std::move(file));
    // A program that ends through exit() writes what is still queued and ends the writer, so
    // that no record is lost and no thread is left running into the exit.
    static std::once_flag stop_at_exit;
    std::call_once(stop_at_exit, [] { std::atexit(stop_file_logging); });
}

bool flush_file_logging() {
    auto file = current_file();
    return !file || file->flush(SteadyClock::now() + file->flush_deadline());
}

void stop_file_logging() {
    std::shared_ptr<LogFile> file;
    {
        auto &s = sink();
        std::lock_guard lock(s.mutex);
        file = std::exchange(s.file, nullptr);
    }
    let_go(std::move(file));
}

bool file_logging_enabled() {
    const auto file = current_file();
    return file && file->enabled();
}

CaptureRecords::CaptureRecords() {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture_count.fetch_add(1) == 0)
        g_captured.clear();
}

CaptureRecords::~CaptureRecords() {
    g_capture_count.fetch_sub(1);
}

std::vector<Record> CaptureRecords::records() const {
    std::lock_guard lock(g_capture_mutex);
    return g_captured;
}

bool CaptureRecords::contains(Level level, std::string_view text) const {
    std::lock_guard lock(g_capture_mutex);
    for (const auto &r : g_captured)
        if (r.level == level && r.message.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace quillsong::log
