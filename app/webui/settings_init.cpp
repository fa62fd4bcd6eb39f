/*
 * Builds the JSON the main page starts from. settings_init_json begins with the plain settings
 * object, replaces the microphone selection with one the page can match, then adds devices,
 * hardware, dictionary, limits and catalogue before turning the whole into text. The hardware line
 * and the hardware object both take their class from hardware_class and their memory figure from
 * memory_gib, so the two agree. The data folder's size and the panel name arrive in the inputs as
 * ready values, so the folder walk and the environment lookup are not part of the assembly.
 */
#include "app/webui/settings_init.h"

#include "app/app_identity.h"
#include "app/webui/dictionary_save.h"
#include "app/webui/page_json.h"
#include "core/model_catalogue.h"
#include "core/trigger_json.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quillsong::webui {

namespace fs = std::filesystem;

namespace {

// The comparisons differ at their edges: exactly 4 cores is still compact, while exactly 8192 MiB
// is already enough to leave compact. Both performance bounds are inclusive.
constexpr std::uint64_t compact_memory_mib = 8192;
constexpr std::uint64_t performance_memory_mib = 16384;
constexpr std::size_t compact_cores = 4;
constexpr std::size_t performance_cores = 8;

// The bounds the settings record checks, for the page to refuse oversized input early.
constexpr std::size_t input_device_limit = 4096;
constexpr std::size_t config_token_limit = 128;
constexpr std::size_t ui_language_limit = 32;

// The last three limits defined above are private to this file, so a bound changed in the settings
// record does not reach the page until it is changed here too.
Json page_limits() {
    return {
        {"dictionary_rules", dictionary_rule_limit},
        {"dictionary_side_utf8_bytes", dictionary_side_limit},
        {"dictionary_document_bytes", dictionary_document_limit},
        {"triggers_per_action", max_triggers_per_action},
        {"input_device_utf8_bytes", input_device_limit},
        {"config_token_utf8_bytes", config_token_limit},
        {"ui_language_utf8_bytes", ui_language_limit},
        {"ignored_meeting_apps", max_ignored_meeting_apps},
        {"ipc_utf8_bytes", page_message_limit},
        {"meeting_app_key_utf8_bytes", max_meeting_app_identity_bytes},
    };
}

// Unknown values stay visible as null instead of being left out: a language without a recommended
// model and a machine whose memory could not be read keep their members.
Json hardware_object(const HardwareProfile &profile) {
    Json recommendations = Json::object();
    for (const char *language : {"zh", "hi", "en"}) {
        const auto model = recommended_model(language, profile);
        recommendations[language] = model ? Json(std::string(*model)) : Json(nullptr);
    }
    const auto gib = memory_gib(profile);
    return {{"class", std::string(hardware_class(profile))},
            {"memory_gib", gib ? Json(*gib) : Json(nullptr)},
            {"inference_cores", profile.inference_cores},
            {"recommendations", std::move(recommendations)}};
}

} // namespace

Json devices_array(const std::vector<MicrophoneChoice> &devices) {
    auto array = Json::array();
    for (const auto &device : devices)
        array.push_back({{"selector", device.selector},
                         {"label", device.label},
                         {"legacy_name", device.legacy_name}});
    return array;
}

Json catalogue_object() {
    auto languages = Json::array();
    for (const LanguageEntry &language : LANGUAGES) {
        auto models = Json::array();
        // A language without a list of allowed models still gets its entry, with an empty array,
        // so the page can tell "no choice" from an unknown language.
        if (const auto allowed = allowed_models_for(language.code)) {
            for (const std::string_view model : *allowed)
                models.push_back(std::string(model));
        }
        languages.push_back({{"code", std::string(language.code)},
                             {"name", std::string(language.native_name)},
                             {"default_model", std::string(language.default_model)},
                             {"models", std::move(models)}});
    }
    auto models = Json::array();
    for (const ModelEntry &model : MODEL_CATALOGUE)
        models.push_back({{"id", std::string(model.id)},
                          {"name", std::string(model.display_name)},
                          {"installable", model_installable(model.id)}});
    return {{"languages", std::move(languages)}, {"models", std::move(models)}};
}

std::vector<std::string> trigger_page_ids(const std::vector<Trigger> &triggers) {
    std::vector<std::string> ids;
    ids.reserve(triggers.size());
    for (const auto &trigger : triggers)
        ids.push_back(trigger_page_id(trigger));
    return ids;
}

// Judges by the cores left for recognition, not by the machine's total: a 16-core machine that
// leaves 4 is compact whatever its memory. The order of the tests matters, since memory_mib may be
// read only after the check that it is present.
std::string_view hardware_class(const HardwareProfile &profile) {
    if (profile.inference_cores <= compact_cores)
        return "compact";
    // Without a memory figure the result stops at standard, even with many cores, because
    // performance needs proven memory.
    if (!profile.memory_mib)
        return profile.capable_machine ? "standard" : "compact";
    if (*profile.memory_mib < compact_memory_mib || !profile.capable_machine)
        return "compact";
    // Both bounds must hold. 15872 MiB with 8 cores falls short of 16384 and stays standard, and
    // so does 32768 MiB with 6 cores.
    if (*profile.memory_mib >= performance_memory_mib &&
        profile.inference_cores >= performance_cores)
        return "performance";
    return "standard";
}

std::optional<double> memory_gib(const HardwareProfile &profile) {
    if (!profile.memory_mib)
        return std::nullopt;
    // Scaling by ten around the rounding keeps one decimal: 15900 MiB is 15.527 GiB, becomes
    // 155.27, rounds to 155 and gives 15.5.
    return std::round(static_cast<double>(*profile.memory_mib) / 1024.0 * 10.0) / 10.0;
}

