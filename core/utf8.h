#pragma once

// UTF-8 checks. Every size bound on a text counts UTF-8 bytes, not characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::utf8 {

// Where the first invalid sequence of a byte string starts.
struct Utf8Error {
    std::size_t valid_up_to;
    // Length of the invalid sequence, or nothing when the text ends inside a sequence.
    std::optional<std::size_t> error_len;
    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string describe() const;
};

// Strict validation: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Error> validate(std::string_view bytes);
inline bool is_valid(std::string_view bytes) {
    return !validate(bytes).has_value();
}

// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// "{what} is {n} UTF-8 bytes; at most {max} are allowed" when text is longer than max bytes.
std::optional<std::string> check_max_bytes(std::string_view what, std::string_view text,
                                           std::size_t max);

// The longest prefix of at most max bytes that does not cut a character of valid UTF-8.
std::string_view truncate_to_boundary(std::string_view text, std::size_t max);

// The text in double quotes with backslash escapes (\" \\ \n \r \t \0, other control bytes
// as \u{hex}), so that odd bytes show plainly in messages.
std::string debug_quoted(std::string_view text);

} // namespace quillsong::utf8
