/*
 * Checks trigger matching, the key tables beneath it and the clean-up of device strings, largely
 * with tables of cases run in a loop. On the key side a test takes the code that a key map gives
 * for a pressed key and asks whether a list of bound names matches it, so one set of cases serves
 * three maps. On the HID side a trigger has to agree with both the control and the device it came
 * from. The tests share no mutable state, so they can run in any order.
 */
#include "platform/hotkey/trigger_match.h"

#include "testing/allocation_counter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quillsong::hotkey {
namespace {

Trigger key(std::string name) {
    return Trigger::Key{std::move(name)};
}
Trigger mouse(MouseButton button) {
    return Trigger::MouseButton{button};
}

// The code a key map reports for the physical key of one row (its first code).
std::uint32_t code_of(const KeyMap &keys, std::string_view row_name) {
    // A name without a row fails the test but does not stop it, so the empty optional must not be
    // dereferenced below; no_code is returned instead.
    const auto row = keys.row_of(row_name);
    EXPECT_TRUE(row) << row_name;
    return row ? keys.codes(*row)[0] : KeyMap::no_code;
}

struct MapUnderTest {
    const char *name;
    KeyMap keys;
};

// X keycodes are the evdev codes plus 8, so the third map is the second one shifted: Insert is 110
// in evdev and 118 in X. The name is there for failure messages.
std::vector<MapUnderTest> key_maps() {
    return {{"reference", mac_key_map()},
            {"evdev", evdev_key_map()},
            {"X keycodes", evdev_key_map().shifted(8)}};
}

// The pressed key is given as a row name, not a number, because its code differs from map to map
// while the expected answer does not. With 20 cases and three maps this makes 60 checks.
TEST(KeyTriggerMatch, KeysAndAliasesAgainstEveryKeyMap) {
    struct Case {
        const char *what;
        std::vector<Trigger> list;
        const char *pressed; // the row of the physical key pressed
        bool expected;
    };
    const std::vector<Case> cases = {
        {"plain name", {key("F13")}, "F13", true},
        {"other key", {key("F13")}, "F14", false},
        {"lower-case alias", {key("f13")}, "F13", true},
        {"upper-case spelling made canonical", {key("F13")}, "F13", true},
        {"scrolllock is the F14 key", {key("scrolllock")}, "F14", true},
        {"ScrollLock is the F14 key", {key("ScrollLock")}, "F14", true},
        {"scroll is the F14 key", {key("scroll")}, "F14", true},
        {"altgr", {key("altgr")}, "AltRight", true},
        {"rightalt in capitals is still an alias", {key("RIGHTALT")}, "AltRight", true},
        {"leftwin", {key("leftwin")}, "MetaLeft", true},
        {"rightctrl", {key("rightctrl")}, "ControlRight", true},
        {"left and right differ", {key("ShiftLeft")}, "ShiftRight", false},
        {"F21 is not F20", {key("F21")}, "F20", false},
        {"PrintScreen is not Help", {key("PrintScreen")}, "Help", false},
        {"unknown name", {key("Hyper")}, "F13", false},
        {"second trigger of a list", {key("F1"), key("AltRight")}, "AltRight", true},
        {"mouse triggers are skipped for keys", {mouse(MouseButton::X1)}, "F13", false},
        {"HID triggers are skipped for keys",
         {Trigger::HidButton{{}, 7, 104, 0}, key("Space")},
         "Space",
         true},
        {"empty list", {}, "F13", false},
        {"numpad", {key("NumpadEnter")}, "NumpadEnter", true},
    };
    for (const auto &map : key_maps()) {
        for (const auto &c : cases) {
            const auto code = code_of(map.keys, c.pressed);
            EXPECT_EQ(key_triggers_match(c.list, map.keys, ControlKind::Key, code), c.expected)
                << map.name << ": " << c.what;
        }
    }
}

// The codes are literals here on purpose: code_of reads them from the table under test, so a wrong
// number in that table would agree with itself and go unnoticed.
TEST(KeyTriggerMatch, ReferenceCodesAsWritten) {
    const auto &keys = mac_key_map();
    const std::vector<Trigger> scroll = {key("scrolllock")};
    EXPECT_TRUE(key_triggers_match(scroll, keys, ControlKind::Key, 107));
    EXPECT_TRUE(key_triggers_match(std::vector{key("F14")}, keys, ControlKind::Key, 107));
    EXPECT_TRUE(key_triggers_match(std::vector{key("AltRight")}, keys, ControlKind::Key, 61));
    EXPECT_TRUE(key_triggers_match(std::vector{key("CapsLock")}, keys, ControlKind::Key, 57));
    // The reference map has no code for F21, and 0 is a real key there, the letter A. A missing
    // code must therefore not be treated as 0, or typing A would fire this trigger.
    EXPECT_FALSE(key_triggers_match(std::vector{key("F21")}, keys, ControlKind::Key, 0));
}

// Keys a PC keyboard has and the reference keyboard lacks fire on Linux under their own names.
TEST(KeyTriggerMatch, PcOnlyKeysFireOnLinuxCodes) {
    struct Case {
        const char *name;
        std::uint32_t evdev_code;
    };
    const std::vector<Case> cases = {
        {"Insert", 110}, {"PrintScreen", 99}, {"Pause", 119}, {"NumLock", 69},
        {"F21", 191},    {"F22", 192},        {"F23", 193},   {"F24", 194},
    };
    const auto x = evdev_key_map().shifted(8);
    for (const auto &c : cases) {
        const std::vector<Trigger> bound = {key(c.name)};
        EXPECT_TRUE(key_triggers_match(bound, evdev_key_map(), ControlKind::Key, c.evdev_code))
            << c.name;
        // The same binding has to match 8 higher in the shifted map, for example Pause at 119 + 8
        // = 127.
        EXPECT_TRUE(key_triggers_match(bound, x, ControlKind::Key, c.evdev_code + 8)) << c.name;
        EXPECT_EQ(x.name_of(c.evdev_code + 8), c.name);
        // The reference keyboard has no such key: nothing it reports is taken for one.
        const auto row = mac_key_map().row_of(c.name);
        // The row exists even in a map without the key, since rows are common to the maps. This
        // has to be an ASSERT because the next line dereferences the optional.
        ASSERT_TRUE(row) << c.name;
        // A row holds up to two codes, and an absent key has no_code in both places.
        EXPECT_EQ(mac_key_map().codes(*row), (KeyMap::RowCodes{KeyMap::no_code, KeyMap::no_code}));
    }
}

TEST(KeyTriggerMatch, ScrollLockKeyOfAPcKeyboardSharesTheF14Row) {
    const auto x = evdev_key_map().shifted(8);
    // Two physical keys share this row: evdev 70 for Scroll Lock and 184 for F14, which become 78
    // and 192 after the shift by 8. Either name matches either key.
    EXPECT_TRUE(key_triggers_match(std::vector{key("ScrollLock")}, x, ControlKind::Key, 78));
    EXPECT_TRUE(key_triggers_match(std::vector{key("F14")}, x, ControlKind::Key, 78));
    EXPECT_TRUE(key_triggers_match(std::vector{key("ScrollLock")}, x, ControlKind::Key, 192));
    // The reverse lookup gives the name of the row, not the alias, so a captured Scroll Lock key
    // is reported as F14.
    EXPECT_EQ(x.name_of(78), "F14");
}

TEST(KeyTriggerMatch, OnlyThumbButtonsMatchMouseTriggers) {
    const std::vector<Trigger> both = {mouse(MouseButton::X1), mouse(MouseButton::X2), key("F13")};
    const std::vector<Trigger> x2 = {mouse(MouseButton::X2)};
    for (const auto &map : key_maps()) {
        // Buttons 1, 2 and 5 are refused although the list holds both thumb buttons; only 3 and 4
        // get through. The x2 list refusing 3 shows that 3 stands for X1.
        EXPECT_FALSE(key_triggers_match(both, map.keys, ControlKind::MouseButton, 1));
        EXPECT_FALSE(key_triggers_match(both, map.keys, ControlKind::MouseButton, 2));
        EXPECT_TRUE(key_triggers_match(both, map.keys, ControlKind::MouseButton, 3));
        EXPECT_TRUE(key_triggers_match(both, map.keys, ControlKind::MouseButton, 4));
        EXPECT_FALSE(key_triggers_match(both, map.keys, ControlKind::MouseButton, 5));
        EXPECT_FALSE(key_triggers_match(x2, map.keys, ControlKind::MouseButton, 3));
        // A key trigger whose code happens to equal a button number is not a mouse trigger.
        EXPECT_FALSE(key_triggers_match(std::vector{key("F13")}, map.keys, ControlKind::MouseButton,
                                        code_of(map.keys, "F13")));
    }
}

TEST(KeyMapTable, RowsAreUniqueAndInTheirFixedOrder) {
    const auto names = key_row_names();
    // An ASSERT, since the fixed indexes below would read past the end of a shorter list. F1 at 9
    // and F20 at 28 leave room for exactly the 20 keys F1 to F20.
    ASSERT_EQ(names.size(), 68u);
    EXPECT_EQ(names.front(), "CapsLock");
    EXPECT_EQ(names[9], "F1");
    EXPECT_EQ(names[28], "F20");
    EXPECT_EQ(names.back(), "NumpadEnter");
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 68u);
    for (const auto &map : key_maps()) {
        std::set<std::uint32_t> codes;
        std::size_t count = 0;
        for (std::size_t row = 0; row < key_row_count; ++row) {
            for (auto code : map.keys.codes(row)) {
                // Absent codes have to be left out: they repeat across rows, such as those of
                // Insert in the reference map, and would look like duplicates.
                if (code == KeyMap::no_code)
                    continue;
                codes.insert(code);
                ++count;
                EXPECT_EQ(map.keys.name_of(code), names[row]) << map.name;
            }
        }
        // The set keeps a repeated code once while the counter takes it twice, so the two sizes
        // agree only if no code occurs twice. With 70 codes and one repeat it would be 69 against
        // 70.
        EXPECT_EQ(codes.size(), count) << map.name << ": a code on two rows";
    }
}

