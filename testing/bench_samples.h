#pragma once

// The figures of a benchmark that times whole runs of a real program, a few of them each: the
// median and the spread (the fastest and the slowest run) of each measure, printed as a table for
// people reading the run, with the medians on the benchmark's row as counters.
//
// Thread contract: one benchmark thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::testing {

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
