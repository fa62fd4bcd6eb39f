/*
 * Parses, loads, saves and merges the dictionary's replacement rules. Loading reads the user's
 * file, or creates a default one, and returns its rules with a revision, a hash of the exact
 * bytes. A save has to pass that revision back: under a lock file the document is read again,
 * compared, rebuilt around its comments and written. Reading and saving share parse_rule_line and
 * the same limits, so a saved line can be loaded again. build_effective_rules then puts the user's
 * rules ahead of the built-in ones.
 */
#include "app/dictionary/replacement_rules.h"

#include "app/models/sha256.h"
#include "core/log.h"
#include "core/safe_file.h"
#include "core/sys.h"
#include "core/unicode.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <set>
#include <system_error>

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quillsong_app";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view rule_arrow = "=>";

// Each line is a comment, so a freshly created file yields no rules.
constexpr std::string_view default_document =
    "# Quillsong \xE2\x80\x94 your own recognition fixes.\n"
    "# One rule per line:  heard text => what to write\n"
    "# Lines starting with # are ignored. Matching is whole-word and\n"
    "# case-insensitive.\n"
    "#\n"
    "# Quillsong already ships a built-in dictionary (Claude Code, GitHub,\n"
    "# Vercel and many more) \xE2\x80\x94 you do NOT need to repeat those here. This file\n"
    "# is just for YOUR words, kept separate from the built-ins.\n"
    "#\n"
    "# To override a built-in, add the same heard phrase with your wording.\n"
    "# To turn a built-in off, map its heard phrase to itself, e.g.\n"
    "#   cloud code => cloud code\n"
    "#\n"
    "# Example (edit or delete):\n"
    "# my startup name => Acme\n";

// One line of a document: its text and the line break that ended it ("\r\n", "\n", "\r", or
// nothing for a last line without one).
struct Line {
    std::string_view text;
    std::string_view line_break;
};

// Splits at "\n", "\r\n" or a lone "\r". A lone carriage return ends a line too (files saved
// with the old Mac line ends): inside a rule it would be typed as a Return key press, and a save
// writes the rules back with the same breaks. A final line without a break counts; nothing
// follows a final break.
std::vector<Line> split_lines(std::string_view document) {
    // The views point into document, which must outlive them. Joining every text and break in
    // order gives the document back byte for byte, which rebuild_rules_document depends on. "a =>
    // b\r\nc => d" gives {"a => b", "\r\n"} and {"c => d", ""}.
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < document.size()) {
        const auto end = document.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back({document.substr(start), {}});
            break;
        }
        // substr stops at the end of the document, so a final lone "\r" compares unequal here and
        // counts as a one-byte break.
        const bool crlf = document.substr(end, 2) == "\r\n";
        const std::size_t break_size = crlf ? 2 : 1;
        lines.push_back({document.substr(start, end - start), document.substr(end, break_size)});
        start = end + break_size;
    }
    return lines;
}

// Covers the raw bytes, including comments, line breaks and any byte order mark, so an edit that
// leaves the rules alone still changes the revision.
std::string revision_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

// Used when the create-only write finds that someone else made the file first. That file wins and
// goes through the same checks as one that was there from the start.
Result<RulesDocument, std::string> read_concurrently_created(const fs::path &path) {
    auto bytes = read_file_limited(path, rules_document_limit);
    if (!bytes)
        return fail(fmt::format("replacement rules appeared concurrently at {}, but could not be "
                                "read: {}; they were left untouched",
                                path.string(), bytes.error()));
    return validate_rules_document(path, *bytes);
}

