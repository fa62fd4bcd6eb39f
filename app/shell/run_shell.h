#pragma once

// The native user interface for start-up, over the platform's factory.
//
// Thread contract: the returned function runs on the main thread.

#include "app/lifecycle/run_app.h"
#include "app/shell/ui_host.h"
#include "platform/backends.h"

#include <memory>

namespace quillsong::shell {

// The parts of the interface that come from backends: the microphones, the permission probes
// and the page's clipboard copies, which go through the process's one clipboard service.
// Absent backends: none of them.
ShellParts shell_parts(const std::shared_ptr<PlatformBackends> &backends);

// run_ui over shell_parts(backends).
RunUi native_ui(std::shared_ptr<PlatformBackends> backends);

} // namespace quillsong::shell
