#pragma once

// The one table of bindable key names. Settings, pages and capture answers carry these names;
// the lists each part of the program accepts are derived from the rows here:
// - the lower-case aliases a settings file or a page may write (canonical_key_name),
// - the rows of the key map, in this order (key_row_names), and the row a name is matched on,
// - the names the trigger capture takes as an answer from the page.
// The columns differ on purpose where the program treats a key differently: Scroll Lock is
// matched on the F14 row, and the keys of the map that type text or have no PC key are never
// offered by capture.
//
// Thread contract: constant data, usable on any thread and at compile time.

#include <array>
#include <cstddef>
#include <string_view>

namespace quillsong {

// How the trigger capture answers when the page reports a key by this name.
enum class KeyCapture {
    Bindable,   // answered as "key:<name>"
    TypesText,  // offered as a typing key
    NotOffered, // left to capture's rules for keys that are not bindable by name
};

struct KeyName {
    static constexpr std::size_t max_aliases = 3;

    std::string_view name;                             // canonical, as settings store it
    std::array<std::string_view, max_aliases> aliases; // lower-case; unused slots empty
    std::string_view map_row;                          // key-map row it matches; empty: none
    KeyCapture capture;
};

namespace key_names_detail {

constexpr KeyName row(std::string_view name,
                      std::array<std::string_view, KeyName::max_aliases> aliases,
                      KeyCapture capture = KeyCapture::Bindable) {
    return {name, aliases, name, capture};
}

} // namespace key_names_detail

// Rows that have a key-map row appear in the key map's order, which the platform code columns
// follow index by index.
inline constexpr auto key_names = [] {
    using key_names_detail::row;
    constexpr auto typing = KeyCapture::TypesText;
    constexpr auto never = KeyCapture::NotOffered;
    return std::array{
        row("CapsLock", {"capslock", "caps"}),
        row("ShiftLeft", {"shiftleft", "leftshift"}),
        row("ShiftRight", {"shiftright", "rightshift"}),
        row("ControlLeft", {"controlleft", "leftctrl"}),
        row("ControlRight", {"controlright", "rightctrl"}),
        row("AltLeft", {"altleft", "leftalt"}),
        row("AltRight", {"altright", "rightalt", "altgr"}),
        row("MetaLeft", {"metaleft", "leftmeta", "leftwin"}),
        row("MetaRight", {"metaright", "rightmeta", "rightwin"}),
        row("F1", {"f1"}),
        row("F2", {"f2"}),
        row("F3", {"f3"}),
        row("F4", {"f4"}),
        row("F5", {"f5"}),
        row("F6", {"f6"}),
        row("F7", {"f7"}),
        row("F8", {"f8"}),
        row("F9", {"f9"}),
        row("F10", {"f10"}),
        row("F11", {"f11"}),
        row("F12", {"f12"}),
        row("F13", {"f13"}),
        row("F14", {"f14"}),
        row("F15", {"f15"}),
        row("F16", {"f16"}),
        row("F17", {"f17"}),
        row("F18", {"f18"}),
        row("F19", {"f19"}),
        row("F20", {"f20"}),
        row("F21", {"f21"}),
        row("F22", {"f22"}),
        row("F23", {"f23"}),
        row("F24", {"f24"}),
        row("ArrowLeft", {"arrowleft"}),
        row("ArrowRight", {"arrowright"}),
        row("ArrowDown", {"arrowdown"}),
        row("ArrowUp", {"arrowup"}),
        row("Home", {}),
        row("End", {}),
        row("PageUp", {"pageup"}),
        row("PageDown", {"pagedown"}),
        row("Insert", {}),
        row("Delete", {}),
        row("Help", {}, never),
        row("PrintScreen", {"printscreen"}),
        // A PC keyboard's Scroll Lock shares the F14 row, as the reference keyboard shares
        // one code between them.
        KeyName{"ScrollLock", {"scrolllock", "scroll"}, "F14", KeyCapture::Bindable},
        row("Pause", {}),
        row("NumLock", {}),
        row("Space", {"space"}, typing),
        row("Tab", {"tab"}, typing),
        row("Backquote", {"backquote"}, typing),
        row("Numpad0", {}),
        row("Numpad1", {}),
        row("Numpad2", {}),
        row("Numpad3", {}),
        row("Numpad4", {}),
        row("Numpad5", {}),
        row("Numpad6", {}),
        row("Numpad7", {}),
        row("Numpad8", {}),
        row("Numpad9", {}),
        row("NumpadDecimal", {}),
        row("NumpadMultiply", {}),
        row("NumpadAdd", {}),
        row("NumpadDivide", {}),
        row("NumpadSubtract", {}),
        row("NumpadEqual", {}, never),
        row("NumpadClear", {}, never),
        // Capture already counts it among the keys that type text.
        row("NumpadEnter", {}, never),
    };
}();

// The row of the table with exactly this name (bytes compared), or nullptr.
constexpr const KeyName *find_key_name(std::string_view name) {
    for (const auto &key : key_names) {
        if (key.name == name)
            return &key;
    }
    return nullptr;
}

} // namespace quillsong
