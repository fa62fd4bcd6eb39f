#include "core/log.h"

#include "core/sys.h"
#include "core/thread.h"
#include "testing/background_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace qt = quillsong::testing;

namespace {

// How long a record may wait for the file when many writers share a busy machine.
constexpr std::chrono::milliseconds loaded_deadline = 60s;

// 2026-12-09T13:10:26Z
std::chrono::system_clock::time_point fixed_time() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1796821826));
}

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t count_of(const std::string &haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// A data root with the file side started in it, records on a fixed clock and standard error
// captured in a file.
class LogFileTest : public ::testing::Test {
public:
    void SetUp() override {
        m_stderr = ::open((m_dir.path() / "stderr.txt").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(m_stderr, 0);
        log::set_stderr_fd(m_stderr);
        log::set_clock(fixed_time);
        log::set_filter(log::LevelFilter());
        fs::create_directory(root());
    }
    void TearDown() override {
        log::stop_file_logging();
        log::set_stderr_fd(-1);
        log::set_clock(nullptr);
        ::close(m_stderr);
    }

    fs::path root() const { return m_dir.path() / "Quillsong"; }
    fs::path log_path() const { return root() / "quillsong.log"; }
    fs::path rotated_path() const { return root() / "quillsong.log.1"; }
    std::string captured_stderr() const { return read_all(m_dir.path() / "stderr.txt"); }
    std::string notice() const {
        return fmt::format("file logging disabled after a safe write/rotation failure at {}: ",
                           log_path().string());
    }

    qt::TempDir m_dir;
    int m_stderr = -1;
};

// A record whose lines all carry its writer and sequence number, so that a cut or an interleaving
// shows as a line that does not belong to the record around it.
std::string payload(int writer, int seq) {
    return fmt::format("w{} s{} head\nw{} s{} {}\nw{} s{} tail", writer, seq, writer, seq,
                       std::string(static_cast<std::size_t>(40 + seq % 60), 'x'), writer, seq);
}

struct ParsedRecord {
    int writer;
    int seq;
};

// Parses a log file into records; fails the test on any line that is not part of a whole record.
std::vector<ParsedRecord> parse_log(const std::string &text) {
    static const std::regex head(R"(\[2026-12-09T13:10:26Z INFO  stress\] w(\d+) s(\d+) head)");
    std::vector<ParsedRecord> records;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends inside a record";
    for (std::size_t i = 0; i < lines.size();) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, head)) {
            ADD_FAILURE() << "not a record start: " << lines[i];
            return records;
        }
        if (i + 2 >= lines.size()) {
            ADD_FAILURE() << "the file ends inside a record";
            return records;
        }
        const int writer = std::stoi(m[1]);
        const int seq = std::stoi(m[2]);
        const std::string expected =
            fmt::format("[2026-12-09T13:10:26Z INFO  stress] {}", payload(writer, seq));
        std::string actual = lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2];
        // The file indents continuation lines; the payload does not.
        std::string indented = expected;
        for (std::size_t pos = 0; (pos = indented.find('\n', pos)) != std::string::npos;)
            indented.insert(pos += 1, "    ");
        if (actual != indented) {
            ADD_FAILURE() << "cut or interleaved record:\n" << actual;
            return records;
        }
        records.push_back({writer, seq});
        i += 3;
    }
    return records;
}

// The rotated file and the log hold one stretch of the single order in which writers took the
// lock, so each writer's surviving records must be its last ones, without a gap.
void expect_each_writer_keeps_its_last_records(const fs::path &rotated, const fs::path &current,
                                               int records_per_writer) {
    std::vector<ParsedRecord> records = parse_log(read_all(rotated));
    for (const auto &r : parse_log(read_all(current)))
        records.push_back(r);
    EXPECT_FALSE(records.empty());
    std::map<int, std::vector<int>> by_writer;
    for (const auto &r : records)
        by_writer[r.writer].push_back(r.seq);
    for (const auto &[writer, seqs] : by_writer) {
        SCOPED_TRACE(writer);
        EXPECT_EQ(seqs.back(), records_per_writer - 1);
        for (std::size_t i = 1; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
    }
}

} // namespace

