/*
 * Screens raw text with two byte checks and returns a message for the first that hits.
 */
#include "core/json_text.h"

#include <fmt/format.h>

namespace quillsong {

std::optional<std::string> json_framing_error(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::string(
            "byte-order mark before the value, expected white space or a value at offset 0");
    // Offsets count bytes from zero, so "{}" followed by a NUL reports offset 2.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fmt::format("NUL byte at offset {}, which JSON does not allow", nul);
    return std::nullopt;
}

} // namespace quillsong