// Checks every line a caller wants to save and returns the lines as they will be written.
Result<std::vector<std::string>, std::string>
normalise_save_lines(const std::vector<std::string> &lines) {
    if (lines.size() > max_dictionary_rules)
        return fail(fmt::format("dictionary has {} rules; at most {} are allowed", lines.size(),
                                max_dictionary_rules));
    std::vector<std::string> normalised;
    normalised.reserve(lines.size());
    std::size_t total = 0;
    for (const auto &line : lines) {
        // An embedded break would split the entry into several lines at the next load, and the
        // rest could become a rule of its own.
        if (line.find_first_of("\r\n") != std::string::npos)
            return fail(std::string("dictionary entries must be single-line phrases"));
        // Bytes that are not UTF-8 would be written and then make the whole file unreadable.
        if (auto invalid = utf8::validate(line))
            return fail(
                fmt::format("dictionary entries must be valid UTF-8 ({})", invalid->describe()));
        // Parsing and then formatting brings spacing into one form: "  foo=>bar " is saved as "foo
        // => bar". An entry starting with "#" is refused here, since it would load as a comment.
        const auto rule = parse_rule_line(line);
        if (!rule)
            return fail(
                std::string("dictionary entries need one non-empty phrase on each side of =>"));
        if (auto too_long = rule_phrase_too_long(*rule))
            return fail(std::move(*too_long));
        auto text = rule_line(*rule);
        // The >= leaves room for the line break counted below. A first line of
        // rules_document_limit - 1 bytes fits exactly, with its break filling the last byte.
        if (total + text.size() >= rules_document_limit)
            return fail(fmt::format("dictionary rules exceed the {}-byte document safety limit",
                                    rules_document_limit));
        total += text.size() + 1;
        normalised.push_back(std::move(text));
    }
    return normalised;
}

RulesSaveError other_error(std::string message) {
    return {RulesSaveError::Kind::Other, std::move(message)};
}

} // namespace

std::optional<std::string> rule_phrase_too_long(const ReplacementRule &rule) {
    if (auto heard = utf8::check_max_bytes("dictionary heard phrase", rule.heard, max_phrase_bytes))
        return heard;
    return utf8::check_max_bytes("dictionary replacement phrase", rule.replacement,
                                 max_phrase_bytes);
}

std::string rule_line(const ReplacementRule &rule) {
    return fmt::format("{} {} {}", rule.heard, rule_arrow, rule.replacement);
}

// The key under which two heard phrases count as the same. Lower-casing goes by code point, so
// letters outside ASCII are handled too and the key may differ in length from the text. "Git Lab"
// and "git lab" share a key; "gitlab" has another, because spaces are kept.
std::string heard_phrase_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode(text, pos);
        unicode::append_lower(key, decoded.code_point);
        pos += decoded.length;
    }
    return key;
}

std::string_view default_rules_document() {
    return default_document;
}

fs::path rules_path_in(const fs::path &data_root) {
    return data_root / rules_file_name;
}

std::optional<ReplacementRule> parse_rule_line(std::string_view line) {
    const auto trimmed = unicode::trim(line);
    // Tested after trimming, so an indented "#" also starts a comment.
    if (trimmed.empty() || trimmed.front() == '#')
        return std::nullopt;
    // The first arrow splits the line, so "a => b => c" hears "a" and writes "b => c". A heard
    // phrase can therefore never contain the arrow, but a replacement can.
    const auto arrow = trimmed.find(rule_arrow);
    if (arrow == std::string_view::npos)
        return std::nullopt;
    const auto heard = unicode::trim(trimmed.substr(0, arrow));
    const auto replacement = unicode::trim(trimmed.substr(arrow + rule_arrow.size()));
    if (heard.empty() || replacement.empty())
        return std::nullopt;
    return ReplacementRule{std::string(heard), std::string(replacement)};
}

