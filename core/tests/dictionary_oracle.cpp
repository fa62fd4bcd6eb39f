// The replacement pass as it was before it learnt to skip rules that cannot occur: every rule
// folds its phrase and searches the whole text, and each hit looks its characters up by binary
// search. Kept unchanged as the oracle the faster pass is compared with.
#include "core/tests/dictionary_oracle.h"

#include "core/log.h"
#include "core/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace quillsong::dictionary_oracle {
namespace {

constexpr std::string_view log_target = "quillsong_core::engine";

QuillsongError limit_error(std::string message) {
    log::warn(log_target, "dictionary replacement stopped: {}", message);
    return QuillsongError::config(std::move(message));
}

QuillsongError text_length_error() {
    return limit_error(fmt::format("dictionary replacements would exceed the {}-byte transcript "
                                   "safety limit; shorten or remove the expanding rules",
                                   max_transcript_bytes));
}

QuillsongError rule_count_error() {
    return limit_error(fmt::format("dictionary contains more than {} rules", max_dictionary_rules));
}

QuillsongError phrase_error() {
    return limit_error(
        fmt::format("dictionary phrase exceeds the {}-byte safety limit", max_phrase_bytes));
}

QuillsongError budget_error() {
    return limit_error(fmt::format("dictionary replacement workload exceeds the {}-byte safety "
                                   "budget; shorten the transcript or dictionary",
                                   replacement_work_budget));
}

// One character of the searched text: where its lower-case form lies in the folded text and
// where the character itself lies in the source text.
struct FoldRange {
    std::uint32_t folded_start;
    std::uint32_t folded_end;
    std::uint32_t source_start;
    std::uint32_t source_end;
    char32_t code_point;
};

struct FoldedText {
    std::string folded;
    std::vector<FoldRange> ranges;
};

void fold_text(std::string_view source, FoldedText &out) {
    out.folded.clear();
    out.ranges.clear();
    out.folded.reserve(source.size() + source.size() / 8);
    out.ranges.reserve(source.size());
    std::size_t pos = 0;
    while (pos < source.size()) {
        const auto byte = static_cast<unsigned char>(source[pos]);
        if (byte < 0x80) {
            // Most transcripts are mostly ASCII: fold those bytes without the general path.
            const auto at = static_cast<std::uint32_t>(pos);
            const auto folded_at = static_cast<std::uint32_t>(out.folded.size());
            out.folded.push_back(
                static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
            out.ranges.push_back({folded_at, folded_at + 1, at, at + 1, byte});
            ++pos;
            continue;
        }
        const unicode::Decoded d = unicode::decode(source, pos);
        const auto folded_start = static_cast<std::uint32_t>(out.folded.size());
        unicode::append_lower(out.folded, d.code_point);
        out.ranges.push_back({folded_start, static_cast<std::uint32_t>(out.folded.size()),
                              static_cast<std::uint32_t>(pos),
                              static_cast<std::uint32_t>(pos + d.length), d.code_point});
        pos += d.length;
    }
}

std::string fold_phrase(std::string_view phrase) {
    std::string folded;
    folded.reserve(phrase.size());
    for (std::size_t pos = 0; pos < phrase.size();) {
        const unicode::Decoded d = unicode::decode(phrase, pos);
        unicode::append_lower(folded, d.code_point);
        pos += d.length;
    }
    return folded;
}

// Knuth-Morris-Pratt search: the text position never moves backwards and every fallback is paid
// for by an earlier advance, so a search over n bytes costs at most 2n steps whatever the phrase.
// (A naive search costs n times the phrase length on texts like "aaa…" against "aaa…ab".)
class PhraseSearch {
public:
    explicit PhraseSearch(std::string needle) : m_needle(std::move(needle)) {
        m_fallback.assign(m_needle.size(), 0);
        std::size_t k = 0;
        for (std::size_t i = 1; i < m_needle.size(); ++i) {
            while (k > 0 && m_needle[i] != m_needle[k])
                k = m_fallback[k - 1];
            if (m_needle[i] == m_needle[k])
                ++k;
            m_fallback[i] = k;
        }
    }

    // The start of the next occurrence at or after from, or npos.
    std::size_t find(std::string_view hay, std::size_t from, std::uint64_t &steps) const {
        const std::size_t m = m_needle.size();
        std::size_t k = 0;
        std::size_t i = from;
        while (i < hay.size()) {
            if (k == 0) {
                // Nothing matched yet: jump to the next byte that can start the phrase.
                const void *hit = std::memchr(hay.data() + i, m_needle[0], hay.size() - i);
                if (hit == nullptr) {
                    steps += hay.size() - i;
                    return std::string_view::npos;
                }
                const auto at =
                    static_cast<std::size_t>(static_cast<const char *>(hit) - hay.data());
                steps += at - i + 1;
                i = at + 1;
                k = 1;
            } else {
                ++steps;
                while (k > 0 && hay[i] != m_needle[k]) {
                    k = m_fallback[k - 1];
                    ++steps;
                }
                if (hay[i] == m_needle[k])
                    ++k;
                ++i;
            }
            if (k == m)
                return i - m;
        }
        return std::string_view::npos;
    }

    std::size_t size() const { return m_needle.size(); }

private:
    std::string m_needle;
    std::vector<std::size_t> m_fallback;
};

// Index of the character whose folded form holds byte folded_pos.
std::size_t character_at(const std::vector<FoldRange> &ranges, std::size_t folded_pos) {
    const auto after =
        std::upper_bound(ranges.begin(), ranges.end(), folded_pos,
                         [](std::size_t pos, const FoldRange &r) { return pos < r.folded_start; });
    return static_cast<std::size_t>(after - ranges.begin()) - 1;
}

// Whether one side of a match keeps to a word boundary. An ordinary phrase fails only between
// two alphanumeric characters of spaced scripts; a strict phrase (a single wide-script character)
// fails next to any alphanumeric character, so one ideograph does not match inside a word.
bool side_passes(std::optional<char32_t> outside, char32_t inside, bool strict) {
    if (!outside || !unicode::is_alphanumeric(*outside))
        return true;
    if (strict)
        return false;
    if (unicode::is_wide_script(*outside))
        return true;
    return !unicode::is_alphanumeric(inside) || unicode::is_wide_script(inside);
}

bool is_strict_phrase(std::string_view heard) {
    const unicode::Decoded d = unicode::decode(heard, 0);
    return d.length == heard.size() && unicode::is_wide_script(d.code_point);
}

QResult<void> append_checked(std::string &out, std::string_view piece) {
    if (out.size() + piece.size() > max_transcript_bytes)
        return fail(text_length_error());
    out += piece;
    return {};
}

// Applies one rule to current. Returns whether anything was replaced; the new text is in out.
QResult<bool> apply_rule(const ReplacementRule &rule, std::string_view current,
                         const FoldedText &folded, std::string &out, ReplaceWork &work) {
    const PhraseSearch search(fold_phrase(rule.heard));
    const bool strict = is_strict_phrase(rule.heard);
    const std::size_t phrase_length = search.size();
    const auto &ranges = folded.ranges;
    out.clear();
    std::size_t copied = 0; // source bytes already accounted for in out
    bool replaced = false;
    std::size_t from = 0;
    work.searched_bytes += folded.folded.size();
    while (true) {
        const std::size_t hit = search.find(folded.folded, from, work.search_steps);
        if (hit == std::string_view::npos)
            break;
        const std::size_t first = character_at(ranges, hit);
        const std::size_t last = character_at(ranges, hit + phrase_length - 1);
        // Resume after the whole last character whether or not this match is taken, so matches
        // never overlap and a match that ends inside an expanded character is not retried.
        from = ranges[last].folded_end;
        const std::size_t span_start = ranges[first].source_start;
        const std::size_t span_end = ranges[last].source_end;
        if (span_start < copied)
            continue;
        const std::optional<char32_t> before =
            first > 0 ? std::optional(ranges[first - 1].code_point) : std::nullopt;
        const std::optional<char32_t> after =
            last + 1 < ranges.size() ? std::optional(ranges[last + 1].code_point) : std::nullopt;
        if (!side_passes(before, ranges[first].code_point, strict) ||
            !side_passes(after, ranges[last].code_point, strict))
            continue;
        TRY(append_checked(out, current.substr(copied, span_start - copied)));
        TRY(append_checked(out, rule.replacement));
        copied = span_end;
        replaced = true;
    }
    if (replaced)
        TRY(append_checked(out, current.substr(copied)));
    return replaced;
}

} // namespace

QResult<std::string> ci_replace_rules(std::span<const ReplacementRule> rules, std::string_view text,
                                      ReplaceWork *work) {
    if (rules.size() > max_dictionary_rules)
        return fail(rule_count_error());
    std::string current(text);
    if (rules.empty())
        return current;
    ReplaceWork local;
    ReplaceWork &counters = work != nullptr ? *work : local;
    std::uint64_t budget = replacement_work_budget;
    FoldedText folded;
    bool folded_current = false;
    std::string next;
    for (const ReplacementRule &rule : rules) {
        if (rule.heard.size() > max_phrase_bytes || rule.replacement.size() > max_phrase_bytes)
            return fail(phrase_error());
        std::uint64_t charge = 0;
        if (__builtin_mul_overflow(replacement_cost_per_byte, std::uint64_t{current.size()},
                                   &charge) ||
            charge > budget)
            return fail(budget_error());
        if (current.size() > max_transcript_bytes)
            return fail(text_length_error());
        budget -= charge;
        counters.budget_charged += charge;
        if (rule.heard.empty())
            continue;
        // The fold of an unchanged text is unchanged, so it is only redone after a replacement.
        if (!folded_current) {
            fold_text(current, folded);
            folded_current = true;
        }
        if (TRY(apply_rule(rule, current, folded, next, counters))) {
            std::swap(current, next);
            folded_current = false;
        }
    }
    return current;
}

} // namespace quillsong::dictionary_oracle
