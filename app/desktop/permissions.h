#pragma once

// Reading and asking for the access dictation needs: the start-up pass (reads, asks for what is
// missing, logs what will not work), the watcher that keeps `permissions_ok` current, and the
// main page's permission buttons.
//
// Thread contract: the start-up pass and the buttons run on the main thread, the watcher on its
// own thread; each uses its own probe object. Log target "quillsong_app::desktop".

#include "platform/permissions.h"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string_view>

namespace quillsong {

// Reads, asks for what is missing, reads again; true when all three are granted.
bool run_startup_permission_pass(PermissionProbes &probes);

// Whether all three are granted now (an unreadable microphone status counts as not granted).
bool all_permissions_granted(PermissionProbes &probes);

// The wait between readings, in slices with a look at quit after each. A stop request ends a
// wait at once (shutdown sets quit and then requests the stop), so one slice per reading keeps
// the thread asleep between readings.
struct PermissionWatcherTimings {
    std::chrono::milliseconds slice{2000};
    int slices_per_reading = 1;
};

// Every 2 seconds stores the reading into permissions_ok, until quit is set or stop is
// requested. Never asks and never logs.
void run_permission_watcher(PermissionProbes &probes, std::atomic<bool> &permissions_ok,
                            const std::atomic<bool> &quit, std::stop_token stop,
                            PermissionWatcherTimings timings = {});

// The main page's "permission" message: "microphone", "input_monitoring" or "accessibility".
// Other panes are ignored.
void handle_permission_button(PermissionProbes &probes, std::string_view pane);

// The microphone button: asks when the status is undetermined, does nothing when access is
// granted, opens the settings otherwise.
void ensure_microphone_access(PermissionProbes &probes);

} // namespace quillsong