// Lines that are not rules are skipped, but a breached limit fails the whole text instead of
// returning part of it. Repeated heard phrases are kept here; build_effective_rules settles them.
// UTF-8 is not checked, so validate_rules_document does that first for user files.
Result<std::vector<ReplacementRule>, std::string> parse_replacement_rules(std::string_view text) {
    std::vector<ReplacementRule> rules;
    bool first = true;
    for (auto [line, line_break] : split_lines(text)) {
        (void)line_break;
        // Left in place, the mark would hide a leading "#" or become part of the first heard
        // phrase, which would then never match.
        if (first && line.starts_with(byte_order_mark))
            line.remove_prefix(byte_order_mark.size());
        first = false;
        auto rule = parse_rule_line(line);
        if (!rule)
            continue;
        // Checked before adding, so exactly max_dictionary_rules rules are accepted and the next
        // one fails. Comments and blank lines do not count.
        if (rules.size() >= max_dictionary_rules)
            return fail(
                fmt::format("dictionary contains more than {} rules", max_dictionary_rules));
        if (auto too_long = rule_phrase_too_long(*rule))
            return fail(std::move(*too_long));
        rules.push_back(std::move(*rule));
    }
    if (!rules.empty())
        log::info(log_target, "loaded {} replacement rule(s)", rules.size());
    return rules;
}

Result<RulesDocument, std::string> validate_rules_document(const fs::path &path,
                                                           std::string_view bytes) {
    if (bytes.size() > rules_document_limit)
        return fail(fmt::format("replacement rules at {} exceed the {}-byte safety limit; the "
                                "existing file was left untouched",
                                path.string(), rules_document_limit));
    // Hashed from the same bytes that are parsed below, so the rules and the revision returned
    // together describe one state of the file.
    auto revision = revision_of(bytes);
    if (auto invalid = utf8::validate(bytes))
        return fail(fmt::format("replacement rules at {} are not valid UTF-8 ({}); the existing "
                                "file was left untouched",
                                path.string(), invalid->describe()));
    auto rules = parse_replacement_rules(bytes);
    if (!rules)
        return fail(fmt::format("replacement rules at {} are outside supported bounds ({}); the "
                                "existing file was left untouched",
                                path.string(), rules.error()));
    return RulesDocument{std::move(*rules), std::move(revision)};
}

Result<RulesDocument, std::string> load_user_replacement_rules(const fs::path &root) {
    const fs::path path = rules_path_in(root);
    remove_stale_temporaries(path);
    auto bytes = read_file_limited(path, rules_document_limit);
    if (bytes)
        return validate_rules_document(path, *bytes);
    // Only a missing file may lead to creating one. Any other error can mean that the user's file
    // is there but unreadable at the moment, so the default text must not take its place.
    if (bytes.error().kind() != IoErrorKind::NotFound)
        return fail(fmt::format("could not read replacement rules from {}; the existing path was "
                                "left untouched: {}",
                                path.string(), bytes.error()));
    // A dangling symbolic link reads as missing but blocks the create-only write; say so plainly
    // instead of reporting a concurrent writer.
    if (auto st = sys::lstat(path.string()); st && S_ISLNK(st->st_mode))
        return fail(fmt::format("replacement rules path {} is a symbolic link to a missing file; "
                                "it was left untouched",
                                path.string()));
    // The file may have appeared since the read above. A create-only write then reports
    // AlreadyExists instead of replacing it.
    auto created = write_atomic_new(path, default_document);
    // Gives no rules but a real revision, which the first save needs as its expected one.
    if (created)
        return validate_rules_document(path, default_document);
    if (created.error().kind() == IoErrorKind::AlreadyExists)
        return read_concurrently_created(path);
    return fail(fmt::format("could not create the default replacement rules at {} without "
                            "overwriting another writer: {}",
                            path.string(), created.error()));
}

