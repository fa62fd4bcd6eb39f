/*
 * Decides whether a reported key, mouse button or HID control fires a trigger in a list. Two
 * separate paths scan the list and stop at the first hit: keys and mouse buttons go by kind and
 * code, with the key map consulted for keys, while HID controls must match in both the control and
 * the device the trigger is bound to. A trigger of a kind the path does not handle is a miss, so
 * one mixed list can serve both. Nothing is kept between calls.
 */
#include "platform/hotkey/trigger_match.h"

#include "core/ascii.h"
#include "core/key_names.h"
#include "core/unicode.h"

#include <fmt/format.h>

namespace quillsong::hotkey {

namespace {

bool mouse_matches(const Trigger &trigger, std::uint32_t button) {
    const auto *mouse = std::get_if<Trigger::MouseButton>(&trigger);
    if (!mouse)
        return false;
    return (button == mouse_button_x1 && mouse->button == MouseButton::X1) ||
           (button == mouse_button_x2 && mouse->button == MouseButton::X2);
}

bool key_matches(const Trigger &trigger, const KeyMap &keys, std::uint32_t code) {
    const auto *key = std::get_if<Trigger::Key>(&trigger);
    if (!key)
        return false;
    // The trigger stores a name and the backend reports a number; the key map's row joins them.
    // With the evdev map, "scrolllock" becomes F14, whose row holds 184 and 70, so either code
    // fires it. A name without a row makes the trigger a miss.
    const auto row = keys.row_of(key_lookup_name(key->name));
    return row && keys.row_has(*row, code);
}

bool control_matches(const Trigger &trigger, const HidControl &control) {
    if (const auto *pad = std::get_if<hid_control::Gamepad>(&control)) {
        const auto *bound = std::get_if<Trigger::GamepadButton>(&trigger);
        return bound && bound->button == pad->button;
    }
    if (const auto *consumer = std::get_if<hid_control::Consumer>(&control)) {
        const auto *bound = std::get_if<Trigger::ConsumerControl>(&trigger);
        return bound && bound->usage == consumer->usage;
    }
    // Gamepad and Consumer are ruled out by now, so std::get finds its alternative; a fourth one
    // in HidControl would need its own branch before this.
    const auto &hid = std::get<hid_control::Hid>(control);
    const auto *bound = std::get_if<Trigger::HidButton>(&trigger);
    return bound && bound->usage_page == hid.usage_page && bound->usage == hid.usage &&
           (bound->control == 0 || bound->control == hid.control);
}

// The pointer refers into the trigger and lives only as long as that does. Null marks a trigger
// without a device selector, which hid_triggers_match skips.
const DeviceSelector *selector_of(const Trigger &trigger) {
    if (const auto *pad = std::get_if<Trigger::GamepadButton>(&trigger))
        return &pad->device;
    if (const auto *consumer = std::get_if<Trigger::ConsumerControl>(&trigger))
        return &consumer->device;
    if (const auto *hid = std::get_if<Trigger::HidButton>(&trigger))
        return &hid->device;
    return nullptr;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// The result may be a view of stored itself, so that text has to outlive it.
std::string_view key_lookup_name(std::string_view stored) {
    const std::string_view name = canonical_key_name(stored).value_or(stored);
    // Found by exact name once folded: "ScrollLock" is its canonical form and is matched on the
    // F14 row; a name without a row of its own stays as it is and finds no row.
    const KeyName *key = find_key_name(name);
    if (key && !key->map_row.empty())
        return key->map_row;
    return name;
}

bool key_triggers_match(std::span<const Trigger> triggers, const KeyMap &keys, ControlKind kind,
                        std::uint32_t code) {
    for (const Trigger &trigger : triggers) {
        const bool hit = kind == ControlKind::MouseButton ? mouse_matches(trigger, code)
                                                          : key_matches(trigger, keys, code);
        if (hit)
            return true;
    }
    return false;
}

std::string hid_control_debug(const HidControl &control) {
    if (const auto *pad = std::get_if<hid_control::Gamepad>(&control))
        return fmt::format("Gamepad({})", gamepad_button_name(pad->button));
    if (const auto *consumer = std::get_if<hid_control::Consumer>(&control))
        return fmt::format("Consumer({})", consumer->usage);
    const auto &hid = std::get<hid_control::Hid>(control);
    return fmt::format("Hid {{ usage_page: {}, usage: {}, control: {} }}", hid.usage_page,
                       hid.usage, hid.control);
}

bool selector_admits(const DeviceSelector &selector, const DeviceIdentity &device) {
    if (selector.stable_id && *selector.stable_id != device.stable_id)
        return false;
    // An optional that is set differs from one that is empty, so a device that reports no vendor,
    // product or serial is refused by a selector that asks for one.
    if (selector.vendor_id && selector.vendor_id != device.vendor_id)
        return false;
    if (selector.product_id && selector.product_id != device.product_id)
        return false;
    if (selector.serial && selector.serial != device.serial)
        return false;
    return true;
}

bool hid_triggers_match(std::span<const Trigger> triggers, const DeviceIdentity &device,
                        const HidControl &control) {
    for (const Trigger &trigger : triggers) {
        const DeviceSelector *selector = selector_of(trigger);
        if (selector && control_matches(trigger, control) && selector_admits(*selector, device))
            return true;
    }
    return false;
}

std::optional<std::string> normalize_device_string(std::string_view text) {
    const std::string_view trimmed = unicode::trim(text);
    if (trimmed.empty())
        return std::nullopt;
    // The lowered copy serves only the comparison with whole placeholders: "N/A" is dropped, while
    // "Unknown 5" stays and keeps its case.
    const std::string lowered = ascii::lower(trimmed);
    if (lowered == "n/a" || lowered == "none" || lowered == "(null)" || lowered == "unknown")
        return std::nullopt;
    bool meaningful = false;
    for (char c : trimmed) {
        if (is_ascii_letter(c) || (c >= '1' && c <= '9'))
            meaningful = true;
    }
    if (!meaningful)
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace quillsong::hotkey
