// The settings document: our own writer (the layout is fixed byte for byte) and a reader that
// parses with toml++ and then applies the record's reading rules.

#include "core/config.h"

#include "core/trigger_forms.h"
#include "core/utf8.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillsong {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

constexpr std::string_view write_error = "an error occurred when writing a value";

// A control character as the string forms see it: below 32 other than tab, or DEL.
bool is_control(unsigned char c) {
    // The parameter is unsigned so that the bytes of multi-byte UTF-8 sequences, 128 and up, do
    // not turn negative and pass for values below 32.
    return (c < 32 && c != '\t') || c == 127;
}

// A plain substring search for three quotes in a row; such a run would end a multi-line string of
// that quote early, so toml_string uses this to rule a form out.
bool has_run_of_three(std::string_view text, char quote) {
    return text.find(std::string(3, quote)) != std::string_view::npos;
}

void append_escaped_control(std::string &out, unsigned char c) {
    switch (c) {
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    }
}

// Builds the one-line form. A line feed counts as a control character here and comes out as \n, so
// the result stays on one line whatever the text holds. Tab is tested separately because
// is_control leaves it out. Bytes of 128 and up are copied unchanged, which relies on toml_string
// having checked the UTF-8 first.
std::string basic_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"')
            out += "\\\"";
        else if (ch == '\\')
            out += "\\\\";
        else if (is_control(c) || ch == '\t')
            append_escaped_control(out, c);
        else
            out += ch;
    }
    out += '"';
    return out;
}

// A multi-line basic string that escapes only what TOML requires there: backslashes, control
// characters other than tab and line feed, and every third double quote of a run (two may stand
// together, even next to the closing delimiter).
std::string multiline_basic_string(std::string_view text) {
    std::string out = "\"\"\"";
    // TOML drops a newline that directly follows the opening delimiter, so this one is not part of
    // the value. It also protects a text that itself begins with a line feed, whose first newline
    // would otherwise be lost on reading.
    if (text.find('\n') != std::string_view::npos)
        out += '\n';
    // Counts the unescaped double quotes standing directly before the current character. For a run
    // of five, two are copied, the third is escaped and resets the count, and two more are copied.
    // The closing delimiter can then follow them directly.
    int quotes = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"') {
            if (quotes == 2) {
                out += "\\\"";
                quotes = 0;
            } else {
                out += ch;
                ++quotes;
            }
            continue;
        }
        quotes = 0;
        if (ch == '\\')
            out += "\\\\";
        else if (is_control(c) && ch != '\n')
            append_escaped_control(out, c);
        else
            out += ch;
    }
    out += "\"\"\"";
    return out;
}

// Tries the string forms from simplest to most general, and the order of the tests decides the
// exact bytes of the document. Text that is not valid UTF-8 cannot be written as TOML and gives
// the error that the callers pass on. Tab is not treated as a control here, so by itself it does
// not push a text out of the basic form.
Result<std::string, std::string> toml_string(std::string_view text) {
    if (!utf8::is_valid(text))
        return fail(std::string(write_error));
    const bool has_newline = text.find('\n') != std::string_view::npos;
    const bool has_control = std::any_of(text.begin(), text.end(), [](char ch) {
        return ch != '\n' && is_control(static_cast<unsigned char>(ch));
    });
    const bool has_backslash = text.find('\\') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const bool has_single = text.find('\'') != std::string_view::npos;
    // Single quotes need no escape in a basic string, so the text it's is written as "it's".
    if (!has_backslash && !has_double && !has_newline && !has_control)
        return basic_string(text);
    // Backslashes or double quotes without a single quote go into a literal string, where nothing
    // is escaped: C:\dir becomes 'C:\dir'.
    if (!has_single && !has_newline && !has_control)
        return fmt::format("'{}'", text);
    // Reached by texts with a newline, or with both kinds of quote. Without backslashes, controls
    // or three double quotes in a row, the multi-line form needs no escapes at all.
    if (!has_control && !has_backslash && !has_run_of_three(text, '"'))
        return multiline_basic_string(text);
    // A literal string has no escapes, so this form is possible only without control characters
    // and without its own delimiter in the text. The added newline is dropped by the reader, as in
    // multiline_basic_string.
    if (!has_control && !has_run_of_three(text, '\''))
        return fmt::format("'''{}{}'''", has_newline ? "\n" : "", text);
    // What is left cannot be written without escapes, for example a carriage return, or a
    // backslash together with three single quotes. The multi-line form is kept where there are
    // line feeds, so that they stay visible as lines.
    return has_newline ? multiline_basic_string(text) : basic_string(text);
}

// One table of the document being written. The lines hold finished "key = value" text without a
// closing line feed, which finish() adds; one value may itself span several lines.
struct TomlTable {
    std::string header; // empty for the root table
    std::vector<std::string> lines;
};

