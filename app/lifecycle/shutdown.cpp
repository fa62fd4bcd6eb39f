/*
 * Takes the application down in two phases. The first records why the run ends and asks the event
 * loop to leave. The second consumes the RunningApp, joining the workers so that the engine
 * outlives those that feed it, and reads the recorded reason only after the joins. Whether the
 * engine thread could be joined then decides if the app data is removed here or by a helper that
 * watches a pipe.
 */
#include "app/lifecycle/shutdown.h"

#include "app/lifecycle/command_line.h"
#include "app/paths.h"
#include "core/command.h"
#include "core/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app";

// The entry is taken out under the `runtime` lock but cancelled after its release, so nothing that
// cancel sets off runs with the lock held. A repeated call finds nullopt and does nothing.
void cancel_pending_preparation(AppShared &shared) {
    auto pending = shared.runtime.with_lock([](RuntimeState &runtime) {
        return std::exchange(runtime.pending_model_preparation, std::nullopt);
    });
    if (pending)
        pending->cancel.cancel();
}

void join_logged(WorkerThread &thread, std::string_view panic_text) {
    if (!thread.joinable())
        return;
    if (auto failure = thread.join())
        log::error(log_target, "{}: {}", panic_text, *failure);
}

} // namespace

std::string whole_seconds_text(std::chrono::milliseconds duration) {
    // 10000 ms shows as "10s"; 1500 ms leaves a remainder and shows as "1500ms" instead of being
    // rounded.
    if (duration.count() % 1000 == 0)
        return fmt::format("{}s", duration.count() / 1000);
    return fmt::format("{}ms", duration.count());
}

bool request_shutdown(AppShared &shared, UiEventPoster &proxy, ShutdownIntent intent) {
    shared.ready->store(false);
    shared.quit.store(true);
    cancel_pending_preparation(shared);
    // Reading and writing happen in one lock hold: of two requests at once, a plain Quit cannot
    // overwrite a RemoveAppData recorded a moment earlier.
    shared.shutdown_intent.with_lock(
        [&](ShutdownIntent &recorded) { recorded = combine_shutdown_intents(recorded, intent); });
    return proxy.post(UiEvent::Exit);
}

Result<void, std::string> start_purge_helper(const std::filesystem::path &executable) {
    if (executable.empty())
        return fail(std::string("could not locate the purge helper executable: the running "
                                "program has no path"));
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of programs this process starts; a stray copy of the write
    // end there would delay the end of input the helper waits for.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(fmt::format("could not start the deferred purge helper: {}",
                                IoError::from_errno(errno)));
    const Command command{executable.string(), {std::string(purge_after_parent_exit_flag)}, {}, {}};
    // The helper's standard input is the read end; the write end stays behind (close-on-exec).
    auto pid = start_detached(
        command, {.streams = DetachedStreams::Discarded, .standard_input = pipe_fds[0]});
    ::close(pipe_fds[0]);
    if (!pid) {
        ::close(pipe_fds[1]);
        return fail(fmt::format("could not start the deferred purge helper: {}", pid.error()));
    }
    // The write end is never written and never closed: the helper sees the end of its input
    // exactly when this process has exited. The helper itself is not waited for.
    log::info(log_target,
              "deferred purge helper {} started; it removes the app data once this "
              "process has exited",
              *pid);
    return {};
}

ShutdownOutcome run_shutdown(RunningApp app, Result<void, std::string> ui_result,
                             const ShutdownOptions &options) {
    AppShared &shared = *app.shared;
    // The service posts segments to the engine's inbox, so it ends while the engine still runs.
    // Either callback may be empty, and calling an empty std::function would throw.
    if (app.meeting_service) {
        if (app.meeting_service->stop_capture)
            app.meeting_service->stop_capture();
        if (app.meeting_service->close_requests)
            app.meeting_service->close_requests();
        join_logged(app.meeting_service->thread, "local meeting service panicked during shutdown");
    }

    // The interface can return an error without any request_shutdown, so the flags and the
    // cancellation are repeated here.
    shared.quit.store(true);
    shared.ready->store(false);
    app.stop.request_stop();
    cancel_pending_preparation(shared);

    (void)app.bus.try_send(TriggerEvent::quit());
    join_logged(app.supervisor, "hotkey supervisor panicked during shutdown");

    bool engine_detached = false;
    if (app.engine.joinable()) {
        if (app.engine.wait_for(options.engine_deadline)) {
            join_logged(app.engine, "engine thread panicked during shutdown");
        } else {
            log::error(log_target,
                       "engine did not stop within {}; detaching the stuck native worker",
                       whole_seconds_text(options.engine_deadline));
            app.engine.detach();
            engine_detached = true;
        }
    }
    for (NamedWorker &worker : app.later_workers)
        join_logged(worker.thread, worker.panic_text);

    const ShutdownIntent intent =
        shared.shutdown_intent.with_lock([](ShutdownIntent &recorded) { return recorded; });
    Result<void, std::string> removal;
    // A failed interface skips the removal and leaves the data in place.
    if (intent == ShutdownIntent::RemoveAppData && ui_result) {
        if (engine_detached) {
            removal = start_purge_helper(options.purge_helper_executable.empty()
                                             ? std::filesystem::path("/proc/self/exe")
                                             : options.purge_helper_executable);
        } else {
            app.lifecycle_lock.reset();
            removal = remove_app_data(std::chrono::steady_clock::now() + options.removal_deadline,
                                      *app.launch_at_login);
        }
        if (!removal) {
            report_could_not_start(
                fmt::format("Could not remove Quillsong data: {}", removal.error()));
            removal = fail(fmt::format("could not remove Quillsong data: {}", removal.error()));
        }
    }

    // `shared` refers into app.shared and must not be used from here on. The instance guard goes
    // last, so a new launch can take over only after the sender and the shared state are let go.
    app.bus = TriggerEventSender();
    app.shared.reset();
    app.instance.reset();

    if (!ui_result)
        return {std::move(ui_result), engine_detached};
    return {std::move(removal), engine_detached};
}

} // namespace quillsong
