/*
 * Walks UTF-8 text one decoded character at a time, stepping by the byte length the decoder
 * reports, to lower-case, normalise, count or cut it. The LoweredText constructor builds the
 * lowered text and its offset tables in one pass, and lookups afterwards only search those tables.
 * The other functions keep no state between calls.
 */
#include "meeting/text.h"

#include "core/unicode.h"

#include <algorithm>

namespace quillsong::meeting {

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF);
}

LoweredText::LoweredText(std::string_view original) {
    m_lower.reserve(original.size());
    for (std::size_t pos = 0; pos < original.size();) {
        const auto [c, length] = unicode::decode(original, pos);
        unicode::append_lower(m_lower, c);
        pos += length;
        // Both tables gain one entry per original character, so an index found in one is valid in
        // the other. The ends never decrease, which the binary search relies on.
        m_lower_ends.push_back(m_lower.size());
        m_original_ends.push_back(pos);
    }
}

std::optional<std::size_t> LoweredText::original_offset(std::size_t lowered_offset) const {
    if (lowered_offset == 0)
        return 0;
    // If a 2-byte character lowers to 3 bytes and "a" follows, the tables hold {3, 4} and {2, 3}:
    // offset 3 gives 2, while offset 1 finds 3 and gives nothing.
    const auto it = std::lower_bound(m_lower_ends.begin(), m_lower_ends.end(), lowered_offset);
    if (it == m_lower_ends.end() || *it != lowered_offset)
        return std::nullopt;
    // Characters that map to nothing share an end; the first of them is the
    // boundary.
    return m_original_ends[static_cast<std::size_t>(it - m_lower_ends.begin())];
}

std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = unicode::decode(text, pos);
        unicode::append_lower(out, c);
        pos += length;
    }
    return out;
}

std::string normalize_text(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    bool in_space = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = unicode::decode(text, pos);
        if (unicode::is_white_space(c)) {
            in_space = true;
        } else {
            // The blank is written only before a following word, so leading and trailing white
            // space leave none: "  A  b " becomes "a b".
            if (in_space && !joined.empty())
                joined.push_back(' ');
            in_space = false;
            joined.append(text.substr(pos, length));
        }
        pos += length;
    }
    return lower_case(joined);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += unicode::decode(text, pos).length;
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n)
        pos += unicode::decode(text, pos).length;
    // The result points into the caller's buffer, which must outlive it.
    return text.substr(0, pos);
}

} // namespace quillsong::meeting
