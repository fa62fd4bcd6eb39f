#pragma once

// What every fuzz target shares: the fuzzer's bytes as text, and the stop that names a broken
// rule and shows the text that broke it, so the finding can be read without the crash file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillsong::testing {

inline std::string_view fuzz_text(const std::uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

[[noreturn]] inline void broken(const char *what, std::string_view text) {
    std::fprintf(stderr, "%s\n---\n%.*s\n---\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

} // namespace quillsong::testing