// Collects the document in memory before any of it is joined. TOML assigns a key to the last
// header above it, so root keys must stand before the first table. Holding the tables apart lets
// serialize_settings write the triggers first and still add root keys afterwards.
class DocumentWriter {
public:
    // The root table takes index 0 and is always present, which root_line and finish() rely on
    // when they use front().
    explicit DocumentWriter(SettingsRendering rendering) : m_rendering(rendering) {
        m_tables.push_back({});
    }

    void root_line(std::string_view key, std::string_view value) {
        m_tables.front().lines.push_back(fmt::format("{} = {}", key, value));
    }
    // Appends a table and returns its index (indices stay valid while tables are appended).
    std::size_t append_table(std::string header) {
        m_tables.push_back({std::move(header), {}});
        return m_tables.size() - 1;
    }
    // The table must be an index returned by append_table; it is not checked. Lines may go to an
    // earlier table after later ones were appended, and write_trigger makes use of that.
    void line(std::size_t table, std::string_view key, std::string_view value) {
        m_tables[table].lines.push_back(fmt::format("{} = {}", key, value));
    }

    // Fails as soon as one value cannot be written. Fewer than two values stay on one line in both
    // renderings, giving [] or ["a"]. From two on, Comparison keeps one line, ["a", "b"], and
    // otherwise each value gets its own indented line with a trailing comma, which TOML allows in
    // arrays.
    Result<std::string, std::string> string_array(const std::vector<std::string> &values) const {
        std::vector<std::string> items;
        for (const auto &value : values)
            items.push_back(TRY(toml_string(value)));
        if (items.size() < 2)
            return fmt::format("[{}]", fmt::join(items, ""));
        if (m_rendering == SettingsRendering::Comparison)
            return fmt::format("[{}]", fmt::join(items, ", "));
        std::string out = "[\n";
        for (const auto &item : items)
            out += fmt::format("    {},\n", item);
        out += "]";
        return out;
    }

    // Puts out the root lines first and then the tables in the order they were appended, with a
    // blank line before each header. That order carries meaning: a subtable of an array of tables
    // belongs to the latest element above it.
    std::string finish() const {
        std::string out;
        for (const auto &body : m_tables.front().lines)
            out += body + "\n";
        for (std::size_t i = 1; i < m_tables.size(); ++i) {
            out += "\n" + m_tables[i].header + "\n";
            for (const auto &body : m_tables[i].lines)
                out += body + "\n";
        }
        return out;
    }

private:
    SettingsRendering m_rendering;
    std::vector<TomlTable> m_tables;
};

// Writes a [path.device] table. The header is written even when no field is set, and unset fields
// are left out rather than written as empty values, so the reader leaves them unset too. It must
// be called while the trigger that owns the device is the last element appended, or TOML would
// attach the table to a different one.
Result<void, std::string> write_device_selector(DocumentWriter &writer, std::string_view path,
                                                const DeviceSelector &device) {
    const auto table = writer.append_table(fmt::format("[{}.device]", path));
    if (device.stable_id)
        writer.line(table, "stable_id", TRY(toml_string(*device.stable_id)));
    if (device.vendor_id)
        writer.line(table, "vendor_id", fmt::format("{}", *device.vendor_id));
    if (device.product_id)
        writer.line(table, "product_id", fmt::format("{}", *device.product_id));
    if (device.serial)
        writer.line(table, "serial", TRY(toml_string(*device.serial)));
    return {};
}

