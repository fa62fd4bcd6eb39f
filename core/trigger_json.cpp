/*
 * Turns triggers into JSON text and page codes, and reads both back. A list of codes enters at
 * validate_trigger_actions, which hands each one to add_code; that parses it, checks its bounds
 * and appends the trigger. Codes that carry JSON go through a parse watched for repeated keys and
 * deep nesting, and the resulting tree is then read variant by variant. Reading JSON stops at the
 * first error and passes its message up, while parse_trigger_entry reduces such an error to
 * nullopt. Writing builds the text by hand, so members keep a fixed order.
 */
#include "core/trigger_json.h"

#include "core/config.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/trigger_forms.h"
#include "core/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace quillsong {

namespace {

constexpr std::string_view log_target = "quillsong_app::webui";

using Json = nlohmann::json;

// Returns the text quoted and escaped. Bytes that are not valid UTF-8 become replacement
// characters; the default handler would throw from dump instead.
std::string json_string(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// The strict parse: nlohmann keeps the last of a repeated key, so a parser callback watches the
// keys of the objects whose repeats matter (the variant object, a struct variant's fields and the
// device object) and refuses the text there.

struct JsonRefused {
    // Thrown out of the parser callback to abandon the parse. It is not a Json::exception, so
    // deserialize_trigger_json catches it separately.
    std::string message;
};

// Keeps one frame for each object or array still open, outermost first, so the current_key values
// of the outer frames spell the path to the innermost one. The state belongs to a single parse and
// must start empty.
class RepeatWatcher {
public:
    // Returning true keeps every parsed value in the tree; the only way this callback rejects
    // anything is by throwing.
    bool operator()(int, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // Checked before the push, so exactly max_trigger_json_depth levels may be open and
            // the next opening bracket is refused.
            if (m_frames.size() >= max_trigger_json_depth)
                throw JsonRefused{fmt::format("recursion limit exceeded (more than {} levels)",
                                              max_trigger_json_depth)};
            m_frames.push_back({event == Json::parse_event_t::object_start, {}, {}});
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            m_frames.pop_back();
            break;
        case Json::parse_event_t::key:
            on_key(parsed.get<std::string>());
            break;
        case Json::parse_event_t::value:
            break;
        }
        return true;
    }

private:
    // For an array, keys and current_key stay empty. For an object, current_key is the key read
    // last, whose value is being parsed while deeper frames are open.
    struct Frame {
        bool is_object;
        std::set<std::string, std::less<>> keys;
        std::string current_key;
    };

    // Whether a repeat of key in the innermost object makes the text unreadable.
    bool repeat_matters(std::string_view key) const {
        const auto depth = m_frames.size();
        // Nothing inside an array is ever read as part of a trigger, so repeats there are harmless
        // to the result.
        for (const auto &frame : m_frames)
            if (!frame.is_object)
                return false;
        if (depth == 1)
            return true;
        // Example: in {"gamepad_button":{"device":{"serial":"a","serial":"b"}}} the second serial
        // arrives at depth 3. Frame 0 holds gamepad_button, which is index 2, and frame 1 holds
        // device, so the repeat is refused. A repeated key that the reader would ignore, such as
        // "note", passes.
        const auto variant = trigger_forms::variant_index(m_frames[0].current_key);
        // Variants 0 and 1 take a plain string, so an object below them is refused by read_trigger
        // whatever its keys are.
        if (!variant || *variant < 2)
            return false;
        if (depth == 2) {
            const auto fields = trigger_forms::struct_variant_fields(*variant);
            return std::find(fields.begin(), fields.end(), key) != fields.end();
        }
        return depth == 3 && m_frames[1].current_key == "device" &&
               (key == "stable_id" || key == "vendor_id" || key == "product_id" || key == "serial");
    }

    // The key is moved into current_key last, because the set, the check and the message all need
    // it before that.
    void on_key(std::string key) {
        auto &frame = m_frames.back();
        if (!frame.keys.insert(key).second && repeat_matters(key))
            throw JsonRefused{fmt::format("duplicate field `{}`", key)};
        frame.current_key = std::move(key);
    }

    std::vector<Frame> m_frames;
};

Result<std::string, std::string> read_string(const Json &value) {
    if (!value.is_string())
        return fail(json_type_error(value, "a string"));
    return value.get<std::string>();
}

// Every member is optional: a missing or null one leaves its field as it was, and unknown keys are
// ignored. Json iterates keys in sorted order, so with several bad members the error names the
// first by alphabet, not by position in the text.
Result<DeviceSelector, std::string> read_device(const Json &value) {
    if (!value.is_object())
        return fail(json_type_error(value, "struct DeviceSelector"));
    DeviceSelector device;
    for (const auto &[key, member] : value.items()) {
        if (member.is_null())
            continue;
        if (key == "stable_id")
            device.stable_id = TRY(read_string(member));
        else if (key == "vendor_id")
            device.vendor_id = TRY(read_json_unsigned<std::uint16_t>(member, "u16"));
        else if (key == "product_id")
            device.product_id = TRY(read_json_unsigned<std::uint16_t>(member, "u16"));
        else if (key == "serial")
            device.serial = TRY(read_string(member));
    }
    return device;
}

// Expects a variant index of 2 or more. A missing device gives a default selector, but a device of
// null is an error, since read_device wants an object. The device is read first, so its error wins
// over a missing field.
Result<Trigger, std::string> read_struct_variant(std::size_t variant, const Json &value) {
    if (!value.is_object())
        return fail(json_type_error(value, trigger_forms::struct_variant_expectation(variant)));
    DeviceSelector device;
    if (const auto it = value.find("device"); it != value.end())
        device = TRY(read_device(*it));
    // The pointer refers into value and is valid only as long as that tree is.
    const auto required = [&](const char *field) -> Result<const Json *, std::string> {
        const auto it = value.find(field);
        if (it == value.end())
            return fail(fmt::format("missing field `{}`", field));
        return &*it;
    };
    switch (variant) {
    case 2: {
        const Json *button = TRY(required("button"));
        if (!button->is_string())
            return fail(json_type_error(*button, "variant identifier"));
        const auto parsed = trigger_forms::parse_gamepad_button(button->get<std::string>());
        if (!parsed)
            return fail(trigger_forms::unknown_gamepad_button_message(button->get<std::string>()));
        return Trigger::GamepadButton{std::move(device), *parsed};
    }
    case 3: {
        const Json *usage = TRY(required("usage"));
        return Trigger::ConsumerControl{std::move(device),
                                        TRY(read_json_unsigned<std::uint16_t>(*usage, "u16"))};
    }
    default: {
        const Json *usage_page_value = TRY(required("usage_page"));
        const auto usage_page = TRY(read_json_unsigned<std::uint16_t>(*usage_page_value, "u16"));
        const Json *usage_value = TRY(required("usage"));
        const auto usage = TRY(read_json_unsigned<std::uint16_t>(*usage_value, "u16"));
        // Control is the one number that may be left out; it then counts as 0.
        std::uint32_t control = 0;
        if (const auto it = value.find("control"); it != value.end())
            control = TRY(read_json_unsigned<std::uint32_t>(*it, "u32"));
        return Trigger::HidButton{std::move(device), usage_page, usage, control};
    }
    }
}

Result<Trigger, std::string> read_trigger(const Json &root) {
    // A bare string can never be a trigger, as every variant carries content. A known name is told
    // which kind of content it lacks, an unknown one gets the list of names.
    if (root.is_string()) {
        const auto &name = root.get_ref<const std::string &>();
        const auto variant = trigger_forms::variant_index(name);
        if (!variant)
            return fail(trigger_forms::unknown_variant_message(name));
        return fail(std::string(*variant < 2
                                    ? "invalid type: unit variant, expected newtype variant"
                                    : "invalid type: unit variant, expected struct variant"));
    }
    if (!root.is_object())
        return fail(json_type_error(root, "enum Trigger"));
    // The tree alone would not show {"key":"a","key":"b"} as two members, because the parser keeps
    // one; RepeatWatcher has refused that text already.
    if (root.size() != 1)
        return fail(std::string(root.empty() ? "wanted exactly 1 element, found 0 elements"
                                             : "wanted exactly 1 element, more than 1 element"));
    const auto only = root.begin();
    const std::string &name = only.key();
    const Json &value = only.value();
    const auto variant = trigger_forms::variant_index(name);
    if (!variant)
        return fail(trigger_forms::unknown_variant_message(name));
    if (*variant == 0) {
        if (!value.is_string())
            return fail(json_type_error(value, "variant identifier"));
        const auto button = trigger_forms::parse_mouse_button(value.get<std::string>());
        if (!button)
            return fail(trigger_forms::unknown_mouse_button_message(value.get<std::string>()));
        return Trigger::MouseButton{*button};
    }
    // The name is taken as written; it is not checked or made canonical here.
    if (*variant == 1)
        return Trigger::Key{TRY(read_string(value))};
    return read_struct_variant(*variant, value);
}

} // namespace

