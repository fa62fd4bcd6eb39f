#pragma once

// The application's main function: the command line, a helper mode, or the whole start-up in its
// fixed order (lifecycle lock, single instance, logging, settings, launch at login, permissions,
// the shared state, Services, totals and cues, the trigger bus, the worker threads), then the
// user interface on the main thread, then the shutdown sequence.
//
// Every long-lived worker of a run is started here, each with the token of the run's one stop
// source; only the threads the interface starts for one request (teach, the page's copies, an
// update) go into the shared state's pools instead.
//
// The user interface and the workers that other parts of the program provide are reached through
// AppParts, so that start-up and shutdown run the same way with the real ones and with fakes.
//
// Thread contract: run_app runs once, on the main thread. Log target "quillsong_app".

#include "app/app_shared.h"
#include "app/desktop/launch_at_login.h"
#include "app/lifecycle/shutdown.h"
#include "app/lifecycle/single_instance.h"
#include "app/meetings/meeting_service_handle.h"
#include "app/settings/config_save_worker.h"
#include "app/ui_proxy.h"
#include "core/thread.h"
#include "core/trigger.h"
#include "core/trigger_bus.h"
#include "platform/backends.h"
#include "platform/hotkey/capture.h"
#include "platform/hotkey/hook_diagnostics.h"
#include "platform/permissions.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quillsong {

// What the user interface gets. Workers it starts on demand go into the shared state's worker
// pools, which the shutdown sequence joins.
struct UiRun {
    std::shared_ptr<AppShared> shared;
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<TriggerBindings> bindings;
    // The settings page's trigger capture, shared with the input listener.
    std::shared_ptr<hotkey::CaptureShared> capture;
    UiProxy &proxy;
    std::shared_ptr<ShowRequests> show_requests;
    std::filesystem::path data_root;
    std::shared_ptr<LaunchAtLogin> launch_at_login;
    // The meeting service's shared state, which the meetings port of the main page uses.
    std::shared_ptr<meetings::MeetingServiceHandle> meetings;
    bool overlay_demo = false;
    // The settings page's saves go to the settings-save worker; the interface keeps this sender
    // while its page can save and drops it when it ends, which lets the worker finish.
    Sender<ConfigSaveRequest> settings_saves;
};

// Runs the event loop until Exit; closes the proxy when it returns.
using RunUi = std::function<Result<void, std::string>(UiRun &)>;

// What the worker starters get. The engine starter takes the bus receiver; the meeting service
// posts the segments it wants transcribed to the engine worker's inbox in `shared`.
struct WorkerStart {
    // The platform objects' factory; absent when start-up was given none.
    std::shared_ptr<PlatformBackends> backends;
    std::filesystem::path data_root;
    std::shared_ptr<AppShared> shared;
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<TriggerBindings> bindings;
    TriggerEventSender bus_sender;
    TriggerEventReceiver bus_receiver;
    // The run's stop request; a worker that waits takes it into every wait.
    std::stop_token stop;
    UiProxy &proxy;
    // Set while the engine takes trigger events.
    std::shared_ptr<std::atomic<bool>> ready;
    // Set by the input listener while its input hook is installed.
    std::shared_ptr<std::atomic<bool>> listener_ready;
    std::shared_ptr<hotkey::CaptureShared> capture;
    std::shared_ptr<hotkey::HookDiagnostics> diagnostics;
    // Shows a failure of a background part on the main page.
    std::function<void(const std::string &)> status_notice;
    // The bound controls another program holds, for the main page (see HotkeyListenerSetup).
    std::function<void(std::vector<std::string>)> held_elsewhere;
    // The start and stop cues, ready to play; absent without platform backends.
    std::shared_ptr<const cue::CueSounds> cues;
    std::shared_ptr<LaunchAtLogin> launch_at_login;
    // Made by start-up with the "not ready" meetings object; the meeting service installs its
    // sender.
    std::shared_ptr<meetings::MeetingServiceHandle> meetings;
};

using WorkerStarter = std::function<IoResult<WorkerThread>(WorkerStart &)>;

struct AppParts {
    // The factory of the platform objects; without it nothing that needs one is made (no cues).
    std::shared_ptr<PlatformBackends> backends;
    RunUi run_ui;
    std::shared_ptr<LaunchAtLogin> launch_at_login;
    // Called once for the start-up pass and once for the watcher thread.
    std::function<std::unique_ptr<PermissionProbes>()> permission_probes;
    // Leftovers of an interrupted update, committed or cleaned before the settings load; absent
    // while the program does not update itself.
    std::function<void(const std::filesystem::path &data_root)> recover_update_leftovers;
    // Workers; an absent starter starts nothing. A starter's failure ends start-up.
    std::function<std::optional<MeetingServiceRun>(WorkerStart &)> start_meeting_service;
    WorkerStarter start_supervisor;
    WorkerStarter start_engine;
    WorkerStarter start_update_maintenance;
    WorkerStarter start_overlay_demo;
    // Wakes the interface's loop when the settings page's trigger capture has a result.
    WorkerStarter start_capture_waker;
    SingleInstanceTimings instance_timings;
    ShutdownOptions shutdown;
};

struct AppOutcome {
    Result<void, std::string> result;
    // A worker was left running: end the process at once (after flushing), without running
    // static destructors under it.
    bool exit_immediately = false;
};

// args[0] is the program path.
AppOutcome run_app(std::span<const std::string> args, AppParts parts);

// The loop used while the program has no window toolkit: waits for Exit and logs each show
// request of a later launch.
Result<void, std::string> run_minimal_ui(UiRun &ui);

} // namespace quillsong
