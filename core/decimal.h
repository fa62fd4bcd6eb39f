#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillsong {

// The value of a run of ASCII digits ("0" to "9" only: no sign, no spaces), or nothing when the
// text is empty, holds any other byte or does not fit in 64 bits. Callers add their own rules
// for signs and leading zeros.
std::optional<std::uint64_t> parse_decimal_digits(std::string_view digits);

// Whether text is a SHA-256 digest as 64 hexadecimal digits: lower case only, or either case
// when any_case is set.
bool is_sha256_hex(std::string_view text, bool any_case = false);

} // namespace quillsong
