/*
 * Splits UTF-8 text into code points by hand and asks ICU for the properties and case mappings of
 * what comes out. decode reads forward from a byte position; decode_last steps back to a likely
 * lead byte and lets decode judge it; trim uses both to narrow a view from its two ends. Malformed
 * input does not stop a walk: it comes back as U+FFFD with length 1, so a loop that adds length
 * still advances. No state is kept between calls.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <cstdint>

namespace quillsong::unicode {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

// The lead byte gives the length, its payload bits and the smallest value that length may encode;
// each further byte adds six bits. For E2 82 AC, c goes 0x2, 0x82, 0x20AC, which is above min
// 0x800, so the result is U+20AC with length 3.
Decoded decode(std::string_view text, std::size_t pos) {
    const auto *s = reinterpret_cast<const std::uint8_t *>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    const std::uint8_t lead = s[0];
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t c = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to
    // the last branch together with stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        min = 0x10000;
    } else {
        return {replacement_character, 1};
    }
    // Has to come before the loop, which reads up to s[length - 1] without a bounds check of its
    // own.
    if (left < length)
        return {replacement_character, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(s[i]))
            return {replacement_character, 1};
        c = (c << 6) | (s[i] & 0x3F);
    }
    // Rejects what the byte patterns alone let through: E0 80 80 gives 0, below min; ED A0 80
    // gives the surrogate U+D800; F4 90 80 80 gives 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {replacement_character, 1};
    return {c, length};
}

Decoded decode_last(std::string_view text) {
    std::size_t start = text.size() - 1;
    const auto *s = reinterpret_cast<const std::uint8_t *>(text.data());
    // Stops at the fourth byte from the end, since no UTF-8 sequence is longer.
    while (start > 0 && text.size() - start < 4 && is_continuation(s[start]))
        --start;
    const Decoded d = decode(text, start);
    // The decoded character must end exactly where the text ends. For 61 80 the walk lands on 61,
    // which decodes with length 1 and not 2, so the stray 80 is reported as a single bad byte.
    if (start + d.length == text.size())
        return d;
    return {replacement_character, 1};
}

// Expects a Unicode scalar value; surrogates and values above U+10FFFF are not filtered here.
void append_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_white_space(char32_t c) {
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_lowercase(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_uppercase(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC))
        return true;
    // Adds numeric characters that are not Alphabetic, such as U+00BD, the fraction one half.
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_wide_script(char32_t c) {
    // Fixed block ranges, so half-width katakana (U+FF71) and Bopomofo (U+3105) give false here;
    // is_spaced_script catches those by script.
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_spaced_script(char32_t c) {
    if (c < 0x80)
        return true;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    // Korean is matched like Chinese inside running text, but it is written with spaces.
    if (script == USCRIPT_HANGUL)
        return U_SUCCESS(status);
    // Tested after Hangul because these ranges include the Hangul syllables, which would otherwise
    // count as unspaced.
    if (is_wide_script(c))
        return false;
    switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
        return false;
    // Characters shared by many scripts, such as the dash U+2014, end up here and count as spaced;
    // a failed script lookup gives false.
    default:
        return U_SUCCESS(status);
    }
}

void append_lower(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    // The only unconditional full lower-case mapping that is longer than its simple mapping:
    // capital I with dot above becomes i followed by a combining dot above.
    if (c == 0x130) {
        // u_tolower maps one code point to one and would lose the combining dot, U+0307, whose
        // UTF-8 bytes are CC 87.
        out += "i\xCC\x87";
        return;
    }
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::string upper_case(char32_t c) {
    // Two units hold any code point in UTF-16; the append macro does no bounds check.
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t upper_length = u_strToUpper(upper, 8, source, source_length, "", &status);
    std::string out;
    if (U_FAILURE(status))
        return out;
    // U16_NEXT moves i itself and joins surrogate pairs, so the loop has no increment.
    for (int32_t i = 0; i < upper_length;) {
        UChar32 cp;
        U16_NEXT(upper, i, upper_length, cp);
        append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
}

bool is_closing_punctuation(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION;
}

bool is_opening_punctuation(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    // The two inverted marks have the general category of other punctuation, so the type test
    // misses them.
    return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION || c == U'\u00BF' ||
           c == U'\u00A1';
}

bool is_terminal_punctuation(char32_t c) {
    return c == U'\u2026' ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_TERMINAL_PUNCTUATION);
}

bool is_wide(char32_t c) {
    const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded d = decode(text, start);
        if (!is_white_space(d.code_point))
            break;
        start += d.length;
    }
    std::size_t end = text.size();
    // Bounded by start, so a text of white space alone gives an empty view. For C2 A0 61 20 the
    // first loop moves start to 2, this one moves end to 3, and "a" remains.
    while (end > start) {
        const Decoded d = decode_last(text.substr(0, end));
        if (!is_white_space(d.code_point))
            break;
        end -= d.length;
    }
    return text.substr(start, end - start);
}

} // namespace quillsong::unicode
