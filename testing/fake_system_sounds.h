#pragma once

// A system sound service that records what it was asked. Registration succeeds for a file that
// exists on disk (as a real service needs it) unless its name is in refuse; ids count from 100.

#include "platform/cue.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quillsong::testing {

class FakeSystemSounds final : public cue::SystemSounds {
public:
    std::optional<std::uint32_t> register_sound(const std::filesystem::path &wav) override {
        std::lock_guard lock(mutex);
        registered.push_back(wav);
        if (refuse.contains(wav.filename().string()) || !std::filesystem::is_regular_file(wav))
            return std::nullopt;
        return next_id++;
    }
    void play(std::uint32_t id) override {
        std::lock_guard lock(mutex);
        played.push_back(id);
    }

    std::mutex mutex;
    std::set<std::string> refuse;
    std::vector<std::filesystem::path> registered;
    std::vector<std::uint32_t> played;
    std::uint32_t next_id = 100;
};

} // namespace quillsong::testing
