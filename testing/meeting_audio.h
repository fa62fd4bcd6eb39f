#pragma once

// Speech-like audio as the tests and benchmarks of the meeting workers feed them: voices that
// differ in their spectrum as speakers do, silence, and 16-bit WAV files. Header-only and free
// of any test framework, so benchmarks use it as the tests do.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace quillsong::testing {

// One sample of a voice: a fundamental with a few falling harmonics, so that two voices differ
// in their spectrum as speakers do. index counts samples from the start of the voice.
inline std::int16_t voice_sample(double fundamental, std::uint64_t index, std::uint32_t rate) {
    const double t = static_cast<double>(index) / rate;
    double v = 0;
    for (int h = 1; h <= 4; ++h)
        v += std::sin(2 * std::numbers::pi * fundamental * h * t) / h;
    return static_cast<std::int16_t>(v * 0.25 * 32767);
}

inline void add_voice(std::vector<std::int16_t> &out, std::uint32_t rate, double fundamental,
                      double seconds) {
    const auto count = static_cast<std::uint64_t>(seconds * rate);
    for (std::uint64_t i = 0; i < count; ++i)
        out.push_back(voice_sample(fundamental, i, rate));
}

inline void add_silence(std::vector<std::int16_t> &out, std::uint32_t rate, double seconds) {
    out.insert(out.end(), static_cast<std::size_t>(seconds * rate), 0);
}

// The 44-byte header of a 16-bit PCM WAV whose samples, data_bytes of them, follow it.
inline std::string wav_header(std::uint32_t data_bytes, std::uint32_t rate,
                              std::uint16_t channels = 1) {
    std::string out;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    out += "RIFF";
    put(36 + data_bytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2, 4);
    put(channels * 2u, 2);
    put(16, 2);
    out += "data";
    put(data_bytes, 4);
    return out;
}

// A whole 16-bit WAV; interleaved samples when channels is above one.
inline std::string wav_bytes(const std::vector<std::int16_t> &samples, std::uint32_t rate,
                             std::uint16_t channels = 1) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = wav_header(data_bytes, rate, channels);
    for (const std::int16_t sample : samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        out.push_back(static_cast<char>(bits & 0xff));
        out.push_back(static_cast<char>(bits >> 8));
    }
    return out;
}

} // namespace quillsong::testing
