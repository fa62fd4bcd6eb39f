/*
 * Supplies the default values of a settings record, checks a record against its limits, and
 * upgrades an older record in place. Checking changes nothing and stops at the first limit that
 * fails, returning its message. The upgrade picks its steps by the stored version, so the oldest
 * records pass through the most of them, and then stamps the current version. It checks no limits
 * itself, so a caller that needs both must ask for both.
 */
#include "core/config.h"

#include "core/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace quillsong {

std::vector<Trigger> default_talk_triggers() {
    return {Trigger::MouseButton{MouseButton::X2}, Trigger::Key{"F13"}, Trigger::Key{"AltRight"}};
}

std::string default_ui_lang() {
    return "auto";
}

std::string default_talk_mode() {
    return "hold";
}

std::string default_overlay_style() {
    return "classic";
}

namespace {

Result<void, std::string> check_trigger_list(std::string_view name,
                                             const std::vector<Trigger> &triggers) {
    if (triggers.size() > max_triggers_per_action)
        return fail(fmt::format("{} has {} triggers; at most {} are allowed", name, triggers.size(),
                                max_triggers_per_action));
    for (const auto &trigger : triggers)
        TRY(validate_trigger_bounds(trigger));
    return {};
}

Result<void, std::string> check_text(std::string_view name, std::string_view text,
                                     std::size_t max) {
    if (auto message = utf8::check_max_bytes(name, text, max))
        return fail(std::move(*message));
    return {};
}

// Plain range comparisons keep the test independent of the locale; a byte of a multi-byte UTF-8
// character fails it.
bool is_identity_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

Result<void, std::string> check_ignored_meeting_apps(const std::vector<std::string> &apps) {
    if (apps.size() > max_ignored_meeting_apps)
        return fail(fmt::format("ignored_meeting_apps has {} entries; at most {} are allowed",
                                apps.size(), max_ignored_meeting_apps));
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const auto &app = apps[i];
        // The empty test is needed on its own, because all_of is true for an empty range.
        if (app.empty() || app.size() > max_meeting_app_identity_bytes ||
            !std::all_of(app.begin(), app.end(), is_identity_byte))
            return fail(fmt::format(
                "ignored meeting application identities must use 1 to {} ASCII identifier bytes",
                max_meeting_app_identity_bytes));
        // Searches only the entries before this one, so an entry never matches itself: in {a, b,
        // a} the third finds the first.
        if (std::find(apps.begin(), apps.begin() + static_cast<std::ptrdiff_t>(i), app) !=
            apps.begin() + static_cast<std::ptrdiff_t>(i))
            return fail(std::string("ignored_meeting_apps contains a duplicate identity"));
    }
    return {};
}

void canonicalise_key_names(std::vector<Trigger> &triggers) {
    for (auto &trigger : triggers) {
        auto *key = std::get_if<Trigger::Key>(&trigger);
        if (key == nullptr)
            continue;
        // A name without a canonical form stays as it was written.
        if (auto canonical = canonical_key_name(key->name))
            key->name = std::string(*canonical);
    }
}

// Removes every trigger already seen earlier in this list or in a list cleaned before it.
void remove_repeats(std::vector<Trigger> &triggers, std::vector<Trigger> &seen) {
    std::vector<Trigger> kept;
    for (auto &trigger : triggers) {
        if (std::find(seen.begin(), seen.end(), trigger) != seen.end())
            continue;
        // The copy into seen must come before the move, which leaves the trigger's value
        // unspecified.
        seen.push_back(trigger);
        kept.push_back(std::move(trigger));
    }
    triggers = std::move(kept);
}

} // namespace

Result<void, std::string> Config::validate_bounds() const {
    TRY(check_trigger_list("talk", talk));
    TRY(check_trigger_list("send", send));
    TRY(check_trigger_list("teach", teach));
    TRY(check_text("language", language, 128));
    TRY(check_text("model", model, 128));
    TRY(check_text("ui_lang", ui_lang, 32));
    TRY(check_text("talk_mode", talk_mode, 128));
    TRY(check_text("overlay_style", overlay_style, 128));
    if (input_device)
        TRY(check_text("input_device", *input_device, 4096));
    TRY(check_ignored_meeting_apps(ignored_meeting_apps));
    // 0 passes, 1999 fails, 2000 and 30000 pass, 30001 fails.
    if ((correction_window_ms >= 1 && correction_window_ms < 2000) || correction_window_ms > 30000)
        return fail(std::string("correction_window_ms must be 0 (off) or between 2000 and 30000"));
    return {};
}

bool Config::migrate() {
    const std::uint32_t version = config_version;
    if (version >= current_config_version)
        return false;
    // These tests use the version read at the start and overlap: version 0 takes every step,
    // version 3 only the model step below.
    if (version <= 1)
        onboarded = true;
    if (version == 0)
        paste_insert = false;
    if (version <= 2) {
        // The defaults go in before repeats are removed, so a default control that send or teach
        // also holds ends up with one action only.
        if (talk.empty())
            talk = default_talk_triggers();
        // Names are unified before the comparison, so two spellings of one key count as a repeat.
        canonicalise_key_names(talk);
        canonicalise_key_names(send);
        canonicalise_key_names(teach);
        // Sharing seen makes the order a priority: with talk {F13} and send {F13, F14}, send keeps
        // only F14.
        std::vector<Trigger> seen;
        remove_repeats(talk, seen);
        remove_repeats(send, seen);
        remove_repeats(teach, seen);
    }
    // Runs for every older version, but a model already chosen is kept.
    if (language == "zh" && model.empty())
        model = "sensevoice";
    config_version = current_config_version;
    return true;
}

} // namespace quillsong
