#include "app/models/http_ranges.h"

#include "core/decimal.h"

#include <string_view>

namespace quillsong {
namespace {

// An unsigned decimal number; a leading "+" is allowed.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return parse_decimal_digits(text);
}

} // namespace

std::optional<std::uint64_t> content_length(const HttpHeaders &headers) {
    auto it = headers.find("content-length");
    if (it == headers.end())
        return std::nullopt;
    for (char c : it->second) {
        if (c != '\t' && (c < 0x21 || c > 0x7e))
            return std::nullopt;
    }
    return parse_unsigned(it->second);
}

std::optional<ContentRange> content_range(const HttpHeaders &headers) {
    auto it = headers.find("content-range");
    if (it == headers.end())
        return std::nullopt;
    std::string_view text = it->second;
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto start = parse_unsigned(text.substr(0, dash));
    auto end = parse_unsigned(text.substr(dash + 1, slash - dash - 1));
    auto total = parse_unsigned(text.substr(slash + 1));
    if (!start || !end || !total || *start > *end || *end >= *total)
        return std::nullopt;
    return ContentRange{*start, *end, *total};
}

} // namespace quillsong
