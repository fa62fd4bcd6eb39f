/*
 * Reads bounded unsigned integers from JSON and words the errors for values that do not fit. A
 * value that is no integer is reported as an invalid type, described by json_found_text; a
 * negative or too large integer is reported as an invalid value with its number.
 */
#include "core/json_read.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillsong {

using Json = nlohmann::json;

std::string json_found_text(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
        // dump quotes and escapes the string; the replace handler keeps it from throwing on
        // invalid UTF-8.
        return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
    case Json::value_t::discarded:
        return "value";
    }
    return "value";
}

std::string json_type_error(const Json &value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_found_text(value), expected);
}

std::string_view json_library_message(std::string_view what) {
    // Cuts a leading tag such as "[json.exception.parse_error.101] "; text without "] " is
    // returned whole. The result points into the caller's text.
    if (const auto tag_end = what.find("] "); tag_end != std::string_view::npos)
        what.remove_prefix(tag_end + 2);
    return what;
}

Result<std::uint64_t, std::string> read_json_unsigned(const Json &value, std::uint64_t max,
                                                      std::string_view expected) {
    // is_number_integer also holds for unsigned values, hence the second test. The parser stores
    // non-negative integers as unsigned, so from parsed text only negatives such as -3 stop here.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return fail(fmt::format("invalid value: integer `{}`, expected {}",
                                value.get<std::int64_t>(), expected));
    if (!value.is_number_unsigned())
        return fail(json_type_error(value, expected));
    const auto number = value.get<std::uint64_t>();
    // The limit is inclusive: with max 10, 10 is returned and 11 fails.
    if (number > max)
        return fail(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
    return number;
}

} // namespace quillsong
