/*
 * Pins down the value rules of triggers: how key names are folded to one spelling, when two
 * triggers or device selectors can match the same input, which text lengths are accepted, and how
 * values print and hash. Most tests run a table of cases through one loop, and the overlap tables
 * are run in both directions. Overlap and equality are separate notions here: "f13" and "F13"
 * overlap but stay two different values in a set. The last test follows watch callbacks through
 * replacements of the bindings, a move of a handle and the end of the handles' scope.
 */
#include "core/trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

using namespace quillsong;

namespace {

// Repeats the whole piece, so the byte length is the piece's size times the count: a two-byte
// character repeated 32 times gives 64 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// "leftctrl" -> "LeFtCtRl": every other ASCII letter upper-cased.
std::string alternating_case(std::string_view text) {
    std::string mixed(text);
    // The step goes by position, not by letter, starting with the first character. Even positions
    // that hold a digit stay as they are, so "f13" becomes "F13".
    for (std::size_t i = 0; i < mixed.size(); i += 2) {
        if (mixed[i] >= 'a' && mixed[i] <= 'z')
            mixed[i] = static_cast<char>(mixed[i] - 'a' + 'A');
    }
    return mixed;
}

std::string upper_case(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) {
        // The explicit range keeps the change to ASCII letters and independent of the locale, and
        // digits in names such as "f12" pass through.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Lets the tables below write {} for a field that is absent. An empty string passed here is a
// present value, which the hash test relies on.
DeviceSelector selector(std::optional<std::string> stable_id, std::optional<std::uint16_t> vendor,
                        std::optional<std::uint16_t> product, std::optional<std::string> serial) {
    return DeviceSelector{std::move(stable_id), vendor, product, std::move(serial)};
}

// With no field set it puts no condition on the device, so in the overlap table only the other
// parts of the trigger decide.
const DeviceSelector any_device{};

} // namespace

TEST(TriggerKeyName, EveryAliasInAnyLetterCaseGivesItsCanonicalName) {
    struct Row {
        std::string_view canonical;
        std::vector<std::string_view> aliases;
    };
    // Aliases are listed in lower case, and the loop below derives the other spellings. Several
    // aliases may share a row, as with "altright", "rightalt" and "altgr".
    std::vector<Row> rows = {
        {"Tab", {"tab"}},
        {"Space", {"space"}},
        {"Backquote", {"backquote"}},
        {"ArrowUp", {"arrowup"}},
        {"ArrowDown", {"arrowdown"}},
        {"ArrowLeft", {"arrowleft"}},
        {"ArrowRight", {"arrowright"}},
        {"PageUp", {"pageup"}},
        {"PageDown", {"pagedown"}},
        {"PrintScreen", {"printscreen"}},
        {"ScrollLock", {"scrolllock", "scroll"}},
        {"CapsLock", {"capslock", "caps"}},
        {"ShiftLeft", {"shiftleft", "leftshift"}},
        {"ShiftRight", {"shiftright", "rightshift"}},
        {"ControlLeft", {"controlleft", "leftctrl"}},
        {"ControlRight", {"controlright", "rightctrl"}},
        {"AltLeft", {"altleft", "leftalt"}},
        {"AltRight", {"altright", "rightalt", "altgr"}},
        {"MetaLeft", {"metaleft", "leftmeta", "leftwin"}},
        {"MetaRight", {"metaright", "rightmeta", "rightwin"}},
    };
    // The rows hold string views, so the strings behind them must outlive the rows and stay where
    // they are. That is why both vectors are filled completely before the first view is taken: a
    // later push_back could reallocate and leave earlier views dangling.
    std::vector<std::string> function_keys;
    for (int n = 1; n <= 24; ++n)
        function_keys.push_back("F" + std::to_string(n));
    std::vector<std::string> function_aliases;
    for (int n = 1; n <= 24; ++n)
        function_aliases.push_back("f" + std::to_string(n));
    // Index n stands for key n + 1, so the rows run from F1 at index 0 to F24 at index 23.
    for (int n = 0; n < 24; ++n)
        rows.push_back({function_keys[n], {function_aliases[n]}});

    std::size_t alias_count = 0;
    for (const auto &row : rows) {
        for (const auto alias : row.aliases) {
            ++alias_count;
            // The canonical name is tried along with the three spellings of the alias, so feeding
            // a result back in must give the same result.
            for (const auto &written : {std::string(alias), upper_case(alias),
                                        alternating_case(alias), std::string(row.canonical)}) {
                EXPECT_EQ(canonical_key_name(written), row.canonical) << written;
            }
        }
    }
    // Guards against rows being lost from the table: the named keys have 33 aliases and the
    // function keys 24, which makes 57. Adding or removing an alias above means changing this
    // number too.
    EXPECT_EQ(alias_count, 57u);
}

TEST(TriggerKeyName, NamesWithoutAnAliasYieldNothing) {
    // Matching takes the whole name with no trimming, so "f1 " and "controlright1" fail although
    // they begin with an alias, and F0 and F25 lie just outside the range. The full-width literal
    // is split in two because a hex escape would otherwise swallow the digit 1 that follows it.
    for (const std::string name : {
             "",
             "F",
             "F0",
             "F25",
             "Esc",
             "Escape",
             "a",
             " f1",
             "f1 ",
             "scroll lock",
             "left_ctrl",
             "\xEF\xBC\xA6"
             "1", // full-width F: only ASCII letters are folded
             "controlright1",
         }) {
        EXPECT_EQ(canonical_key_name(name), std::nullopt) << name;
    }
}

TEST(TriggerOverlap, MatrixOfControlsAndSelectors) {
    struct Case {
        const char *what;
        Trigger a;
        Trigger b;
        bool overlap;
    };
    using HB = Trigger::HidButton;
    // Both selectors share the vendor id and differ in serial alone, so a case that expects no
    // overlap between them rests on the serial.
    const DeviceSelector serial_a = selector({}, 0x46d, {}, "A");
    const DeviceSelector serial_b = selector({}, 0x46d, {}, "B");
    // Key names are compared after aliases are folded, while names without an alias must match
    // exactly, letter case included. A HID control of 0 matches 7, but that does not excuse a
    // different usage page, usage or device. Triggers of different kinds do not overlap even when
    // their numbers agree, as the consumer and HID case with usage 0xcd shows.
    const std::vector<Case> cases = {
        {"same mouse button", Trigger::MouseButton{MouseButton::X1},
         Trigger::MouseButton{MouseButton::X1}, true},
        {"other mouse button", Trigger::MouseButton{MouseButton::X1},
         Trigger::MouseButton{MouseButton::X2}, false},
        {"alias against canonical", Trigger::Key{"leftctrl"}, Trigger::Key{"ControlLeft"}, true},
        {"two aliases of one key", Trigger::Key{"AltGr"}, Trigger::Key{"rightalt"}, true},
        {"letter case of a function key", Trigger::Key{"f13"}, Trigger::Key{"F13"}, true},
        {"unaliased names are case-sensitive", Trigger::Key{"a"}, Trigger::Key{"A"}, false},
        {"unaliased names equal", Trigger::Key{"Esc"}, Trigger::Key{"Esc"}, true},
        {"left and right control", Trigger::Key{"leftctrl"}, Trigger::Key{"rightctrl"}, false},
        {"gamepad same button any device", Trigger::GamepadButton{any_device, GamepadButton::South},
         Trigger::GamepadButton{serial_a, GamepadButton::South}, true},
        {"gamepad other button", Trigger::GamepadButton{any_device, GamepadButton::South},
         Trigger::GamepadButton{any_device, GamepadButton::North}, false},
        {"gamepad different serials", Trigger::GamepadButton{serial_a, GamepadButton::Start},
         Trigger::GamepadButton{serial_b, GamepadButton::Start}, false},
        {"consumer same usage", Trigger::ConsumerControl{any_device, 0xcd},
         Trigger::ConsumerControl{any_device, 0xcd}, true},
        {"consumer other usage", Trigger::ConsumerControl{any_device, 0xcd},
         Trigger::ConsumerControl{any_device, 0xb5}, false},
        {"hid control 0 is a wildcard", HB{any_device, 0xff00, 1, 0}, HB{any_device, 0xff00, 1, 7},
         true},
        {"hid two different controls", HB{any_device, 0xff00, 1, 3}, HB{any_device, 0xff00, 1, 7},
         false},
        {"hid same control", HB{any_device, 0xff00, 1, 7}, HB{any_device, 0xff00, 1, 7}, true},
        {"hid other usage page", HB{any_device, 0xff00, 1, 0}, HB{any_device, 0xff01, 1, 0}, false},
        {"hid other usage", HB{any_device, 0xff00, 1, 0}, HB{any_device, 0xff00, 2, 0}, false},
        {"hid wildcard but devices apart", HB{serial_a, 0xff00, 1, 0}, HB{serial_b, 0xff00, 1, 7},
         false},
        {"consumer against hid on the consumer page", Trigger::ConsumerControl{any_device, 0xcd},
         HB{any_device, 0x0c, 0xcd, 0}, false},
        {"mouse against key", Trigger::MouseButton{MouseButton::X1}, Trigger::Key{"X1"}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(triggers_overlap(c.a, c.b), c.overlap) << c.what;
        // Overlap must be symmetric. Swapping the arguments catches a rule that handles a wildcard
        // or an absent field on one side only.
        EXPECT_EQ(triggers_overlap(c.b, c.a), c.overlap) << c.what << " (reversed)";
    }
}

TEST(TriggerOverlap, SelectorRulesInOrder) {
    struct Case {
        const char *what;
        DeviceSelector a;
        DeviceSelector b;
        bool overlap;
    };
    // A field rules out overlap only when both sides have it and the values differ; absence on
    // either side leaves the question open. No match outweighs a mismatch: the same stable id with
    // serials "S" and "T" does not overlap, nor does the same serial with vendors 1 and 2. Serials
    // are compared with letter case.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, true},
        {"serial absent on both, stable id on one", selector("usb-1", {}, {}, {}), {}, true},
        {"different stable ids", selector("usb-1", {}, {}, {}), selector("usb-2", {}, {}, {}),
         false},
        {"same stable id", selector("usb-1", {}, {}, {}), selector("usb-1", {}, {}, {}), true},
        {"different vendor ids", selector({}, 1, {}, {}), selector({}, 2, {}, {}), false},
        {"different vendors, same serial", selector({}, 1, {}, "S"), selector({}, 2, {}, "S"),
         false},
        {"different product ids", selector({}, 1, 5, {}), selector({}, 1, 6, {}), false},
        {"product on one side only", selector({}, 1, 5, {}), selector({}, 1, {}, {}), true},
        {"one serial absent", selector({}, {}, {}, "S"), {}, true},
        {"serials equal", selector({}, {}, {}, "S"), selector({}, {}, {}, "S"), true},
        {"serials differ", selector({}, {}, {}, "S"), selector({}, {}, {}, "s"), false},
        {"same stable id, serials differ", selector("usb-1", {}, {}, "S"),
         selector("usb-1", {}, {}, "T"), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.a.overlaps(c.b), c.overlap) << c.what;
        EXPECT_EQ(c.b.overlaps(c.a), c.overlap) << c.what << " (reversed)";
    }
}

TEST(TriggerBounds, CountsBytesAndReportsTheFirstViolation) {
    struct Case {
        const char *what;
        Trigger trigger;
        std::string error; // empty when valid
    };
    // One byte over the 2048 that stable ids and serials may have.
    const std::string long_text = repeat("x", 2049);
    // Limits count bytes, not characters: 32 characters of two bytes make exactly 64 and pass,
    // while 22 of three bytes make 66 and fail. In the last case both texts are too long, 3000 and
    // 2049 bytes, and the stable id is the one reported.
    const std::vector<Case> cases = {
        {"mouse", Trigger::MouseButton{MouseButton::X2}, ""},
        {"empty key", Trigger::Key{""}, "trigger key name must not be empty"},
        {"one byte key", Trigger::Key{"a"}, ""},
        {"64 byte key", Trigger::Key{repeat("a", 64)}, ""},
        {"65 byte key", Trigger::Key{repeat("a", 65)},
         "trigger key name is 65 UTF-8 bytes; at most 64 are allowed"},
        {"32 two-byte characters", Trigger::Key{repeat("\xC3\xA9", 32)}, ""},
        {"22 three-byte characters", Trigger::Key{repeat("\xE2\x82\xAC", 22)},
         "trigger key name is 66 UTF-8 bytes; at most 64 are allowed"},
        {"stable id of 2048 bytes",
         Trigger::GamepadButton{selector(repeat("s", 2048), {}, {}, repeat("s", 2048)),
                                GamepadButton::Guide},
         ""},
        {"stable id of 2049 bytes", Trigger::ConsumerControl{selector(long_text, {}, {}, {}), 0xcd},
         "trigger stable_id is 2049 UTF-8 bytes; at most 2048 are allowed"},
        {"serial of 2049 bytes", Trigger::HidButton{selector({}, 1, 2, long_text), 0xff00, 1, 0},
         "trigger serial is 2049 UTF-8 bytes; at most 2048 are allowed"},
        {"stable id is checked before serial",
         Trigger::HidButton{selector(repeat("s", 3000), {}, {}, long_text), 0xff00, 1, 0},
         "trigger stable_id is 3000 UTF-8 bytes; at most 2048 are allowed"},
    };
    for (const auto &c : cases) {
        const auto result = validate_trigger_bounds(c.trigger);
        if (c.error.empty()) {
            // The error text is only fetched if this check fails, so a valid trigger is not asked
            // for an error it does not have.
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

TEST(TriggerDebugText, ListsTriggersIdsAndEvents) {
    const std::vector<Trigger> talk = {Trigger::MouseButton{MouseButton::X2}, Trigger::Key{"F13"},
                                       Trigger::Key{"AltRight"}};
    // Lists print in brackets with comma-separated entries, and an empty list prints as [] instead
    // of disappearing from the line.
    EXPECT_EQ(fmt::format("talk = {}, send = {}", talk, std::vector<Trigger>{}),
              R"(talk = [MouseButton(X2), Key("F13"), Key("AltRight")], send = [])");

    const TriggerId id{TriggerSource::Keyboard, 0, 105};
    struct Case {
        std::string text;
        std::string expected;
    };
    // The text is formatted while the table is built, which lets triggers, ids and events share
    // one table of strings. Quotes and backslashes inside a name come out escaped, optional fields
    // print as Some(...) or None, and events without a payload print as a bare name.
    const std::vector<Case> cases = {
        {fmt::format("{}", Trigger{Trigger::Key{"say \"hi\"\\"}}), R"(Key("say \"hi\"\\"))"},
        {fmt::format("{}", Trigger{Trigger::GamepadButton{selector("usb-1", 1118, {}, {}),
                                                          GamepadButton::DpadLeft}}),
         R"(GamepadButton { device: DeviceSelector { stable_id: Some("usb-1"), vendor_id: Some(1118), product_id: None, serial: None }, button: DpadLeft })"},
        {fmt::format("{}", Trigger{Trigger::ConsumerControl{{}, 205}}),
         "ConsumerControl { device: DeviceSelector { stable_id: None, vendor_id: None, "
         "product_id: None, serial: None }, usage: 205 }"},
        {fmt::format("{}", Trigger{Trigger::HidButton{selector({}, {}, 49686, "X"), 65280, 1, 7}}),
         R"(HidButton { device: DeviceSelector { stable_id: None, vendor_id: None, product_id: Some(49686), serial: Some("X") }, usage_page: 65280, usage: 1, control: 7 })"},
        {fmt::format("{}", id), "TriggerId { source: Keyboard, device: 0, control: 105 }"},
        {fmt::format("{}", TriggerEvent::talk_pressed(id)),
         "TalkPressed(TriggerId { source: Keyboard, device: 0, control: 105 })"},
        {fmt::format("{}", TriggerEvent::talk_released({TriggerSource::Hid, 9, 3})),
         "TalkReleased(TriggerId { source: Hid, device: 9, control: 3 })"},
        {fmt::format("{}", TriggerEvent::send_tapped({TriggerSource::Mouse, 1, 2})),
         "SendTapped(TriggerId { source: Mouse, device: 1, control: 2 })"},
        {fmt::format("{}", TriggerEvent::teach_tapped({TriggerSource::Synthetic, 0, 0})),
         "TeachTapped(TriggerId { source: Synthetic, device: 0, control: 0 })"},
        {fmt::format("{}", TriggerEvent::device_disconnected(7)), "DeviceDisconnected(7)"},
        {fmt::format("{}", TriggerEvent::force_stop()), "ForceStop"},
        {fmt::format("{}", TriggerEvent::cancel()), "Cancel"},
        {fmt::format("{}", TriggerEvent::quit()), "Quit"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(TriggerHash, EqualTriggersCollapseInASet) {
    // Joining two pieces builds each name in its own string. "F1" + "3" and "F" + "13" therefore
    // have equal contents at different addresses, and a hash or comparison based on pointers would
    // tell them apart.
    auto key = [](const char *a, const char *b) {
        return Trigger{Trigger::Key{std::string(a) + b}};
    };
    // Only serial and control vary, so two results differ in nothing else. A present empty serial
    // and an absent one must remain distinct.
    auto hid = [](std::optional<std::string> serial, std::uint32_t control) {
        return Trigger{
            Trigger::HidButton{selector({}, 1, 2, std::move(serial)), 0xff00, 1, control}};
    };
    const std::vector<Trigger> triggers = {
        key("F1", "3"),
        key("F", "13"),                  // equal to the first, from separate strings
        key("f", "13"),                  // overlaps F13 but is a different value
        hid(std::string("S") + "N", 0),  //
        hid(std::string("SN"), 0),       // equal to the previous
        hid(std::string(""), 0),         // present but empty is not absent
        hid(std::nullopt, 0),            //
        hid(std::nullopt, 7),            //
        Trigger::ConsumerControl{{}, 1}, // same numbers as the next, other variant
        Trigger::GamepadButton{{}, GamepadButton::East},
        Trigger::MouseButton{MouseButton::X1}, //
        Trigger::MouseButton{MouseButton::X1}, // equal to the previous
    };
    const std::unordered_set<Trigger> unique(triggers.begin(), triggers.end());
    // Of the 12 triggers three repeat an earlier one: the second F13, the second "SN" and the
    // second X1. That leaves 9. Overlapping but unequal values, such as controls 0 and 7 on the
    // same selector, both remain.
    EXPECT_EQ(unique.size(), triggers.size() - 3);
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        for (std::size_t j = 0; j < triggers.size(); ++j) {
            // Only equal pairs are held to equal hashes. Different triggers may collide
            // legitimately, so nothing is asserted for them.
            if (triggers[i] == triggers[j]) {
                EXPECT_EQ(std::hash<Trigger>{}(triggers[i]), std::hash<Trigger>{}(triggers[j]));
            }
        }
    }

    // The first two ids are equal and collapse. The last one swaps device and control, which must
    // still count as a different id, so three remain.
    const std::unordered_set<TriggerId> ids = {{TriggerSource::Keyboard, 1, 2},
                                               {TriggerSource::Keyboard, 1, 2},
                                               {TriggerSource::Mouse, 1, 2},
                                               {TriggerSource::Keyboard, 2, 1}};
    EXPECT_EQ(ids.size(), 3u);
}

TEST(TriggerBindingsWatch, CallsEachLiveWatchAfterTheNewListsAreInPlace) {
    TriggerBindings bindings;
    const TriggerBindings::Lists f13{{Trigger::Key{"F13"}}, {}, {}};
    // Declared outside the inner scope because the callbacks hold a reference to it and the final
    // check reads it after the handles are gone.
    std::vector<std::string> seen;
    {
        // What a watcher sees when called: the generation has moved and the lists are new.
        auto first = bindings.watch([&] {
            // The callback reads the bindings while replace is still running, so generation() and
            // snapshot() must be usable from inside a notification. "old" would mean that the
            // watch was called before the lists were stored. Only the first replacement can show
            // this, since the second stores the same lists again.
            seen.push_back(fmt::format("first {} {}", bindings.generation(),
                                       bindings.snapshot() == f13 ? "new" : "old"));
        });
        auto second = bindings.watch([&] { seen.push_back("second"); });
        bindings.replace(f13);
        // The registration must travel with the handle: after the move "second" is still called
        // once per replacement, neither dropped nor doubled.
        auto moved = std::move(second);
        // Storing identical lists still counts as a replacement, so the generation goes to 2 and
        // the watches run again.
        bindings.replace(f13);
    }
    // Both handles are gone: no call after their destruction.
    bindings.replace({});
    // Two watches times two replacements give four entries, with the watches called in the order
    // they were registered. A call from the replacement made after the scope ended would add a
    // fifth.
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1 new", "second", "first 2 new", "second"}));
}
