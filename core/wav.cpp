/*
 * Builds a WAV file in memory, writing each number low byte first by shifts, so the result does
 * not depend on the byte order of the machine.
 */
#include "core/wav.h"

#include <algorithm>
#include <cmath>

namespace quillsong::wav {
namespace {

void put_u32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string &out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

} // namespace

std::int16_t pcm16_from_float(float value) {
    if (std::isnan(value))
        return 0;
    // The clamp has to precede the cast, because converting a float outside the target's range is
    // undefined; 1.5 becomes 32,767.
    return static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
}

std::string encode_mono_pcm16(std::span<const std::int16_t> samples, std::uint32_t rate) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_bytes);
    out += "RIFF";
    // The size leaves out the first 8 bytes, so it is 44 - 8 = 36 plus the data: three samples
    // give 42.
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);        // PCM
    put_u16(out, 1);        // mono
    put_u32(out, rate);     // sample rate
    put_u32(out, rate * 2); // byte rate
    put_u16(out, 2);        // block align
    put_u16(out, 16);       // bits per sample
    out += "data";
    put_u32(out, data_bytes);
    for (const std::int16_t s : samples)
        put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

} // namespace quillsong::wav