// Appends one element of the array of tables named by the list. Mouse buttons and keys are a
// single line in that element. The other kinds nest: a gamepad button in talk gives [[talk]], then
// [talk.gamepad_button], then [talk.gamepad_button.device], where the element itself has no lines
// of its own.
Result<void, std::string> write_trigger(DocumentWriter &writer, std::string_view list,
                                        const Trigger &trigger) {
    const auto element = writer.append_table(fmt::format("[[{}]]", list));
    if (const auto *mouse = std::get_if<Trigger::MouseButton>(&trigger)) {
        writer.line(element, "mouse_button",
                    TRY(toml_string(trigger_forms::mouse_button_form(mouse->button))));
        return {};
    }
    if (const auto *key = std::get_if<Trigger::Key>(&trigger)) {
        writer.line(element, "key", TRY(toml_string(key->name)));
        return {};
    }
    if (const auto *gamepad = std::get_if<Trigger::GamepadButton>(&trigger)) {
        const auto path = fmt::format("{}.gamepad_button", list);
        const auto table = writer.append_table(fmt::format("[{}]", path));
        // The device table is appended before the button line is added, yet the button still lands
        // in its own table, because the line goes in by index and not at the end of the document.
        TRY(write_device_selector(writer, path, gamepad->device));
        writer.line(table, "button",
                    TRY(toml_string(trigger_forms::gamepad_button_form(gamepad->button))));
        return {};
    }
    if (const auto *consumer = std::get_if<Trigger::ConsumerControl>(&trigger)) {
        const auto path = fmt::format("{}.consumer_control", list);
        const auto table = writer.append_table(fmt::format("[{}]", path));
        TRY(write_device_selector(writer, path, consumer->device));
        writer.line(table, "usage", fmt::format("{}", consumer->usage));
        return {};
    }
    // The kinds tested above have returned, so this takes the remaining one. A further kind of
    // trigger needs its own branch before this line, since std::get throws when the variant holds
    // something else.
    const auto &hid = std::get<Trigger::HidButton>(trigger);
    const auto path = fmt::format("{}.hid_button", list);
    const auto table = writer.append_table(fmt::format("[{}]", path));
    TRY(write_device_selector(writer, path, hid.device));
    writer.line(table, "usage_page", fmt::format("{}", hid.usage_page));
    writer.line(table, "usage", fmt::format("{}", hid.usage));
    writer.line(table, "control", fmt::format("{}", hid.control));
    return {};
}

Result<void, std::string> write_trigger_list(DocumentWriter &writer, std::string_view list,
                                             const std::vector<Trigger> &triggers) {
    // An array of tables without elements would leave no trace in the document, and read_config
    // would then keep the default triggers. The explicit empty array keeps "no triggers" apart
    // from "not set".
    if (triggers.empty()) {
        writer.root_line(list, "[]");
        return {};
    }
    for (const auto &trigger : triggers)
        TRY(write_trigger(writer, list, trigger));
    return {};
}

std::string_view boolean(bool value) {
    return value ? "true" : "false";
}

} // namespace

// The order of the calls fixes the order of the lines, so moving one changes the bytes of the
// document. Trigger lists come first, but only an empty one adds a root line there; the others
// become tables that finish() places below the root keys. The first string that is not valid UTF-8
// ends the writing with an error, and no partial document is returned.
Result<std::string, std::string> serialize_settings(const Config &config,
                                                    SettingsRendering rendering) {
    DocumentWriter writer(rendering);
    TRY(write_trigger_list(writer, "talk", config.talk));
    TRY(write_trigger_list(writer, "send", config.send));
    TRY(write_trigger_list(writer, "teach", config.teach));
    writer.root_line("min_record_ms", fmt::format("{}", config.min_record_ms));
    writer.root_line("paste_insert", boolean(config.paste_insert));
    writer.root_line("correction_window_ms", fmt::format("{}", config.correction_window_ms));
    writer.root_line("live_caption", boolean(config.live_caption));
    writer.root_line("cue_sounds", boolean(config.cue_sounds));
    writer.root_line("model", TRY(toml_string(config.model)));
    writer.root_line("language", TRY(toml_string(config.language)));
    // TOML has no null, so an unset device is expressed by leaving the key out.
    if (config.input_device)
        writer.root_line("input_device", TRY(toml_string(*config.input_device)));
    writer.root_line("autostart", boolean(config.autostart));
    writer.root_line("smart_meeting_reminders", boolean(config.smart_meeting_reminders));
    writer.root_line("ignored_meeting_apps", TRY(writer.string_array(config.ignored_meeting_apps)));
    writer.root_line("ui_lang", TRY(toml_string(config.ui_lang)));
    writer.root_line("talk_mode", TRY(toml_string(config.talk_mode)));
    writer.root_line("overlay_style", TRY(toml_string(config.overlay_style)));
    writer.root_line("onboarded", boolean(config.onboarded));
    writer.root_line("config_version", fmt::format("{}", config.config_version));
    return writer.finish();
}

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadError {
    std::string message;
    toml::source_position position{};
};

template <class T> using Read = Result<T, ReadError>;

ReadError error_at(const toml::node &node, std::string message) {
    return {std::move(message), node.source().begin};
}

