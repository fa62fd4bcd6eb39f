#pragma once

// The strict readings of the length and range headers that the resumable downloads (speech
// models, updates) rely on: a value counts only when it is printable ASCII and decimal.

#include "app/models/https_client.h"

#include <cstdint>
#include <optional>

namespace quillsong {

// Content-Length, when every byte is visible ASCII or a tab and it is a number ("+" allowed).
std::optional<std::uint64_t> content_length(const HttpHeaders &headers);

struct ContentRange {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t total;
};

// Content-Range of the form "bytes START-END/TOTAL" with START <= END < TOTAL.
std::optional<ContentRange> content_range(const HttpHeaders &headers);

inline std::uint32_t saturating_increment(std::uint32_t value) {
    return value == UINT32_MAX ? value : value + 1;
}

} // namespace quillsong