std::string hardware_line(const HardwareProfile &profile) {
    const auto gib = memory_gib(profile);
    // The memory part brings its own leading separator, so an unknown size leaves no gap: 4 of 16
    // cores on a capable machine then reads "CPU · 4 of 16 cores · compact".
    const std::string memory = gib ? fmt::format(" · {:.1f} GB RAM", *gib) : std::string();
    // A capable machine that leaves recognition fewer processors than it has (a CPU affinity, a
    // container's share) says both counts; this is a PC, never "Apple Silicon".
    if (profile.capable_machine && profile.inference_cores < profile.logical_cores)
        return fmt::format("CPU · {} of {} cores{} · {}", profile.inference_cores,
                           profile.logical_cores, memory, hardware_class(profile));
    return fmt::format("CPU · {} cores{} · {}", profile.logical_cores, memory,
                       hardware_class(profile));
}

// An exact selector match wins over any legacy name, wherever it stands in the list, so the loop
// keeps going after a name match. It also has to go on to find out whether the name is unique.
std::string shown_input_device(const std::optional<std::string> &stored,
                               const std::vector<MicrophoneChoice> &devices) {
    if (!stored)
        return {};
    const MicrophoneChoice *by_name = nullptr;
    std::size_t name_matches = 0;
    for (const auto &device : devices) {
        if (device.selector == *stored)
            return *stored;
        if (device.legacy_name == *stored) {
            by_name = &device;
            ++name_matches;
        }
    }
    // With two present devices sharing the stored name there is no telling which was meant, so the
    // stored text is returned as it is. The pointer is read only when the count is 1, which
    // guarantees that it was set.
    return name_matches == 1 ? by_name->selector : *stored;
}

std::uint64_t data_root_megabytes(const fs::path &root, const std::atomic<bool> *stop) {
    std::uint64_t bytes = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    if (error)
        return 0;
    // The non-throwing increment reports through error, which the body tests before touching the
    // entry. Relaxed ordering is enough for stop, as the flag only ends the walk and no other data
    // is read on the strength of it.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error || (stop != nullptr && stop->load(std::memory_order_relaxed)))
            break;
        // A separate error code for each entry keeps one unreadable file from ending the whole
        // walk.
        std::error_code entry_error;
        // is_regular_file looks through a symbolic link to its target, so links need their own
        // test; otherwise a link to a file would add the target's size.
        if (!it->is_regular_file(entry_error) || it->is_symlink(entry_error))
            continue;
        const auto size = it->file_size(entry_error);
        if (!entry_error)
            bytes += size;
    }
    // Dividing the total once keeps small files from vanishing: ten files of 600,000 bytes give 6,
    // where rounding each one down would give 0.
    return bytes / 1'000'000;
}

// JSON text has to be UTF-8, so a value with invalid bytes is treated like an unset variable.
std::string panel_from_environment() {
    const char *value = std::getenv("QUILLSONG_PANEL");
    if (value == nullptr || !utf8::is_valid(value))
        return {};
    return value;
}

// input_device is the stored text here, empty when none is stored; it is not matched against the
// devices present.
Json settings_page_object(const Config &config) {
    return {
        {"talk", trigger_page_ids(config.talk)},
        {"send", trigger_page_ids(config.send)},
        {"teach", trigger_page_ids(config.teach)},
        {"language", config.language},
        {"onboarded", config.onboarded},
        {"model", config.model},
        {"live_caption", config.live_caption},
        {"overlay_style", config.overlay_style},
        {"talk_mode", config.talk_mode},
        {"paste_insert", config.paste_insert},
        {"correction_window_ms", config.correction_window_ms},
        {"cue_sounds", config.cue_sounds},
        {"min_record_ms", config.min_record_ms},
        {"input_device", config.input_device.value_or(std::string())},
        {"ui_lang", config.ui_lang},
        {"autostart", config.autostart},
        {"smart_meeting_reminders", config.smart_meeting_reminders},
        {"ignored_meeting_apps", config.ignored_meeting_apps},
    };
}

// The three positions are fixed, because settings_init_json reads them by index. A null error with
// a null revision means not read yet, while an error text means the rules could not be used.
Json dictionary_arguments(const Result<RulesDocument, std::string> &dictionary) {
    if (dictionary)
        return Json::array({rules_json(dictionary->rules), dictionary->revision, nullptr});
    return Json::array({Json::array(), nullptr, dictionary.error()});
}

Json dictionary_arguments_unread() {
    return Json::array({Json::array(), nullptr, nullptr});
}

std::string settings_init_json(const SettingsInitInputs &inputs) {
    Json init = settings_page_object(inputs.config);
    // Has to come after settings_page_object, whose raw input_device it overwrites; a legacy name
    // would match no selector in the device list.
    init["input_device"] = shown_input_device(inputs.config.input_device, inputs.devices);
    init["devices"] = devices_array(inputs.devices);
    init["system"] = hardware_line(inputs.hardware);
    init["hardware"] = hardware_object(inputs.hardware);
    init["os"] = page_os;
    init["version"] = app_version;
    init["data_mb"] = inputs.data_mb;
    init["panel"] = inputs.panel;
    init["tray_note_given"] = inputs.tray_note_given;
    const Json dictionary = inputs.dictionary ? dictionary_arguments(*inputs.dictionary)
                                              : dictionary_arguments_unread();
    init["dict"] = dictionary[0];
    init["dict_revision"] = dictionary[1];
    init["dict_error"] = dictionary[2];
    init["limits"] = page_limits();
    init["catalogue"] = catalogue_object();
    return to_page_json(init);
}

} // namespace quillsong::webui
