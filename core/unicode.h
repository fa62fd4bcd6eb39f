#pragma once

// Character-level Unicode helpers over UTF-8 text: decoding that never reads past the end,
// the character classes the engine needs, the full lower-case fold and the full upper-case
// mapping of one character, and trimming by the White_Space property.
//
// Thread contract: pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillsong::unicode {

// One decoded character and the number of bytes it occupies.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The character starting at byte pos (pos < text.size()). Malformed UTF-8 (overlong forms,
// surrogates, truncated sequences, stray bytes) reads as U+FFFD of length 1, so callers can walk
// any byte string without reading past its end.
Decoded decode(std::string_view text, std::size_t pos);
// The last character of a non-empty text, decoded the same way.
Decoded decode_last(std::string_view text);

void append_utf8(std::string &out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The Unicode Lowercase property.
bool is_lowercase(char32_t c);
// The Unicode Uppercase property.
bool is_uppercase(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// The Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Hangul Jamo, kana, Hangul compatibility Jamo, CJK ideographs and Hangul syllables: scripts
// written without spaces between words.
bool is_wide_script(char32_t c);

// Whether c belongs to a script that puts spaces between words (Latin, Cyrillic, Greek,
// Devanagari, Hangul, ...). False for Chinese and Japanese (the wide-script characters other than
// Hangul, all of Han and kana, half-width forms included) and for the other scripts written
// without spaces: Bopomofo, Thai, Lao, Khmer and Myanmar.
bool is_spaced_script(char32_t c);

// Punctuation that closes something: closing brackets (Pe) and final quotation marks (Pf).
bool is_closing_punctuation(char32_t c);
// Punctuation that opens something: opening brackets (Ps), initial quotation marks (Pi) and the
// inverted marks "¿" and "¡".
bool is_opening_punctuation(char32_t c);
// The Terminal_Punctuation property (".", ",", "!", "?", ";", ":", the danda "।", the Arabic
// question mark "؟", ...) and the ellipsis "…".
bool is_terminal_punctuation(char32_t c);
// East Asian Width Wide or Fullwidth: full-width punctuation and the wide scripts.
bool is_wide(char32_t c);

// Appends the full lower-case mapping of c, without context (no final-sigma rule), so the
// mapping of a text is the concatenation of the mappings of its characters.
void append_lower(std::string &out, char32_t c);
// The full upper-case mapping of c in the root locale; may be several characters ("ß" -> "SS").
std::string upper_case(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

} // namespace quillsong::unicode
