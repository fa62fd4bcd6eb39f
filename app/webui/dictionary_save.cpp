/*
 * Checks the rule list a page sends, saves it to the rules file under a revision check and builds
 * the answer for the page. A list passes through validate_page_rules, then
 * save_dictionary_from_page, and the answer goes to adopt_saved_rules, which hands its rules to
 * the engine. An empty revision in an answer means that it carries no rules; refusals are built
 * that way, so they leave the engine's rules alone. The JSON functions at the end turn rules and
 * correction records into the form the pages read. No state is kept here between calls.
 */
#include "app/webui/dictionary_save.h"

#include "app/dictionary/replacement_rules.h"
#include "core/log.h"
#include "core/unicode.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace quillsong::webui {

namespace {

constexpr std::string_view log_target = "quillsong_app::webui";
constexpr std::string_view single_line_text =
    "Dictionary entries need one non-empty, single-line phrase on each side.";

// Pairs stay below the document limit with their " => " and line end counted (5 bytes).
constexpr std::size_t document_pair_ceiling = dictionary_document_limit - 4;
// With it the pair "teh" and "the" counts 3 + 3 + 5 = 11 bytes, the length of its line in the
// document.
constexpr std::size_t line_overhead = 5;

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Accepts exactly 64 lower-case hexadecimal digits. A page message without a revision arrives here
// as an empty string and fails on the length.
bool is_revision(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Expects both sides trimmed already. The heard side is checked for emptiness and length before
// the written one, so the first fault found decides the message.
Result<void, std::string> check_pair(std::string_view heard, std::string_view written) {
    if (heard.empty())
        return fail(std::string(single_line_text));
    if (heard.size() > dictionary_side_limit)
        return fail(fmt::format("Dictionary phrases must be at most {} UTF-8 bytes.",
                                dictionary_side_limit));
    if (written.empty())
        return fail(std::string(single_line_text));
    if (written.size() > dictionary_side_limit)
        return fail(fmt::format("Dictionary phrases must be at most {} UTF-8 bytes.",
                                dictionary_side_limit));
    // A heard side "a=>b" would give the line "a=>b => c", with two places to split it. The
    // written side follows the separator and may contain "=>", but a line break on either side
    // would tear the rule in two.
    if (heard.starts_with('#') || heard.find("=>") != std::string_view::npos ||
        has_line_break(heard) || has_line_break(written))
        return fail(std::string(single_line_text));
    return {};
}

// The common form of a refusal: revision and rules stay empty.
DictionaryResult answer(std::string message, std::uint64_t request_id, bool ok, bool conflict) {
    return DictionaryResult{std::move(message), ok, conflict, request_id, {}, {}};
}

} // namespace

// All or nothing: the first pair that fails refuses the whole list, so a page never has only part
// of its rules saved.
Result<std::vector<std::string>, std::string> validate_page_rules(const nlohmann::json &rules) {
    if (!rules.is_array())
        return fail(std::string(single_line_text));
    // Counts the elements as sent, including blank ones that the loop would skip: 513 entries are
    // refused even when some are empty.
    if (rules.size() > dictionary_rule_limit)
        return fail(fmt::format("Dictionary has {} rules; at most {} are allowed.", rules.size(),
                                dictionary_rule_limit));
    std::vector<std::string> lines;
    std::size_t document = 0;
    for (const auto &element : rules) {
        // Elements that are not a pair of texts are left out without an error, and members after
        // the second are ignored.
        if (!element.is_array() || element.size() < 2 || !element[0].is_string() ||
            !element[1].is_string())
            continue;
        const auto heard = unicode::trim(element[0].get_ref<const std::string &>());
        const auto written = unicode::trim(element[1].get_ref<const std::string &>());
        // A row blank on both sides is dropped; one blank on a single side goes on to check_pair
        // and is refused.
        if (heard.empty() && written.empty())
            continue;
        TRY(check_pair(heard, written));
        // Each side is at most 16 KiB here, so the sums cannot overflow.
        if (document + heard.size() + written.size() >= document_pair_ceiling)
            return fail(fmt::format("Dictionary rules exceed the {}-byte document safety limit.",
                                    dictionary_document_limit));
        // The check above lets the sides bring the sum to 1048571 at most; with these 5 bytes that
        // is exactly the limit of 1048576.
        document += heard.size() + written.size() + line_overhead;
        lines.push_back(fmt::format("{} => {}", heard, written));
    }
    return lines;
}

DictionaryResult save_dictionary_from_page(const std::filesystem::path &data_root,
                                           std::uint64_t request_id, std::string_view revision,
                                           const std::vector<std::string> &lines) {
    // Refused before the file is touched. The log names the cause, while the page gets the general
    // text.
    if (!is_revision(revision)) {
        log::warn(log_target, "save dictionary: {}",
                  "dictionary revision is invalid; reload Dictionary and try again");
        return answer(std::string(dictionary_unavailable_text), request_id, false, false);
    }
    auto saved = save_user_replacement_rules(data_root, revision, lines);
    if (saved)
        return DictionaryResult{
            "Saved", true, false, request_id, std::move(saved->revision), std::move(saved->rules)};
    // Every kind except Other is handled as a conflict below.
    if (saved.error().kind == RulesSaveError::Kind::Other) {
        log::error(log_target, "save dictionary: {}", saved.error().message);
        return answer(fmt::format("Could not save dictionary: {}", saved.error().message),
                      request_id, false, false);
    }
    log::warn(log_target, "save dictionary conflict: {}", saved.error().message);
    // A separate read after the failed save, so the answer holds whatever the file contains by
    // now.
    auto current = load_user_replacement_rules(data_root);
    if (!current) {
        log::error(log_target, "save dictionary conflict could not reload the latest document: {}",
                   current.error());
        return answer("Dictionary changed outside this window, but the latest file could not be "
                      "reloaded. Reopen this window before editing.",
                      request_id, false, true);
    }
    // Not a success, yet it has a revision, so adopt_saved_rules also gives these reloaded rules
    // to the engine.
    return DictionaryResult{"Dictionary changed outside this window. Your list was reloaded; make "
                            "your change again.",
                            false,
                            true,
                            request_id,
                            std::move(current->revision),
                            std::move(current->rules)};
}

void store_dictionary_result(Guarded<std::optional<DictionaryResult>> &slot,
                             std::uint64_t request_id, std::string text) {
    // Built before the lock is taken, which is then held for one move only.
    auto result = answer(std::move(text), request_id, false, false);
    slot.with_lock([&](std::optional<DictionaryResult> &stored) { stored = std::move(result); });
}

void adopt_saved_rules(AppShared &shared, const DictionaryResult &result) {
    // The test is on the revision, not on the rules: an empty list with a revision is a real
    // dictionary whose last rule was deleted, and the engine must drop its old rules.
    if (result.revision.empty())
        return;
    // Built outside the lock: the engine holds it for a whole transcript.
    auto effective = build_effective_rules(result.rules);
    shared.dictionary->with_lock(
        [&](std::vector<ReplacementRule> &rules) { rules = std::move(effective); });
}

nlohmann::json rules_json(const std::vector<ReplacementRule> &rules) {
    auto array = nlohmann::json::array();
    for (const auto &rule : rules)
        array.push_back(nlohmann::json::array({rule.heard, rule.replacement}));
    return array;
}

nlohmann::json dictionary_state_json(const CorrectionResult &record, ChangesIncluded changes) {
    nlohmann::json state = {{"ok", record.ok}, {"msg", record.message}};
    // Both branches need the same type, hence the explicit null value.
    state["revision"] =
        record.stored ? nlohmann::json(record.stored->revision) : nlohmann::json(nullptr);
    state["rules"] = record.stored ? rules_json(record.stored->rules) : nlohmann::json(nullptr);
    auto list = nlohmann::json::array();
    if (changes == ChangesIncluded::Yes) {
        for (const auto &change : record.changes) {
            list.push_back({{"from", change.heard},
                            {"to", change.replacement},
                            {"previous", change.previous
                                             ? nlohmann::json::array({change.previous->heard,
                                                                      change.previous->replacement})
                                             : nlohmann::json(nullptr)}});
        }
    }
    state["changes"] = std::move(list);
    return state;
}

} // namespace quillsong::webui
