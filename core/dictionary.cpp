#include "core/dictionary.h"

#include "core/log.h"
#include "core/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace quillsong {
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

// The full lower-case mapping of a text and, per character, where it lies in both texts. A text
// of ASCII only (most transcripts) folds byte for byte: its table is implied and never built.
class FoldedText {
public:
    void fold(std::string_view source) {
        m_folded.clear();
        m_ranges.clear();
        // Lower-case ASCII byte for byte, noting whether any other byte came along. The buffer is
        // written without being cleared first: on long texts clearing cost as much as folding.
        // The size handed to the callback is not used: GCC 12's library passes the grown
        // capacity there, not the size asked for.
        m_folded.resize_and_overwrite(source.size(), [&](char *out, std::size_t) {
            // Locals, not captures: stores through out may alias anything captured, which
            // keeps the compiler from folding many bytes at a time.
            const std::size_t size = source.size();
            unsigned char seen = 0;
            for (std::size_t i = 0; i < size; ++i) {
                const auto c = static_cast<unsigned char>(source[i]);
                seen |= c;
                out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            }
            m_ascii = seen < 0x80;
            return size;
        });
        if (m_ascii)
            return;
        m_folded.clear();
        m_folded.reserve(source.size() + source.size() / 8);
        m_ranges.reserve(source.size());
        for (std::size_t pos = 0; pos < source.size();) {
            const unicode::Decoded d = unicode::decode(source, pos);
            const auto folded_start = static_cast<std::uint32_t>(m_folded.size());
            unicode::append_lower(m_folded, d.code_point);
            m_ranges.push_back({folded_start, static_cast<std::uint32_t>(m_folded.size()),
                                static_cast<std::uint32_t>(pos),
                                static_cast<std::uint32_t>(pos + d.length), d.code_point});
            pos += d.length;
        }
    }

    const std::string &text() const { return m_folded; }
    std::size_t characters() const { return m_ascii ? m_folded.size() : m_ranges.size(); }

    FoldRange range(std::size_t index) const {
        if (!m_ascii)
            return m_ranges[index];
        // Letter case does not change which word-boundary class a character is in.
        const auto at = static_cast<std::uint32_t>(index);
        return {at, at + 1, at, at + 1, static_cast<unsigned char>(m_folded[index])};
    }

    // Index of the character whose folded form holds byte folded_pos, walking forward from the
    // character `from`, whose folded form starts at or before folded_pos.
    std::size_t character_at(std::size_t folded_pos, std::size_t from) const {
        if (m_ascii)
            return folded_pos;
        while (from + 1 < m_ranges.size() && m_ranges[from + 1].folded_start <= folded_pos)
            ++from;
        return from;
    }

