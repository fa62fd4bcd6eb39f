#pragma once

// The product's fixed names.

#include <string_view>

namespace quillsong {

inline constexpr std::string_view app_name = "Quillsong";
// The version the build was given (the project version in CMakeLists.txt).
extern const std::string_view app_version;
// The application id: the desktop entry's file name and the label of what the system keeps for
// the application.
inline constexpr std::string_view application_id = "app.quillsong.Quillsong";

} // namespace quillsong