// Returns a member to be placed inside an object, not a complete JSON text. Unset fields are left
// out: vendor 1 and product 2 alone give "device":{"vendor_id":1,"product_id":2}, and an empty
// selector gives "device":{}.
std::string serialize_device_selector_json(const DeviceSelector &device) {
    std::vector<std::string> members;
    if (device.stable_id)
        members.push_back(fmt::format("\"stable_id\":{}", json_string(*device.stable_id)));
    if (device.vendor_id)
        members.push_back(fmt::format("\"vendor_id\":{}", *device.vendor_id));
    if (device.product_id)
        members.push_back(fmt::format("\"product_id\":{}", *device.product_id));
    if (device.serial)
        members.push_back(fmt::format("\"serial\":{}", json_string(*device.serial)));
    return fmt::format("\"device\":{{{}}}", fmt::join(members, ","));
}

// A gamepad trigger for south with an empty selector becomes
// {"gamepad_button":{"device":{},"button":"south"}}. The reader above accepts these shapes, so
// names and members must change in both places.
std::string serialize_trigger_json(const Trigger &trigger) {
    if (const auto *mouse = std::get_if<Trigger::MouseButton>(&trigger))
        return fmt::format("{{\"mouse_button\":\"{}\"}}",
                           trigger_forms::mouse_button_form(mouse->button));
    if (const auto *key = std::get_if<Trigger::Key>(&trigger))
        return fmt::format("{{\"key\":{}}}", json_string(key->name));
    if (const auto *gamepad = std::get_if<Trigger::GamepadButton>(&trigger))
        return fmt::format("{{\"gamepad_button\":{{{},\"button\":\"{}\"}}}}",
                           serialize_device_selector_json(gamepad->device),
                           trigger_forms::gamepad_button_form(gamepad->button));
    if (const auto *consumer = std::get_if<Trigger::ConsumerControl>(&trigger))
        return fmt::format("{{\"consumer_control\":{{{},\"usage\":{}}}}}",
                           serialize_device_selector_json(consumer->device), consumer->usage);
    // Reached only when the four other variants are ruled out; std::get would throw for a new
    // variant not handled before it.
    const auto &hid = std::get<Trigger::HidButton>(trigger);
    return fmt::format("{{\"hid_button\":{{{},\"usage_page\":{},\"usage\":{},\"control\":{}}}}}",
                       serialize_device_selector_json(hid.device), hid.usage_page, hid.usage,
                       hid.control);
}

