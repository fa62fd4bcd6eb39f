#pragma once

// The command-line audio tools the audio tests check against: sox reads written WAV files back
// and converts espeak-ng's speech to 16 kHz. A missing tool skips the test, or fails it under
// CI=true.

#include "core/command.h"

#include "testing/rig.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::meeting::testing_fixtures {

inline std::optional<std::string> tool_missing(const std::string &program) {
    if (std::filesystem::exists(program))
        return std::nullopt;
    return program + " is not installed (scripts/install.d, packages.txt)";
}

#define QUILLSONG_REQUIRE_TOOL(program)                                                            \
    QUILLSONG_REQUIRE_RIG(::quillsong::meeting::testing_fixtures::tool_missing(program))

// Runs a tool and returns its standard output; fails the test (and returns nothing) when it
// cannot run or exits non-zero.
inline std::optional<std::string> run_tool(const std::string &program,
                                           std::vector<std::string> args) {
    auto output = run_command(Command{program, std::move(args), std::nullopt, std::nullopt}, 120);
    if (!output.has_value()) {
        ADD_FAILURE() << program << " could not run: " << output.error().display();
        return std::nullopt;
    }
    if (!output->success()) {
        ADD_FAILURE() << program << " failed with status " << output->status << ": "
                      << output->stderr;
        return std::nullopt;
    }
    return output->stdout;
}

// The samples of an audio file as sox decodes them: mono 16-bit values at the file's own rate,
// or at `rate` when given (sox's resampler).
inline std::vector<std::int16_t> sox_read_s16(const std::filesystem::path &file,
                                              std::optional<std::uint32_t> rate = std::nullopt) {
    quillsong::testing::TempDir dir;
    const std::string raw = (dir / "out.s16").string();
    std::vector<std::string> args{file.string(),    "-c", "1", "-b", "16", "-e",
                                  "signed-integer", "-L"};
    if (rate)
        args.insert(args.end(), {"-r", std::to_string(*rate)});
    args.push_back(raw);
    if (!run_tool("/usr/bin/sox", args))
        return {};
    const std::string bytes = quillsong::testing::read_file(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline std::vector<float> as_floats(const std::vector<std::int16_t> &samples) {
    std::vector<float> out;
    out.reserve(samples.size());
    for (const auto s : samples)
        out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

} // namespace quillsong::meeting::testing_fixtures
