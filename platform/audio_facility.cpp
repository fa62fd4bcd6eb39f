/*
 * Classifies a SampleFormat by name, by bytes per sample and by whether it is PCM, using three
 * independent switches that share no state. Each switch names every enumerator and has no default,
 * so a compiler that warns about unhandled enumerators flags all three when a format is added. The
 * return after each one answers only for values outside the enumeration.
 */
#include "platform/audio_facility.h"

namespace quillsong::audio {

std::string_view sample_format_name(SampleFormat format) {
    using enum SampleFormat;
    switch (format) {
    case I8:
        return "I8";
    case I16:
        return "I16";
    case I24:
        return "I24";
    case I32:
        return "I32";
    case I64:
        return "I64";
    case U8:
        return "U8";
    case U16:
        return "U16";
    case U24:
        return "U24";
    case U32:
        return "U32";
    case U64:
        return "U64";
    case F32:
        return "F32";
    case F64:
        return "F64";
    case DsdU8:
        return "DsdU8";
    case DsdU16:
        return "DsdU16";
    case DsdU32:
        return "DsdU32";
    }
    return "unknown";
}

std::size_t sample_format_bytes(SampleFormat format) {
    using enum SampleFormat;
    switch (format) {
    case I8:
    case U8:
    case DsdU8:
        return 1;
    case I16:
    case U16:
    case DsdU16:
        return 2;
    case I24:
    case U24:
    case I32:
    case U32:
    case F32:
    case DsdU32:
        return 4;
    case I64:
    case U64:
    case F64:
        return 8;
    }
    // Never zero, so a caller can divide a byte count by the result.
    return 1;
}

bool is_pcm_format(SampleFormat format) {
    using enum SampleFormat;
    switch (format) {
    case DsdU8:
    case DsdU16:
    case DsdU32:
        return false;
    case I8:
    case I16:
    case I24:
    case I32:
    case I64:
    case U8:
    case U16:
    case U24:
    case U32:
    case U64:
    case F32:
    case F64:
        return true;
    }
    // An unlisted value is classed with DSD, not taken as convertible.
    return false;
}

} // namespace quillsong::audio
