/*
 * Pins down the JSON object that settings_init_json gives the settings page, and the functions
 * that go with it. The tests build their configuration, devices, rules and hardware profiles by
 * hand, so the results do not depend on the machine that runs them; the data-size test alone works
 * on real files, in a temporary directory. The first test compares the object's full text and
 * leaves the catalogue to the second. The others take single concerns: failed inputs, trigger
 * identifiers, hardware classes, microphone choice and the size of the data root.
 */
#include "app/webui/microphones.h"
#include "app/webui/settings_init.h"
#include "core/model_catalogue.h"
#include "core/trigger_json.h"
#include "testing/fake_audio_host.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillsong {
namespace {

using namespace quillsong::webui;
namespace fs = std::filesystem;

// An empty memory_mib stands for a machine whose memory size is unknown. apple sets
// capable_machine, without which the cases below expect no class above compact.
HardwareProfile machine(std::optional<std::uint64_t> memory_mib, std::size_t logical,
                        std::size_t inference, bool apple) {
    HardwareProfile profile;
    profile.memory_mib = memory_mib;
    profile.logical_cores = logical;
    profile.inference_cores = inference;
    profile.capable_machine = apple;
    return profile;
}

TEST(SettingsInit, TheInitObjectForAFixedStateIsExact) {
    Config config;
    // The alias comes out in canonical form, as key:AltRight. talk is left unset, so the expected
    // text also fixes its default triggers.
    config.send = {Trigger::Key{"rightalt"}};
    // Only the vendor and product numbers are set; the expected text leaves the empty selector
    // fields out instead of writing null.
    config.teach = {Trigger::GamepadButton{DeviceSelector{std::nullopt, 1356, 2508, std::nullopt},
                                           GamepadButton::South}};
    config.language = "en";
    config.model = "sensevoice";
    // This is the legacy name of the first device below, not its selector. No other device carries
    // it, so the object gives quillsong-audio-device:usb as input_device.
    config.input_device = "Old USB Mic";
    config.onboarded = true;
    config.ignored_meeting_apps = {"zoom"};
    // The 3 comes out as data_mb, "dictionary" as panel and the final true as tray_note_given.
    // 16384 MiB / 1024 gives the 16.0 in memory_gib and in the system line.
    const SettingsInitInputs inputs{
        config,
        {{"quillsong-audio-device:usb", "USB Mic", "Old USB Mic"},
         {"quillsong-audio-device:hdmi", "HDMI", "HDMI"}},
        RulesDocument{{{"teh", "the"}}, std::string(64, 'c')},
        machine(16384, 8, 8, false),
        3,
        "dictionary",
        true,
    };
    // The catalogue has a test of its own; every other member is compared byte for byte.
    auto init = nlohmann::json::parse(settings_init_json(inputs));
    EXPECT_EQ(init["catalogue"], catalogue_object());
    init.erase("catalogue");
    // nlohmann::json keeps members sorted by name and a plain dump adds no spaces, so the expected
    // text is alphabetical. A new member, a changed default or limit, or a new version number
    // needs the matching edit here.
    EXPECT_EQ(
        init.dump(),
        R"({"autostart":false,"correction_window_ms":8000,"cue_sounds":true,"data_mb":3,)"
        R"("devices":[{"label":"USB Mic","legacy_name":"Old USB Mic","selector":)"
        R"("quillsong-audio-device:usb"},{"label":"HDMI","legacy_name":"HDMI","selector":)"
        R"("quillsong-audio-device:hdmi"}],"dict":[["teh","the"]],"dict_error":null,)"
        R"("dict_revision":")" +
            std::string(64, 'c') +
            R"(","hardware":{"class":"compact","inference_cores":8,"memory_gib":16.0,)"
            R"("recommendations":{"en":"parakeet-tdt-v3","hi":null,"zh":null}},)"
            R"("ignored_meeting_apps":["zoom"],"input_device":"quillsong-audio-device:usb",)"
            R"("language":"en","limits":{"config_token_utf8_bytes":128,)"
            R"("dictionary_document_bytes":1048576,"dictionary_rules":512,)"
            R"("dictionary_side_utf8_bytes":16384,"ignored_meeting_apps":32,)"
            R"("input_device_utf8_bytes":4096,"ipc_utf8_bytes":4194304,)"
            R"("meeting_app_key_utf8_bytes":160,"triggers_per_action":32,)"
            R"("ui_language_utf8_bytes":32},"live_caption":false,"min_record_ms":250,)"
            R"("model":"sensevoice","onboarded":true,"os":"linux","overlay_style":"classic",)"
            R"("panel":"dictionary","paste_insert":false,"send":["key:AltRight"],)"
            R"("smart_meeting_reminders":false,"system":"CPU · 8 cores · 16.0 GB RAM · compact",)"
            R"("talk":["mouse_x2","key:F13","key:AltRight"],"talk_mode":"hold",)"
            R"("teach":["trigger:{\"gamepad_button\":{\"device\":{\"vendor_id\":1356,)"
            R"(\"product_id\":2508},\"button\":\"south\"}}"],"tray_note_given":true,"ui_lang":"auto",)"
            R"("version":"1.2.1"})");
}

