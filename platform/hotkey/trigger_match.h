#pragma once

// The two questions the input listeners ask on every press: does this list of triggers contain
// this key or mouse button, and does it contain this control of that HID device. Matching is by
// physical key (the code an input backend reports), never by the symbol a keyboard layout puts
// on it.
//
// Thread contract: pure functions, safe on any thread. The matchers allocate nothing and scan at
// most the 32 triggers of a list against fixed tables, so input callbacks may call them.

#include "core/trigger.h"
#include "platform/hotkey/key_map.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quillsong::hotkey {

// Thumb buttons are reported as mouse buttons 3 (X1) and 4 (X2) whatever the platform numbers
// them; every other button number matches nothing.
inline constexpr std::uint32_t mouse_button_x1 = 3;
inline constexpr std::uint32_t mouse_button_x2 = 4;

enum class ControlKind { Key, MouseButton };

// The name a stored key name is looked up by in the key map: its canonical form when it has one
// ("altgr" is AltRight), then the row that key is matched on ("scrolllock" is F14).
std::string_view key_lookup_name(std::string_view stored);

// Whether one Key or MouseButton trigger of the list fires for this key code or button number.
bool key_triggers_match(std::span<const Trigger> triggers, const KeyMap &keys, ControlKind kind,
                        std::uint32_t code);

// One control of a HID device.
namespace hid_control {

struct Gamepad {
    GamepadButton button;
    bool operator==(const Gamepad &) const = default;
};
struct Consumer {
    std::uint16_t usage;
    bool operator==(const Consumer &) const = default;
};
// A button or vendor control; `control` identifies the element on its device.
struct Hid {
    std::uint16_t usage_page;
    std::uint16_t usage;
    std::uint32_t control;
    bool operator==(const Hid &) const = default;
};

} // namespace hid_control

using HidControl = std::variant<hid_control::Gamepad, hid_control::Consumer, hid_control::Hid>;

// "Consumer(233)", "Gamepad(South)", "Hid { usage_page: 9, usage: 7, control: 17 }".
std::string hid_control_debug(const HidControl &control);

// What a device selector is compared with.
struct DeviceIdentity {
    std::string stable_id;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::optional<std::string> serial;
};

// Whether every field the selector sets holds for the device.
bool selector_admits(const DeviceSelector &selector, const DeviceIdentity &device);

// Whether one GamepadButton, ConsumerControl or HidButton trigger of the list fires for this
// control of this device. A HidButton with control 0 takes any element of its usage.
bool hid_triggers_match(std::span<const Trigger> triggers, const DeviceIdentity &device,
                        const HidControl &control);

// A string property of a HID device (serial, product, maker) as worth storing: trimmed of white
// space, and nothing when it is empty, a placeholder ("n/a", "none", "(null)", "unknown" in any
// ASCII case) or holds no ASCII letter and no ASCII digit other than 0 ("0000", "---").
std::optional<std::string> normalize_device_string(std::string_view text);

} // namespace quillsong::hotkey