// Produces the code forms that parse_trigger_entry reads. Spellings of a key that share a
// canonical name get the same id; a name without one is used unchanged.
std::string trigger_page_id(const Trigger &trigger) {
    if (const auto *mouse = std::get_if<Trigger::MouseButton>(&trigger))
        return mouse->button == MouseButton::X1 ? "mouse_x1" : "mouse_x2";
    if (const auto *key = std::get_if<Trigger::Key>(&trigger)) {
        const auto canonical = canonical_key_name(key->name);
        return fmt::format("key:{}", canonical ? *canonical : std::string_view(key->name));
    }
    return fmt::format("trigger:{}", serialize_trigger_json(trigger));
}

Result<Trigger, std::string> deserialize_trigger_json(std::string_view text) {
    if (auto framing = json_framing_error(text))
        return fail(std::move(*framing));
    Json root;
    try {
        root = Json::parse(text.begin(), text.end(), RepeatWatcher{});
    } catch (const JsonRefused &refused) {
        return fail(refused.message);
    } catch (const Json::exception &error) {
        return fail(std::string(error.what()));
    }
    return read_trigger(root);
}

// The prefixes decide the form, and substr skips their 4 or 8 characters. A key name without a
// canonical form is kept rather than refused, whereas JSON that fails to read gives nullopt and
// its message is dropped.
std::optional<Trigger> parse_trigger_entry(std::string_view code) {
    if (code == "mouse_x1")
        return Trigger::MouseButton{MouseButton::X1};
    if (code == "mouse_x2")
        return Trigger::MouseButton{MouseButton::X2};
    if (code.starts_with("key:")) {
        const auto name = code.substr(4);
        const auto canonical = canonical_key_name(name);
        return Trigger::Key{std::string(canonical ? *canonical : name)};
    }
    if (code.starts_with("trigger:")) {
        auto trigger = deserialize_trigger_json(code.substr(8));
        if (!trigger)
            return std::nullopt;
        return std::move(*trigger);
    }
    return std::nullopt;
}

