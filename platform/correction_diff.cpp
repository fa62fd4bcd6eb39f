/*
 * Turns one edit of a text field into (heard, corrected) pairs. Each position where the delivered
 * words stood is treated on its own: the text around it has to be unchanged, then the region
 * between is cut into units, aligned through a longest-common-subsequence table and split into
 * hunks where the two sides differ. Every hunk passes through the verdict of judge before it
 * becomes a pair. The positions append to one shared list, so their order decides which correction
 * of a repeated phrase is kept. Offsets are in code points; only the finished pairs and the side
 * limit are in UTF-8 bytes.
 */
#include "platform/correction_diff.h"

#include "core/unicode.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

namespace quillsong {
namespace {
bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Ideographs are taken out here because each must become a unit of its own; otherwise a run of
// them without spaces would be aligned as one long word.
bool is_word_character(char32_t c) {
    return unicode::is_alphanumeric(c) && !is_cjk_ideograph(c);
}

// Combining marks (a virama, an accent typed as its own character) belong to the word before.
bool is_mark(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
           type == U_ENCLOSING_MARK;
}

std::string encode_all(std::u32string_view text) {
    std::string out;
    for (char32_t c : text)
        unicode::append_utf8(out, c);
    return out;
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && unicode::is_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && unicode::is_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folds A to Z only; bytes of non-ASCII characters must match exactly, so an accented capital
// differs from its small form.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

enum class HunkVerdict { Pair, Skip, Stop };

// Decides what becomes of one trimmed hunk. Skip drops this hunk alone, Stop also abandons the
// hunks after it in the same position. Pure insertions and deletions arrive with one empty side
// and are skipped, since there is no phrase to map from or to.
HunkVerdict judge(std::u32string_view heard, std::u32string_view corrected,
                  const CorrectionLimits &limits) {
    if (heard.empty() || corrected.empty() || heard == corrected)
        return HunkVerdict::Skip;
    auto has_break = [](std::u32string_view side) {
        return side.find_first_of(U"\r\n") != std::u32string_view::npos;
    };
    if (has_break(heard) || has_break(corrected))
        return HunkVerdict::Skip;
    auto single_ideograph = [](std::u32string_view side) {
        return side.size() == 1 && is_cjk_ideograph(side.front());
    };
    if (single_ideograph(heard) || single_ideograph(corrected))
        return HunkVerdict::Skip;
    if (encode_all(heard).size() > limits.max_side_bytes ||
        encode_all(corrected).size() > limits.max_side_bytes)
        return HunkVerdict::Stop;
    // A side far longer than the other is a rewrite, not a misheard word.
    const std::size_t shorter = std::min(heard.size(), corrected.size());
    const std::size_t longer = std::max(heard.size(), corrected.size());
    // Lengths are in code points. With a shorter side of 2 the longer may have up to 3 * 2 + 8 =
    // 14; at 15 the hunk is skipped. The constant 8 leaves room for very short words.
    if (longer > 3 * shorter + 8)
        return HunkVerdict::Skip;
    return HunkVerdict::Pair;
}

// The pairs of one position; nothing when the edit is not inside it.
void diff_position(std::u32string_view found, std::u32string_view edited, std::size_t start,
                   std::size_t end, const CorrectionLimits &limits,
                   std::vector<CorrectionPair> &pairs) {
    // The lengths are compared before the substr calls below, because edited.size() - tail.size()
    // is unsigned and would wrap if the edited text were shorter than the kept parts.
    const std::u32string_view tail = found.substr(end);
    // The text before and after the inserted words must be unchanged; when the two overlap in
    // the edited text (the user deleted across the inserted words), nothing can be aligned.
    if (edited.size() < start + tail.size() || edited.substr(0, start) != found.substr(0, start) ||
        edited.substr(edited.size() - tail.size()) != tail)
        return;
    const std::u32string_view inserted = found.substr(start, end - start);
    const std::u32string_view changed = edited.substr(start, edited.size() - tail.size() - start);
    // Checked before cutting into units because the table grows with the product of both lengths:
    // two sides of 512 units already need 513 * 513 cells.
    if (inserted.size() > limits.max_region_characters ||
        changed.size() > limits.max_region_characters)
        return;

    const auto a = correction_units(inserted);
    const auto b = correction_units(changed);
    const std::size_t m = a.size(), n = b.size();
    // lcs[i][j]: the longest common subsequence of a[i..] and b[j..]; 512 characters give at
    // most 512 units, so 16 bits hold every length.
    std::vector<std::uint16_t> lcs((m + 1) * (n + 1), 0);
    // Row-major access. The extra last row and column stay zero and stand for an exhausted side,
    // so the fill needs no bounds checks.
    auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t & { return lcs[i * (n + 1) + j]; };
    // Filled from the end backwards, since each cell depends on its neighbours below, to the right
    // and diagonally. The walk afterwards can then go forwards from (0, 0).
    for (std::size_t i = m; i-- > 0;)
        for (std::size_t j = n; j-- > 0;)
            at(i, j) = a[i].text == b[j].text ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                              : std::max(at(i + 1, j), at(i, j + 1));

    struct Hunk {
        std::size_t a_begin, a_end, b_begin, b_end;
    };
    std::vector<Hunk> hunks;
    std::size_t i = 0, j = 0;
    while (i < m || j < n) {
        if (i < m && j < n && a[i].text == b[j].text) {
            ++i;
            ++j;
            continue;
        }
        // A hunk runs until the next matching units or the end of both sides. For "the cat sat"
        // against "the dog sat" the units are word, space, word, space, word, and the hunk is [2,
        // 3) on both sides.
        Hunk hunk{i, i, j, j};
        while ((i < m || j < n) && !(i < m && j < n && a[i].text == b[j].text)) {
            // Steps to the side that keeps the longer common subsequence, and on a tie consumes
            // the delivered side first. The test of j against n must come first: at(i, j + 1)
            // would lie outside the row when j equals n.
            if (j >= n || (i < m && at(i + 1, j) >= at(i, j + 1)))
                ++i;
            else
                ++j;
        }
        hunk.a_end = i;
        hunk.b_end = j;
        hunks.push_back(hunk);
    }
    // Too many separate differences discard the whole position, including hunks that would have
    // passed alone.
    if (hunks.size() > limits.max_hunks)
        return;

    auto span_text = [](std::u32string_view region, const std::vector<CorrectionUnit> &units,
                        std::size_t from, std::size_t to) -> std::u32string_view {
        if (from == to)
            return {};
        // Units cover their region without gaps, so the span from the first unit's start to the
        // last one's end is the exact original text, inner spaces included.
        return region.substr(units[from].start, units[to - 1].end - units[from].start);
    };
    for (const auto &hunk : hunks) {
        const auto heard = trim(span_text(inserted, a, hunk.a_begin, hunk.a_end));
        const auto corrected = trim(span_text(changed, b, hunk.b_begin, hunk.b_end));
        const auto verdict = judge(heard, corrected, limits);
        // Pairs already appended from earlier hunks stay in the list, and the caller goes on with
        // the next position.
        if (verdict == HunkVerdict::Stop)
            return;
        if (verdict == HunkVerdict::Skip)
            continue;
        CorrectionPair pair{encode_all(heard), encode_all(corrected)};
        // The same heard words corrected twice: the first correction stands.
        const bool known = std::any_of(pairs.begin(), pairs.end(), [&](const CorrectionPair &p) {
            // Only the delivered side is compared, so "Teh" and "teh" count as the same phrase
            // even when their corrections differ.
            return ascii_case_equal(p.inserted, pair.inserted);
        });
        if (!known)
            pairs.push_back(std::move(pair));
    }
}

} // namespace

// Cuts the text into adjacent units that together cover all of it. A mark extends a word already
// begun; one with no word before it becomes a unit by itself, as does punctuation. "a, b" gives
// "a", ",", " " and "b".
std::vector<CorrectionUnit> correction_units(std::u32string_view text) {
    std::vector<CorrectionUnit> units;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = text[pos];
        std::size_t end = pos + 1;
        if (is_word_character(c)) {
            while (end < text.size() && (is_word_character(text[end]) || is_mark(text[end])))
                ++end;
        } else if (unicode::is_white_space(c)) {
            while (end < text.size() && unicode::is_white_space(text[end]))
                ++end;
        }
        units.push_back({std::u32string(text.substr(pos, end - pos)), pos, end});
        pos = end;
    }
    return units;
}

std::vector<CorrectionPair>
diff_correction_units(std::u32string_view found, std::u32string_view edited,
                      std::span<const std::pair<std::size_t, std::size_t>> positions,
                      const CorrectionLimits &limits) {
    std::vector<CorrectionPair> pairs;
    if (found == edited)
        return pairs;
    // Each position is tried as if it were the only one edited. When "cat cat" becomes "dog cat",
    // the first occurrence gives a pair and the second gives none, because the text before it
    // changed. Ranges outside the found text are passed over.
    for (const auto &[start, end] : positions)
        if (start <= end && end <= found.size())
            diff_position(found, edited, start, end, limits, pairs);
    return pairs;
}

} // namespace quillsong
