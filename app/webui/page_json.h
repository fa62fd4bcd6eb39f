#pragma once

// JSON as the pages and the host exchange it. Texts posted by a page are read strictly (nesting
// bounded, nothing but JSON white space after the value; of repeated names the last counts), and
// every value the host hands to a page is written compactly without ever throwing: a text that is
// not valid UTF-8 (a file name, a window title, a transcript) has its bad bytes replaced.
//
// Thread contract: pure functions, callable from any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::webui {

using Json = nlohmann::json;

inline constexpr std::size_t page_json_max_depth = 128;
// The longest text a page may post, in bytes; a longer one is refused unread.
inline constexpr std::size_t page_message_limit = 4194304;

// The one JSON value of text, or nothing when text is not JSON, nests arrays and objects deeper
// than page_json_max_depth levels, holds a NUL byte or a leading byte-order mark, or has anything
// but space, tab, line feed or carriage return after the value.
std::optional<Json> parse_page_json(std::string_view text);

// How deeply arrays and objects nest in text, counting only brackets outside strings; exact for
// valid JSON and never more than the number of brackets for anything else.
std::size_t json_nesting_depth(std::string_view text);

// The compact text of value; invalid UTF-8 inside texts becomes U+FFFD.
std::string to_page_json(const Json &value);

// One member of a message object when it exists and has the wanted kind.
const std::string *string_member(const Json &object, const char *name);
const Json *member(const Json &object, const char *name);
// A non-negative JSON integer member as an unsigned 64-bit number; 0 for anything else.
std::uint64_t request_id_member(const Json &object, const char *name);

} // namespace quillsong::webui
