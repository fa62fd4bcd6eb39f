#pragma once

// 16-bit mono PCM WAV files: the canonical 44-byte header ("RIFF", "WAVE", a 16-byte "fmt "
// chunk, "data") followed by the samples as signed little-endian values. Pure functions; the
// callers decide where and how the bytes are written.

#include <cstdint>
#include <span>
#include <string>

namespace quillsong::wav {

// A float sample as a 16-bit value: clamped to [-1, 1], scaled by 32,767 and truncated toward
// zero, so -1.0 becomes -32,767. A NaN becomes 0 (converting it would be undefined).
std::int16_t pcm16_from_float(float value);

// A whole mono 16-bit PCM WAV file at the given rate holding the samples. At most
// (2^32 - 45) / 2 samples fit the header's sizes; the callers stay far below.
std::string encode_mono_pcm16(std::span<const std::int16_t> samples, std::uint32_t rate);

} // namespace quillsong::wav
