#pragma once

// Runs the main context for the tests of the interface: until a condition holds (with a
// deadline), or for a while.

#include <glib.h>

#include <chrono>
#include <thread>

namespace quillsong::testing {

// Iterates until done() holds; false when the deadline passed first.
template <typename Done>
bool iterate_until(Done done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void iterate_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    (void)iterate_until([&] { return std::chrono::steady_clock::now() >= end; });
}

} // namespace quillsong::testing