TEST(SettingsInit, TheCatalogueGivesEveryLanguageWithItsChoicesAndEveryModelByName) {
    const auto catalogue = catalogue_object();
    const auto &languages = catalogue["languages"];
    // A wrong count must stop the test here, because the loop and the cases below index into the
    // list.
    ASSERT_EQ(languages.size(), LANGUAGES.size());
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
        EXPECT_EQ(languages[i]["code"], std::string(LANGUAGES[i].code)) << i;
    // index is the place in the list, so the cases fix the order too. For ko and uk the models
    // list is empty although a default model is named.
    struct Case {
        std::size_t index;
        const char *code;
        const char *name;
        const char *default_model;
        std::vector<std::string> models;
    };
    const Case cases[] = {
        {0,
         "zh",
         "Mandarin Chinese + English",
         "sensevoice",
         {"paraformer-zh", "sensevoice", "qwen3-asr-0.6b"}},
        {1, "hi", "हिन्दी (Hindi)", "qwen3-asr-0.6b", {"qwen3-asr-0.6b"}},
        {2,
         "en",
         "English",
         "parakeet-tdt-v3",
         {"sensevoice", "parakeet-tdt-v3", "qwen3-asr-0.6b"}},
        {3, "ko", "한국어", "sensevoice", {}},
        {28, "uk", "Українська", "parakeet-tdt-v3", {}},
    };
    for (const auto &c : cases) {
        const auto &language = languages[c.index];
        EXPECT_EQ(language, nlohmann::json({{"code", c.code},
                                            {"name", c.name},
                                            {"default_model", c.default_model},
                                            {"models", c.models}}))
            << c.code;
    }
    // The order of the models counts. The order of members inside a model does not, as both sides
    // are parsed values.
    EXPECT_EQ(
        catalogue["models"],
        nlohmann::json::parse(R"([{"id":"parakeet-tdt-v3","installable":true,)"
                              R"("name":"Parakeet TDT v3 · auto-detects 25 languages"},)"
                              R"({"id":"paraformer-zh","installable":false,)"
                              R"("name":"Paraformer · Mandarin Chinese + English"},)"
                              R"({"id":"sensevoice","installable":false,)"
                              R"("name":"SenseVoice · Korean, Japanese, Chinese & English"},)"
                              R"({"id":"qwen3-asr-0.6b","installable":false,)"
                              R"("name":"Qwen3-ASR 0.6B · Hindi + high-context multilingual"}])"));
}

