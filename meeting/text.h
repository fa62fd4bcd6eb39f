#pragma once

// Text helpers shared by the summary, the search and the exports: lower-casing
// that remembers where each character came from, the normalised form used to
// compare sentences and phrases, and character counts over UTF-8.
//
// Thread contract: pure functions, callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::meeting {

// CJK ideographs: U+3400 to U+4DBF, U+4E00 to U+9FFF and U+F900 to U+FAFF.
bool is_cjk_ideograph(char32_t c);

// A text lower-cased character by character (full mappings, so one character
// may become several), with the byte offsets where each original character's
// mapping starts and ends.
class LoweredText {
public:
    explicit LoweredText(std::string_view original);

    const std::string &text() const { return m_lower; }
    // The offset in the original text that corresponds to a character boundary of
    // the lowered text, or nothing when offset falls inside the mapping of one
    // character.
    std::optional<std::size_t> original_offset(std::size_t lowered_offset) const;

private:
    std::string m_lower;
    // For every original character, where its mapping ends in the lowered text
    // and where the character ends in the original, in order.
    std::vector<std::size_t> m_lower_ends;
    std::vector<std::size_t> m_original_ends;
};

std::string lower_case(std::string_view text);
// The white-space-separated words (Unicode white space) joined by single
// blanks, lower-cased.
std::string normalize_text(std::string_view text);
// The number of characters of a UTF-8 text.
std::size_t char_count(std::string_view text);
// The first count characters of a text (all of a shorter one).
std::string_view first_chars(std::string_view text, std::size_t count);

} // namespace quillsong::meeting
