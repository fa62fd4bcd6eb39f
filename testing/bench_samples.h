#pragma once

// The figures of a benchmark that times whole runs of a real program, a few of them each: the
// median and the spread (the fastest and the slowest run) of each measure, printed as a table for
// people reading the run, with the medians on the benchmark's row as counters; and how such a
// benchmark gives up when it cannot measure.
//
// Thread contract: one benchmark thread.

#include "testing/program_process.h"

#include <benchmark/benchmark.h>

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::testing {

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Ends the benchmark with status 1 and the reason on standard error: a benchmark that cannot
// measure must not look like one that measured. std::exit runs no destructor of a local object,
// so whatever the benchmark started must be ended before: see the overload below.
[[noreturn]] inline void give_up(const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::exit(1);
}

// Kills the program started (it would outlive the benchmark on the rig's display), removes the
// scratch directory it ran in when one is named, and gives up.
[[noreturn]] inline void give_up(ProgramProcess &program, const std::string &why,
                                 const std::filesystem::path &scratch = {}) {
    program.signal(SIGKILL);
    (void)program.wait(std::chrono::seconds(10));
    std::error_code ignored;
    if (!scratch.empty())
        std::filesystem::remove_all(scratch, ignored);
    give_up(why);
}

class BenchSamples {
public:
    void add(const std::string &measure, double ms) {
        auto found = std::find_if(m_samples.begin(), m_samples.end(),
                                  [&](const auto &entry) { return entry.first == measure; });
        if (found == m_samples.end())
            found = m_samples.insert(m_samples.end(), {measure, {}});
        found->second.push_back(ms);
    }

    // A line per measure on standard output under the title, in the order the measures were
    // first added, and a counter NAME_med per measure; all in milliseconds.
    void report(benchmark::State &state, const std::string &title) const {
        std::printf("%s\n  %-22s %9s %9s %9s %5s\n", title.c_str(), "ms", "median", "min", "max",
                    "runs");
        for (const auto &[name, values] : m_samples) {
            const double low = *std::min_element(values.begin(), values.end());
            const double high = *std::max_element(values.begin(), values.end());
            state.counters[name + "_med"] = median(values);
            std::printf("  %-22s %9.1f %9.1f %9.1f %5zu\n", name.c_str(), median(values), low, high,
                        values.size());
        }
        std::fflush(stdout);
    }

private:
    static double median(std::vector<double> values) {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        const std::size_t mid = values.size() / 2;
        return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    }

    std::vector<std::pair<std::string, std::vector<double>>> m_samples;
};

} // namespace quillsong::testing
