/*
 * Matches written names of triggers and buttons to indexes and enum values, and words the messages
 * for names that match nothing. A caller first turns a variant name into its index, then uses that
 * index to pick the fields and the expected-type text of a struct variant. Lookups answer nullopt,
 * leaving it to the caller to build a message.
 */
#include "core/trigger_forms.h"

#include <fmt/format.h>

namespace quillsong::trigger_forms {

namespace {

constexpr std::array<std::string_view, 2> gamepad_fields = {"device", "button"};
constexpr std::array<std::string_view, 2> consumer_fields = {"device", "usage"};
constexpr std::array<std::string_view, 4> hid_fields = {"device", "usage_page", "usage", "control"};

// Puts last before the final name in place of the comma: x1 and x2 with " or " would read x1 or
// x2, each name in backticks.
template <std::size_t N>
std::string backticked_list(const std::array<std::string_view, N> &names, std::string_view last) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            out += (i + 1 == N) ? last : ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

} // namespace

std::optional<MouseButton> parse_mouse_button(std::string_view name) {
    if (name == "x1")
        return MouseButton::X1;
    if (name == "x2")
        return MouseButton::X2;
    return std::nullopt;
}

// The cast relies on the name list following the order of GamepadButton: west, at index 2, becomes
// the enumerator of value 2.
std::optional<GamepadButton> parse_gamepad_button(std::string_view name) {
    for (std::size_t i = 0; i < gamepad_button_names.size(); ++i)
        if (gamepad_button_names[i] == name)
            return static_cast<GamepadButton>(i);
    return std::nullopt;
}

std::optional<std::size_t> variant_index(std::string_view name) {
    for (std::size_t i = 0; i < variant_names.size(); ++i)
        if (variant_names[i] == name)
            return i;
    return std::nullopt;
}

std::string unknown_variant_message(std::string_view found) {
    return fmt::format("unknown variant `{}`, expected one of {}", found,
                       backticked_list(variant_names, ", "));
}

std::string unknown_mouse_button_message(std::string_view found) {
    return fmt::format("unknown variant `{}`, expected `x1` or `x2`", found);
}

std::string unknown_gamepad_button_message(std::string_view found) {
    return fmt::format("unknown variant `{}`, expected one of {}", found,
                       backticked_list(gamepad_button_names, ", "));
}

// Every index but 2 and 3 gets the HID fields, even 0 and 1, so callers rule those out first.
std::span<const std::string_view> struct_variant_fields(std::size_t variant) {
    switch (variant) {
    case 2:
        return gamepad_fields;
    case 3:
        return consumer_fields;
    default:
        return hid_fields;
    }
}

std::string_view struct_variant_expectation(std::size_t variant) {
    switch (variant) {
    case 2:
        return "struct variant Trigger::GamepadButton";
    case 3:
        return "struct variant Trigger::ConsumerControl";
    default:
        return "struct variant Trigger::HidButton";
    }
}

} // namespace quillsong::trigger_forms
