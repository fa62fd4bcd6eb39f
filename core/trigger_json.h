#pragma once

// The JSON form of a trigger and the text codes the settings page uses for triggers.
//
// A trigger travels between the host and the settings page as a code: "mouse_x1", "mouse_x2",
// "key:" followed by a key name, or "trigger:" followed by the trigger's compact JSON form, an
// object with exactly one member naming the variant (the same names as the settings document):
//   {"key":"F13"}  {"gamepad_button":{"device":{"vendor_id":1356},"button":"south"}}
// Pure functions, safe on any thread.

#include "core/result.h"
#include "core/trigger.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

inline constexpr std::size_t max_trigger_code_bytes = 16384;
inline constexpr std::size_t max_trigger_json_depth = 128;

// The compact JSON text of a trigger: no white space, members in their fixed order, "device"
// and "control" always written.
std::string serialize_trigger_json(const Trigger &trigger);
// The member "device" of a struct variant: "\"device\":{...}" with only the present fields.
std::string serialize_device_selector_json(const DeviceSelector &device);

// Reads one trigger from exactly one JSON value (white space around it allowed). Refuses a second
// member, a repeated field, a null device, numbers that are not unsigned integers in range and
// nesting deeper than max_trigger_json_depth. The error text names the cause; no user sees it.
Result<Trigger, std::string> deserialize_trigger_json(std::string_view text);

// The page code of a trigger: "mouse_x1", "mouse_x2", "key:" with the canonical key name, or
// "trigger:" with the compact JSON form (device selector first).
std::string trigger_page_id(const Trigger &trigger);

// One page code, or nothing when it has no known form or its JSON cannot be read. A key name is
// made canonical when it is an alias.
std::optional<Trigger> parse_trigger_entry(std::string_view code);

// The page's value for one action ("talk", "send" or "teach"): nothing (no change) when the key
// is missing (null pointer) or the value is neither a string nor an array; otherwise the new list
// or the message of the first violation. "off" means no trigger. Codes of no known form are
// skipped, each with a warning in the log.
Result<std::optional<std::vector<Trigger>>, std::string>
validate_trigger_actions(const nlohmann::json *value);

} // namespace quillsong
