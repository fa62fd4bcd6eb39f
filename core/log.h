#pragma once

// The program's logger. Every module logs through it with its module path as the target
// ("quillsong_core::engine", "quillsong_app::models"). Records go to standard error and, once the
// application has started the file side, to the log file in the data root.
//
// Thread contract: every function may be called from any thread at any time.

#include <fmt/format.h>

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
