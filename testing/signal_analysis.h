#pragma once

// Small measurements of recorded signals for audio tests.

#include <cmath>
#include <cstddef>
#include <span>

namespace quillsong::testing {

// The power of one frequency in the samples (Goertzel's algorithm).
inline double tone_power(std::span<const float> samples, double frequency, double rate) {
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (const float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

inline double rms(std::span<const float> samples) {
    double sum = 0.0;
    for (const float x : samples)
        sum += static_cast<double>(x) * x;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

} // namespace quillsong::testing
