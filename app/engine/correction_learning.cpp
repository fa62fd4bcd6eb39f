/*
 * Checks a report's pairs as a whole, merges them into a copy of the stored rules and saves that
 * copy against the revision it was loaded with. A conflicting save discards the merge and starts
 * again from the file, because the change list and the limit check depend on what the file then
 * held. The engine's rule list is replaced only after the save succeeded, so an unsaved correction
 * is not applied. Success and failure both end by filling the same result slot and then waking the
 * UI.
 */
#include "app/engine/correction_learning.h"

#include "app/dictionary/replacement_rules.h"
#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

namespace {

constexpr std::string_view log_target = "quillsong_app";

// A function-local static lets the test setter and the save loop share one hook. It stays empty
// until set, and calling an empty std::function throws, so the loop tests it first.
std::function<void()> &before_save_hook() {
    static std::function<void()> hook;
    return hook;
}

// Heard phrases match as the engine's rule list matches them (the first of a key counts there),
// so a learned correction replaces the rule that would otherwise shadow it instead of being
// added behind it and never applied.
bool heard_matches(std::string_view a, std::string_view b) {
    return heard_phrase_key(a) == heard_phrase_key(b);
}

// Returns the reason for refusal, or nullopt when the whole report is acceptable. One bad pair
// refuses them all, before the file is even loaded.
std::optional<std::string> validate_pairs(std::span<const CorrectionPair> pairs) {
    if (pairs.empty())
        return "no corrections were available to learn";
    for (const CorrectionPair &pair : pairs) {
        const ReplacementRule rule{pair.inserted, pair.corrected};
        if (auto too_long = rule_phrase_too_long(rule))
            return too_long;
        // A phrase holding the arrow, or white space at its ends, would read back from the file
        // as another rule; nothing is written then.
        if (parse_rule_line(rule_line(rule)) != rule)
            return fmt::format("the correction \"{}\" to \"{}\" cannot be written as a "
                               "dictionary rule",
                               pair.inserted, pair.corrected);
    }
    // Two pairs with the same heard key and the same correction pass. Differing corrections are
    // refused, since the merge would let the later one silently overwrite the earlier.
    for (std::size_t later = 1; later < pairs.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (heard_matches(pairs[earlier].inserted, pairs[later].inserted) &&
                pairs[earlier].corrected != pairs[later].corrected)
                return fmt::format("the same heard phrase maps to conflicting corrections: {}",
                                   pairs[later].inserted);
        }
    }
    return std::nullopt;
}

// The changes carry any rule they replaced; the stored rules and revision are those last saved, or
// those loaded when nothing had to change.
struct Learned {
    std::vector<CorrectionChange> changes;
    StoredRules stored;
};

// Merges the pairs into the rules; fails when a new rule would pass the rule limit.
Result<std::vector<CorrectionChange>, std::string>
merge_pairs(std::vector<ReplacementRule> &rules, std::span<const CorrectionPair> pairs) {
    std::vector<CorrectionChange> changes;
    for (const CorrectionPair &pair : pairs) {
        ReplacementRule learned{pair.inserted, pair.corrected};
        // Searches the list as changed so far, so a pair can also match a rule that an earlier
        // pair of this report added.
        auto found = std::find_if(rules.begin(), rules.end(), [&](const ReplacementRule &rule) {
            return heard_matches(rule.heard, pair.inserted);
        });
        if (found != rules.end()) {
            if (*found == learned)
                continue;
            // The old rule is copied into the change entry before it is overwritten. Overwriting
            // in place keeps the rule's position in the list.
            changes.push_back({learned.heard, learned.replacement, *found});
            *found = std::move(learned);
            continue;
        }
        // Only additions are limited: with a full list, a pair matching an existing rule still
        // replaces it, while a new phrase fails the whole merge.
        if (rules.size() >= max_dictionary_rules)
            return fail(fmt::format("the dictionary already has the maximum of {} rules",
                                    max_dictionary_rules));
        changes.push_back({learned.heard, learned.replacement, std::nullopt});
        rules.push_back(std::move(learned));
    }
    return changes;
}

Result<Learned, std::string> learn(const std::filesystem::path &data_root,
                                   std::span<const CorrectionPair> pairs) {
    if (auto invalid = validate_pairs(pairs))
        return fail(std::move(*invalid));
    for (int attempt = 1;; ++attempt) {
        auto loaded = load_user_replacement_rules(data_root);
        if (!loaded)
            return fail(std::move(loaded).error());
        // Merging works on a copy because the loaded rules are returned unaltered when nothing
        // changes; a failed merge's partial edits vanish with it.
        std::vector<ReplacementRule> rules = loaded->rules;
        auto changes = merge_pairs(rules, pairs);
        if (!changes)
            return fail(std::move(changes).error());
        // Every pair was already stored as it stands, so the file is not written and its loaded
        // revision remains the current one.
        if (changes->empty())
            return Learned{{}, {std::move(loaded->rules), std::move(loaded->revision)}};
        std::vector<std::string> lines;
        lines.reserve(rules.size());
        for (const ReplacementRule &rule : rules)
            lines.push_back(rule_line(rule));
        if (before_save_hook())
            before_save_hook()();
        auto saved = save_user_replacement_rules(data_root, loaded->revision, lines);
        if (saved)
            return Learned{std::move(*changes),
                           {std::move(saved->rules), std::move(saved->revision)}};
        // Only a conflict can be cured by loading again; other save errors end the run at once.
        if (saved.error().kind != RulesSaveError::Kind::Conflict)
            return fail(std::move(saved.error().message));
        // Tested after the save, so with a limit of 4 the fourth conflict gives up without a fifth
        // load.
        if (attempt == correction_save_attempts)
            return fail(std::string(
                "the dictionary kept changing while Quillsong tried to add the correction"));
    }
}

} // namespace

void learn_corrections(AppShared &shared, const std::filesystem::path &data_root,
                       std::span<const CorrectionPair> pairs) {
    auto learned = learn(data_root, pairs);
    if (!learned) {
        log::error(log_target, "automatic correction: {}", learned.error());
        shared.correction_result.with_lock([&](std::optional<CorrectionResult> &slot) {
            slot = CorrectionResult{
                false, fmt::format("Could not add that correction: {}", learned.error()), {}, {}};
        });
        wake_ui(shared);
        return;
    }
    // Built before taking the dictionary lock, which then covers just the move, and before the
    // stored rules are moved into the result below.
    auto effective = build_effective_rules(learned->stored.rules);
    shared.dictionary->with_lock(
        [&](std::vector<ReplacementRule> &rules) { rules = std::move(effective); });
    // The wording follows the number of pairs reported, not the number of rules changed.
    std::string message =
        pairs.size() == 1 ? "Correction added to Dictionary." : "Corrections added to Dictionary.";
    shared.correction_result.with_lock([&](std::optional<CorrectionResult> &slot) {
        slot = CorrectionResult{true, std::move(message), std::move(learned->changes),
                                std::move(learned->stored)};
    });
    // Woken after the slot is filled and its lock released, so the UI finds the result there.
    wake_ui(shared);
}

namespace correction_learning_testing {

void set_before_save(std::function<void()> hook) {
    before_save_hook() = std::move(hook);
}

} // namespace correction_learning_testing

} // namespace quillsong
