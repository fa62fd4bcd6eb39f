/*
 * Screens page text with a scan of its raw bytes before the library builds a value, and reports a
 * refusal as an empty result. Typed member readers share one lookup that gives null, so absent and
 * wrongly typed members need no exceptions.
 */
#include "app/webui/page_json.h"

#include "core/json_text.h"

#include <algorithm>

namespace quillsong::webui {

std::size_t json_nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skipping the byte after a backslash keeps an escaped quote from ending the string:
            // in "a\"[" the bracket stays text.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            deepest = std::max(deepest, ++depth);
            break;
        case ']':
        case '}':
            // An unmatched closing bracket would otherwise wrap the unsigned depth to a huge
            // value.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::optional<Json> parse_page_json(std::string_view text) {
    if (json_framing_error(text))
        return std::nullopt;
    // The depth is checked first, so a hostile nesting never builds a deep value.
    if (json_nesting_depth(text) > page_json_max_depth)
        return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string to_page_json(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json *member(const Json &object, const char *name) {
    if (!object.is_object())
        return nullptr;
    // The result points into object, so it is valid only while object lives and keeps this member.
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string *string_member(const Json &object, const char *name) {
    const Json *value = member(object, name);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string &>()
                                                  : nullptr;
}

std::uint64_t request_id_member(const Json &object, const char *name) {
    const Json *value = member(object, name);
    if (value == nullptr)
        return 0;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // Parsed non-negative integers are already unsigned; this accepts values built in code from
    // signed integers. Both -1 and 5.0 end as 0.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return 0;
}

} // namespace quillsong::webui
