/*
 * Checks how audio device records become the list of microphone choices a user can pick from.
 * Table cases go straight into choices_from_records, which filters, sorts, numbers and labels
 * plain records, and are compared as flat "id = label" strings in list order. A second test goes
 * through list_input_device_choices with a fake host, so device filtering, the id prefix and
 * enumeration failure are covered as well.
 */
#include "platform/hotkey/input_devices.h"

#include "testing/fake_audio_host.h"

#include <gtest/gtest.h>

namespace quillsong::audio {
namespace {

// Joins id and label so that a failed comparison prints readable lines. The third field of a
// choice, the plain name, is not included here; the host test compares whole choices instead.
std::vector<std::string> labels(const std::vector<InputDeviceChoice> &choices) {
    std::vector<std::string> out;
    for (const auto &c : choices)
        out.push_back(c.id + " = " + c.label);
    return out;
}

// Every expected list is order-sensitive, so each case checks sorting along with its own subject.
TEST(InputDeviceChoices, FiltersSortsAndLabels) {
    struct Case {
        const char *what;
        std::vector<DeviceChoiceRecord> records;
        std::vector<std::string> expected;
    };
    // These two ids sit on either side of the length limit: 2048 bytes is kept, 2049 drops the
    // record.
    const std::string id_2048(2048, 'i');
    const std::string id_2049(2049, 'j');
    // Four characters over the label limit: 260 are cut to 256 and the " · 1/2" suffix is added
    // afterwards, so a numbered label may exceed 256.
    const std::string long_name = std::string(260, 'n');
    // Two results are easy to misread. Numbering counts all records sharing a name, so the plain
    // twin is 2/2 even though the aggregate shows no number. Sorting does not use the final label,
    // since "Unnamed microphone" is listed ahead of "Longest id".
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"twins numbered in id order",
         {{"b", "Twin", "Twin"}, {"a", "Twin", "Twin"}},
         {"quillsong-audio-device:a = Twin · 1/2", "quillsong-audio-device:b = Twin · 2/2"}},
        {"an aggregate among twins keeps its description and no number",
         {{"a", "Twin", "Twin via Aggregate"}, {"b", "Twin", "Twin"}},
         {"quillsong-audio-device:a = Twin via Aggregate",
          "quillsong-audio-device:b = Twin · 2/2"}},
        {"two identical descriptions that differ from the name are numbered",
         {{"a", "Twin", "Twin via Aggregate"}, {"b", "Twin", "Twin via Aggregate"}},
         {"quillsong-audio-device:a = Twin via Aggregate · 1/2",
          "quillsong-audio-device:b = Twin via Aggregate · 2/2"}},
        {"case-only differences form separate groups, sorted by lower case then id",
         {{"c", "mic", "mic"}, {"b", "Mic", "Mic"}, {"a", "mic", "mic"}},
         {"quillsong-audio-device:a = mic", "quillsong-audio-device:b = Mic",
          "quillsong-audio-device:c = mic"}},
        {"unusable records leave no trace",
         {{"", "Empty id", "Empty id"},
          {"tab\tid", "Control", "Control"},
          {"c1\xC2\x85", "C1 control", "C1 control"},
          {id_2049, "Long id", "Long id"},
          {id_2048, "Longest id", "Longest id"},
          {"x", "", ""},
          {"w", " \t", " \t"}},
         {"quillsong-audio-device:w = Unnamed microphone",
          "quillsong-audio-device:" + id_2048 + " = Longest id"}},
        {"a repeated id is listed once",
         {{"a", "Mic", "Mic"}, {"a", "Mic", "Mic"}},
         {"quillsong-audio-device:a = Mic"}},
        {"the number follows the cut label",
         {{"a", long_name, long_name}, {"b", long_name, long_name}},
         {"quillsong-audio-device:a = " + std::string(256, 'n') + " · 1/2",
          "quillsong-audio-device:b = " + std::string(256, 'n') + " · 2/2"}},
        {"lower-casing is full Unicode",
         {{"a",
           "\xC3\x89"
           "cho",
           "\xC3\x89"
           "cho"},
          {"b",
           "\xC3\xA9"
           "a",
           "\xC3\xA9"
           "a"},
          {"c", "Zed", "Zed"}},
         {"quillsong-audio-device:c = Zed",
          "quillsong-audio-device:b = \xC3\xA9"
          "a",
          "quillsong-audio-device:a = \xC3\x89"
          "cho"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(labels(choices_from_records(c.records)), c.expected) << c.what;
}

// Device 2 is added before device 1, yet 1 comes first and gets 1/2. The output-only monitor and
// the device with an unreadable description take no part in the numbering, and the last field
// keeps the name without its number.
TEST(InputDeviceChoices, ListsReadableInputsOfTheHostAndKeepsNames) {
    testing::FakeAudioHost host;
    host.add({.id = "2", .name = "DupMic"});
    host.add({.id = "mon", .name = "Monitor of Speakers", .input_capable = false});
    host.add({.id = "1", .name = "DupMic"});
    host.add({.id = "3", .name = "Broken", .description_error = "gone"});
    const auto choices = list_input_device_choices(host);
    EXPECT_EQ(choices, (std::vector<InputDeviceChoice>{
                           {"quillsong-audio-device:fake:1", "DupMic · 1/2", "DupMic"},
                           {"quillsong-audio-device:fake:2", "DupMic · 2/2", "DupMic"}}));
    // The devices are still registered, so the empty list comes from the enumeration error, which
    // callers see as no choices rather than as a failure.
    host.enumerate_error = "connection refused";
    EXPECT_TRUE(list_input_device_choices(host).empty());
}

} // namespace
} // namespace quillsong::audio