TEST(SettingsInit, AnUnreadableDictionaryAndUnknownMemoryStillGiveAnObject) {
    Config config;
    // The failed dictionary read is passed in as an error in place of a document. The last input
    // is left out and takes its default value.
    const auto text = settings_init_json(SettingsInitInputs{config,
                                                            {},
                                                            fail(std::string("The file is bad.")),
                                                            machine(std::nullopt, 2, 2, false),
                                                            0,
                                                            ""});
    const auto init = nlohmann::json::parse(text);
    // dict stays an empty array after a failed read, so dict_error is what tells it from an empty
    // dictionary.
    EXPECT_EQ(init["dict"], nlohmann::json::array());
    EXPECT_EQ(init["dict_revision"], nullptr);
    EXPECT_EQ(init["dict_error"], "The file is bad.");
    EXPECT_EQ(init["hardware"]["memory_gib"], nullptr);
    // With the memory size unknown, the line drops its RAM part altogether.
    EXPECT_EQ(init["system"], "CPU · 2 cores · compact");
    EXPECT_EQ(init["input_device"], "");
}

TEST(SettingsInit, PageIdentifiersReadBackAsTheSameTriggers) {
    const std::vector<Trigger> triggers = {
        Trigger::MouseButton{MouseButton::X1},
        Trigger::MouseButton{MouseButton::X2},
        Trigger::Key{"F13"},
        Trigger::GamepadButton{DeviceSelector{"usb-1", std::nullopt, std::nullopt, "S/N"},
                               GamepadButton::DpadLeft},
        Trigger::ConsumerControl{DeviceSelector{}, 205},
        Trigger::HidButton{DeviceSelector{std::nullopt, 0x46d, 0xc52b, std::nullopt}, 0xff00, 3, 7},
    };
    const auto ids = trigger_page_ids(triggers);
    EXPECT_EQ(ids[0], "mouse_x1");
    EXPECT_EQ(ids[2], "key:F13");
    EXPECT_EQ(ids[4], R"(trigger:{"consumer_control":{"device":{},"usage":205}})");
    // The round trip also covers the entries whose text is not spelled out above, such as the
    // gamepad and HID buttons.
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(parse_trigger_entry(ids[i]), triggers[i]);
    }
    // An alias shows as its canonical name, so page -> settings -> page is stable.
    EXPECT_EQ(trigger_page_id(*parse_trigger_entry("key:leftctrl")), "key:ControlLeft");
    // A trigger built directly from the alias, without the parser, gets the canonical name too.
    EXPECT_EQ(trigger_page_id(Trigger::Key{"leftctrl"}), "key:ControlLeft");
}

TEST(SettingsInit, HardwareClassesAndLines) {
    // The cases sit on both sides of the limits. With capable_machine set and 8 inference cores,
    // 16384 MiB is performance and 16383 is standard, although 16383 / 1024 = 15.999 is also shown
    // as 16.0. Likewise 8191 MiB reads as 8.0 GB but is compact. The class must therefore come
    // from the exact MiB, not from the rounded figure. Four cores hold a 16 GB machine at compact.
    const struct {
        HardwareProfile profile;
        std::string_view klass;
        std::string line;
    } cases[] = {
        {machine(8192, 8, 8, true), "standard", "CPU · 8 cores · 8.0 GB RAM · standard"},
        {machine(16384, 8, 8, true), "performance", "CPU · 8 cores · 16.0 GB RAM · performance"},
        {machine(16383, 8, 8, true), "standard", "CPU · 8 cores · 16.0 GB RAM · standard"},
        {machine(16384, 4, 4, true), "compact", "CPU · 4 cores · 16.0 GB RAM · compact"},
        // Fewer processors for this process than the machine has: never a Mac's wording.
        {machine(16384, 10, 5, true), "standard", "CPU · 5 of 10 cores · 16.0 GB RAM · standard"},
        {machine(8191, 8, 8, true), "compact", "CPU · 8 cores · 8.0 GB RAM · compact"},
        {machine(std::nullopt, 8, 8, true), "standard", "CPU · 8 cores · standard"},
        {machine(std::nullopt, 8, 8, false), "compact", "CPU · 8 cores · compact"},
        {machine(65536, 16, 16, false), "compact", "CPU · 16 cores · 64.0 GB RAM · compact"},
        {machine(1280, 16, 4, false), "compact", "CPU · 16 cores · 1.3 GB RAM · compact"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hardware_class(c.profile), c.klass);
        EXPECT_EQ(hardware_line(c.profile), c.line);
    }
    // 1280 / 1024 is exactly 1.25, a tie that must go up to 1.3; rounding ties to even would give
    // 1.2.
    EXPECT_EQ(memory_gib(machine(1280, 1, 1, false)), 1.3);
    EXPECT_EQ(memory_gib(machine(1075, 1, 1, false)), 1.0) << "1.0498 rounds down";
}