// Keeps a whole number recognisable as a float: the text 3 becomes 3.0. Text with a point or an
// exponent is left as it is, and the n in the search set covers inf and nan.
std::string float_text(double value) {
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// What a value of the wrong type was, in the words of the reader's messages.
std::string found_text(const toml::node &node) {
    // Scalars are named with their value, while containers are named by kind only. Dates and times
    // are reported as a map as well. The double dereference goes from the node pointer to the node
    // and then to its value.
    switch (node.type()) {
    case toml::node_type::string:
        return fmt::format("string {}", utf8::debug_quoted(**node.as_string()));
    case toml::node_type::integer:
        return fmt::format("integer `{}`", **node.as_integer());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", float_text(**node.as_floating_point()));
    case toml::node_type::boolean:
        return fmt::format("boolean `{}`", **node.as_boolean() ? "true" : "false");
    case toml::node_type::array:
        return "sequence";
    case toml::node_type::table:
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none:
        return "map";
    }
    return "map";
}

ReadError wrong_type(const toml::node &node, std::string_view expected) {
    return error_at(node, fmt::format("invalid type: {}, expected {}", found_text(node), expected));
}

// Accepts only TOML integers, so 3.0 is a wrong type. A number out of range gets a different
// message: for u16, 65535 passes while 65536 and -1 are invalid values. The sign is tested before
// the cast to unsigned, which would turn a negative number into a huge one.
template <class T> Read<T> read_unsigned(const toml::node &node, std::string_view name) {
    const auto *integer = node.as_integer();
    if (integer == nullptr)
        return fail(wrong_type(node, name));
    const std::int64_t value = **integer;
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max())
        return fail(
            error_at(node, fmt::format("invalid value: integer `{}`, expected {}", value, name)));
    return static_cast<T>(value);
}

Read<std::uint32_t> read_u32(const toml::node &node) {
    return read_unsigned<std::uint32_t>(node, "u32");
}

Read<std::uint16_t> read_u16(const toml::node &node) {
    return read_unsigned<std::uint16_t>(node, "u16");
}

Read<bool> read_bool(const toml::node &node) {
    if (const auto *value = node.as_boolean())
        return **value;
    return fail(wrong_type(node, "a boolean"));
}

Read<std::string> read_string(const toml::node &node) {
    if (const auto *value = node.as_string())
        return **value;
    return fail(wrong_type(node, "a string"));
}