// The same number can mean different keys in different maps: 57 is Caps Lock in the reference map
// but Space in evdev, which is 65 after the shift. The X codes below are evdev codes plus 8, so
// Escape is 1 + 8 = 9 and A is 30 + 8 = 38.
TEST(KeyMapTable, ClassifiesKeysForCapture) {
    const auto &mac = mac_key_map();
    EXPECT_EQ(mac.classify(53), KeyClass::Escape);
    EXPECT_EQ(mac.classify(57), KeyClass::CapsLock);
    EXPECT_EQ(mac.classify(0), KeyClass::Typing);  // A
    EXPECT_EQ(mac.classify(51), KeyClass::Typing); // Backspace
    EXPECT_EQ(mac.classify(105), KeyClass::Other); // F13
    const auto x = evdev_key_map().shifted(8);
    EXPECT_EQ(x.classify(9), KeyClass::Escape);
    EXPECT_EQ(x.classify(66), KeyClass::CapsLock);
    EXPECT_EQ(x.classify(38), KeyClass::Typing); // A
    EXPECT_EQ(x.classify(65), KeyClass::Typing); // Space
    EXPECT_EQ(x.classify(94), KeyClass::Typing); // the key beside the left Shift
    EXPECT_EQ(x.classify(37), KeyClass::Other);  // left Control
    EXPECT_EQ(x.classify(191), KeyClass::Other); // F13
    EXPECT_EQ(x.classify(108), KeyClass::Other); // right Alt
}

