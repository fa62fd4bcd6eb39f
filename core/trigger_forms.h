#pragma once

// The names a trigger takes in its text forms (the settings document and the JSON codes of the
// settings page), and the reader messages both forms share. Names are matched exactly: lower case,
// no other spelling.

#include "core/trigger.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillsong::trigger_forms {

// In the order of the Trigger variants.
inline constexpr std::array<std::string_view, 5> variant_names = {
    "mouse_button", "key", "gamepad_button", "consumer_control", "hid_button"};

// In the order of GamepadButton.
inline constexpr std::array<std::string_view, 15> gamepad_button_names = {
    "south",          "east",       "west",        "north",     "left_shoulder",
    "right_shoulder", "left_thumb", "right_thumb", "start",     "back",
    "guide",          "dpad_up",    "dpad_down",   "dpad_left", "dpad_right"};

inline std::string_view mouse_button_form(MouseButton button) {
    return button == MouseButton::X1 ? "x1" : "x2";
}
inline std::string_view gamepad_button_form(GamepadButton button) {
    return gamepad_button_names[static_cast<std::size_t>(button)];
}

std::optional<MouseButton> parse_mouse_button(std::string_view name);
std::optional<GamepadButton> parse_gamepad_button(std::string_view name);
// The index of a variant name in variant_names.
std::optional<std::size_t> variant_index(std::string_view name);

// "unknown variant `{}`, expected one of `mouse_button`, ..." and its mouse and gamepad forms.
std::string unknown_variant_message(std::string_view found);
std::string unknown_mouse_button_message(std::string_view found);
std::string unknown_gamepad_button_message(std::string_view found);

// The fields of a struct variant in their written order, e.g. {"device", "button"}.
std::span<const std::string_view> struct_variant_fields(std::size_t variant);
// "struct variant Trigger::GamepadButton" and so on.
std::string_view struct_variant_expectation(std::size_t variant);

} // namespace quillsong::trigger_forms