// The entries of a table in the order they stand in the document.
std::vector<std::pair<std::string_view, const toml::node *>>
entries_in_order(const toml::table &table) {
    // toml++ iterates a table by key, not by position. The readers stop at their first error, so
    // sorting by line and then column makes them report the problem that stands first in the
    // document. The keys and pointers refer into the table and are valid only as long as it lives.
    std::vector<std::pair<std::string_view, const toml::node *>> entries;
    for (const auto &[key, value] : table)
        entries.emplace_back(key.str(), &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        const auto pa = a.second->source().begin;
        const auto pb = b.second->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return entries;
}

// No field is required: absent ones keep the defaults of DeviceSelector, so an empty table is
// accepted. Unknown keys are passed over here for the teach list too, since the UnknownKeys choice
// is not handed down to this level.
Read<DeviceSelector> read_device(const toml::node &node) {
    const auto *table = node.as_table();
    if (table == nullptr)
        return fail(wrong_type(node, "struct DeviceSelector"));
    DeviceSelector device;
    for (const auto &[key, value] : entries_in_order(*table)) {
        if (key == "stable_id")
            device.stable_id = TRY(read_string(*value));
        else if (key == "vendor_id")
            device.vendor_id = TRY(read_u16(*value));
        else if (key == "product_id")
            device.product_id = TRY(read_u16(*value));
        else if (key == "serial")
            device.serial = TRY(read_string(*value));
    }
    return device;
}

// Unknown keys of a struct variant's table: refused in the teach list, ignored in talk and send.
enum class UnknownKeys { Refuse, Ignore };

// Separates two failures: a value that is not a string is a wrong type, while a string that names
// no button gets a message of its own. Both point at the value.
Read<GamepadButton> read_gamepad_button(const toml::node &node) {
    const auto *name = node.as_string();
    if (name == nullptr)
        return fail(wrong_type(node, "variant identifier"));
    if (auto button = trigger_forms::parse_gamepad_button(**name))
        return *button;
    return fail(error_at(node, trigger_forms::unknown_gamepad_button_message(**name)));
}

// Reads the table of a trigger kind with several fields. The variant number comes from
// trigger_forms::variant_index and is 2 or more here, as read_trigger handles 0 and 1 itself. Key
// names are checked first, then values in document order, then missing fields, and this order
// decides which error is reported when there are several.
Read<Trigger> read_struct_variant(std::size_t variant, const toml::node &node,
                                  UnknownKeys unknown_keys) {
    const auto *table = node.as_table();
    if (table == nullptr)
        return fail(wrong_type(node, trigger_forms::struct_variant_expectation(variant)));
    const auto fields = trigger_forms::struct_variant_fields(variant);
    const auto entries = entries_in_order(*table);
    // The unexpected keys are gathered before one error is raised, so the message names them
    // together. As this comes before the values are read, it wins over a wrong type in a known
    // key.
    if (unknown_keys == UnknownKeys::Refuse) {
        std::vector<std::string_view> unexpected;
        for (const auto &[key, value] : entries)
            if (std::find(fields.begin(), fields.end(), key) == fields.end())
                unexpected.push_back(key);
        if (!unexpected.empty())
            return fail(
                error_at(node, fmt::format("unexpected keys in table: {}, available keys: {}",
                                           fmt::join(unexpected, ", "), fmt::join(fields, ", "))));
    }
    // Device and control may be left out and then stay at the default selector and 0. The
    // optionals mark the fields whose absence is an error for the kinds that need them.
    DeviceSelector device;
    std::optional<GamepadButton> button;
    std::optional<std::uint16_t> usage;
    std::optional<std::uint16_t> usage_page;
    std::uint32_t control = 0;
    for (const auto &[key, value] : entries) {
        // A key that is not a field of this kind is skipped before its value is looked at, so a
        // wrong type behind it raises no error.
        if (std::find(fields.begin(), fields.end(), key) == fields.end())
            continue;
        if (key == "device")
            device = TRY(read_device(*value));
        else if (key == "button")
            button = TRY(read_gamepad_button(*value));
        else if (key == "usage")
            usage = TRY(read_u16(*value));
        else if (key == "usage_page")
            usage_page = TRY(read_u16(*value));
        else if (key == "control")
            control = TRY(read_u32(*value));
    }
    // A missing field has no position of its own, so the error points at the table that lacks it.
    const auto missing = [&](std::string_view field) {
        return fail(error_at(node, fmt::format("missing field `{}`", field)));
    };
    // The numbers must agree with the order used by trigger_forms: 2 is the gamepad button, 3 the
    // consumer control, and the rest is read as a HID button. A new kind needs its own case here,
    // or it would be read as the last one.
    switch (variant) {
    case 2:
        if (!button)
            return missing("button");
        return Trigger::GamepadButton{std::move(device), *button};
    case 3:
        if (!usage)
            return missing("usage");
        return Trigger::ConsumerControl{std::move(device), *usage};
    default:
        // With both fields absent, the message names usage_page, as it is tested first.
        if (!usage_page)
            return missing("usage_page");
        if (!usage)
            return missing("usage");
        return Trigger::HidButton{std::move(device), *usage_page, *usage, control};
    }
}

// A trigger is a table with exactly one key, which names the kind, and that key's value holds the
// details: { key = "F9" } is a key trigger. The number of keys is checked before the name is
// looked up. Errors about the shape or the name point at the whole trigger, errors about the
// details at the value inside.
Read<Trigger> read_trigger(const toml::node &node, UnknownKeys unknown_keys) {
    // A bare string is refused in either case; the lookup only picks the message. A known kind is
    // told that its value is missing, an unknown one that the name does not exist.
    if (const auto *name = node.as_string()) {
        const auto variant = trigger_forms::variant_index(**name);
        if (!variant)
            return fail(error_at(node, trigger_forms::unknown_variant_message(**name)));
        return fail(error_at(node, *variant < 2
                                       ? "invalid type: unit variant, expected newtype variant"
                                       : "invalid type: unit variant, expected struct variant"));
    }
    const auto *table = node.as_table();
    if (table == nullptr)
        return fail(error_at(node, "wanted string or table"));
    if (table->empty())
        return fail(error_at(node, "wanted exactly 1 element, found 0 elements"));
    if (table->size() > 1)
        return fail(error_at(node, "wanted exactly 1 element, more than 1 element"));
    // The iterator hands out a proxy that lives inside it, so keep the iterator alive.
    const auto only = table->begin();
    const std::string_view key = only->first.str();
    const toml::node &value = only->second;
    const auto variant = trigger_forms::variant_index(key);
    if (!variant)
        return fail(error_at(node, trigger_forms::unknown_variant_message(key)));
    // Indexes 0 and 1, mouse button and key, hold a single string instead of a table. Mouse button
    // names are checked against the known ones, while a key name is taken as it stands.
    if (*variant == 0) {
        const auto *button = value.as_string();
        if (button == nullptr)
            return fail(wrong_type(value, "variant identifier"));
        if (auto parsed = trigger_forms::parse_mouse_button(**button))
            return Trigger::MouseButton{*parsed};
        return fail(error_at(value, trigger_forms::unknown_mouse_button_message(**button)));
    }
    if (*variant == 1)
        return Trigger::Key{TRY(read_string(value))};
    return read_struct_variant(*variant, value, unknown_keys);
}

// One trigger table, or an array of them; any failure inside gives one message.
Read<std::vector<Trigger>> read_one_or_many(const toml::node &node) {
    // The inner error and its position are dropped: the report points at the start of the whole
    // talk or send value and not at the trigger that failed.
    const auto failure = [&] {
        return fail(error_at(node, "data did not match any variant of untagged enum OneOrMany"));
    };
    if (node.is_table()) {
        auto trigger = read_trigger(node, UnknownKeys::Ignore);
        if (!trigger)
            return failure();
        return std::vector<Trigger>{std::move(*trigger)};
    }
    const auto *array = node.as_array();
    if (array == nullptr)
        return failure();
    // An empty array is valid and gives an empty list, which is how write_trigger_list stores "no
    // triggers". One bad element fails the whole list, so a partly read list is never returned.
    std::vector<Trigger> triggers;
    for (const auto &element : *array) {
        auto trigger = read_trigger(element, UnknownKeys::Ignore);
        if (!trigger)
            return failure();
        triggers.push_back(std::move(*trigger));
    }
    return triggers;
}

// Stricter than read_one_or_many: a single table is not accepted, unknown keys are refused, and
// the error of the failing element is passed on with its own position.
Read<std::vector<Trigger>> read_teach(const toml::node &node) {
    const auto *array = node.as_array();
    if (array == nullptr)
        return fail(wrong_type(node, "a sequence"));
    std::vector<Trigger> triggers;
    for (const auto &element : *array)
        triggers.push_back(TRY(read_trigger(element, UnknownKeys::Refuse)));
    return triggers;
}

Read<std::vector<std::string>> read_string_list(const toml::node &node) {
    const auto *array = node.as_array();
    if (array == nullptr)
        return fail(wrong_type(node, "a sequence"));
    std::vector<std::string> values;
    for (const auto &element : *array)
        values.push_back(TRY(read_string(element)));
    return values;
}

// Starts from the defaults of Config and overwrites what the document names, so absent keys keep
// their defaults and unknown keys are ignored. The first value that cannot be read ends the
// reading, and document order makes that the topmost one. A new setting needs a branch here and a
// line in serialize_settings, or it will not survive a save and load.
Read<Config> read_config(const toml::table &root) {
    Config config;
    // A document that leaves these out gets the values of the earliest format versions.
    config.config_version = 0;
    for (const auto &[key, value] : entries_in_order(root)) {
        const auto &node = *value;
        if (key == "talk")
            config.talk = TRY(read_one_or_many(node));
        else if (key == "send")
            config.send = TRY(read_one_or_many(node));
        else if (key == "teach")
            config.teach = TRY(read_teach(node));
        else if (key == "min_record_ms")
            config.min_record_ms = TRY(read_u32(node));
        else if (key == "paste_insert")
            config.paste_insert = TRY(read_bool(node));
        else if (key == "correction_window_ms")
            config.correction_window_ms = TRY(read_u32(node));
        else if (key == "live_caption")
            config.live_caption = TRY(read_bool(node));
        else if (key == "cue_sounds")
            config.cue_sounds = TRY(read_bool(node));
        else if (key == "model")
            config.model = TRY(read_string(node));
        else if (key == "language")
            config.language = TRY(read_string(node));
        else if (key == "input_device")
            config.input_device = TRY(read_string(node));
        else if (key == "autostart")
            config.autostart = TRY(read_bool(node));
        else if (key == "smart_meeting_reminders")
            config.smart_meeting_reminders = TRY(read_bool(node));
        else if (key == "ignored_meeting_apps")
            config.ignored_meeting_apps = TRY(read_string_list(node));
        else if (key == "ui_lang")
            config.ui_lang = TRY(read_string(node));
        else if (key == "talk_mode")
            config.talk_mode = TRY(read_string(node));
        else if (key == "overlay_style")
            config.overlay_style = TRY(read_string(node));
        else if (key == "onboarded")
            config.onboarded = TRY(read_bool(node));
        else if (key == "config_version")
            config.config_version = TRY(read_u32(node));
    }
    return config;
}

// Lines are counted from 1, and a number past the end of the text gives an empty line. For a last
// line without a line feed, find returns npos, and substr cuts the resulting huge length down to
// what is left. A trailing carriage return is removed so that it does not end up inside the
// report.
std::string_view line_of(std::string_view text, std::size_t line_number) {
    std::size_t start = 0;
    for (std::size_t line = 1; line < line_number; ++line) {
        const auto next = text.find('\n', start);
        if (next == std::string_view::npos)
            return {};
        start = next + 1;
    }
    auto line = text.substr(start, text.find('\n', start) - start);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// "TOML parse error at line {}, column {}", the line with a marker under the column, the message.
std::string position_report(std::string_view text, const toml::source_position &position,
                            std::string_view message) {
    if (position.line == 0)
        return std::string(message);
    const auto number = fmt::format("{}", position.line);
    const std::string gutter(number.size(), ' ');
    // A column of 0 is raised to 1, since the column - 1 below would otherwise wrap around to a
    // huge string length.
    const auto column = position.column == 0 ? 1u : position.column;
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}",
                       position.line, column, gutter, number, line_of(text, position.line), gutter,
                       std::string(column - 1, ' '), message);
}

