#pragma once

// The settings record, its bounds and its upgrade from older versions, and the TOML document it
// is stored as.
//
// Config is a plain value: copying it copies every list and text. A default-constructed Config is
// the default record. The document writer is our own (its layout is fixed byte for byte); the
// reader parses with toml++ and then applies the record's reading rules. Both are pure functions,
// safe on any thread.

#include "core/result.h"
#include "core/trigger.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

inline constexpr std::uint32_t current_config_version = 4;
inline constexpr std::size_t max_triggers_per_action = 32;
inline constexpr std::size_t max_ignored_meeting_apps = 32;
inline constexpr std::size_t max_meeting_app_identity_bytes = 160;

std::vector<Trigger> default_talk_triggers();
std::string default_ui_lang();
std::string default_talk_mode();
std::string default_overlay_style();

struct Config {
    std::vector<Trigger> talk = default_talk_triggers();
    std::vector<Trigger> send;
    std::vector<Trigger> teach;
    std::uint32_t min_record_ms = 250;
    bool paste_insert = false;
    std::uint32_t correction_window_ms = 8000;
    bool live_caption = false;
    bool cue_sounds = true;
    std::string model;
    std::string language = "auto";
    // The microphone selector; absent for the system's default input device.
    std::optional<std::string> input_device;
    bool autostart = false;
    bool smart_meeting_reminders = false;
    std::vector<std::string> ignored_meeting_apps;
    std::string ui_lang = default_ui_lang();
    std::string talk_mode = default_talk_mode();
    std::string overlay_style = default_overlay_style();
    bool onboarded = false;
    std::uint32_t config_version = current_config_version;

    // The message of the first field outside its bounds.
    Result<void, std::string> validate_bounds() const;
    // Upgrades a record of an older format version in place; true when anything changed.
    // A record of the current or a newer version is left alone.
    bool migrate();

    bool operator==(const Config &) const = default;
};

// The two renderings of the document differ only in how an array of two or more strings is laid
// out: one element per line in the file, all on one line for comparing two records by their text.
enum class SettingsRendering { File, Comparison };

// The document text of a record. Fails only with "an error occurred when writing a value" (a text
// that is not UTF-8 cannot be written).
Result<std::string, std::string> serialize_settings(const Config &config,
                                                    SettingsRendering rendering);

// How deep the tables and values of a settings document may nest. The TOML library builds,
// walks and frees nested tables recursively, so a key of tens of thousands of dotted parts would
// exhaust the stack; real settings nest a few levels.
inline constexpr std::size_t max_settings_nesting = 128;

// Refuses a document nesting deeper than max_settings_nesting, before any TOML parsing; the error
// is a positioned report like the reader's. Every parse of a settings text goes through it.
Result<void, std::string> check_settings_nesting(std::string_view text);

// Reads a document: nesting (above), TOML syntax, then the record's shape and types (no bounds, no
// migration). Errors with a known position start with "TOML parse error at line {}, column {}",
// quote the line with a marker under the offending text, and end with the message.
Result<Config, std::string> parse_settings_document(std::string_view text);

} // namespace quillsong
