#pragma once

// Ending the application. Any thread asks with request_shutdown: the quit flag goes up, a model
// preparation in progress is cancelled, the reason is recorded (the strongest wins) and the event
// loop is told to exit. Once the loop has returned, run_shutdown stops the workers in a fixed
// order: the meeting service, the input listener (with Quit on the trigger bus), the engine
// worker with a deadline, then every other worker. A worker that failed is logged and the
// sequence goes on. A requested data removal runs last, in this process or, when the engine
// worker had to be left running, in a helper process that starts removing once this process has
// exited.
//
// Thread contract: request_shutdown from any thread, any number of times; run_shutdown on the
// main thread once. Lock order in request_shutdown: `runtime`, released, then `shutdown_intent`.
// Log target "quillsong_app".

#include "app/app_shared.h"
#include "app/desktop/launch_at_login.h"
#include "app/lifecycle/shutdown_intent.h"
#include "app/lifecycle/single_instance.h"
#include "app/ui_proxy.h"
#include "core/safe_file.h"
#include "core/thread.h"
#include "core/trigger_bus.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillsong {

// Records the reason, raises the quit flag, cancels a pending model preparation and posts Exit.
// Returns whether the event loop took the Exit (false once it has ended).
bool request_shutdown(AppShared &shared, UiEventPoster &proxy, ShutdownIntent intent);

// The meeting service as start-up started it.
struct MeetingServiceRun {
    // Stops an active meeting capture.
    std::function<void()> stop_capture;
    // Closes the request channel, so the service loop ends.
    std::function<void()> close_requests;
    WorkerThread thread;
};

// A worker joined in the later joins, with the text logged when it failed.
struct NamedWorker {
    WorkerThread thread;
    std::string panic_text;
};

// Everything start-up holds, in the form the shutdown sequence releases it.
struct RunningApp {
    std::shared_ptr<AppShared> shared;
    std::optional<MeetingServiceRun> meeting_service;
    // The run's one stop request: every worker started for the run holds its token. The
    // sequence requests it once the meeting service has ended, with the quit flag.
    std::stop_source stop;
    TriggerEventSender bus;
    WorkerThread supervisor;
    WorkerThread engine;
    // Teach workers, the update worker, update maintenance, IPC workers, the permission watcher,
    // the indicator demo, the signal watcher and the capture waker, in this order.
    std::vector<NamedWorker> later_workers;
    std::optional<LockFileGuard> lifecycle_lock;
    std::optional<InstanceGuard> instance;
    std::shared_ptr<LaunchAtLogin> launch_at_login;
};

struct ShutdownOptions {
    std::chrono::milliseconds engine_deadline{10000};
    std::chrono::seconds removal_deadline{30};
    // The program the purge helper runs as; the running program when empty.
    std::filesystem::path purge_helper_executable;
};

struct ShutdownOutcome {
    // run_ui's error, else the removal's, else success.
    Result<void, std::string> result;
    // The engine worker was left running: the process must end without running static
    // destructors under it.
    bool engine_detached = false;
};

ShutdownOutcome run_shutdown(RunningApp app, Result<void, std::string> ui_result,
                             const ShutdownOptions &options = {});

// Starts executable with the single argument "--purge-after-parent-exit", standard input on a
// pipe whose write end this process keeps open until it exits and standard output and error
// discarded. The helper removes the app data once it sees the end of its input.
Result<void, std::string> start_purge_helper(const std::filesystem::path &executable);

// The engine-stop deadline as a message shows it: whole seconds and "s" ("10s").
std::string whole_seconds_text(std::chrono::milliseconds duration);

} // namespace quillsong
