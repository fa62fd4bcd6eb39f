#pragma once

// Bounds how much one page can put into the log. A page that fails in every animation frame or
// posts megabytes of error text would otherwise flood the log, and the log's rotation would then
// throw away the history that a fault report needs.
//
// Thread contract: not thread-safe; each page's limit is used on the main thread only.

#include "core/utf8.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillsong::webui {

// The longest page text kept in a log line, cut on a character boundary.
inline constexpr std::size_t page_log_text_limit = 1000;
inline constexpr std::size_t page_log_lines_per_minute = 20;

inline std::string cut_page_log_text(std::string_view text,
                                     std::size_t limit = page_log_text_limit) {
    return std::string(utf8::truncate_to_boundary(text, limit));
}

class PageLogLimit {
public:
    using Clock = std::chrono::steady_clock;

    struct Admission {
        bool log = false;
        // Lines held back in the minute that just ended; the caller logs one line saying so.
        std::size_t suppressed = 0;
    };

    // Admits at most page_log_lines_per_minute lines in each minute, counted from the first line
    // of that minute.
    Admission admit(Clock::time_point now) {
        Admission admission;
        if (!m_started || now - m_window_start >= std::chrono::minutes(1)) {
            admission.suppressed = m_suppressed;
            m_started = true;
            m_window_start = now;
            m_admitted = 0;
            m_suppressed = 0;
        }
        if (m_admitted < page_log_lines_per_minute) {
            ++m_admitted;
            admission.log = true;
        } else {
            ++m_suppressed;
        }
        return admission;
    }

private:
    bool m_started = false;
    Clock::time_point m_window_start{};
    std::size_t m_admitted = 0;
    std::size_t m_suppressed = 0;
};

} // namespace quillsong::webui