TEST(HidTriggerMatch, ControlsAndSelectors) {
    const DeviceIdentity pedal{"serial-1", 0x05f3, 0x00ff, "ABC"};
    // Has a stable id and nothing else. It shows that a field missing on the device does not
    // satisfy a selector that asks for it.
    const DeviceIdentity bare{"evdev-phys:usb-1", std::nullopt, std::nullopt, std::nullopt};
    const DeviceSelector any{};
    // Identity and selector list their fields in the same order: stable id, vendor, product,
    // serial. A selector field left empty puts no demand on the device, so this one looks at the
    // vendor alone.
    const DeviceSelector vendor_only{std::nullopt, 0x05f3, std::nullopt, std::nullopt};
    const DeviceSelector other_vendor{std::nullopt, 0x046d, std::nullopt, std::nullopt};
    const DeviceSelector serial_abc{std::nullopt, std::nullopt, std::nullopt, "ABC"};
    const DeviceSelector stable_bare{"evdev-phys:usb-1", std::nullopt, std::nullopt, std::nullopt};
    // The numbers are usage page, usage and control. In a trigger, control 0 accepts any control
    // of that usage, so {9, 7, 0} takes both 17 and 18 while {9, 7, 17} takes only the first.
    const HidControl hid17 = hid_control::Hid{9, 7, 17};
    const HidControl hid18 = hid_control::Hid{9, 7, 18};
    const HidControl south = hid_control::Gamepad{GamepadButton::South};
    const HidControl volume_up = hid_control::Consumer{233};
    struct Case {
        const char *what;
        std::vector<Trigger> list;
        DeviceIdentity device;
        HidControl control;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"control 0 takes any element", {Trigger::HidButton{any, 9, 7, 0}}, pedal, hid18, true},
        {"control 17 takes element 17", {Trigger::HidButton{any, 9, 7, 17}}, pedal, hid17, true},
        {"control 17 refuses element 18", {Trigger::HidButton{any, 9, 7, 17}}, pedal, hid18, false},
        {"other usage", {Trigger::HidButton{any, 9, 8, 0}}, pedal, hid17, false},
        {"gamepad button", {Trigger::GamepadButton{any, GamepadButton::South}}, pedal, south, true},
        {"other gamepad button",
         {Trigger::GamepadButton{any, GamepadButton::East}},
         pedal,
         south,
         false},
        {"a gamepad control is no hid button",
         {Trigger::HidButton{any, 9, 1, 0}},
         pedal,
         south,
         false},
        {"consumer usage", {Trigger::ConsumerControl{any, 233}}, pedal, volume_up, true},
        {"vendor-only selector admits the vendor's device",
         {Trigger::ConsumerControl{vendor_only, 233}},
         pedal,
         volume_up,
         true},
        {"vendor selector refuses a device without ids",
         {Trigger::ConsumerControl{vendor_only, 233}},
         bare,
         volume_up,
         false},
        {"other vendor", {Trigger::ConsumerControl{other_vendor, 233}}, pedal, volume_up, false},
        {"serial selector", {Trigger::HidButton{serial_abc, 9, 7, 0}}, pedal, hid17, true},
        {"serial selector refuses a device without serial",
         {Trigger::HidButton{serial_abc, 9, 7, 0}},
         bare,
         hid17,
         false},
        {"stable id", {Trigger::HidButton{stable_bare, 9, 7, 0}}, bare, hid17, true},
        {"stable id of another device",
         {Trigger::HidButton{stable_bare, 9, 7, 0}},
         pedal,
         hid17,
         false},
        {"keys and mice are skipped",
         {key("F13"), mouse(MouseButton::X1), Trigger::HidButton{any, 9, 7, 0}},
         pedal,
         hid17,
         true},
        {"first of several fails, second fires",
         {Trigger::HidButton{other_vendor, 9, 7, 0}, Trigger::HidButton{vendor_only, 9, 7, 17}},
         pedal,
         hid17,
         true},
    };
    // In the last case the first trigger wants vendor 0x046d and the pedal has 0x05f3, so it is
    // refused; the second agrees on vendor, usage and control 17, and the list matches. One
    // failing trigger must not end the search.
    for (const auto &c : cases)
        EXPECT_EQ(hid_triggers_match(c.list, c.device, c.control), c.expected) << c.what;
}

