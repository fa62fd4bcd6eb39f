#pragma once

// Pieces shared by the strict readers of JSON records, so that every record names what it found
// and what it expected in the same words: "invalid type: string \"x\", expected u16",
// "invalid value: integer `-1`, expected u64".
//
// Thread contract: pure functions, callable from any thread.

#include "core/result.h"

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quillsong {

// What a value is, for an error message: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"text\"" (JSON-quoted), "sequence", "map".
std::string json_found_text(const nlohmann::json &value);

// "invalid type: {found}, expected {expected}".
std::string json_type_error(const nlohmann::json &value, std::string_view expected);

// The JSON library's message without its "[json.exception.parse_error.101] " tag: the position
// and the cause stay.
std::string_view json_library_message(std::string_view what);

// An unsigned integer no larger than max; a negative integer is an invalid value, anything that is
// not an integer an invalid type. expected names the width in the message ("u16").
Result<std::uint64_t, std::string> read_json_unsigned(const nlohmann::json &value,
                                                      std::uint64_t max, std::string_view expected);

template <std::unsigned_integral T>
Result<T, std::string> read_json_unsigned(const nlohmann::json &value, std::string_view expected) {
    return static_cast<T>(TRY(read_json_unsigned(value, std::numeric_limits<T>::max(), expected)));
}

} // namespace quillsong
