#pragma once

#include "app/launch_at_login.h"

#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

// Holds the login-entry state in memory; can be told to fail.
class FakeLaunchAtLogin final : public LaunchAtLogin {
public:
    Result<void, std::string> set(bool enabled) override {
        calls.push_back(enabled);
        if (failure)
            return fail(*failure);
        installed = enabled;
        return {};
    }
    bool matches_current_exe() override { return installed; }

    bool installed = false;
    std::optional<std::string> failure;
    std::vector<bool> calls;
};

} // namespace quillsong::testing
