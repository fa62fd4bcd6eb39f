#pragma once

// The key table that connects the names of bindable keys ("F13", "AltRight") with the codes an
// input backend reports for them. Codes never leave the process: settings and capture answers
// carry names, so each platform has its own code column behind one KeyMap value.
//
// - mac_key_map(): the desktop-neutral reference column, also used by the simulated backend.
// - evdev_key_map(): Linux input event codes; an X server with the evdev rules reports them
//   shifted by 8 (X keycode = evdev code + 8).
// - The X11 backend resolves its own column at start-up from the server's XKB key names.
//
// A lookup by name or by code takes the first row that fits. A row may hold two codes: on a PC
// keyboard Scroll Lock is a key of its own, and it shares the F14 row the way the reference
// keyboard shares one code between them.
//
// Thread contract: a KeyMap is an immutable value; every function is safe on any thread and
// allocates nothing.

#include "core/key_names.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillsong::hotkey {

// The keys of the key-name table that have a row of their own.
inline constexpr std::size_t key_row_count = [] {
    std::size_t count = 0;
    for (const auto &key : key_names) {
        if (key.map_row == key.name)
            ++count;
    }
    return count;
}();

// The names of the key map's rows, in row order.
std::span<const std::string_view, key_row_count> key_row_names();

// How trigger capture treats a key that is not bindable by name.
enum class KeyClass {
    Escape,   // cancels a capture
    CapsLock, // a lock key: offered as unsupported
    Typing,   // types text, cannot be a trigger
    Other,
};

class KeyMap {
public:
    static constexpr std::uint32_t no_code = UINT32_MAX;
    static constexpr std::size_t codes_per_row = 2;
    using RowCodes = std::array<std::uint32_t, codes_per_row>;
    // Only codes below this bound can be typing keys (X keycodes and PC scan codes all are).
    static constexpr std::size_t typing_code_limit = 256;

    KeyMap(const std::array<RowCodes, key_row_count> &rows, std::uint32_t escape,
           std::uint32_t caps_lock, const std::bitset<typing_code_limit> &typing)
        : m_rows(rows), m_escape(escape), m_caps_lock(caps_lock), m_typing(typing) {}

    // The name of the first row holding the code.
    std::optional<std::string_view> name_of(std::uint32_t code) const;
    // The index of the first row with exactly this name (length, then bytes).
    std::optional<std::size_t> row_of(std::string_view name) const;
    // Whether that row holds the code.
    bool row_has(std::size_t row, std::uint32_t code) const;
    // The codes of one row, no_code where it has fewer than two.
    const RowCodes &codes(std::size_t row) const { return m_rows[row]; }
    KeyClass classify(std::uint32_t code) const;

    // The same map with every code moved by offset (for example evdev codes to X keycodes).
    KeyMap shifted(std::uint32_t offset) const;

    bool operator==(const KeyMap &) const = default;

private:
    std::array<RowCodes, key_row_count> m_rows;
    std::uint32_t m_escape;
    std::uint32_t m_caps_lock;
    std::bitset<typing_code_limit> m_typing;
};

const KeyMap &mac_key_map();
const KeyMap &evdev_key_map();

// For the reference column only: the bit of the modifier flags that is set while the modifier
// key with this code (54 to 63) is down, or nothing for any other code.
std::optional<std::uint64_t> mac_modifier_flag_mask(std::uint32_t code);

} // namespace quillsong::hotkey