// Walks the document's structure without building it: how deep its tables and values nest,
// counted from the dots of keys and headers and from open arrays and inline tables. The count
// never falls below the depth the parser would build (a dot in a number also counts, which only
// makes it larger), so a document within the limit is one the parser can build and free.
class NestingScan {
public:
    // Keeps only a view, so the text must outlive the scan. The scan runs forward once and uses a
    // vector instead of recursion, so deep nesting does not deepen the call stack.
    explicit NestingScan(std::string_view text) : m_text(text) {}

    // The place where the nesting first goes beyond max_settings_nesting, if it does.
    std::optional<toml::source_position> too_deep_at() {
        // When step() reports a problem, m_at is already past the character it consumed, so the
        // difference to the line start is a column counted from 1, in bytes.
        while (m_at < m_text.size()) {
            if (step())
                return toml::source_position{static_cast<toml::source_index>(m_line),
                                             static_cast<toml::source_index>(m_at - m_line_start)};
        }
        return std::nullopt;
    }

private:
    // Reads one character (or a whole string or comment); true when the nesting went too deep.
    bool step() {
        const char c = m_text[m_at++];
        switch (c) {
        case '\n':
            new_line();
            // Only outside open brackets does a newline end a statement and bring the depth back
            // to that of the current header. Inside an array, values run on across lines.
            if (m_open.empty())
                start_statement(m_table_depth);
            return false;
        case '#':
            skip_comment();
            return false;
        case '"':
        case '\'':
            // The content is skipped as a whole, so dots, brackets and hash signs within quotes do
            // not count.
            skip_string(c);
            m_statement_start = false;
            return false;
        // Dots add up until the key ends, and each one opens a level. Testing the sum here stops
        // at the dot that goes too far instead of at the equals sign.
        case '.':
            ++m_dots;
            return m_depth + m_dots > max_settings_nesting;
        // The key is complete: one level for the key itself and one for each dot. At the root,
        // "a.b =" has one dot and takes the depth from 0 to 2.
        case '=':
            m_depth += m_dots + 1;
            m_dots = 0;
            return m_depth > max_settings_nesting;
        case '[':
            // A bracket is a header only as the first thing in a statement outside open brackets;
            // elsewhere it opens an array and shares the code of inline tables.
            if (m_statement_start) {
                read_header();
                return m_table_depth > max_settings_nesting;
            }
            [[fallthrough]];
        case '{':
            // The current depth is saved before the new level starts. In "a = [[1]]" the equals
            // sign gives depth 1, the brackets save 1 and 2, and the innermost value is at depth
            // 3. The push must come first because start_statement looks at m_open to decide
            // whether a header may follow.
            m_open.push_back(m_depth);
            start_statement(m_depth + 1);
            return m_depth > max_settings_nesting;
        // The next element starts one level inside the bracket, without the levels added by the
        // previous key. In { a.b = 1, c = 2 } the key c is therefore not counted as lying below
        // a.b.
        case ',':
            if (!m_open.empty())
                start_statement(m_open.back() + 1);
            return false;
        case ']':
        case '}':
            if (!m_open.empty()) {
                // The depth is restored before the pop on purpose. With m_open still filled,
                // start_statement leaves m_statement_start false, so a further bracket on the same
                // line is not taken for a header. A closing bracket without an open one is
                // ignored; a header's own closing brackets arrive here that way.
                start_statement(m_open.back());
                m_open.pop_back();
            }
            return false;
        // Blanks leave m_statement_start as it is, so an indented header is still recognised.
        case ' ':
        case '\t':
        case '\r':
            return false;
        default:
            m_statement_start = false;
            return false;
        }
    }