// Reads the file again and tests it in the order the loader does: readable, then UTF-8, then
// limits. The last message is reached by elimination, so a new kind of load failure needs its own
// test above it.
std::string unusable_rules_notice(const fs::path &data_root) {
    const fs::path path = rules_path_in(data_root);
    const auto bytes = read_file_limited(path, rules_document_limit);
    if (!bytes)
        return fmt::format("The dictionary file {} could not be read ({}). Quillsong left it as "
                           "it is; make it a readable file under 1 MB or move it away, then "
                           "restart Quillsong.",
                           path.string(), bytes.error());
    if (const auto invalid = utf8::validate(*bytes))
        return fmt::format("The dictionary file {} is not UTF-8 text (the first bad byte is at "
                           "position {}). Quillsong left it as it is; save it as UTF-8 or move it "
                           "away, then restart Quillsong.",
                           path.string(), invalid->valid_up_to);
    return fmt::format("The dictionary file {} holds more than {} rules or a phrase longer than "
                       "{} bytes. Quillsong left it as it is; shorten it or move it away, then "
                       "restart Quillsong.",
                       path.string(), max_dictionary_rules, max_phrase_bytes);
}

// Puts the new lines, in order, into the places where current has rules and copies the other lines
// unchanged, so comments keep their position. Lines left over go to the end. With "x => 1\r\n" and
// the lines "x => 2" and "y => 3" the result is "x => 2\r\ny => 3\r\n". The lines must already be
// normalised, as they are inserted without a check.
std::string rebuild_rules_document(std::string_view current,
                                   const std::vector<std::string> &lines) {
    std::string out;
    out.reserve(current.size());
    std::optional<std::string_view> remembered_break;
    std::size_t next = 0;
    bool first = true;
    for (const auto &[whole_line, line_break] : split_lines(current)) {
        // The first break found sets the style for rules added at the end, so a file with "\r\n"
        // breaks gets more of the same.
        if (!remembered_break && !line_break.empty())
            remembered_break = line_break;
        std::string_view line = whole_line;
        // The mark is taken off so that the first line parses as it does on loading. A rule line
        // gets it back separately below, while other lines are copied whole with the mark still
        // on.
        const bool has_mark = first && line.starts_with(byte_order_mark);
        if (has_mark)
            line.remove_prefix(byte_order_mark.size());
        first = false;
        if (!parse_rule_line(line)) {
            out.append(whole_line);
            out.append(line_break);
            continue;
        }
        if (has_mark)
            out.append(byte_order_mark);
        if (next < lines.size())
            out.append(lines[next++]);
        out.append(line_break);
    }
    if (next == lines.size())
        return out;
    const std::string_view line_break = remembered_break.value_or("\n");
    // Without this, a rule added after an unterminated last line would run into it, and "x => 1"
    // followed by "y => 2" would be read as one rule.
    if (!out.empty() && !out.ends_with('\n') && !out.ends_with('\r'))
        out.append(line_break);
    for (; next < lines.size(); ++next) {
        out.append(lines[next]);
        out.append(line_break);
    }
    return out;
}