TEST(LogFormat, RecordsHaveTheFixedLayout) {
    struct Case {
        log::Level level;
        std::string target;
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {log::Level::Info, "quillsong_app", "started",
         "[2026-12-09T13:10:26Z INFO  quillsong_app] started\n"},
        {log::Level::Error, "quillsong_app::webui", "e",
         "[2026-12-09T13:10:26Z ERROR quillsong_app::webui] e\n"},
        {log::Level::Warn, "t", "w", "[2026-12-09T13:10:26Z WARN  t] w\n"},
        {log::Level::Debug, "t", "d", "[2026-12-09T13:10:26Z DEBUG t] d\n"},
        {log::Level::Trace, "t", "", "[2026-12-09T13:10:26Z TRACE t] \n"},
        {log::Level::Info, "", "no target", "[2026-12-09T13:10:26Z INFO ] no target\n"},
        {log::Level::Warn, "t", "one\ntwo\nthree",
         "[2026-12-09T13:10:26Z WARN  t] one\n    two\n    three\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log::format_record(fixed_time() + 999ms, c.level, c.target, c.message),
                  c.expected);
}

TEST(LogFilter, DirectivesChooseTheMostSpecificTarget) {
    using L = log::Level;
    struct Case {
        std::string directives;
        L level;
        std::string target;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"", L::Info, "quillsong_app", true},
        {"", L::Debug, "quillsong_app", false},
        {"debug", L::Debug, "quillsong_app", true},
        {"debug", L::Trace, "quillsong_app", false},
        {"DEBUG", L::Debug, "x", true},
        {"error", L::Warn, "x", false},
        {"off", L::Error, "x", false},
        {"warn,quillsong_app::webui=debug", L::Debug, "quillsong_app::webui", true},
        {"warn,quillsong_app::webui=debug", L::Debug, "quillsong_app::webui::pump", true},
        {"warn,quillsong_app::webui=debug", L::Info, "quillsong_app", false},
        // A directive covers whole path components, not a string prefix.
        {"warn,quillsong_app::web=debug", L::Debug, "quillsong_app::webui", false},
        {"quillsong_app=trace,quillsong_app::webui=error", L::Warn, "quillsong_app::webui", false},
        {"quillsong_app=trace,quillsong_app::webui=error", L::Trace, "quillsong_app::models", true},
        {"quillsong_app::webui=off", L::Error, "quillsong_app::webui", false},
        {"quillsong_app::webui=off", L::Info, "quillsong_core", true},
        {"quillsong_core", L::Trace, "quillsong_core::engine", true},
        // Unreadable directives are ignored; the default stays.
        {"loud,=debug,x=noisy", L::Info, "x", true},
        {"loud,=debug,x=noisy", L::Debug, "x", false},
        {" info , x = trace ", L::Trace, "x", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log::LevelFilter::parse(c.directives).allows(c.level, c.target), c.allowed)
            << "'" << c.directives << "' " << log::level_name(c.level) << " " << c.target;
}

TEST(LogFilter, EnvironmentVariableSetsTheFilter) {
    ::unsetenv("QUILLSONG_LOG");
    EXPECT_FALSE(log::LevelFilter::from_environment().allows(log::Level::Debug, "quillsong_app"));
    EXPECT_TRUE(log::LevelFilter::from_environment().allows(log::Level::Info, "quillsong_app"));
    ::setenv("QUILLSONG_LOG", "quillsong_app=debug", 1);
    EXPECT_TRUE(log::LevelFilter::from_environment().allows(log::Level::Debug, "quillsong_app"));
    EXPECT_FALSE(log::LevelFilter::from_environment().allows(log::Level::Debug, "quillsong_core"));
    ::unsetenv("QUILLSONG_LOG");
}

TEST_F(LogFileTest, RecordsGoToStandardErrorAndTheFileAlike) {
    log::start_file_logging(root());
    log::info("quillsong_app", "first");
    log::warn("quillsong_app::webui", "one\ntwo\nthree");
    log::debug("quillsong_app", "filtered out");
    ASSERT_TRUE(log::flush_file_logging());
    const std::string expected = "[2026-12-09T13:10:26Z INFO  quillsong_app] first\n"
                                 "[2026-12-09T13:10:26Z WARN  quillsong_app::webui] one\n"
                                 "    two\n"
                                 "    three\n";
    EXPECT_EQ(read_all(log_path()), expected);
    EXPECT_EQ(captured_stderr(), expected);
    for (const char *name : {"quillsong.log", ".quillsong-log-write.lock"})
        EXPECT_EQ(fs::status(root() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
}

TEST_F(LogFileTest, StartingCreatesAMissingDataRoot) {
    const fs::path nested = root() / "a" / "b";
    log::start_file_logging(nested);
    log::info("t", "x");
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_EQ(read_all(nested / "quillsong.log"), "[2026-12-09T13:10:26Z INFO  t] x\n");
}

// A data root that cannot be created is reported when the file side starts; its first write then
// fails and turns it off with the usual single notice.
TEST_F(LogFileTest, ADataRootThatCannotBeCreatedIsReportedAndTheFileSideTurnsOff) {
    qt::write_file(root() / "a", "a file where a directory belongs");
    const fs::path blocked = root() / "a" / "b";
    log::start_file_logging(blocked);
    EXPECT_NE(captured_stderr().find("could not create log directory " + blocked.string() + ": "),
              std::string::npos)
        << captured_stderr();
    log::info("t", "first");
    log::info("t", "second");
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_FALSE(log::file_logging_enabled());
    const std::string err = captured_stderr();
    EXPECT_EQ(count_of(err, "file logging disabled after a safe write/rotation failure at " +
                                (blocked / "quillsong.log").string() + ": "),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "] second\n"), 1u);
}

TEST_F(LogFileTest, RotatesBeforeARecordThatWouldPassTheLimit) {
    const std::string message(200 - 32, 'n');
    const std::string record = log::format_record(fixed_time(), log::Level::Info, "t", message);
    ASSERT_EQ(record.size(), 200u);
    struct Case {
        std::size_t existing;
        bool rotates;
    };
    // A record that fills the file to exactly the limit still goes into it.
    for (const Case c : {Case{2'097'000, true}, Case{log::max_log_file_size - 200, false},
                         Case{log::max_log_file_size - 199, true}}) {
        SCOPED_TRACE(c.existing);
        fs::remove(rotated_path());
        const std::string old(c.existing, 'o');
        { std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << old; }
        log::start_file_logging(root());
        log::info("t", "{}", message);
        ASSERT_TRUE(log::flush_file_logging());
        if (c.rotates) {
            EXPECT_EQ(read_all(rotated_path()), old);
            EXPECT_EQ(read_all(log_path()), record);
        } else {
            EXPECT_FALSE(fs::exists(rotated_path()));
            EXPECT_EQ(read_all(log_path()), old + record);
        }
        EXPECT_TRUE(log::file_logging_enabled());
    }
}

TEST_F(LogFileTest, ARecordLongerThanTheLimitIsCutInTheFileOnly) {
    log::start_file_logging(root());
    const std::string message(3 * 1024 * 1024, 'm');
    log::info("t", "{}", message);
    ASSERT_TRUE(log::flush_file_logging());
    const std::string record = log::format_record(fixed_time(), log::Level::Info, "t", message);
    EXPECT_EQ(captured_stderr(), record);
    EXPECT_EQ(read_all(log_path()), record.substr(0, log::max_log_file_size));
    EXPECT_FALSE(fs::exists(rotated_path()));
}

TEST_F(LogFileTest, AWidelyReadableLogBecomesPrivate) {
    { std::ofstream(log_path()) << "earlier\n"; }
    fs::permissions(log_path(), fs::perms(0644));
    log::start_file_logging(root());
    log::info("t", "x");
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(read_all(log_path()), "earlier\n[2026-12-09T13:10:26Z INFO  t] x\n");
}

TEST_F(LogFileTest, AFileFailureTurnsFileLoggingOffWithOneNotice) {
    struct Case {
        std::string name;
        std::function<void(const LogFileTest &)> arrange;
        std::string error_text;
    };
    const std::vector<Case> cases = {
        {"log is a symbolic link",
         [](const LogFileTest &t) {
             std::ofstream(t.m_dir.path() / "elsewhere") << "untouched";
             fs::create_symlink(t.m_dir.path() / "elsewhere", t.log_path());
         },
         "(os error 40)"},
        {"rotated log is a directory",
         [](const LogFileTest &t) {
             std::ofstream(t.log_path()) << std::string(log::max_log_file_size, 'o');
             fs::create_directory(t.rotated_path());
         },
         ""},
        {"log is a directory", [](const LogFileTest &t) { fs::create_directory(t.log_path()); },
         ""},
        {"lock file is a FIFO",
         [](const LogFileTest &t) {
             ::mkfifo((t.root() / ".quillsong-log-write.lock").c_str(), 0600);
         },
         "is not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::create_directory(root());
        ASSERT_EQ(::ftruncate(m_stderr, 0), 0);
        c.arrange(*this);
        log::start_file_logging(root());
        log::info("t", "first");
        log::info("t", "second");
        ASSERT_TRUE(log::flush_file_logging());
        EXPECT_FALSE(log::file_logging_enabled());
        const std::string err = captured_stderr();
        EXPECT_EQ(count_of(err, notice()), 1u) << err;
        EXPECT_NE(err.find(c.error_text), std::string::npos) << err;
        EXPECT_EQ(count_of(err, "] first\n"), 1u);
        EXPECT_EQ(count_of(err, "] second\n"), 1u);
    }
    EXPECT_EQ(read_all(m_dir.path() / "elsewhere"), "untouched");
}

// A writer that throws in the middle of a write turns the file side off and gives back its turn:
// a file side started again for the same file writes at once rather than waiting for a turn
// that nobody holds any more.
TEST_F(LogFileTest, AWriterThatThrowsGivesBackItsTurn) {
    log::start_file_logging(root());
    {
        sys::ScopedFaultHook hook(
            [](sys::Call, std::string_view subject) -> std::optional<sys::Fault> {
                if (subject.ends_with("quillsong.log"))
                    throw std::runtime_error("no memory left");
                return std::nullopt;
            });
        log::info("t", "lost");
        (void)log::flush_file_logging();
        EXPECT_FALSE(log::file_logging_enabled());
    }
    EXPECT_EQ(count_of(captured_stderr(), "file logging disabled after the log writer failed at"),
              1u)
        << captured_stderr();
    log::start_file_logging(root());
    log::info("t", "kept");
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_TRUE(log::file_logging_enabled()) << captured_stderr();
    EXPECT_EQ(read_all(log_path()),
              log::format_record(fixed_time(), log::Level::Info, "t", "kept"));
}

TEST_F(LogFileTest, StoppingIsQuietAndLeavesTheFilesAlone) {
    log::start_file_logging(root());
    log::info("t", "kept");
    log::stop_file_logging();
    fs::remove(log_path());
    fs::remove(root() / ".quillsong-log-write.lock");
    log::warn("t", "after stop");
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_FALSE(fs::exists(root() / ".quillsong-log-write.lock"));
    EXPECT_FALSE(log::file_logging_enabled());
    EXPECT_EQ(captured_stderr().find("file logging disabled"), std::string::npos);
    EXPECT_NE(captured_stderr().find("] after stop\n"), std::string::npos);
}

// Threads: this suite also runs under ThreadSanitizer.
class LogFileThreads : public LogFileTest {};

TEST_F(LogFileThreads, AnOutsideLockHolderTurnsFileLoggingOffOnce) {
    const fs::path ready = m_dir.path() / "ready";
    qt::BackgroundProcess holder({"flock", (root() / ".quillsong-log-write.lock").string(), "-c",
                                  "touch '" + ready.string() + "'; exec sleep 60"});
    ASSERT_TRUE(qt::wait_for_file(ready));
    log::start_file_logging(root());
    std::vector<WorkerThread> threads;
    for (int i = 0; i < 8; ++i)
        threads.push_back(spawn_thread(fmt::format("logger-{}", i), [i] {
                              log::info("t", "from thread {}", i);
                          }).value());
    for (auto &t : threads)
        EXPECT_FALSE(t.join());
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_FALSE(log::file_logging_enabled());
    const std::string err = captured_stderr();
    EXPECT_EQ(count_of(err, notice() + "timed out waiting for log write lock\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "file logging disabled"), 1u) << err;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(count_of(err, fmt::format("] from thread {}\n", i)), 1u) << i;
    EXPECT_EQ(read_all(log_path()), "");
}

TEST_F(LogFileThreads, ThreadsWritingTogetherKeepEveryRecordWhole) {
    // A loaded machine can keep a writer waiting for its turn far past the usual deadline; the
    // test is about whole records, not about speed.
    log::start_file_logging(root(), {.max_size = 32 * 1024, .write_deadline = loaded_deadline});
    ASSERT_EQ(::ftruncate(m_stderr, 0), 0);
    constexpr int thread_count = 8;
    constexpr int record_count = 200;
    std::vector<WorkerThread> threads;
    for (int w = 0; w < thread_count; ++w)
        threads.push_back(spawn_thread(fmt::format("logger-{}", w), [w] {
                              for (int s = 0; s < record_count; ++s)
                                  log::info("stress", "{}", payload(w, s));
                          }).value());
    for (auto &t : threads)
        EXPECT_FALSE(t.join());
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_TRUE(log::file_logging_enabled());
    EXPECT_TRUE(fs::exists(rotated_path()));
    expect_each_writer_keeps_its_last_records(rotated_path(), log_path(), record_count);
}

namespace {

// Holds the log's cross-process lock through a descriptor of its own, as another Quillsong
// process would.
class OutsideLock {
public:
    explicit OutsideLock(const fs::path &root)
        : m_fd(::open((root / ".quillsong-log-write.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                      0600)) {
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(::flock(m_fd, LOCK_EX), 0);
    }
    ~OutsideLock() { ::close(m_fd); }
    OutsideLock(const OutsideLock &) = delete;
    OutsideLock &operator=(const OutsideLock &) = delete;
    void release() { EXPECT_EQ(::flock(m_fd, LOCK_UN), 0); }

private:
    int m_fd;
};

std::string record_of(log::Level level, std::string_view target, std::string_view message) {
    return log::format_record(fixed_time(), level, target, message);
}

// How long a forked writer may take before the test calls it hung.
constexpr std::chrono::seconds child_deadline = 30s;

// The wait status of a forked child, or nothing when it still ran at the deadline (it is then
// killed, so that a hung child fails the test instead of holding it up).
std::optional<int> wait_for_child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Whether one byte came through the pipe before the deadline.
bool read_byte_within(int fd, std::chrono::milliseconds timeout) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    char byte = 0;
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &byte, 1) == 1;
}

} // namespace

// A caller never waits for the file: with the lock held elsewhere (and a deadline that would keep
// a waiting caller a minute) the records are only queued, and they land in order once it is free.
TEST_F(LogFileThreads, RecordsLoggedWhileTheFileIsLockedElsewhereLandInOrderAfterwards) {
    log::start_file_logging(root(), {.write_deadline = loaded_deadline});
    OutsideLock lock(root());
    for (int i = 0; i < 5; ++i)
        log::info("t", "record {}", i);
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += record_of(log::Level::Info, "t", fmt::format("record {}", i));
    EXPECT_EQ(captured_stderr(), expected);
    EXPECT_EQ(read_all(log_path()), "");
    lock.release();
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_EQ(read_all(log_path()), expected);
    EXPECT_TRUE(log::file_logging_enabled());
}

// A full queue drops what does not fit rather than hold the caller; once the writer catches up
// it says how many records it dropped, after the ones that came before them, and goes on.
TEST_F(LogFileThreads, AFullQueueDropsRecordsAndTheLogSaysHowMany) {
    const std::string one = record_of(log::Level::Info, "t", "record 0");
    log::start_file_logging(root(),
                            {.write_deadline = loaded_deadline, .queue_size = 3 * one.size()});
    constexpr int logged = 10;
    {
        OutsideLock lock(root());
        for (int i = 0; i < logged; ++i)
            log::info("t", "record {}", i);
        lock.release();
    }
    ASSERT_TRUE(log::flush_file_logging());
    log::info("t", "after");
    ASSERT_TRUE(log::flush_file_logging());
    EXPECT_EQ(count_of(captured_stderr(), "] record "), std::size_t{logged});

    // However far the writer had got when it met the lock, each record is in the file in its
    // order, or counted by the one drop notice that stands where it would have been.
    const std::string after = record_of(log::Level::Info, "t", "after");
    const std::string text = read_all(log_path());
    ASSERT_TRUE(text.ends_with(after)) << text;
    static const std::regex record(R"(\[[^\]]* INFO  t\] record (\d+))");
    static const std::regex notice(R"(\[[^\]]* WARN  quillsong_core::log\] (\d+) log records? )"
                                   R"(dropped while the log file was busy)");
    std::istringstream lines(text.substr(0, text.size() - after.size()));
    int next = 0;
    int written = 0;
    std::optional<int> dropped;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, record)) {
            const int n = std::stoi(m[1]);
            EXPECT_EQ(n - next, dropped.value_or(0)) << text;
            dropped.reset();
            next = n + 1;
            ++written;
        } else if (std::regex_match(line, m, notice)) {
            EXPECT_FALSE(dropped) << text;
            dropped = std::stoi(m[1]);
        } else {
            ADD_FAILURE() << "not a record of this test: " << line;
        }
    }
    EXPECT_EQ(logged - next, dropped.value_or(0)) << text;
    // The queue holds three; the writer may have taken up to three more before it met the lock.
    EXPECT_GE(written, 3) << text;
    EXPECT_LE(written, 6) << text;
    EXPECT_TRUE(log::file_logging_enabled());
}

// Stopping the file side writes what was queued before it, waiting for the lock to come free.
TEST_F(LogFileThreads, StoppingWritesTheQueuedRecordsFirst) {
    log::start_file_logging(root(), {.write_deadline = loaded_deadline});
    OutsideLock lock(root());
    log::info("t", "first");
    log::info("t", "second");
    auto releaser = spawn_thread("releaser", [&lock] {
                        std::this_thread::sleep_for(100ms);
                        lock.release();
                    }).value();
    log::stop_file_logging();
    EXPECT_FALSE(releaser.join());
    EXPECT_EQ(read_all(log_path()), record_of(log::Level::Info, "t", "first") +
                                        record_of(log::Level::Info, "t", "second"));
    EXPECT_FALSE(log::file_logging_enabled());
}

// Stopping waits for the queue only until its deadline: a file that stays locked elsewhere does
// not hold the program up record by record, and what was given up is counted on standard error
// (which has every record) rather than taken for a failed file.
TEST_F(LogFileThreads, StoppingGivesUpOnRecordsTheFileDidNotTakeByTheStopDeadline) {
    log::start_file_logging(root(), {.write_deadline = loaded_deadline, .stop_deadline = 200ms});
    OutsideLock lock(root());
    for (int i = 0; i < 3; ++i)
        log::info("t", "record {}", i);
    log::stop_file_logging();
    lock.release();
    EXPECT_EQ(read_all(log_path()), "");
    const std::string err = captured_stderr();
    EXPECT_EQ(count_of(err, fmt::format("3 log records not written to {}: the file side was "
                                        "stopped before the file was free\n",
                                        log_path().string())),
              1u)
        << err;
    EXPECT_EQ(count_of(err, notice()), 0u) << err;
    EXPECT_FALSE(log::file_logging_enabled());
}

// A program that ends through exit() right after logging still gets its records into the file.
// The child also replaces the file side it inherited, whose writer thread it does not have.
TEST_F(LogFileTest, RecordsQueuedAtExitReachTheFile) {
    int logged[2];
    ASSERT_EQ(::pipe2(logged, O_CLOEXEC), 0);
    log::start_file_logging(root());
    // A record written first: the writer is then idle, not starting up, when the child is forked.
    log::info("t", "before");
    ASSERT_TRUE(log::flush_file_logging());
    OutsideLock lock(root());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log::start_file_logging(root(), {.write_deadline = loaded_deadline});
        log::info("t", "last words");
        (void)!::write(logged[1], "x", 1);
        std::exit(0);
    }
    ::close(logged[1]);
    EXPECT_TRUE(read_byte_within(logged[0], child_deadline));
    ::close(logged[0]);
    lock.release();
    const auto status = wait_for_child(pid, std::chrono::steady_clock::now() + child_deadline);
    ASSERT_TRUE(status) << "the child did not end";
    // Only that it exited rather than died or hung: the leak checker of a sanitizer build,
    // run in a forked child of this threaded process, sometimes reports a thread's exit
    // bookkeeping and changes the exit code.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(read_all(log_path()), record_of(log::Level::Info, "t", "before") +
                                        record_of(log::Level::Info, "t", "last words"));
}