namespace {

// Adds the trigger of one code to the list; a code of no known form is skipped.
Result<void, std::string> add_code(std::string_view code, std::vector<Trigger> &triggers) {
    // Comes before parsing, so oversized text is neither parsed nor logged. Unlike an unreadable
    // code, which is skipped, an oversized code or a trigger out of bounds fails the whole action.
    if (code.size() > max_trigger_code_bytes)
        return fail(
            fmt::format("trigger code exceeds the {}-byte safety limit", max_trigger_code_bytes));
    auto trigger = parse_trigger_entry(code);
    if (!trigger) {
        // Skipping unbinds whatever the code meant, so leave a trace of what was not understood.
        log::warn(log_target, "skipping unreadable trigger code {}",
                  json_string(utf8::truncate_to_boundary(code, 200)));
        return {};
    }
    TRY(validate_trigger_bounds(*trigger));
    triggers.push_back(std::move(*trigger));
    return {};
}

} // namespace

// Keeps three outcomes apart: nullopt when the value is absent or neither string nor array, a list
// that may be empty when it is one of these, and an error when a limit is broken. So "off" gives
// an empty list, while JSON null gives nullopt.
Result<std::optional<std::vector<Trigger>>, std::string>
validate_trigger_actions(const nlohmann::json *value) {
    if (value == nullptr)
        return std::nullopt;
    std::vector<Trigger> triggers;
    if (value->is_string()) {
        const auto &code = value->get_ref<const std::string &>();
        if (code != "off")
            TRY(add_code(code, triggers));
        return triggers;
    }
    if (!value->is_array())
        return std::nullopt;
    // Counts raw entries, so "off", non-strings and codes skipped later use up the limit too.
    if (value->size() > max_triggers_per_action)
        return fail(fmt::format("a trigger action has {} entries; at most {} are allowed",
                                value->size(), max_triggers_per_action));
    // For example, ["off", 5, "mouse_x1"] yields one trigger. Order is kept and duplicates are not
    // merged.
    for (const auto &element : *value) {
        if (!element.is_string())
            continue;
        const auto &code = element.get_ref<const std::string &>();
        if (code == "off")
            continue;
        TRY(add_code(code, triggers));
    }
    return triggers;
}

} // namespace quillsong
