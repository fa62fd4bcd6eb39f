#pragma once

// The user's dictionary file "replacements.txt" in the data root, and the rule list the engine
// applies: the user's rules followed by the built-in dictionary.
//
// One rule per line, "heard phrase => replacement"; comments ("#"), blank lines and lines that are
// not rules are kept but carry no rule. Lines end with "\n", "\r\n" or a lone "\r". The user may
// edit the file by hand while the application runs, so:
// - a read never changes a file it cannot use (it only creates the default document when the file
//   is missing, create-only);
// - a save is conditional: the caller names the revision (the SHA-256 of the file's exact bytes)
//   its change is based on, and under ".quillsong-rules-write.lock" the save is refused as a
//   conflict when the file no longer has that revision;
// - a save keeps the file's layout: only the rule lines are replaced, in order.
//
// Every failure is a message text for the caller to show or log. Functions may be called from
// any thread and any process; saves serialise on the lock file. Log target "quillsong_app".

#include "core/dictionary.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

inline constexpr std::string_view rules_file_name = "replacements.txt";
inline constexpr std::string_view rules_lock_file_name = ".quillsong-rules-write.lock";
inline constexpr std::size_t rules_document_limit = 1048576;
inline constexpr std::chrono::milliseconds rules_lock_wait{5000};

// The user's rules in file order and the revision of the bytes they were read from: the SHA-256
// digest as 64 lower-case hexadecimal characters.
struct RulesDocument {
    std::vector<ReplacementRule> rules;
    std::string revision;

    bool operator==(const RulesDocument &) const = default;
};

// Why a save failed: Conflict when the file no longer has the expected revision (reload and try
// again), Other for everything else.
struct RulesSaveError {
    enum class Kind { Conflict, Other };
    Kind kind;
    std::string message;
};

// The document written when the file is missing: comments only, no rules.
std::string_view default_rules_document();
// The dictionary compiled into the application, in the same text format.
std::string_view builtin_dictionary_text();

std::filesystem::path rules_path_in(const std::filesystem::path &data_root);

// One line without its line break: nothing for a blank line, a comment or a line without a
// non-empty phrase on each side of the first "=>"; both phrases come back trimmed.
std::optional<ReplacementRule> parse_rule_line(std::string_view line);

// Every rule of a document (a byte-order mark at the start is skipped). Fails on more than 512
// rules or a phrase over 16,384 bytes.
Result<std::vector<ReplacementRule>, std::string> parse_replacement_rules(std::string_view text);

// The rules and revision of a file's bytes; path only names the file in messages.
Result<RulesDocument, std::string> validate_rules_document(const std::filesystem::path &path,
                                                           std::string_view bytes);

// Reads the user's rules, creating the default document (create-only) when the file is missing.
Result<RulesDocument, std::string> load_user_replacement_rules(const std::filesystem::path &root);

// What the page says when the user's rules cannot be used: what is wrong with the file, where it
// is, that it was left as it is, and what to do. Reads the file again (up to the size limit) to
// tell a file that is not UTF-8 from one that cannot be read or holds too much.
std::string unusable_rules_notice(const std::filesystem::path &data_root);

// Replaces the rule lines of the file with lines (each "heard => replacement"), keeping comments,
// blank lines and line breaks, when the file still has expected_revision. Blocks up to lock_wait
// for the lock file. Returns the document as written.
Result<RulesDocument, RulesSaveError>
save_user_replacement_rules(const std::filesystem::path &root, std::string_view expected_revision,
                            const std::vector<std::string> &lines,
                            std::chrono::milliseconds lock_wait = rules_lock_wait);

// The line a rule is written as: "heard => replacement".
std::string rule_line(const ReplacementRule &rule);
// The message of a rule's first phrase over max_phrase_bytes, or nothing.
std::optional<std::string> rule_phrase_too_long(const ReplacementRule &rule);
// Heard phrases with equal keys are one rule to the engine (the first one counts): the full
// lower-case mapping of every character.
std::string heard_phrase_key(std::string_view text);

// The list the engine applies: the user's rules (the first of each heard phrase, compared after
// full lower-casing), then the built-in rules whose heard phrase the user has not used, at most
// 512 rules in all.
std::vector<ReplacementRule> build_effective_rules(const std::vector<ReplacementRule> &user_rules);

// The new file text: current with its rule lines replaced, in order, by lines; surplus rule lines
// become empty lines and surplus new lines are appended. Exposed for tests.
std::string rebuild_rules_document(std::string_view current, const std::vector<std::string> &lines);

} // namespace quillsong
