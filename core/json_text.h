#pragma once

// The framing every reader of exactly one JSON value checks before parsing. The JSON library
// skips a leading byte-order mark and stops reading at a NUL byte, so "{}" followed by a NUL and
// any bytes at all would read as one value, and the bytes after it be dropped at the next save.
// Neither is JSON: only white space may surround the value.
//
// Thread contract: a pure function, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

// Why the text cannot be one JSON value whatever else it holds, or nothing: "byte-order mark
// before the value, expected white space or a value at offset 0", "NUL byte at offset {}, which
// JSON does not allow".
std::optional<std::string> json_framing_error(std::string_view text);

} // namespace quillsong
