#pragma once

// The native user interface for start-up, over the platform's factory.
//
// Thread contract: the returned function runs on the main thread.

#include "app/run_app.h"
#include "platform/backends.h"

#include <memory>

namespace quillsong::shell {

// run_ui with the microphones and permission probes of backends (absent: none of either).
RunUi native_ui(std::shared_ptr<PlatformBackends> backends);

} // namespace quillsong::shell
