/*
 * Holds the key code tables of two platforms and answers which named key a code belongs to and
 * what class of key it is. A key is identified by its row index: row_names gives the name, and the
 * same position in mac_rows or evdev_rows gives its codes. The class comes from separate data, the
 * Escape and Caps Lock codes and a set of typing codes. shifted builds a new map with moved codes
 * and leaves its source as it was.
 */
#include "platform/key_map.h"

namespace quillsong::hotkey {

namespace {

constexpr std::uint32_t NONE = KeyMap::NO_CODE;

// A name added or moved here needs the same change in both code tables. A table left one row short
// still compiles, and its last row is filled with zeros, which would match key code 0.
constexpr std::array<std::string_view, KEY_ROW_COUNT> row_names = {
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
    "ArrowLeft",
    "ArrowRight",
    "ArrowDown",
    "ArrowUp",
    "Home",
    "End",
    "PageUp",
    "PageDown",
    "Delete",
    "Help",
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

using Rows = std::array<KeyMap::RowCodes, KEY_ROW_COUNT>;

// Virtual key codes of the reference keyboard, one per row.
constexpr Rows mac_rows = {{
    {57, NONE},  {56, NONE},  {60, NONE},  {59, NONE},  {62, NONE},  {58, NONE},  {61, NONE},
    {55, NONE},  {54, NONE},  {122, NONE}, {120, NONE}, {99, NONE},  {118, NONE}, {96, NONE},
    {97, NONE},  {98, NONE},  {100, NONE}, {101, NONE}, {109, NONE}, {103, NONE}, {111, NONE},
    {105, NONE}, {107, NONE}, {113, NONE}, {106, NONE}, {64, NONE},  {79, NONE},  {80, NONE},
    {90, NONE},  {123, NONE}, {124, NONE}, {125, NONE}, {126, NONE}, {115, NONE}, {119, NONE},
    {116, NONE}, {121, NONE}, {117, NONE}, {114, NONE}, {49, NONE},  {48, NONE},  {50, NONE},
    {82, NONE},  {83, NONE},  {84, NONE},  {85, NONE},  {86, NONE},  {87, NONE},  {88, NONE},
    {89, NONE},  {91, NONE},  {92, NONE},  {65, NONE},  {67, NONE},  {69, NONE},  {75, NONE},
    {78, NONE},  {81, NONE},  {71, NONE},  {76, NONE},
}};

// Linux input event codes. F14 also holds Scroll Lock (70); NumpadClear has no key on a PC
// keyboard (Num Lock sits in its place and is not bindable).
constexpr Rows evdev_rows = {{
    {58, NONE},  {42, NONE},  {54, NONE},   {29, NONE},  {97, NONE},  {56, NONE},  {100, NONE},
    {125, NONE}, {126, NONE}, {59, NONE},   {60, NONE},  {61, NONE},  {62, NONE},  {63, NONE},
    {64, NONE},  {65, NONE},  {66, NONE},   {67, NONE},  {68, NONE},  {87, NONE},  {88, NONE},
    {183, NONE}, {184, 70},   {185, NONE},  {186, NONE}, {187, NONE}, {188, NONE}, {189, NONE},
    {190, NONE}, {105, NONE}, {106, NONE},  {108, NONE}, {103, NONE}, {102, NONE}, {107, NONE},
    {104, NONE}, {109, NONE}, {111, NONE},  {138, NONE}, {57, NONE},  {15, NONE},  {41, NONE},
    {82, NONE},  {79, NONE},  {80, NONE},   {81, NONE},  {75, NONE},  {76, NONE},  {77, NONE},
    {71, NONE},  {72, NONE},  {73, NONE},   {83, NONE},  {55, NONE},  {78, NONE},  {98, NONE},
    {74, NONE},  {117, NONE}, {NONE, NONE}, {96, NONE},
}};

// Both ends are included; bitset::set throws for a code at or above TYPING_CODE_LIMIT.
std::bitset<KeyMap::TYPING_CODE_LIMIT> code_range(std::uint32_t first, std::uint32_t last) {
    std::bitset<KeyMap::TYPING_CODE_LIMIT> bits;
    for (std::uint32_t code = first; code <= last; ++code)
        bits.set(code);
    return bits;
}

// On the reference keyboard every code below 52 types text: letters, digits, punctuation,
// Return, Tab, Space, Backquote and Backspace.
std::bitset<KeyMap::TYPING_CODE_LIMIT> mac_typing() {
    return code_range(0, 51);
}

// The main block of a PC keyboard: digits to Backspace, Tab to Return, the home row with the
// backquote, backslash to slash, Space and the extra key beside the left Shift.
std::bitset<KeyMap::TYPING_CODE_LIMIT> evdev_typing() {
    // The gaps are modifiers with rows of their own: 29 is ControlLeft, 42 ShiftLeft and 54
    // ShiftRight.
    auto bits = code_range(2, 28) | code_range(30, 41) | code_range(43, 53);
    bits.set(57);
    bits.set(86);
    return bits;
}

struct FlagMask {
    std::uint32_t code;
    std::uint64_t mask;
};

// Left and right keys have separate bits, 0x2 for ShiftLeft (56) and 0x4 for ShiftRight (60), so
// the two sides can be told apart.
constexpr std::array<FlagMask, 10> modifier_flag_masks = {{
    {54, 0x10},
    {55, 0x8},
    {56, 0x2},
    {57, 0x10000},
    {58, 0x20},
    {59, 0x1},
    {60, 0x4},
    {61, 0x40},
    {62, 0x2000},
    {63, 0x800000},
}};

} // namespace

std::span<const std::string_view, KEY_ROW_COUNT> key_row_names() {
    return row_names;
}

std::optional<std::string_view> KeyMap::name_of(std::uint32_t code) const {
    if (code == NO_CODE)
        return std::nullopt;
    for (std::size_t row = 0; row < KEY_ROW_COUNT; ++row) {
        if (row_has(row, code))
            return row_names[row];
    }
    return std::nullopt;
}

// The comparison is exact, case included, so a spelling such as "altgr" has to go through
// key_lookup_name first.
std::optional<std::size_t> KeyMap::row_of(std::string_view name) const {
    for (std::size_t row = 0; row < KEY_ROW_COUNT; ++row) {
        if (row_names[row] == name)
            return row;
    }
    return std::nullopt;
}

bool KeyMap::row_has(std::size_t row, std::uint32_t code) const {
    // Unused slots hold NO_CODE too, so without this test it would match nearly every row.
    if (code == NO_CODE)
        return false;
    for (std::uint32_t candidate : m_rows[row]) {
        if (candidate == code)
            return true;
    }
    return false;
}

// Having a name and being Typing are independent: on evdev, Space (57) has a row and still gives
// Typing.
KeyClass KeyMap::classify(std::uint32_t code) const {
    if (code == m_escape)
        return KeyClass::Escape;
    if (code == m_caps_lock)
        return KeyClass::CapsLock;
    if (code < TYPING_CODE_LIMIT && m_typing.test(code))
        return KeyClass::Typing;
    return KeyClass::Other;
}

KeyMap KeyMap::shifted(std::uint32_t offset) const {
    // NO_CODE stays as it is, or an empty slot would turn into a number that looks like a real
    // code.
    auto move = [offset](std::uint32_t code) { return code == NO_CODE ? NO_CODE : code + offset; };
    std::array<RowCodes, KEY_ROW_COUNT> rows{};
    for (std::size_t row = 0; row < KEY_ROW_COUNT; ++row) {
        for (std::size_t i = 0; i < CODES_PER_ROW; ++i)
            rows[row][i] = move(m_rows[row][i]);
    }
    std::bitset<TYPING_CODE_LIMIT> typing;
    // Typing marks move with their codes: with an offset of 8, evdev code 2 is marked at 10. A
    // mark that would land at the limit or beyond is dropped, and that key then classifies as
    // Other.
    for (std::size_t code = 0; code + offset < TYPING_CODE_LIMIT; ++code)
        typing.set(code + offset, m_typing.test(code));
    return KeyMap(rows, move(m_escape), move(m_caps_lock), typing);
}

const KeyMap &mac_key_map() {
    // Built on the first call and shared from then on, so the reference stays valid until the
    // program exits. 53 is Escape; 57 is Caps Lock and repeats the code in its row.
    static const KeyMap map(mac_rows, 53, 57, mac_typing());
    return map;
}

const KeyMap &evdev_key_map() {
    static const KeyMap map(evdev_rows, 1, 58, evdev_typing());
    return map;
}

std::optional<std::uint64_t> mac_modifier_flag_mask(std::uint32_t code) {
    for (const auto &entry : modifier_flag_masks) {
        if (entry.code == code)
            return entry.mask;
    }
    return std::nullopt;
}

} // namespace quillsong::hotkey