// A child forked while the parent's writer waits for the file (holding its turn in this
// process) neither waits for that turn, which no thread of the child will ever give back, nor
// hangs in exit(): its own record lands beside the parent's once the file is free. The writer's
// wait for the file lock allocates nothing, so the fork cannot catch it inside the allocator.
TEST_F(LogFileTest, AChildForkedWhileTheWriterWaitsForTheFileWritesAndExits) {
    log::start_file_logging(root(), {.write_deadline = loaded_deadline});
    OutsideLock lock(root());
    log::info("t", "parent");
    // Time for the writer to take its turn and start waiting for the file lock; a writer that
    // has not yet only makes this test weaker, never wrong.
    std::this_thread::sleep_for(200ms);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log::info("t", "child");
        std::exit(0);
    }
    lock.release();
    const auto status = wait_for_child(pid, std::chrono::steady_clock::now() + child_deadline);
    ASSERT_TRUE(status) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(*status));
    ASSERT_TRUE(log::flush_file_logging());
    const std::string text = read_all(log_path());
    EXPECT_NE(text.find(record_of(log::Level::Info, "t", "parent")), std::string::npos) << text;
    EXPECT_NE(text.find(record_of(log::Level::Info, "t", "child")), std::string::npos) << text;
    EXPECT_TRUE(log::file_logging_enabled());
}