TEST(SettingsInit, AStoredLegacyMicrophoneNameBecomesItsSelectorOnlyWhenUnique) {
    const std::vector<MicrophoneChoice> devices = {
        {"sel:a", "Desk · 1/2", "Desk"}, {"sel:b", "Desk · 2/2", "Desk"}, {"sel:c", "USB", "USB"}};
    // No stored choice gives an empty string, and a stored selector passes through unchanged.
    EXPECT_EQ(shown_input_device(std::nullopt, devices), "");
    EXPECT_EQ(shown_input_device("sel:b", devices), "sel:b");
    EXPECT_EQ(shown_input_device("USB", devices), "sel:c");
    EXPECT_EQ(shown_input_device("Desk", devices), "Desk") << "two devices carry that name";
    // A name that matches no present device is shown as stored.
    EXPECT_EQ(shown_input_device("Gone", devices), "Gone");
}

TEST(SettingsInit, MicrophonesComeFromTheAudioHostWithTheirNamesAsLegacySelectors) {
    testing::FakeAudioHost host;
    // The ids are added as 2, 1 and expected as 1, 2, so the numbering of equal names does not
    // follow the order of adding. The speaker takes no input and is left out.
    host.add({.id = "2", .name = "DupMic"});
    host.add({.id = "1", .name = "DupMic"});
    host.add({.id = "9", .name = "Speaker", .input_capable = false});
    AudioHostMicrophones microphones(host);
    EXPECT_EQ(microphones.list(),
              (std::vector<MicrophoneChoice>{
                  {"quillsong-audio-device:fake:1", "DupMic · 1/2", "DupMic"},
                  {"quillsong-audio-device:fake:2", "DupMic · 2/2", "DupMic"}}));
    // An enumeration error shows up in list only as an empty result.
    host.enumerate_error = "connection refused";
    EXPECT_TRUE(microphones.list().empty());
}

TEST(SettingsInit, TheDataSizeCountsRegularFilesAndFollowsNoLink) {
    testing::TempDir dir;
    const auto root = dir.path() / "Quillsong";
    fs::create_directories(root / "models" / "deep");
    // This file and b.bin make up the expected total: 1,500,000 + 700,000 = 2,200,000 bytes,
    // reported as 2. Following link.bin would add 5,000,000 and give 7.
    testing::write_file(root / "a.bin", std::string(1'500'000, 'a'));
    testing::write_file(root / "models" / "deep" / "b.bin", std::string(700'000, 'b'));
    testing::write_file(dir.path() / "outside.bin", std::string(5'000'000, 'o'));
    fs::create_symlink(dir.path() / "outside.bin", root / "link.bin");
    // The link leads back to the root, so a walk that followed it would go round in circles.
    fs::create_directory_symlink(root, root / "models" / "loop");
    fs::create_directories(root / "locked");
    testing::write_file(root / "locked" / "c.bin", std::string(9'000'000, 'c'));
    ::chmod((root / "locked").c_str(), 0);
    // The size is taken while the folder has mode 0. The mode is put back before the expectations,
    // since a user other than root could not delete the file inside otherwise. Root's total is
    // 2,200,000 + 9,000,000 bytes, hence 11.
    const auto megabytes = data_root_megabytes(root);
    ::chmod((root / "locked").c_str(), 0700);
    // Root reads the locked folder anyway; anyone else counts it as nothing.
    EXPECT_TRUE(megabytes == 2 || megabytes == 11) << megabytes;
    EXPECT_EQ(data_root_megabytes(dir.path() / "missing"), 0u);
    // Quitting ends the walk before it counts the files.
    const std::atomic<bool> quit{true};
    EXPECT_EQ(data_root_megabytes(root, &quit), 0u);
}

} // namespace
} // namespace quillsong
