#pragma once

// Text as lower-case hexadecimal UTF-8, so that any text (line breaks included) travels on one
// line between a test and the programs it drives.

#include <string>

namespace quillsong::testing {

inline std::string hex_encode(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string hex_decode(const std::string &hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace quillsong::testing
