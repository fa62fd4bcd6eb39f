#pragma once

// Whether this copy of Quillsong may replace itself: it must run from the installed bundle
// (bin/quillsong inside a directory named "Quillsong" that holds bundle.json), and the directory
// holding the bundle must take a new file (checked with a probe that is removed at once).
//
// Thread contract: no shared state; blocks on the file system only.

#include "core/result.h"

#include <filesystem>
#include <string>

namespace quillsong {

// Returns the bundle's path, or why the update cannot happen in place, as a text for the user.
Result<std::filesystem::path, std::string>
check_update_preflight(const std::filesystem::path &executable);

} // namespace quillsong
