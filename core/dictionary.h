#pragma once

// The user's replacement rules and the function that applies them to a transcript.
//
// Matching ignores letter case over all of Unicode (full lower-case mapping) and respects word
// boundaries for alphabetic scripts, while phrases in scripts written without spaces (Chinese,
// Japanese, Korean) match inside running text. The rules come from a user-editable file and from
// automatic learning, so the text, the number of rules, each phrase and the total work are
// bounded; exceeding a bound is a configuration error, never a hang.
//
// Thread contract: ci_replace holds the dictionary's lock for the whole call, across all rules;
// whoever replaces the rule list takes the same lock, so one call always sees one consistent list.

#include "core/error.h"
#include "core/guarded.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

struct ReplacementRule {
    std::string heard;
    std::string replacement;

    bool operator==(const ReplacementRule &) const = default;
};

// The effective rule list, applied in order; shared by the engine and its worker.
using Dictionary = Guarded<std::vector<ReplacementRule>>;

inline constexpr std::size_t max_transcript_bytes = 1048576;
inline constexpr std::size_t max_dictionary_rules = 512;
inline constexpr std::size_t max_phrase_bytes = 16384;
inline constexpr std::uint64_t replacement_work_budget = 268435456;
// Every rule re-reads the whole current text; each of its bytes costs this much of the budget.
inline constexpr std::uint64_t replacement_cost_per_byte = 40;

// What one replacement pass did, for tests and benchmarks that check the work stays linear.
struct ReplaceWork {
    std::uint64_t budget_charged = 0;
    // Bytes of folded text searched, summed over the rules.
    std::uint64_t searched_bytes = 0;
    // Steps of the phrase search (byte advances plus fallbacks); at most twice searched_bytes.
    std::uint64_t search_steps = 0;
};

// Applies every rule to text in order, each rule to the output of the ones before it; a rule never
// matches inside its own replacements. Blocks on the dictionary's lock, except that a text over
// max_transcript_bytes fails at once. Errors (all QuillsongError::Config): text over the length
// limit, more than max_dictionary_rules rules, a phrase over max_phrase_bytes, the work budget
// exhausted.
QResult<std::string> ci_replace(Dictionary &dictionary, std::string_view text);

// The same pass over a rule list the caller has already locked (or owns).
QResult<std::string> ci_replace_rules(std::span<const ReplacementRule> rules, std::string_view text,
                                      ReplaceWork *work = nullptr);

} // namespace quillsong
