#pragma once

// Polling for the end-to-end scenarios, which watch a program they cannot be told about.

#include "testing/dictation_rig.h"

#include <chrono>
#include <functional>
#include <thread>

namespace quillsong::testing {

// Polls done until it holds or the deadline passes; whether it held.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds deadline = DictationRig::default_deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace quillsong::testing
