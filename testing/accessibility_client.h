#pragma once

// A client of the accessibility bus with a connection of its own, as a screen reader is: it
// finds elements of another program's windows by role and name.
//
// Thread contract: any thread; each call opens and closes its own connection.

#include <cstdint>
#include <string_view>

namespace quillsong::testing {

// AT-SPI's role of a push button (AtspiRole).
inline constexpr std::uint32_t push_button_role = 43;

// Whether process pid shows an element of this role whose name is name, searched breadth-first
// through at most max_elements elements of its windows (embedded web content included).
bool has_accessible_named(std::int32_t pid, std::uint32_t role, std::string_view name,
                          int max_elements = 20000);

} // namespace quillsong::testing