TEST(HidTriggerMatch, OverlappingListsAnswerEachActionOnItsOwn) {
    // The same control bound in two lists fires in both; the listener asks talk first.
    const std::vector<Trigger> talk = {key("F13"), Trigger::ConsumerControl{{}, 233}};
    const std::vector<Trigger> send = {key("F13")};
    // This selector needs vendor 1 and product 2 and leaves the id and serial open. The list has
    // no key trigger, so F13, code 105 in the reference map, must not fire it.
    const std::vector<Trigger> teach = {Trigger::ConsumerControl{{std::nullopt, 1, 2, {}}, 233}};
    const DeviceIdentity device{"x", 1, 2, std::nullopt};
    const auto &keys = mac_key_map();
    EXPECT_TRUE(key_triggers_match(talk, keys, ControlKind::Key, 105));
    EXPECT_TRUE(key_triggers_match(send, keys, ControlKind::Key, 105));
    EXPECT_FALSE(key_triggers_match(teach, keys, ControlKind::Key, 105));
    EXPECT_TRUE(hid_triggers_match(talk, device, hid_control::Consumer{233}));
    EXPECT_FALSE(hid_triggers_match(send, device, hid_control::Consumer{233}));
    EXPECT_TRUE(hid_triggers_match(teach, device, hid_control::Consumer{233}));
}

