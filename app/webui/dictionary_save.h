#pragma once

// Dictionary saves from the pages. A page sends its whole rule list with the revision it started
// from; the rules file is replaced only when it still has that revision, so a stale page never
// overwrites a newer dictionary: it gets the rules now on disk instead. Whatever rules the answer
// carries become the engine's rules at once (with the built-in ones after them).
//
// Thread contract: save_dictionary_from_page blocks on the rules file's lock (at most its
// deadline) and fsyncs, so it runs on a page-request worker, never on the main thread;
// store_dictionary_result and adopt_saved_rules take one slot lock each, on any thread. Log
// target "quillsong_app::webui".

#include "app/app_shared.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::webui {

// Review-page requests are numbered from here on; the main page's ids stay below.
inline constexpr std::uint64_t review_request_id_base = 8'000'000'000'000'000;
inline constexpr std::size_t dictionary_side_limit = 16384;
inline constexpr std::size_t dictionary_rule_limit = 512;
inline constexpr std::size_t dictionary_document_limit = 1048576;

inline constexpr std::string_view dictionary_unavailable_text =
    "Dictionary state is unavailable. Reopen this window before editing.";

// The page's "rules" member as rule lines ("heard => written"), or the text that refuses them.
Result<std::vector<std::string>, std::string> validate_page_rules(const nlohmann::json &rules);

// Saves lines when the file still has revision; the answer for the page.
DictionaryResult save_dictionary_from_page(const std::filesystem::path &data_root,
                                           std::uint64_t request_id, std::string_view revision,
                                           const std::vector<std::string> &lines);

// Replaces the answer in slot with a refusal carrying no rules.
void store_dictionary_result(Guarded<std::optional<DictionaryResult>> &slot,
                             std::uint64_t request_id, std::string text);

// When the answer carries rules, the engine applies them (and the built-in rules) from now on.
void adopt_saved_rules(AppShared &shared, const DictionaryResult &result);

enum class ChangesIncluded { No, Yes };

// {"ok","msg","revision","rules","changes"} of a correction record; "revision" and "rules" are
// null together, "changes" is empty unless included.
nlohmann::json dictionary_state_json(const CorrectionResult &record, ChangesIncluded changes);

// [[heard, written], ...]
nlohmann::json rules_json(const std::vector<ReplacementRule> &rules);

} // namespace quillsong::webui
