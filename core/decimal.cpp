/*
 * Both parsers scan bytes by plain ASCII range, independent of locale, and give up at the first
 * unacceptable one.
 */
#include "core/decimal.h"

namespace quillsong {

std::optional<std::uint64_t> parse_decimal_digits(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Either step can overflow: 18446744073709551616 survives the multiplication as
        // 18446744073709551610, then fails on adding 6.
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

bool is_sha256_hex(std::string_view text, bool any_case) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        // Covers a to f too, so only capitals depend on any_case.
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!digit && !(any_case && c >= 'A' && c <= 'F'))
            return false;
    }
    return true;
}

} // namespace quillsong
