#pragma once

// Polling for tests that watch work they cannot be told about: a program under test, or a
// worker thread that only shows its progress in state it publishes.

#include <chrono>
#include <functional>
#include <thread>

namespace quillsong::testing {

// Long enough for a loaded machine under a sanitizer; a wait that fails still ends the test.
inline constexpr std::chrono::seconds eventually_deadline{60};

// Polls done every poll until it holds or the deadline passes; whether it held.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds deadline = eventually_deadline,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace quillsong::testing