// Several processes append to one log while it rotates many times, the parent through its writer
// thread while the children write. Each fork waits until that writer is idle: a child forked
// while another thread allocates can deadlock in the sanitizer's allocator, as after any fork of
// a threaded process.
TEST_F(LogFileTest, ProcessesWritingTogetherNeverCutOrInterleaveRecords) {
    constexpr int writer_count = 4;
    constexpr int record_count = 1500;
    constexpr int parent = writer_count;
    constexpr int parent_share = record_count / (writer_count + 1);
    constexpr std::uint64_t max_file_size = 64 * 1024;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::set_stderr_fd(devnull);
    log::start_file_logging(root(), {.max_size = max_file_size, .write_deadline = loaded_deadline});
    std::vector<pid_t> children;
    int parent_logged = 0;
    for (int w = 0; w < writer_count; ++w) {
        for (; parent_logged < (w + 1) * parent_share; ++parent_logged)
            log::info("stress", "{}", payload(parent, parent_logged));
        ASSERT_TRUE(log::flush_file_logging());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int s = 0; s < record_count; ++s)
                log::info("stress", "{}", payload(w, s));
            ::_exit(log::file_logging_enabled() ? 0 : 3);
        }
        children.push_back(pid);
    }
    for (; parent_logged < record_count; ++parent_logged)
        log::info("stress", "{}", payload(parent, parent_logged));
    const auto deadline = std::chrono::steady_clock::now() + 4 * child_deadline;
    for (const pid_t pid : children) {
        const auto status = wait_for_child(pid, deadline);
        ASSERT_TRUE(status) << "a writer did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "a writer lost its file";
    }
    EXPECT_TRUE(log::flush_file_logging());
    EXPECT_TRUE(log::file_logging_enabled());
    log::set_stderr_fd(m_stderr);
    ::close(devnull);

    EXPECT_LE(fs::file_size(rotated_path()), max_file_size);
    EXPECT_LE(fs::file_size(log_path()), max_file_size);
    EXPECT_GT(fs::file_size(rotated_path()), max_file_size / 2);
    expect_each_writer_keeps_its_last_records(rotated_path(), log_path(), record_count);
}
