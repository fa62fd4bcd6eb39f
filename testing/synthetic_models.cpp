/*
 * Makes test models and audio by running external tools, and keeps the results in a cache
 * directory below the build tree. Both kinds of file go through build_once, which publishes a
 * directory only when its tools have succeeded. The noise bursts are computed in memory and touch
 * neither tools nor cache.
 */
#include "testing/synthetic_models.h"

#include "core/command.h"
#include "testing/temp_dir.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace fs = std::filesystem;

namespace quillsong::testing {

namespace {

constexpr std::uint64_t tool_timeout_seconds = 60;

fs::path generator_script() {
    return fs::path(QUILLSONG_SOURCE_DIR) / "testing" / "models" / "make_models.py";
}

// A tool that cannot run and one that exits with a failure both become an error text, the latter
// with its stderr.
Result<void, std::string> run_tool(const std::string &program, std::vector<std::string> args) {
    Command command{program, std::move(args), std::nullopt, std::nullopt};
    auto output = run_command(command, tool_timeout_seconds);
    if (!output.has_value())
        return fail(fmt::format("{} could not run: {}", program, output.error().display()));
    if (!output->success())
        return fail(
            fmt::format("{} failed with status {}: {}", program, output->status, output->stderr));
    return {};
}

// Makes dir with make(dir) unless it exists: builds into a fresh sibling and renames it into
// place, so concurrent test processes never see a half-written directory.
Result<void, std::string>
build_once(const fs::path &dir,
           const std::function<Result<void, std::string>(const fs::path &)> &make) {
    std::error_code error;
    if (fs::is_directory(dir, error))
        return {};
    fs::create_directories(dir.parent_path(), error);
    // A sibling stays on the same filesystem, which rename needs, and the process id keeps
    // concurrent builders apart. Leftovers of an earlier process with the same id are removed
    // first.
    const fs::path work =
        dir.parent_path() / fmt::format("{}.{}.tmp", dir.filename().string(), ::getpid());
    fs::remove_all(work, error);
    fs::create_directories(work, error);
    if (error)
        return fail(fmt::format("create {}: {}", work.string(), error.message()));
    auto made = make(work);
    if (!made.has_value()) {
        fs::remove_all(work, error);
        return made;
    }
    // Renaming onto a directory that already has files fails, which is how a slower process learns
    // that it lost the race.
    if (::rename(work.c_str(), dir.c_str()) != 0) {
        // Another process finished first; its copy is as good as ours.
        fs::remove_all(work, error);
        if (!fs::is_directory(dir, error))
            return fail(fmt::format("rename {} to {}: {}", work.string(), dir.string(),
                                    std::strerror(errno)));
    }
    return {};
}

fs::path cache_root() {
    // Hashing the script's text gives each generator version its own directory, so an edited
    // script never reuses old models. The speech sits below the same directory and is made again
    // too.
    const std::string script = read_file(generator_script());
    return fs::path(QUILLSONG_BINARY_DIR) / "synthetic-models" /
           fmt::format("{:016x}", std::hash<std::string>{}(script));
}

} // namespace

Result<SyntheticModels, std::string> synthetic_models() {
    const fs::path root = cache_root() / "models";
    TRY(build_once(root, [](const fs::path &work) {
        return run_tool("/usr/bin/python3", {generator_script().string(), work.string()});
    }));
    return SyntheticModels{root};
}

Result<std::vector<float>, std::string> spoken_sentence_16k() {
    const fs::path dir = cache_root() / "speech";
    const auto speak = [](const fs::path &work) -> Result<void, std::string> {
        const std::string wav = (work / "sentence.wav").string();
        TRY(run_tool("/usr/bin/espeak-ng",
                     {"-v", "en-us", "-w", wav,
                      "Hello world, this is a short test of the speech recognizer."}));
        return run_tool("/usr/bin/sox", {wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                         "signed-integer", (work / "sentence.s16").string()});
    };
    TRY(build_once(dir, speak));
    const std::string raw = read_file(dir / "sentence.s16");
    if (raw.size() < 2)
        return fail(fmt::format("no audio in {}", (dir / "sentence.s16").string()));
    // Two bytes make one sample, and an odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<float> samples(raw.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t value = 0;
        std::memcpy(&value, raw.data() + 2 * i, 2);
        // Maps -32768 to -1.0 and 32767 to just under 1.0.
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

std::vector<float> noise_bursts_16k(const std::vector<int> &burst_ms) {
    constexpr int rate_per_ms = 16;
    // 400 ms at 16 samples per ms is 6400 zeros. A single burst of 100 ms adds 1600 noise samples
    // and 6400 more zeros, 14400 in all.
    std::vector<float> samples(400 * rate_per_ms, 0.0f);
    std::uint32_t state = 2463534242u;
    for (int ms : burst_ms) {
        for (int i = 0; i < ms * rate_per_ms; ++i) {
            // A xorshift step: the fixed start makes every run the same, and it must not be zero,
            // since zero would stay zero.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The remainder runs from 0 to 20000, so samples lie within ±0.3; 15000 gives 0.5,
            // then 0.15.
            samples.push_back((static_cast<float>(state % 20001) / 10000.0f - 1.0f) * 0.3f);
        }
        samples.insert(samples.end(), 400 * rate_per_ms, 0.0f);
    }
    return samples;
}

} // namespace quillsong::testing
