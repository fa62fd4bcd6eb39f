#pragma once

// Starting the input-listener supervisor at start-up: a thread that runs the platform factory's
// trigger listener (a new one for each run) and starts it again after a failure, until the
// shutdown sequence requests the listener's stop. Each listener gets the trigger bindings, the
// settings page's capture, the hook diagnostics and the engine's ready flag, sets the
// listener-ready flag while its hook is installed, and shows its problems as the status notice.

#include "app/lifecycle/run_app.h"

#include <string_view>

namespace quillsong {

inline constexpr std::string_view input_supervisor_thread_name = "quillsong-input-supervisor";

// Fails when the start record carries no platform factory.
WorkerStarter input_supervisor_starter();

} // namespace quillsong
