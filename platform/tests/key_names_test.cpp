// The lists of key names that settings, the key map and the trigger capture each accept, written
// out by hand: whatever feeds them, these are the names the program has always taken.

#include "core/trigger.h"
#include "platform/hotkey/capture.h"
#include "platform/hotkey/key_map.h"
#include "platform/hotkey/trigger_match.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::hotkey {
namespace {

using namespace std::chrono_literals;

// Order is part of the expectation, because the first test compares the whole sequence. ScrollLock
// has no row here: stored names reach it through F14. Having a row does not make a key bindable by
// capture, as Space and NumpadClear show further down.
const std::vector<std::string_view> key_map_rows = {
    "CapsLock",
    "ShiftLeft",
    "ShiftRight",
    "ControlLeft",
    "ControlRight",
    "AltLeft",
    "AltRight",
    "MetaLeft",
    "MetaRight",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "ArrowLeft",
    "ArrowRight",
    "ArrowDown",
    "ArrowUp",
    "Home",
    "End",
    "PageUp",
    "PageDown",
    "Insert",
    "Delete",
    "Help",
    "PrintScreen",
    "Pause",
    "NumLock",
    "Space",
    "Tab",
    "Backquote",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadDecimal",
    "NumpadMultiply",
    "NumpadAdd",
    "NumpadDivide",
    "NumpadSubtract",
    "NumpadEqual",
    "NumpadClear",
    "NumpadEnter",
};

// Copies the rows into a vector so the comparison covers length, order and spelling together.
// Adding, removing or moving a row in the key map means changing the list above too.
TEST(KeyNames, KeyMapRowsInTheirFixedOrder) {
    const auto rows = key_row_names();
    EXPECT_EQ(std::vector<std::string_view>(rows.begin(), rows.end()), key_map_rows);
}

// canonical_key_name answers only for names that have an alias entry and gives nullopt for others,
// so a caller has to keep the stored text itself in that case.
TEST(KeyNames, SettingsAliasesFoldToTheirCanonicalNames) {
    // Keys are in lower case. Several aliases may share one canonical name, for example altright,
    // rightalt and altgr, which all give AltRight.
    std::map<std::string, std::string_view> aliases = {
        {"tab", "Tab"},
        {"space", "Space"},
        {"backquote", "Backquote"},
        {"arrowup", "ArrowUp"},
        {"arrowdown", "ArrowDown"},
        {"arrowleft", "ArrowLeft"},
        {"arrowright", "ArrowRight"},
        {"pageup", "PageUp"},
        {"pagedown", "PageDown"},
        {"printscreen", "PrintScreen"},
        {"scrolllock", "ScrollLock"},
        {"scroll", "ScrollLock"},
        {"capslock", "CapsLock"},
        {"caps", "CapsLock"},
        {"shiftleft", "ShiftLeft"},
        {"leftshift", "ShiftLeft"},
        {"shiftright", "ShiftRight"},
        {"rightshift", "ShiftRight"},
        {"controlleft", "ControlLeft"},
        {"leftctrl", "ControlLeft"},
        {"controlright", "ControlRight"},
        {"rightctrl", "ControlRight"},
        {"altleft", "AltLeft"},
        {"leftalt", "AltLeft"},
        {"altright", "AltRight"},
        {"rightalt", "AltRight"},
        {"altgr", "AltRight"},
        {"metaleft", "MetaLeft"},
        {"leftmeta", "MetaLeft"},
        {"leftwin", "MetaLeft"},
        {"metaright", "MetaRight"},
        {"rightmeta", "MetaRight"},
        {"rightwin", "MetaRight"},
    };
    // The function key aliases are generated rather than typed out. The views point at string
    // literals, so they stay valid after being stored in the map.
    const std::vector<std::string_view> function_keys = {
        "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
        "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    // Drops the capital F and puts a small one in front: "F13" gives "13", then the alias "f13"
    // mapped to "F13".
    for (const auto name : function_keys)
        aliases["f" + std::string(name.substr(1))] = name;
    // 33 entries written out plus 24 function keys make 57. The map silently drops a repeated key,
    // so this count catches an alias listed twice, which would otherwise go unnoticed.
    ASSERT_EQ(aliases.size(), 57u);
    for (const auto &[alias, canonical] : aliases)
        EXPECT_EQ(canonical_key_name(alias), canonical) << alias;
    // Names that have no alias of their own are kept as stored, in any case.
    for (const std::string_view name : {"Home", "home", "End", "Delete", "Insert", "insert",
                                        "Pause", "NumLock", "Help", "Numpad0", "NumpadEnter"})
        EXPECT_EQ(canonical_key_name(name), std::nullopt) << name;
}

// key_lookup_name goes one step beyond alias folding: ScrollLock in any of these spellings ends at
// the F14 row. A name without an alias comes back unchanged, so "home" stays "home" and does not
// become the "Home" row, and "Unknown" is passed through rather than rejected.
TEST(KeyNames, StoredNamesFindTheirKeyMapRow) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"ScrollLock", "F14"},
        {"scrolllock", "F14"},
        {"SCROLL", "F14"},
        {"rightctrl", "ControlRight"},
        {"leftctrl", "ControlLeft"},
        {"altgr", "AltRight"},
        {"rightwin", "MetaRight"},
        {"leftwin", "MetaLeft"},
        {"f13", "F13"},
        {"F21", "F21"},
        {"Insert", "Insert"},
        {"home", "home"},
        {"Home", "Home"},
        {"NumpadClear", "NumpadClear"},
        {"Unknown", "Unknown"},
    };
    // The second loop guards against an alias that would redirect a real row name to some other
    // row.
    for (const auto &[stored, row] : cases)
        EXPECT_EQ(key_lookup_name(stored), row) << stored;
    // Every row of the key map is found under its own name.
    for (const auto name : key_map_rows)
        EXPECT_EQ(key_lookup_name(name), name);
}

