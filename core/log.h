#pragma once

// The program's logger. Every module logs through it with its module path as the target
// ("quillsong_core::engine", "quillsong_app::models"). Records go to standard error and, once the
// application has started the file side, to "quillsong.log" in the data root.
//
// One record reads "[2026-12-09T13:10:26Z INFO  quillsong_app] message" followed by a line feed:
// the UTC time to the second, the level padded to five, the target (left out with its blank when
// empty); every further line of a message is indented by four blanks.
//
// The file side lets several processes of the application append to one log without cutting or
// interleaving records and without holding a caller up: a caller only queues its record, and the
// "quillsong-log" thread writes the queue in order. Each file write is serialised in the process
// by a first-come-first-served ticket lock and across processes by an flock on
// ".quillsong-log-write.lock", both within one 250 ms deadline. The queue holds at most 1 MiB
// (or one longer record); a record that finds it full is dropped (standard error still has it) and
// the number dropped is logged once the writer catches up. A forked child writes on the caller,
// having no writer, under the flock alone (the ticket lock it inherited may be held by a thread
// of the parent that it does not have); like any fork of a threaded process, one made while the
// writer allocates may leave the child's allocator locked, so a forking program forks after
// flush_file_logging (the program itself starts processes with posix_spawn). The file rotates to
// "quillsong.log.1" at 2 MiB. The first failure of the file side turns it off for the rest of the
// run with one notice on standard error; standard error keeps every record.
//
// The level filter comes from the environment variable QUILLSONG_LOG: a level ("debug"), or
// comma-separated directives "target=level" with an optional bare level as the default
// ("warn,quillsong_app::webui=debug"). A target directive covers that module and the modules
// below it ("quillsong_app" covers "quillsong_app::webui"); the longest match wins. "off" turns
// records off. Without the variable the filter is "info".
//
// Thread contract: every function may be called from any thread at any time.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Whether a record of this level and target passes the level filter.
bool enabled(Level level, std::string_view target);
// Writes one record (the message is already formatted).
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
    if (enabled(Level::Error, target))
        write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
    if (enabled(Level::Warn, target))
        write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
    if (enabled(Level::Info, target))
        write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
    if (enabled(Level::Debug, target))
        write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
    if (enabled(Level::Trace, target))
        write(Level::Trace, target, fmt::format(format, std::forward<Args>(args)...));
}

// The level filter. Directives that cannot be read are ignored.
class LevelFilter {
public:
    // The filter that lets info and more severe records of every target pass.
    LevelFilter();
    static LevelFilter parse(std::string_view directives);
    // QUILLSONG_LOG, or "info" when it is unset or empty.
    static LevelFilter from_environment();

    bool allows(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        std::optional<Level> max; // nothing: off
    };
    std::optional<Level> m_default = Level::Info;
    std::vector<Directive> m_directives; // longest target first
};

// Replaces the process's level filter; until the first call the filter is read from the
// environment on first use.
void set_filter(LevelFilter filter);

// The record exactly as written to standard error and the log file, line feed included.
std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message);

// Where records take their time from; nullptr restores the system clock. For tests.
using ClockFn = std::chrono::system_clock::time_point (*)();
void set_clock(ClockFn clock);

// Where the standard-error copy of each record (and the file side's notices) go; -1 restores
// descriptor 2. The descriptor must stay open while it is set. For tests.
void set_stderr_fd(int fd);

inline constexpr std::uint64_t max_log_file_size = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds log_write_deadline{250};
inline constexpr std::size_t max_log_queue_size = 1024 * 1024;
inline constexpr std::chrono::milliseconds log_stop_deadline{1000};

struct FileLogOptions {
    // The size at which the log rotates (and to which one record is cut in the file).
    std::uint64_t max_size = max_log_file_size;
    // How long one record may wait for its turn at the file; a write that cannot start by then
    // fails and turns the file side off, so a stuck writer elsewhere never stalls the program.
    std::chrono::milliseconds write_deadline = log_write_deadline;
    // How many bytes of records may wait for the writer; records beyond are dropped and counted.
    std::size_t queue_size = max_log_queue_size;
    // How long stopping the file side waits for the queued records; those still waiting then are
    // given up (standard error has them) and counted there.
    std::chrono::milliseconds stop_deadline = log_stop_deadline;
};

// Starts writing every record also to "quillsong.log" in data_root, creating the directory when
// missing. When it cannot be created the notice "could not create log directory {}: {}" goes to
// standard error and the file side is started anyway (its first write fails and turns it off).
// Replaces a file side started before.
void start_file_logging(const std::filesystem::path &data_root, FileLogOptions options = {});

// Waits (at most about four write deadlines) until the records logged so far are in the file or
// given up on; returns whether they were.
bool flush_file_logging();

// Writes what is queued, waiting at most the stop deadline for it; a writer still busy then is
// told to give up the rest (a wait for the file lock ends at once) and waited for one more stop
// deadline. It then turns the file side off without a notice and waits (at most four write
// deadlines) for a file write in progress on another thread to end, so that nothing touches the
// log files once it returns. With the defaults that is about a second when the file is only
// locked elsewhere, and three seconds at most when a write hangs. Used before the data root is
// emptied, and run when the program ends through exit(). A writer caught in a write that never
// returns is left running and reported on standard error.
void stop_file_logging();

// Whether records currently go to a log file.
bool file_logging_enabled();

struct Record {
    Level level;
    std::string target;
    std::string message;
};

// While alive, every record (whatever the level filter says) is also kept here, for tests.
class CaptureRecords {
public:
    CaptureRecords();
    ~CaptureRecords();
    CaptureRecords(const CaptureRecords &) = delete;
    CaptureRecords &operator=(const CaptureRecords &) = delete;

    std::vector<Record> records() const;
    // Whether some record of this level has a message containing text.
    bool contains(Level level, std::string_view text) const;
};

} // namespace quillsong::log