    // Sets the depth for what follows and forgets the dots of the previous key or value. A header
    // can come next only when nothing is open, so m_open must be up to date before the call.
    void start_statement(std::size_t depth) {
        m_depth = depth;
        m_dots = 0;
        m_statement_start = m_open.empty();
    }

    // Must be called with m_at just past the line feed, as that offset becomes the start of the
    // new line and the base for columns.
    void new_line() {
        ++m_line;
        m_line_start = m_at;
    }

    // A table header or array-of-tables header: its key sets the depth of the lines below it.
    // The header is left at its first closing bracket so that a dot after it still counts.
    void read_header() {
        // Runs with the first bracket already consumed. The second one of an array-of-tables
        // header is passed over like an ordinary character of the key, so both kinds of header
        // give the same depth: [a.b] and [[a.b]] have one dot and set it to 3.
        m_dots = 0;
        while (m_at < m_text.size() && m_text[m_at] != ']' && m_text[m_at] != '\n') {
            const char c = m_text[m_at++];
            if (c == '"' || c == '\'')
                skip_string(c);
            else if (c == '.')
                ++m_dots;
        }
        // One more level for the array that an array-of-tables header opens.
        m_table_depth = m_dots + 2;
        start_statement(m_table_depth);
        // start_statement has just allowed a header again because nothing is open; the rest of
        // this line still belongs to the current one.
        m_statement_start = false;
    }

