#pragma once

#include "app/desktop/launch_at_login.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

// Holds the login-entry state in memory; can be told to fail.
class FakeLaunchAtLogin final : public LaunchAtLogin {
public:
    QResult<void> set(bool enabled) override {
        calls.push_back(enabled);
        if (on_set)
            on_set(enabled);
        std::optional<std::string> outcome = failure;
        if (!scripted.empty()) {
            outcome = scripted.front();
            scripted.pop_front();
        }
        if (outcome)
            return fail(QuillsongError::other(*outcome));
        installed = enabled;
        return {};
    }
    bool matches_current_exe() override { return installed; }

    bool installed = false;
    std::optional<std::string> failure;
    // Outcomes of the next calls to set, in order (nothing: success); failure applies after them.
    std::deque<std::optional<std::string>> scripted;
    std::vector<bool> calls;
    // Runs inside every call to set, before its outcome: lets a test act while a save is under way.
    std::function<void(bool)> on_set;
};

} // namespace quillsong::testing
