#pragma once

// The input-listener supervisor: the body of the long-lived thread that runs the platform's
// HotkeyListener and starts it again whenever it ends for any reason but a stop request.
//
// Each failure is logged, shown to the user as the status notice "Input controls stopped
// working; Quillsong will retry automatically: {}", and forces the current recording to stop
// (ForceStop on the trigger bus); then the supervisor waits 250 ms, doubling after every
// further failure up to 30 s, and back to 250 ms after a run that lasted 30 s or more. `ready`
// and `listener_ready` are cleared before and after every run, so matching resumes only once the
// engine worker sets `ready` again. The thread ends when stop is requested (without a ForceStop)
// or when the bus no longer takes ForceStop.
//
// Thread contract: input_listener_supervisor runs on its own thread (start it through
// spawn_thread so a panic inside a listener is reported when the thread is joined). The options'
// callbacks are called on that thread.

#include "core/traits.h"
#include "core/trigger_bus.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace quillsong::hotkey {

struct SupervisorTiming {
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{30'000};
    // A run at least this long counts as healthy: the next failure waits the first delay again.
    std::chrono::milliseconds healthy_run{30'000};
};

struct SupervisorOptions {
    // Builds the listener for one run.
    std::function<std::unique_ptr<HotkeyListener>()> make_listener;
    std::shared_ptr<std::atomic<bool>> ready;
    // Set by the listener while its input hook is installed.
    std::shared_ptr<std::atomic<bool>> listener_ready;
    // Shows a runtime error on the main page.
    std::function<void(const std::string &)> status_notice;
    SupervisorTiming timing{};
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Waits for the duration; false when stop was requested meanwhile.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
};

// Waits for the duration or until stop is requested; false when it was.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

void input_listener_supervisor(std::stop_token stop, SupervisorOptions options,
                               TriggerEventSender sender);

} // namespace quillsong::hotkey
