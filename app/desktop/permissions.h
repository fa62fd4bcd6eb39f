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
#include <functional>
#include <stop_token>
#include <string_view>

namespace quillsong {

// One reading of the three. A sound server that cannot be asked says nothing about the
// microphone permission: it is told apart, so that the page names the server instead of asking
// for access that is already there.
struct PermissionReading {
    // Accessibility and input monitoring granted, and the microphone not refused (an unreadable
    // microphone status does not count against it).
    bool granted = false;
    // The sound server answered the microphone probe.
    bool sound_server = false;

    bool operator==(const PermissionReading &) const = default;
};

// Reads, asks for what is missing, reads again.
PermissionReading run_startup_permission_pass(PermissionProbes &probes);

// The reading now.
PermissionReading read_permissions(PermissionProbes &probes);

// The longest wait between readings. Changes the desktop tells of are read at once; this slow
// re-reading catches what it does not tell. A stop request ends a wait at once (shutdown sets
// quit and then requests the stop).
struct PermissionWatcherTimings {
    std::chrono::milliseconds reread{30000};
};

// Where the watcher stores its readings; both outlive the watcher.
struct PermissionFlags {
    std::atomic<bool> &permissions_ok;
    std::atomic<bool> &sound_server_ok;
    // Called after a reading changed either flag; none: nobody is told.
    std::function<void()> changed = {};
};

// Stores a reading into flags whenever the probes tell of a change and at least every
// timings.reread, until quit is set or stop is requested. Never asks and never logs.
void run_permission_watcher(PermissionProbes &probes, PermissionFlags flags,
                            const std::atomic<bool> &quit, std::stop_token stop,
                            PermissionWatcherTimings timings = {});

// The main page's "permission" message: "microphone", "input_monitoring" or "accessibility".
// Other panes are ignored.
void handle_permission_button(PermissionProbes &probes, std::string_view pane);

// The microphone button: asks when the status is undetermined, does nothing when access is
// granted, opens the settings otherwise.
void ensure_microphone_access(PermissionProbes &probes);

} // namespace quillsong
