#pragma once

// ASCII case for identifiers and names that are compared without case (window classes, app keys,
// key names): only the letters A-Z are lowered, every other byte stays as it is.
//
// Thread contract: pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace quillsong::ascii {

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace quillsong::ascii
