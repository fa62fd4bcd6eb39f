#pragma once

// The strict readings of the length and range headers that the resumable downloads (speech
// models, updates) rely on: every number is a run of ASCII digits, so any other byte (a space,
// a tab, a control character) makes the value count as absent. The two downloads differ only in
// whether a number may carry a leading "+".

#include "app/models/https_client.h"

#include <cstdint>
#include <optional>

namespace quillsong {

enum class HeaderNumberSign { PlusAllowed, DigitsOnly };

// Content-Length, when it is a number.
std::optional<std::uint64_t> content_length(const HttpHeaders &headers, HeaderNumberSign sign);

struct ContentRange {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t total;
};

// Content-Range of the form "bytes START-END/TOTAL" with START <= END < TOTAL.
std::optional<ContentRange> content_range(const HttpHeaders &headers, HeaderNumberSign sign);

inline std::uint32_t saturating_increment(std::uint32_t value) {
    return value == UINT32_MAX ? value : value + 1;
}

} // namespace quillsong
