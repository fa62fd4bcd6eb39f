#pragma once

// Starting Quillsong when the user logs in. The real implementation writes an XDG autostart
// entry; tests use a fake that holds the "system state" in memory.
//
// Thread contract: called from the settings-save worker and the data-removal path, one at a time.

#include "core/error.h"

#include <string>

namespace quillsong {

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    // Installs (true) or removes (false) the login entry for the running executable. A failure
    // is Other, with the step that failed and what was left as it was.
    virtual QResult<void> set(bool enabled) = 0;
    // Whether a login entry exists and starts the running executable.
    virtual bool matches_current_exe() = 0;
};

} // namespace quillsong