    enum class Lines { One, Many };
    enum class Escapes { No, Yes };

    // The opening quote is already consumed. Two more of the same kind make it a multi-line
    // string; an empty string has only one more and ends at once in the one-line case. Backslash
    // escapes exist only in double-quoted strings, so in single quotes a backslash before the
    // closing quote does not hide it.
    void skip_string(char quote) {
        const auto escapes = quote == '"' ? Escapes::Yes : Escapes::No;
        const std::string triple(3, quote);
        if (m_text.substr(m_at, 2) == triple.substr(0, 2)) {
            m_at += 2;
            skip_past(triple, Lines::Many, escapes);
            return;
        }
        skip_past(triple.substr(0, 1), Lines::One, escapes);
    }

    // Stops at the line feed without consuming it, so that step() counts the line and ends the
    // statement. In a comment on the last line, find returns npos, and min limits it to the end of
    // the text.
    void skip_comment() { m_at = std::min(m_text.find('\n', m_at), m_text.size()); }

    // Moves past `close`. A newline ends a one-line string early (the parser reports it) and is
    // left to be read as the end of the line.
    void skip_past(std::string_view close, Lines lines, Escapes escapes) {
        while (m_at < m_text.size()) {
            if (m_text.substr(m_at).starts_with(close)) {
                m_at += close.size();
                return;
            }
            const char c = m_text[m_at];
            // The line count is kept up to date inside multi-line strings as well, or positions
            // reported after them would be too low.
            if (c == '\n') {
                if (lines == Lines::One)
                    return;
                ++m_at;
                new_line();
                continue;
            }
            ++m_at;
            // The character after a backslash is skipped with it, so \" does not close the string,
            // while in \\" the second backslash is used up and the quote does close it. A line
            // feed is left for the next round so that it is still counted.
            if (c == '\\' && escapes == Escapes::Yes && m_at < m_text.size() &&
                m_text[m_at] != '\n')
                ++m_at;
        }
    }

    // The offset m_at is that of the next character to read, and m_line_start that of the current
    // line's first one. Lines are counted from 1 to match toml++ positions.
    std::string_view m_text;
    std::size_t m_at = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
    // The depth given by the latest header, 0 before the first one; each new statement outside
    // brackets starts from it. The current depth, m_depth, does not yet include the dots gathered
    // in m_dots.
    std::size_t m_table_depth = 0;
    std::size_t m_depth = 0;
    std::size_t m_dots = 0;
    bool m_statement_start = true;
    // The depth at each open array or inline table.
    std::vector<std::size_t> m_open;
};

// Number overflows are syntax errors of the TOML parser; they get the reader's own words.
std::string syntax_message(std::string_view description) {
    // Recognises the overflow errors by pieces of the toml++ description, so this depends on the
    // library's wording. A description that does not match is passed on unchanged.
    if (description.find("integer") != std::string_view::npos &&
        description.find("not representable") != std::string_view::npos)
        return "integer number overflowed";
    if (description.find("floating-point") != std::string_view::npos &&
        description.find("could not be interpreted") != std::string_view::npos)
        return "floating-point number overflowed";
    return std::string(description);
}

} // namespace

// Turns the position found by the scan into the same kind of report that parse errors get. It
// looks only at nesting, so success does not mean that the text is valid TOML.
Result<void, std::string> check_settings_nesting(std::string_view text) {
    if (auto position = NestingScan(text).too_deep_at())
        return fail(position_report(
            text, *position,
            fmt::format("tables and values nest more than {} levels deep", max_settings_nesting)));
    return {};
}

Result<Config, std::string> parse_settings_document(std::string_view text) {
    // Must come before toml::parse, so that a document beyond the limit is refused before the
    // parser starts to build its nested tables.
    TRY(check_settings_nesting(text));
    toml::table root;
    try {
        // toml++ reports syntax errors by throwing; they are turned into a result here, so callers
        // see one kind of failure for syntax and for wrong values.
        root = toml::parse(text);
    } catch (const toml::parse_error &error) {
        return fail(
            position_report(text, error.source().begin, syntax_message(error.description())));
    }
    auto config = read_config(root);
    // The nodes know only their positions, so the report quotes the line from the original text.
    if (!config)
        return fail(position_report(text, config.error().position, config.error().message));
    return std::move(*config);
}

} // namespace quillsong
