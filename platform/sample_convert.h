#pragma once

// The sample conversion table: every PCM sample format to a 32-bit float. The 8-, 16- and 24-bit
// formats land exactly in [-1, 1); for the 32- and 64-bit formats rounding may reach 1. Nothing
// is clamped: out-of-range floats, infinities and NaN pass unchanged. Divisions by powers of two
// are written as multiplications by the exact reciprocal, so every result is pinned.
//
// Thread contract: pure functions, callable from any thread (the audio threads call them).

#include "platform/audio_facility.h"

#include <cstdint>

namespace quillsong::audio {

// The C++ type a format's samples arrive in, and its conversion.
template <SampleFormat F> struct SampleTraits;

template <> struct SampleTraits<SampleFormat::I8> {
    using type = std::int8_t;
    static float to_f32(type s) { return static_cast<float>(s) * 0x1p-7f; }
};
template <> struct SampleTraits<SampleFormat::I16> {
    using type = std::int16_t;
    static float to_f32(type s) { return static_cast<float>(s) * 0x1p-15f; }
};
template <> struct SampleTraits<SampleFormat::I24> {
    using type = std::int32_t;
    // The value sits in the low 24 bits of its container; the top byte is ignored and bit 23
    // is the sign, whatever the container's upper byte holds.
    static float to_f32(type s) {
        const auto extended = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) << 8) >> 8;
        return static_cast<float>(extended) * 0x1p-23f;
    }
};
template <> struct SampleTraits<SampleFormat::I32> {
    using type = std::int32_t;
    static float to_f32(type s) { return static_cast<float>(s) * 0x1p-31f; }
};
template <> struct SampleTraits<SampleFormat::I64> {
    using type = std::int64_t;
    static float to_f32(type s) { return static_cast<float>(static_cast<double>(s) * 0x1p-63); }
};
template <> struct SampleTraits<SampleFormat::U8> {
    using type = std::uint8_t;
    static float to_f32(type s) { return static_cast<float>(static_cast<int>(s) - 128) * 0x1p-7f; }
};
template <> struct SampleTraits<SampleFormat::U16> {
    using type = std::uint16_t;
    static float to_f32(type s) {
        return static_cast<float>(static_cast<int>(s) - 32768) * 0x1p-15f;
    }
};
template <> struct SampleTraits<SampleFormat::U24> {
    using type = std::uint32_t;
    static float to_f32(type s) {
        return static_cast<float>(static_cast<std::int32_t>(s & 0xFFFFFFu) - 8388608) * 0x1p-23f;
    }
};
template <> struct SampleTraits<SampleFormat::U32> {
    using type = std::uint32_t;
    static float to_f32(type s) {
        return static_cast<float>(static_cast<double>(s) - 2147483648.0) * 0x1p-31f;
    }
};
template <> struct SampleTraits<SampleFormat::U64> {
    using type = std::uint64_t;
    static float to_f32(type s) {
        return static_cast<float>((static_cast<double>(s) - 0x1p63) * 0x1p-63);
    }
};
template <> struct SampleTraits<SampleFormat::F32> {
    using type = float;
    static float to_f32(type s) { return s; }
};
template <> struct SampleTraits<SampleFormat::F64> {
    using type = double;
    static float to_f32(type s) { return static_cast<float>(s); }
};

// Calls fn with std::integral_constant<SampleFormat, F> for a PCM format; false for DSD.
template <class Fn> bool dispatch_pcm_format(SampleFormat format, Fn &&fn) {
    using enum SampleFormat;
    switch (format) {
    case I8:
        fn(std::integral_constant<SampleFormat, I8>{});
        return true;
    case I16:
        fn(std::integral_constant<SampleFormat, I16>{});
        return true;
    case I24:
        fn(std::integral_constant<SampleFormat, I24>{});
        return true;
    case I32:
        fn(std::integral_constant<SampleFormat, I32>{});
        return true;
    case I64:
        fn(std::integral_constant<SampleFormat, I64>{});
        return true;
    case U8:
        fn(std::integral_constant<SampleFormat, U8>{});
        return true;
    case U16:
        fn(std::integral_constant<SampleFormat, U16>{});
        return true;
    case U24:
        fn(std::integral_constant<SampleFormat, U24>{});
        return true;
    case U32:
        fn(std::integral_constant<SampleFormat, U32>{});
        return true;
    case U64:
        fn(std::integral_constant<SampleFormat, U64>{});
        return true;
    case F32:
        fn(std::integral_constant<SampleFormat, F32>{});
        return true;
    case F64:
        fn(std::integral_constant<SampleFormat, F64>{});
        return true;
    case DsdU8:
    case DsdU16:
    case DsdU32:
        return false;
    }
    return false;
}

// Converts count samples of the format at data into out (which has room for count floats).
// False for a DSD format.
bool convert_samples(SampleFormat format, const void *data, std::size_t count, float *out);

} // namespace quillsong::audio
