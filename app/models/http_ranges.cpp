/*
 * Turns the Content-Length and Content-Range values of a response into integers. Both lookups use
 * lower-case names, as the header map stores them, and share one number parser. A missing header
 * and a malformed one give the same empty result.
 */
#include "app/models/http_ranges.h"

#include "core/decimal.h"

#include <string_view>

namespace quillsong {
namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, HeaderNumberSign sign) {
    if (sign == HeaderNumberSign::PlusAllowed && text.starts_with('+'))
        text.remove_prefix(1);
    return parse_decimal_digits(text);
}

} // namespace

std::optional<std::uint64_t> content_length(const HttpHeaders &headers, HeaderNumberSign sign) {
    auto it = headers.find("content-length");
    if (it == headers.end())
        return std::nullopt;
    return parse_unsigned(it->second, sign);
}

std::optional<ContentRange> content_range(const HttpHeaders &headers, HeaderNumberSign sign) {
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
    auto start = parse_unsigned(text.substr(0, dash), sign);
    auto end = parse_unsigned(text.substr(dash + 1, slash - dash - 1), sign);
    auto total = parse_unsigned(text.substr(slash + 1), sign);
    if (!start || !end || !total || *start > *end || *end >= *total)
        return std::nullopt;
    return ContentRange{*start, *end, *total};
}

} // namespace quillsong