// Sends each name through a complete capture and checks the answer text. There are three outcomes:
// "key:" plus the name for a bindable key, "typing_key" for one that would type text or confirm,
// and "unsupported" for everything else tried here.
TEST(KeyNames, CaptureAcceptsItsBindableNames) {
    // Differs from the key map rows in both directions: ScrollLock is accepted under its own name
    // although it has no row, while rows such as Help and NumpadEqual are missing.
    const std::vector<std::string_view> accepted = {
        "CapsLock",     "ShiftLeft",
        "ShiftRight",   "ControlLeft",
        "ControlRight", "AltLeft",
        "AltRight",     "MetaLeft",
        "MetaRight",    "F1",
        "F2",           "F3",
        "F4",           "F5",
        "F6",           "F7",
        "F8",           "F9",
        "F10",          "F11",
        "F12",          "F13",
        "F14",          "F15",
        "F16",          "F17",
        "F18",          "F19",
        "F20",          "F21",
        "F22",          "F23",
        "F24",          "ArrowLeft",
        "ArrowRight",   "ArrowUp",
        "ArrowDown",    "Home",
        "End",          "PageUp",
        "PageDown",     "Insert",
        "Delete",       "PrintScreen",
        "ScrollLock",   "Pause",
        "NumLock",      "Numpad0",
        "Numpad1",      "Numpad2",
        "Numpad3",      "Numpad4",
        "Numpad5",      "Numpad6",
        "Numpad7",      "Numpad8",
        "Numpad9",      "NumpadSubtract",
        "NumpadAdd",    "NumpadMultiply",
        "NumpadDivide", "NumpadDecimal",
    };
    // The answer is an owning string because "key:" plus the name is built at run time, and a view
    // of that temporary would dangle. The codes can be views since they refer to literals.
    std::vector<std::pair<std::string_view, std::string>> cases;
    for (const auto name : accepted)
        cases.emplace_back(name, "key:" + std::string(name));
    // Bindable in a settings file but typing text, or in the key map but never offered.
    for (const auto name : {"Space", "Tab", "Backquote", "NumpadEnter"})
        cases.emplace_back(name, "typing_key");
    // The last two names show that capture compares exact spelling: "capslock" and "f13" are valid
    // settings aliases, but only "CapsLock" and "F13" are accepted here.
    for (const auto name : {"Help", "NumpadEqual", "NumpadClear", "capslock", "f13"})
        cases.emplace_back(name, "unsupported");
    // A missing result ends the whole test, since result is dereferenced right after, while a
    // wrong answer is recorded and the loop goes on to the next name.
    for (const auto &[code, answer] : cases) {
        // A fresh capture for each name keeps one answer from leaking into the next. The injected
        // clock stands still, so the 10 s given to start_for cannot run out however slowly the
        // test runs.
        CaptureShared capture(nullptr, [] { return std::chrono::steady_clock::time_point{}; });
        // The capture has to be started before an answer is given to it, and the result is taken
        // only after that.
        capture.start_for("talk", 10s);
        capture.answer_from_page(code);
        const auto result = capture.take_result();
        ASSERT_TRUE(result) << code;
        EXPECT_EQ(result->answer, answer) << code;
    }
}

} // namespace
} // namespace quillsong::hotkey
