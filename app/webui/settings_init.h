#pragma once

// What the main page is given when it has loaded (the settings init object), the settings object
// of a config answer, and the page's identifiers for triggers.
//
// Linux values where the page shows the machine: "os" is "linux", and the hardware line names
// processor cores ("CPU · 8 cores · 15.5 GB RAM · standard"); only a machine whose performance
// cores are told apart would be described by them.
//
// Thread contract: pure functions, except data_root_megabytes (reads the file system) and
// panel_from_environment (reads the environment); callable from any thread.

#include "app/dictionary/replacement_rules.h"
#include "app/webui/page_ports.h"
#include "core/config.h"
#include "core/result.h"
#include "core/trigger.h"
#include "core/trigger_json.h"
#include "platform/hardware.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::webui {

inline constexpr std::string_view page_os = "linux";

// Each trigger's page code (see trigger_page_id).
std::vector<std::string> trigger_page_ids(const std::vector<Trigger> &triggers);

// "compact", "standard" or "performance".
std::string_view hardware_class(const HardwareProfile &profile);
// The hardware line the language panel shows.
std::string hardware_line(const HardwareProfile &profile);
// The memory in GiB rounded half away from zero to one decimal; nothing when unknown.
std::optional<double> memory_gib(const HardwareProfile &profile);

// The selector to show for the stored one: a stored legacy device name that names exactly one
// present device becomes that device's selector; anything else is shown unchanged.
std::string shown_input_device(const std::optional<std::string> &stored,
                               const std::vector<MicrophoneChoice> &devices);

// The microphones as the page lists them: objects with "selector", "label" and "legacy_name".
nlohmann::json devices_array(const std::vector<MicrophoneChoice> &devices);

// The total size of the regular files under root in whole megabytes (10^6 bytes, rounded down);
// symbolic links are not followed and what cannot be measured counts 0. A raised stop ends the
// walk early, with what it counted so far.
std::uint64_t data_root_megabytes(const std::filesystem::path &root,
                                  const std::atomic<bool> *stop = nullptr);

// QUILLSONG_PANEL, or empty when unset or not valid UTF-8.
std::string panel_from_environment();

// The languages and models the page offers, in the catalogue's order: "languages" holds objects
// with "code", "name", "default_model" and "models" (the ids a user may choose, empty where the
// language offers no choice); "models" holds objects with "id", "name" (the display name) and
// "installable" (whether this build can install the model).
nlohmann::json catalogue_object();

// The settings members a config answer carries (and the init object starts from).
nlohmann::json settings_page_object(const Config &config);

struct SettingsInitInputs {
    const Config &config;
    std::vector<MicrophoneChoice> devices;
    // The user's rules and their revision, or what the page says about why they could not be
    // used; none while they are still being read (the page gets them by window.quillsongDict).
    std::optional<Result<RulesDocument, std::string>> dictionary;
    HardwareProfile hardware;
    std::uint64_t data_mb = 0;
    std::string panel;
    // The user was told that closing the window keeps the application in the tray, by a page of
    // this run: a later page closes without telling it again.
    bool tray_note_given = false;
};

// The page's dictionary as [rules, revision, error]: the rules and their revision with no error,
// or no rules and no revision with what the page says about why they could not be used.
nlohmann::json dictionary_arguments(const Result<RulesDocument, std::string> &dictionary);
// The same for rules not read yet: no rules, no revision and no error.
nlohmann::json dictionary_arguments_unread();

// The compact JSON text of the init object, members in byte order.
std::string settings_init_json(const SettingsInitInputs &inputs);

} // namespace quillsong::webui
