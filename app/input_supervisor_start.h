#pragma once

// Starting the input-listener supervisor at start-up: a thread that runs the platform's trigger
// listener (built by make_listener for each run) and starts it again after a failure, until the
// shutdown sequence requests the listener's stop.

#include "app/run_app.h"
#include "core/traits.h"
#include "platform/listener_core.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace quillsong {

inline constexpr std::string_view INPUT_SUPERVISOR_THREAD_NAME = "quillsong-input-supervisor";

// Builds the listener for one run: its shared objects, the flag it sets while its input hook is
// installed, and where it shows a failure to the user.
using ListenerFactory = std::function<std::unique_ptr<HotkeyListener>(
    const hotkey::ListenerContext &context, std::shared_ptr<std::atomic<bool>> listener_ready,
    std::function<void(const std::string &)> status_notice)>;

WorkerStarter input_supervisor_starter(ListenerFactory make_listener);

} // namespace quillsong
