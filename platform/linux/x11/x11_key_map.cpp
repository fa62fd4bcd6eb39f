/*
 * Builds the table that ties the program's bindable keys to the keycodes of the connected X
 * server. The constant arrays hold XKB key names. The resolver fetches the keyboard's own names
 * and aliases, then searches them once per wanted name, so a single missing key yields a "no code"
 * entry while the rest still resolve. If the names can't be fetched at all, the caller-facing
 * function falls back to a fixed numbering.
 */
#include "platform/linux/x11/x11_key_map.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <array>
#include <cstring>
#include <string_view>

namespace quillsong::x11 {

namespace {

// XKB key names of the table's rows, in row order; a second name where a row has two keys.
struct RowNames {
    std::string_view first;
    std::string_view second;
};

// A row's position is its only link to the key table, so an entry inserted or dropped here shifts
// every later row onto the wrong key. The row with two empty names keeps its place and resolves to
// no code.
constexpr std::array<RowNames, hotkey::key_row_count> row_key_names = {{
    {"CAPS", {}}, {"LFSH", {}}, {"RTSH", {}}, {"LCTL", {}}, {"RCTL", {}},     {"LALT", {}},
    {"RALT", {}}, {"LWIN", {}}, {"RWIN", {}}, {"FK01", {}}, {"FK02", {}},     {"FK03", {}},
    {"FK04", {}}, {"FK05", {}}, {"FK06", {}}, {"FK07", {}}, {"FK08", {}},     {"FK09", {}},
    {"FK10", {}}, {"FK11", {}}, {"FK12", {}}, {"FK13", {}}, {"FK14", "SCLK"}, {"FK15", {}},
    {"FK16", {}}, {"FK17", {}}, {"FK18", {}}, {"FK19", {}}, {"FK20", {}},     {"FK21", {}},
    {"FK22", {}}, {"FK23", {}}, {"FK24", {}}, {"LEFT", {}}, {"RGHT", {}},     {"DOWN", {}},
    {"UP", {}},   {"HOME", {}}, {"END", {}},  {"PGUP", {}}, {"PGDN", {}},     {"INS", {}},
    {"DELE", {}}, {"HELP", {}}, {"PRSC", {}}, {"PAUS", {}}, {"NMLK", {}},     {"SPCE", {}},
    {"TAB", {}},  {"TLDE", {}}, {"KP0", {}},  {"KP1", {}},  {"KP2", {}},      {"KP3", {}},
    {"KP4", {}},  {"KP5", {}},  {"KP6", {}},  {"KP7", {}},  {"KP8", {}},      {"KP9", {}},
    {"KPDL", {}}, {"KPMU", {}}, {"KPAD", {}}, {"KPDV", {}}, {"KPSU", {}},     {"KPEQ", {}},
    {{}, {}},     {"KPEN", {}},
}};

// The keys of the main block that type text.
constexpr std::array<std::string_view, 50> typing_key_names = {
    "AE01", "AE02", "AE03", "AE04", "AE05", "AE06", "AE07", "AE08", "AE09", "AE10",
    "AE11", "AE12", "BKSP", "TAB",  "AD01", "AD02", "AD03", "AD04", "AD05", "AD06",
    "AD07", "AD08", "AD09", "AD10", "AD11", "AD12", "RTRN", "AC01", "AC02", "AC03",
    "AC04", "AC05", "AC06", "AC07", "AC08", "AC09", "AC10", "AC11", "TLDE", "BKSL",
    "AB01", "AB02", "AB03", "AB04", "AB05", "AB06", "AB07", "AB08", "AB09", "AB10",
};
constexpr std::array<std::string_view, 2> more_typing_key_names = {"SPCE", "LSGT"};

// XKB pads short names with NULs but leaves a four-character name such as "LFSH" unterminated, so
// the length has to be bounded. The view points into the caller's array and must not outlive it.
std::string_view key_name(const char (&name)[XkbKeyNameLength]) {
    return {name, strnlen(name, XkbKeyNameLength)};
}

// Frees the whole description, names included, on every return path of the resolver.
struct KeyboardDescription {
    XkbDescPtr xkb = nullptr;
    ~KeyboardDescription() {
        if (xkb)
            XkbFreeKeyboard(xkb, 0, True);
    }
};

} // namespace

std::optional<hotkey::KeyMap> resolve_key_map(Display *display) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor))
        return std::nullopt;
    KeyboardDescription description;
    // Asking for no map components still yields the keycode range, which the search below needs.
    description.xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!description.xkb)
        return std::nullopt;
    XkbDescPtr xkb = description.xkb;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) != Success || !xkb->names ||
        !xkb->names->keys)
        return std::nullopt;

    // A name as the keyboard spells it (aliases resolved) to the first keycode carrying it.
    auto keycode_of = [&](std::string_view wanted) -> std::uint32_t {
        // An empty name would otherwise match the first keycode that has no name.
        if (wanted.empty())
            return hotkey::KeyMap::no_code;
        for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
            const XkbKeyAliasRec &alias = xkb->names->key_aliases[i];
            if (key_name(alias.alias) == wanted) {
                // The view now points into the description's memory, which outlives the search.
                // Aliases are followed one step only.
                wanted = key_name(alias.real);
                break;
            }
        }
        // An int counter can pass a maximum of 255, where a KeyCode would wrap to 0 and loop
        // forever.
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            if (key_name(xkb->names->keys[code].name) == wanted)
                return static_cast<std::uint32_t>(code);
        }
        return hotkey::KeyMap::no_code;
    };

    std::array<hotkey::KeyMap::RowCodes, hotkey::key_row_count> rows{};
    for (std::size_t row = 0; row < hotkey::key_row_count; ++row)
        rows[row] = {keycode_of(row_key_names[row].first), keycode_of(row_key_names[row].second)};
    std::bitset<hotkey::KeyMap::typing_code_limit> typing;
    auto mark_typing = [&](std::string_view name) {
        const auto code = keycode_of(name);
        // bitset::set throws for a position outside its size.
        if (code < hotkey::KeyMap::typing_code_limit)
            typing.set(code);
    };
    for (auto name : typing_key_names)
        mark_typing(name);
    for (auto name : more_typing_key_names)
        mark_typing(name);
    return hotkey::KeyMap(rows, keycode_of("ESC"), keycode_of("CAPS"), typing);
}

hotkey::KeyMap key_map_for(Display *display) {
    if (auto resolved = resolve_key_map(display))
        return *resolved;
    // For example, Escape is 1 in evdev and becomes keycode 9.
    return hotkey::evdev_key_map().shifted(8);
}

} // namespace quillsong::x11
