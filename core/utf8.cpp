/*
 * Checks UTF-8 by byte ranges, without computing code points, and prepares text for limits and
 * messages. validate is the base: it scans to the first error and reports its position and length,
 * which describe turns into words. lossy calls validate again on what follows each error until the
 * rest is valid. The size check, the truncation and the quoting work on their own and do not
 * validate their input.
 */
#include "core/utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace quillsong::utf8 {
namespace {

// Length of the sequence that starts with lead byte b, or 0 when b cannot start one.
std::size_t sequence_length(std::uint8_t b) {
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    // Reached by continuation bytes, by C0 and C1, and by F5 to FF.
    return 0;
}

// Whether the second byte is allowed after this lead byte (rules out overlongs, surrogates and
// code points above U+10FFFF).
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
    // E0 and F0 raise the lower bound against overlong forms, ED lowers the upper bound against
    // surrogates, and F4 lowers it against values past U+10FFFF. Once this byte passes, the
    // remaining ones need only be continuation bytes.
    switch (lead) {
    case 0xE0:
        return b >= 0xA0 && b <= 0xBF;
    case 0xED:
        return b >= 0x80 && b <= 0x9F;
    case 0xF0:
        return b >= 0x90 && b <= 0xBF;
    case 0xF4:
        return b >= 0x80 && b <= 0x8F;
    default:
        return b >= 0x80 && b <= 0xBF;
    }
}

bool is_continuation(std::uint8_t b) {
    return b >= 0x80 && b <= 0xBF;
}

} // namespace

std::string Utf8Error::describe() const {
    if (error_len)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len,
                           valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view bytes) {
    const auto *s = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = s[i];
        const std::size_t len = sequence_length(lead);
        if (len == 0)
            return Utf8Error{i, 1};
        if (len == 1) {
            ++i;
            continue;
        }
        // Count how many bytes form a valid prefix of the sequence, as the error length.
        std::size_t good = 1;
        // If the second byte does not fit, good stays 1 and the scan of later bytes is skipped: F0
        // 80 is an error of length 1 at the F0.
        if (i + 1 < n && second_byte_ok(lead, s[i + 1])) {
            good = 2;
            while (good < len && i + good < n && is_continuation(s[i + good]))
                ++good;
        }
        if (good == len) {
            i += len;
            continue;
        }
        // Tells a cut-off sequence from a broken one. E2 82 at the end of the text has good 2 and
        // nothing after it, so no length is given; E2 82 41 stops at the 41 and gives length 2.
        if (i + good >= n)
            return Utf8Error{i, std::nullopt};
        return Utf8Error{i, good};
    }
    return std::nullopt;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto error = validate(bytes);
        if (!error) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, error->valid_up_to));
        out.append("\xEF\xBF\xBD");
        // A cut-off tail has no length, so everything left is skipped and yields one U+FFFD. For
        // 61 E2 82, valid_up_to is 1 and skip is 3 - 1 = 2. Otherwise the length is at least 1, so
        // the loop ends.
        const std::size_t skip = error->error_len.value_or(bytes.size() - error->valid_up_to);
        bytes.remove_prefix(error->valid_up_to + skip);
    }
    return out;
}

std::optional<std::string> check_max_bytes(std::string_view what, std::string_view text,
                                           std::size_t max) {
    if (text.size() <= max)
        return std::nullopt;
    return fmt::format("{} is {} UTF-8 bytes; at most {} are allowed", what, text.size(), max);
}

std::string_view truncate_to_boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max)
        return text;
    std::size_t end = max;
    // text[end] is the first byte left out; if it is a continuation byte, the cut falls inside a
    // character. For 61 E2 82 AC and max 3, end moves from 3 to 1 and only 61 is kept.
    while (end > 0 && is_continuation(static_cast<std::uint8_t>(text[end])))
        --end;
    return text.substr(0, end);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // char may be signed, and bytes from 0x80 up would then compare as less than 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f)
                out += fmt::format("\\u{{{:x}}}", byte);
            else
                out.push_back(c);
        }
    }
    out += '"';
    return out;
}

} // namespace quillsong::utf8
