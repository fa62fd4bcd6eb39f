#include "platform/hotkey/key_map.h"

#include <algorithm>

namespace quillsong::hotkey {

namespace {

constexpr std::uint32_t none = KeyMap::no_code;

// The names of the table that have a key-map row of their own, in table order.
constexpr auto row_names = [] {
    std::array<std::string_view, key_row_count> names{};
    std::size_t row = 0;
    for (const auto &key : key_names) {
        if (key.map_row == key.name)
            names[row++] = key.name;
    }
    return names;
}();

// A name matched on another key's row (Scroll Lock on F14) needs that row to exist.
constexpr bool map_rows_exist() {
    for (const auto &key : key_names) {
        if (!key.map_row.empty() &&
            std::find(row_names.begin(), row_names.end(), key.map_row) == row_names.end())
            return false;
    }
    return true;
}
static_assert(map_rows_exist());

// The code columns below, and the X11 backend's key names, hold one entry per row.
static_assert(key_row_count == 68);

using Rows = std::array<KeyMap::RowCodes, key_row_count>;

// Virtual key codes of the reference keyboard, one per row; it has no Insert, Print Screen,
// Pause, Num Lock or F21 to F24.
constexpr Rows mac_rows = {{
    {57, none},  {56, none},   {60, none},   {59, none},   {62, none},   {58, none},  {61, none},
    {55, none},  {54, none},   {122, none},  {120, none},  {99, none},   {118, none}, {96, none},
    {97, none},  {98, none},   {100, none},  {101, none},  {109, none},  {103, none}, {111, none},
    {105, none}, {107, none},  {113, none},  {106, none},  {64, none},   {79, none},  {80, none},
    {90, none},  {none, none}, {none, none}, {none, none}, {none, none}, {123, none}, {124, none},
    {125, none}, {126, none},  {115, none},  {119, none},  {116, none},  {121, none}, {none, none},
    {117, none}, {114, none},  {none, none}, {none, none}, {none, none}, {49, none},  {48, none},
    {50, none},  {82, none},   {83, none},   {84, none},   {85, none},   {86, none},  {87, none},
    {88, none},  {89, none},   {91, none},   {92, none},   {65, none},   {67, none},  {69, none},
    {75, none},  {78, none},   {81, none},   {71, none},   {76, none},
}};

// Linux input event codes. F14 also holds Scroll Lock (70); NumpadClear has no key on a PC
// keyboard (Num Lock sits in its place). Print Screen is the key the kernel calls SysRq.
constexpr Rows evdev_rows = {{
    {58, none},  {42, none},  {54, none},  {29, none},   {97, none},  {56, none},  {100, none},
    {125, none}, {126, none}, {59, none},  {60, none},   {61, none},  {62, none},  {63, none},
    {64, none},  {65, none},  {66, none},  {67, none},   {68, none},  {87, none},  {88, none},
    {183, none}, {184, 70},   {185, none}, {186, none},  {187, none}, {188, none}, {189, none},
    {190, none}, {191, none}, {192, none}, {193, none},  {194, none}, {105, none}, {106, none},
    {108, none}, {103, none}, {102, none}, {107, none},  {104, none}, {109, none}, {110, none},
    {111, none}, {138, none}, {99, none},  {119, none},  {69, none},  {57, none},  {15, none},
    {41, none},  {82, none},  {79, none},  {80, none},   {81, none},  {75, none},  {76, none},
    {77, none},  {71, none},  {72, none},  {73, none},   {83, none},  {55, none},  {78, none},
    {98, none},  {74, none},  {117, none}, {none, none}, {96, none},
}};

std::bitset<KeyMap::typing_code_limit> code_range(std::uint32_t first, std::uint32_t last) {
    std::bitset<KeyMap::typing_code_limit> bits;
    for (std::uint32_t code = first; code <= last; ++code)
        bits.set(code);
    return bits;
}

// On the reference keyboard every code below 52 types text: letters, digits, punctuation,
// Return, Tab, Space, Backquote and Backspace.
std::bitset<KeyMap::typing_code_limit> mac_typing() {
    return code_range(0, 51);
}

// The main block of a PC keyboard: digits to Backspace, Tab to Return, the home row with the
// backquote, backslash to slash, Space and the extra key beside the left Shift.
std::bitset<KeyMap::typing_code_limit> evdev_typing() {
    auto bits = code_range(2, 28) | code_range(30, 41) | code_range(43, 53);
    bits.set(57);
    bits.set(86);
    return bits;
}

struct FlagMask {
    std::uint32_t code;
    std::uint64_t mask;
};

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

std::span<const std::string_view, key_row_count> key_row_names() {
    return row_names;
}

std::optional<std::string_view> KeyMap::name_of(std::uint32_t code) const {
    if (code == no_code)
        return std::nullopt;
    for (std::size_t row = 0; row < key_row_count; ++row) {
        if (row_has(row, code))
            return row_names[row];
    }
    return std::nullopt;
}

std::optional<std::size_t> KeyMap::row_of(std::string_view name) const {
    for (std::size_t row = 0; row < key_row_count; ++row) {
        if (row_names[row] == name)
            return row;
    }
    return std::nullopt;
}

bool KeyMap::row_has(std::size_t row, std::uint32_t code) const {
    if (code == no_code)
        return false;
    for (std::uint32_t candidate : m_rows[row]) {
        if (candidate == code)
            return true;
    }
    return false;
}

KeyClass KeyMap::classify(std::uint32_t code) const {
    if (code == m_escape)
        return KeyClass::Escape;
    if (code == m_caps_lock)
        return KeyClass::CapsLock;
    if (code < typing_code_limit && m_typing.test(code))
        return KeyClass::Typing;
    return KeyClass::Other;
}

KeyMap KeyMap::shifted(std::uint32_t offset) const {
    auto move = [offset](std::uint32_t code) { return code == no_code ? no_code : code + offset; };
    std::array<RowCodes, key_row_count> rows{};
    for (std::size_t row = 0; row < key_row_count; ++row) {
        for (std::size_t i = 0; i < codes_per_row; ++i)
            rows[row][i] = move(m_rows[row][i]);
    }
    std::bitset<typing_code_limit> typing;
    for (std::size_t code = 0; code + offset < typing_code_limit; ++code)
        typing.set(code + offset, m_typing.test(code));
    return KeyMap(rows, move(m_escape), move(m_caps_lock), typing);
}

const KeyMap &mac_key_map() {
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
