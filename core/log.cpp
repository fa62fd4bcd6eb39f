#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quillsong::log {
namespace {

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

bool enabled(Level level, std::string_view) {
    return level <= Level::Info || g_capture_count.load(std::memory_order_relaxed) > 0;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (g_capture_count.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(g_capture_mutex);
        g_captured.push_back(Record{level, std::string(target), std::string(message)});
    }
    if (level <= Level::Info)
        fmt::print(stderr, "[{:<5} {}] {}\n", level_name(level), target, message);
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