    // Lets go of a character table grown for an unusually long text.
    void trim() {
        if (m_ranges.capacity() > 65536)
            std::vector<FoldRange>().swap(m_ranges);
    }

private:
    bool m_ascii = true;
    std::string m_folded;
    std::vector<FoldRange> m_ranges;
};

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
        std::uint32_t k = 0;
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
        // Bytes of the phrase's start looked for at once while nothing is matched. A few bytes
        // are rarer in a text than one, so far fewer places are tried; so few that the library's
        // search costs at most a small multiple of the bytes it passes, whatever the text.
        const std::size_t lead = std::min<std::size_t>(m, 4);
        std::size_t k = 0;
        std::size_t i = from;
        while (i < hay.size()) {
            if (k == 0) {
                // Nothing matched yet: jump to the next place where the phrase's start occurs.
                // No match can start before it, and a partial match there is exactly that start
                // (an earlier start would have been found).
                const void *hit = ::memmem(hay.data() + i, hay.size() - i, m_needle.data(), lead);
                if (hit == nullptr) {
                    steps += hay.size() - i;
                    return std::string_view::npos;
                }
                const auto at =
                    static_cast<std::size_t>(static_cast<const char *>(hit) - hay.data());
                steps += at - i + lead;
                i = at + lead;
                k = lead;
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

    const std::string &needle() const { return m_needle; }
    std::size_t size() const { return m_needle.size(); }

private:
    std::string m_needle;
    std::vector<std::uint32_t> m_fallback;
};

// Which pairs of adjacent bytes, and which single bytes, a folded text holds: one pass over the
// text tells which phrases cannot occur in it at all.
class BytePairs {
public:
    void scan(std::string_view text) {
        m_pairs.reset();
        m_bytes.reset();
        if (text.empty())
            return;
        auto previous = static_cast<unsigned char>(text[0]);
        m_bytes.set(previous);
        for (std::size_t i = 1; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            m_bytes.set(byte);
            m_pairs.set(static_cast<std::size_t>(previous) << 8 | byte);
            previous = byte;
        }
    }

    // False when the phrase certainly does not occur: one of its bytes or of the byte pairs at
    // its start is missing. (Looking at the first pairs only keeps the test short for long
    // phrases; a phrase that passes is searched for.)
    bool may_hold(std::string_view phrase) const {
        if (phrase.size() == 1)
            return m_bytes.test(static_cast<unsigned char>(phrase[0]));
        const std::size_t end = std::min<std::size_t>(phrase.size(), 33);
        for (std::size_t i = 1; i < end; ++i) {
            const auto pair = static_cast<std::size_t>(static_cast<unsigned char>(phrase[i - 1]))
                                  << 8 |
                              static_cast<unsigned char>(phrase[i]);
            if (!m_pairs.test(pair))
                return false;
        }
        return true;
    }

private:
    std::bitset<65536> m_pairs;
    std::bitset<256> m_bytes;
};

// Whether one side of a match keeps to a word boundary. An ordinary phrase fails only between
// two alphanumeric characters of spaced scripts; a strict phrase (a single wide-script character)
// fails next to any alphanumeric character, so one ideograph does not match inside a word. The
// edge of the text is passed as U+0000, which no word contains.
bool side_passes(char32_t outside, char32_t inside, bool strict) {
    if (!unicode::is_alphanumeric(outside))
        return true;
    if (strict)
        return false;
    if (unicode::is_wide_script(outside))
        return true;
    return !unicode::is_alphanumeric(inside) || unicode::is_wide_script(inside);
}

bool is_strict_phrase(std::string_view heard) {
    const unicode::Decoded d = unicode::decode(heard, 0);
    return d.length == heard.size() && unicode::is_wide_script(d.code_point);
}

// A rule ready for searching: its folded phrase with the search table. Rules with an empty
// phrase or one over the limit are never searched and stay unprepared.
struct PreparedRule {
    std::optional<PhraseSearch> search;
    bool strict = false;
};

// The rule list of the last pass on this thread, prepared. The engine applies the same list to
// every transcript, so folding the phrases and building their tables is done once per list
// rather than once per rule per transcript.
struct PreparedRules {
    std::vector<ReplacementRule> rules;
    std::vector<PreparedRule> prepared;
    // How many rules from each index on have a phrase to search for.
    std::vector<std::size_t> searchable_from;
};

const PreparedRules &prepare_rules(std::span<const ReplacementRule> rules) {
    thread_local PreparedRules cache;
    if (std::equal(rules.begin(), rules.end(), cache.rules.begin(), cache.rules.end()))
        return cache;
    cache.rules.assign(rules.begin(), rules.end());
    cache.prepared.assign(rules.size(), {});
    cache.searchable_from.assign(rules.size() + 1, 0);
    for (std::size_t i = rules.size(); i-- > 0;) {
        const auto &heard = rules[i].heard;
        const bool searchable = !heard.empty() && heard.size() <= max_phrase_bytes;
        cache.searchable_from[i] = cache.searchable_from[i + 1] + (searchable ? 1 : 0);
        if (!searchable)
            continue;
        cache.prepared[i].search.emplace(fold_phrase(heard));
        cache.prepared[i].strict = is_strict_phrase(heard);
    }
    return cache;
}

// Below this many rules left to try, searching for each is as cheap as the pass that tells
// which of them cannot occur.
constexpr std::size_t filter_min_rules = 8;

QResult<void> append_checked(std::string &out, std::string_view piece) {
    if (out.size() + piece.size() > max_transcript_bytes)
        return fail(text_length_error());
    out += piece;
    return {};
}

// Applies one rule to current. Returns whether anything was replaced; the new text is in out.
QResult<bool> apply_rule(const ReplacementRule &rule, const PreparedRule &prepared,
                         std::string_view current, const FoldedText &folded, std::string &out,
                         ReplaceWork &work) {
    const PhraseSearch &search = *prepared.search;
    const std::size_t phrase_length = search.size();
    out.clear();
    std::size_t copied = 0; // source bytes already accounted for in out
    bool replaced = false;
    std::size_t from = 0;
    // Hits come in text order, so the character of each is found by walking on from the last.
    std::size_t cursor = 0;
    work.searched_bytes += folded.text().size();
    while (true) {
        const std::size_t hit = search.find(folded.text(), from, work.search_steps);
        if (hit == std::string_view::npos)
            break;
        const std::size_t first = folded.character_at(hit, cursor);
        const std::size_t last = folded.character_at(hit + phrase_length - 1, first);
        cursor = last;
        const FoldRange first_range = folded.range(first);
        const FoldRange last_range = folded.range(last);
        // Resume after the whole last character whether or not this match is taken, so matches
        // never overlap and a match that ends inside an expanded character is not retried.
        from = last_range.folded_end;
        const std::size_t span_start = first_range.source_start;
        const std::size_t span_end = last_range.source_end;
        if (span_start < copied)
            continue;
        const char32_t before = first > 0 ? folded.range(first - 1).code_point : U'\0';
        const char32_t after =
            last + 1 < folded.characters() ? folded.range(last + 1).code_point : U'\0';
        if (!side_passes(before, first_range.code_point, prepared.strict) ||
            !side_passes(after, last_range.code_point, prepared.strict))
            continue;
        if (!replaced)
            out.reserve(current.size());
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
    if (rules.empty())
        return std::string(text);
    // The text is copied only once a rule changes it.
    std::string_view current = text;
    std::string changed;
    bool text_changed = false;
    ReplaceWork local;
    ReplaceWork &counters = work != nullptr ? *work : local;
    std::uint64_t budget = replacement_work_budget;
    const PreparedRules &cache = prepare_rules(rules);
    const std::vector<PreparedRule> &prepared = cache.prepared;
    // The fold and the byte pairs of a text are redone only after a rule changed it; a rule
    // whose phrase cannot occur in the text is not searched for. The budget is charged for every
    // rule as if it read the whole text.
    // The folded text and the buffer the next version of the text is built in live on with the
    // thread, like the prepared rules: on long texts, memory the process has not touched yet
    // cost more than all the searching.
    thread_local FoldedText folded;
    thread_local std::string next;
    BytePairs pairs;
    bool filtering = false;
    bool folded_current = false;
    // Phrases (by strictness) already searched in the current text without a replacement: a rule
    // with the same phrase finds the same nothing there.
    std::array<std::unordered_set<std::string_view>, 2> unchanged_by;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const ReplacementRule &rule = rules[i];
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
        if (!folded_current) {
            folded.fold(current);
            filtering = cache.searchable_from[i] >= filter_min_rules;
            if (filtering) {
                pairs.scan(folded.text());
                counters.searched_bytes += folded.text().size();
                counters.search_steps += folded.text().size();
            }
            unchanged_by[0].clear();
            unchanged_by[1].clear();
            folded_current = true;
        }
        const std::string_view needle = prepared[i].search->needle();
        auto &unchanged = unchanged_by[prepared[i].strict ? 1 : 0];
        if ((filtering && !pairs.may_hold(needle)) || unchanged.contains(needle))
            continue;
        if (TRY(apply_rule(rule, prepared[i], current, folded, next, counters))) {
            std::swap(changed, next);
            current = changed;
            text_changed = true;
            folded_current = false;
        } else {
            unchanged.insert(needle);
        }
    }
    folded.trim();
    return text_changed ? std::move(changed) : std::string(text);
}

QResult<std::string> ci_replace(Dictionary &dictionary, std::string_view text) {
    if (text.size() > max_transcript_bytes)
        return fail(text_length_error());
    return dictionary.with_lock(
        [&](const std::vector<ReplacementRule> &rules) { return ci_replace_rules(rules, text); });
}

} // namespace quillsong