TEST(NormalizeDeviceString, CleansOrRefuses) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // Surrounding blanks are trimmed, including the no-break and the ideographic space.
    // Placeholder words are refused in any of the listed spellings, but only as the whole text, so
    // "unknown device" is kept. Zeros alone are refused, with or without spaces between them,
    // while the 1 in "0001" is enough to keep it.
    const std::vector<Case> cases = {
        {" Ab12 ", "Ab12"},        {"\u00a0XYZ\u3000", "XYZ"},
        {"UNKNOWN", std::nullopt}, {"Unknown", std::nullopt},
        {"n/a", std::nullopt},     {"N/A", std::nullopt},
        {"(null)", std::nullopt},  {"none", std::nullopt},
        {"0000", std::nullopt},    {"0 0 0", std::nullopt},
        {"---", std::nullopt},     {"", std::nullopt},
        {"   ", std::nullopt},     {"Ünïcödé", "Ünïcödé"}, // ASCII letters n, c, d count
        {"ÄÖÜ", std::nullopt},                             // no ASCII letter or digit
        {"0001", "0001"},          {"unknown device", "unknown device"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalize_device_string(c.input), c.expected) << c.input;
}

TEST(KeyTriggerMatch, MatchingAllocatesNothing) {
    std::vector<Trigger> list;
    for (int i = 0; i < 31; ++i)
        list.push_back(key("scrolllock"));
    // Placed behind 31 bindings that do not match code 100, the evdev code of the right Alt key,
    // so a match on it has a long list to get through.
    list.push_back(key("AltRight"));
    list.push_back(Trigger::HidButton{{"id", 1, 2, "serial"}, 9, 7, 0});
    const DeviceIdentity device{"id", 1, 2, "serial"};
    const auto &keys = evdev_key_map();
    // Counting starts only now, because building the strings and vectors above allocates.
    testing::CountAllocations counter;
    EXPECT_TRUE(key_triggers_match(list, keys, ControlKind::Key, 100));
    // Button 3 matches nothing in the list, which covers the path that ends without a match.
    EXPECT_FALSE(key_triggers_match(list, keys, ControlKind::MouseButton, 3));
    EXPECT_TRUE(hid_triggers_match(list, device, hid_control::Hid{9, 7, 3}));
    EXPECT_EQ(counter.count(), 0u);
}

// The whole text is compared, so a change to spacing, field order or names breaks this test. The
// HID form spells out its field names, while the other two use plain parentheses.
TEST(HidControlDebug, PinnedForms) {
    EXPECT_EQ(hid_control_debug(hid_control::Consumer{233}), "Consumer(233)");
    EXPECT_EQ(hid_control_debug(hid_control::Gamepad{GamepadButton::DpadLeft}),
              "Gamepad(DpadLeft)");
    EXPECT_EQ(hid_control_debug(hid_control::Hid{9, 7, 17}),
              "Hid { usage_page: 9, usage: 7, control: 17 }");
}

} // namespace
} // namespace quillsong::hotkey