Result<RulesDocument, RulesSaveError>
save_user_replacement_rules(const fs::path &root, std::string_view expected_revision,
                            const std::vector<std::string> &lines,
                            std::chrono::milliseconds lock_wait) {
    // The lines are checked before the disk is touched, so a bad entry fails without creating a
    // directory or waiting for the lock.
    const fs::path path = rules_path_in(root);
    auto normalised = normalise_save_lines(lines);
    if (!normalised)
        return fail(other_error(std::move(normalised.error())));
    // Fixed before the directory is created, so time spent there comes out of lock_wait instead of
    // adding to it.
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;

    const auto parent = parent_of(path);
    if (!parent)
        return fail(other_error(fmt::format("dictionary path {} has no parent", path.string())));
    std::error_code created;
    fs::create_directories(*parent, created);
    if (created)
        return fail(other_error(fmt::format("could not create dictionary directory {}: {} (os "
                                            "error {})",
                                            parent->string(), created.message(), created.value())));
    // The whole wait went by before the lock could be tried (creating the directory stalled);
    // no other writer was seen holding it, so the message does not suggest trying again.
    if (std::chrono::steady_clock::now() >= deadline)
        return fail(other_error("dictionary write is busy: timed out waiting for dictionary write "
                                "lock"));
    // Without O_EXCL a lock file left by an earlier save is simply opened again. What keeps
    // writers apart is the lock taken on it, not its existence.
    auto lock_file = sys::open((*parent / rules_lock_file_name).string(), O_RDWR | O_CREAT, 0600);
    if (!lock_file)
        return fail(other_error(
            fmt::format("could not open the dictionary write lock: {}", lock_file.error())));
    if (auto locked = lock_file_with_deadline(*lock_file, deadline, "dictionary write lock");
        !locked) {
        if (locked.error().kind() == IoErrorKind::TimedOut)
            return fail(other_error(
                fmt::format("dictionary write is busy: {}; try again", locked.error())));
        return fail(other_error(
            fmt::format("could not lock the dictionary for writing: {}", locked.error())));
    }
    // Released on every path from here on.
    LockFileGuard guard(std::move(*lock_file));

    // Read while the lock is held, so another save cannot get in between this comparison and the
    // write. A missing file is an error here: creating the default is left to
    // load_user_replacement_rules.
    auto current = read_file_limited(path, rules_document_limit);
    if (!current)
        return fail(other_error(fmt::format("could not re-read dictionary at {} before saving: "
                                            "{}; nothing was changed",
                                            path.string(), current.error())));
    // Comes before the revision test, so a file that was changed into something invalid is
    // reported as Other with its cause, not as a Conflict.
    auto on_disk = validate_rules_document(path, *current);
    if (!on_disk)
        return fail(other_error(std::move(on_disk.error())));
    // If two windows load the same revision and one saves, the file gets a new revision, and the
    // other window's save ends here instead of undoing the first.
    if (on_disk->revision != expected_revision)
        return fail(RulesSaveError{
            RulesSaveError::Kind::Conflict,
            fmt::format("dictionary at {} changed outside this window; reload Dictionary and try "
                        "again. The newer disk file was left byte-for-byte unchanged",
                        path.string())});
    const std::string next = rebuild_rules_document(*current, *normalised);
    // The earlier limit covered just the rule lines; the comments kept from the file add to them,
    // so the whole document is measured again.
    if (next.size() > rules_document_limit)
        return fail(other_error(fmt::format(
            "dictionary would exceed the {}-byte document safety limit", rules_document_limit)));
    if (auto written = write_atomic(path, next); !written)
        return fail(other_error(
            fmt::format("could not save dictionary at {}: {}; the previous file was left intact",
                        path.string(), written.error())));
    // Checks the bytes just written, without another read. The result carries the new revision,
    // which the caller must use for its next save.
    auto saved = validate_rules_document(path, next);
    if (!saved)
        return fail(other_error(std::move(saved.error())));
    return std::move(*saved);
}

// Order decides: the first rule to claim a key stays. A user rule "Cloud Code => cloud code"
// claims "cloud code", so the built-in "cloud code => Claude Code" is skipped. Among the user's
// own duplicates the upper one wins as well.
std::vector<ReplacementRule> build_effective_rules(const std::vector<ReplacementRule> &user_rules) {
    std::vector<ReplacementRule> effective;
    std::set<std::string, std::less<>> known;
    for (const auto &rule : user_rules)
        if (known.insert(heard_phrase_key(rule.heard)).second)
            effective.push_back(rule);
    auto builtin = parse_replacement_rules(builtin_dictionary_text());
    // A built-in text that does not parse costs just the built-in rules; the user's still apply.
    if (!builtin)
        return effective;
    for (auto &rule : *builtin) {
        // User rules are not cut by this limit. Built-in ones fill the places left, in the order
        // they are listed, so the last of them drop out first.
        if (effective.size() >= max_dictionary_rules)
            break;
        if (known.insert(heard_phrase_key(rule.heard)).second)
            effective.push_back(std::move(rule));
    }
    return effective;
}

} // namespace quillsong
