/*
 * Turns probe answers about accessibility, input monitoring and the microphone into two booleans,
 * and asks the desktop for what is missing. The start-up pass and the watcher both end in
 * read_permissions, so they judge a grant by the same rule. The watcher sleeps on a condition
 * variable that the probes' change callback signals, then publishes its reading through two
 * atomics. The button handlers store nothing; a grant they bring about reaches the flags through a
 * later watcher reading.
 */
#include "app/desktop/permissions.h"

#include "core/log.h"

#include <condition_variable>
#include <mutex>

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::desktop";

void request_microphone_access(PermissionProbes &probes) {
    probes.request_microphone([](bool granted) {
        if (granted)
            log::info(log_target, "Microphone permission granted");
        else
            log::warn(log_target, "Microphone permission was not granted");
    });
}

// The status line stays as it has always read, for whoever searches the log for it; the cause
// on this desktop follows as a record of its own.
void log_microphone_status_unavailable() {
    log::error(log_target, "Microphone authorization status is unavailable");
    log::error(log_target, "the sound server cannot be reached — speech audio cannot be captured "
                           "until it is back");
}

} // namespace

// Passing false reads the accessibility state without prompting, which the watcher relies on
// because it calls this repeatedly.
PermissionReading read_permissions(PermissionProbes &probes) {
    const bool accessibility = probes.accessibility_trusted(false);
    const bool input = probes.input_monitoring_granted();
    const auto microphone = probes.microphone_status();
    // An empty status passes here and is reported through the second field instead. With the other
    // two granted, no status gives {true, false}, while Denied or NotDetermined gives {false,
    // true}.
    const bool microphone_ok = !microphone || *microphone == MicrophoneStatus::Authorized;
    return {accessibility && input && microphone_ok, microphone.has_value()};
}

PermissionReading run_startup_permission_pass(PermissionProbes &probes) {
    const bool accessibility = probes.accessibility_trusted(false);
    const bool input = probes.input_monitoring_granted();
    // An empty optional also differs from Authorized, so an unreachable sound server enters this
    // branch too and ends in the last case below.
    if (probes.microphone_status() != MicrophoneStatus::Authorized) {
        // This second reading picks the action. If access became Authorized since the first one,
        // nothing is asked or logged.
        const auto again = probes.microphone_status();
        if (again == MicrophoneStatus::NotDetermined)
            request_microphone_access(probes);
        else if (again == MicrophoneStatus::Restricted || again == MicrophoneStatus::Denied)
            log::warn(log_target, "Microphone not granted — speech audio cannot be captured");
        else if (again != MicrophoneStatus::Authorized)
            log_microphone_status_unavailable();
    }
    if (!input) {
        log::warn(log_target,
                  "Input Monitoring not granted — the push-to-talk key will not be seen");
        probes.request_input_monitoring();
    }
    if (!accessibility) {
        log::warn(log_target, "Accessibility not granted — transcribed text cannot be typed");
        (void)probes.accessibility_trusted(true);
    }
    // Read afresh, because the requests above may have changed the answers. A microphone reply
    // that arrives later is not in this result.
    const auto reading = read_permissions(probes);
    // granted alone can be true with an unreadable microphone status, so the log line needs
    // sound_server as well before it names the microphone.
    if (reading.granted && reading.sound_server)
        log::info(log_target, "desktop permissions: microphone + accessibility + input monitoring "
                              "granted");
    return reading;
}

void run_permission_watcher(PermissionProbes &probes, PermissionFlags flags,
                            const std::atomic<bool> &quit, std::stop_token stop,
                            PermissionWatcherTimings timings) {
    std::mutex mutex;
    std::condition_variable_any woken;
    bool told = false;
    // Released before the mutex and the condition it signals.
    const auto watch = probes.watch_changes([&] {
        {
            // Set under the mutex so that a change cannot slip in between the waiter's check of
            // told and its going to sleep.
            std::lock_guard lock(mutex);
            told = true;
        }
        woken.notify_one();
    });
    for (;;) {
        {
            std::unique_lock lock(mutex);
            // A change, the timeout and a stop request all end this wait, and the code below tells
            // them apart by the flags, not by the return value. Setting quit alone does not wake
            // it.
            woken.wait_for(lock, stop, timings.reread, [&] { return told; });
            // Cleared before the probes are read, so a change during the reading sets it again and
            // the next wait returns at once. Several signals before a wake-up merge into one
            // reading.
            told = false;
        }
        if (stop.stop_requested() || quit.load(std::memory_order_acquire))
            return;
        const auto reading = read_permissions(probes);
        // exchange hands back the old value while storing the new one. Both flags are stored
        // before the callback runs, so it sees a matching pair and is called once even if both
        // flipped.
        const bool before_granted = flags.permissions_ok.exchange(reading.granted);
        const bool before_server = flags.sound_server_ok.exchange(reading.sound_server);
        if ((before_granted != reading.granted || before_server != reading.sound_server) &&
            flags.changed)
            flags.changed();
    }
}

void ensure_microphone_access(PermissionProbes &probes) {
    const auto status = probes.microphone_status();
    if (!status) {
        probes.open_pane(PrivacyPane::Microphone);
        return;
    }
    switch (*status) {
    case MicrophoneStatus::NotDetermined:
        request_microphone_access(probes);
        return;
    case MicrophoneStatus::Authorized:
        return;
    case MicrophoneStatus::Restricted:
    case MicrophoneStatus::Denied:
        probes.open_pane(PrivacyPane::Microphone);
        return;
    }
}

void handle_permission_button(PermissionProbes &probes, std::string_view pane) {
    if (pane == "microphone")
        ensure_microphone_access(probes);
    else if (pane == "input_monitoring")
        probes.open_pane(PrivacyPane::InputMonitoring);
    else if (pane == "accessibility")
        probes.open_pane(PrivacyPane::Accessibility);
}

} // namespace quillsong
