/*
 * Runs the application from parsed arguments to shutdown. Start-up moves through gates that may
 * end the launch early (helper modes, app-data lock, single instance, settings), then builds the
 * shared state and starts the workers one by one, and finally runs the interface on the calling
 * thread. AppShared and the WorkerStart bundle connect the parts, while RunningApp gathers what
 * the shutdown sequence has to stop. Once workers are being started, each way out goes through
 * finish, so that order must be kept when a step is added.
 */
#include "app/lifecycle/run_app.h"

#include "app/app_identity.h"
#include "app/desktop/permissions.h"
#include "app/desktop/services.h"
#include "app/lifecycle/command_line.h"
#include "app/lifecycle/process_signals.h"
#include "app/meetings/meeting_page.h"
#include "app/paths.h"
#include "app/settings/settings_store.h"
#include "core/log.h"
#include "platform/cue.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace quillsong {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "quillsong_app";
constexpr auto lifecycle_wait = std::chrono::seconds(30);
// Limits how long the windowless loop waits before it looks for show requests and events again.
constexpr auto pass_interval = std::chrono::milliseconds(180);
// How long the desktop's clipboard keeper gets to copy what we own on the clipboard at exit.
constexpr auto clipboard_hand_over_deadline = std::chrono::milliseconds(2000);

Result<fs::path, std::string> resolve_data_root() {
    auto root = app_data_root();
    if (!root)
        return fail(root.error().display());
    return std::move(*root);
}

// The worker slot a starter fills; nothing when the starter is absent.
Result<WorkerThread, std::string> start_worker(const WorkerStarter &starter, WorkerStart &start,
                                               std::string_view failure) {
    // An absent starter yields an empty WorkerThread and counts as success, so callers need no
    // separate case for a part that was left out.
    if (!starter)
        return WorkerThread();
    auto thread = starter(start);
    if (!thread)
        return fail(fmt::format("{}: {}", failure, thread.error()));
    return std::move(*thread);
}

// Stops the workers and, once nothing uses the clipboard any more, hands what the user copied
// through us to the desktop's clipboard keeper, so that it survives our exit.
AppOutcome finish(RunningApp running, Result<void, std::string> result, const AppParts &parts) {
    ShutdownOutcome outcome = run_shutdown(std::move(running), std::move(result), parts.shutdown);
    if (parts.backends)
        (void)parts.backends->hand_over_clipboard(clipboard_hand_over_deadline);
    // A detached engine becomes the outcome's request to exit at once, which the entry point
    // answers with _Exit so that static destructors do not run under the thread.
    return {std::move(outcome.result), outcome.engine_detached};
}

} // namespace

Result<void, std::string> run_minimal_ui(UiRun &ui) {
    log::info(log_target, "this build has no windows yet: running until asked to quit");
    for (bool exit = false; !exit;) {
        (void)ui.proxy.wait(pass_interval);
        // Empties all waiting requests in one pass, so several launches in a row leave none behind
        // for the next pass.
        while (ui.show_requests && ui.show_requests->take())
            log::info(log_target, "show request from a later launch; there is no window to show");
        // The whole batch is consumed even after an Exit is seen; the flag then ends the outer
        // loop.
        for (const UiEvent event : ui.proxy.take_events())
            exit = exit || event == UiEvent::Exit;
    }
    ui.proxy.close();
    return {};
}

// parts.launch_at_login must be set: both helper modes and the normal start dereference it without
// a test. The other parts used here may be absent. A usage request is not acted on here, so the
// caller has to answer it first.
AppOutcome run_app(std::span<const std::string> args, AppParts parts) {
    auto line = parse_command_line(args);
    if (!line)
        return {fail(line.error())};
    if (line->helper == HelperMode::PurgeAfterParentExit)
        return {run_purge_helper(0, *parts.launch_at_login)};
    if (line->helper == HelperMode::UninstallCleanup)
        return {uninstall_cleanup(*parts.launch_at_login)};

    const auto now = std::chrono::steady_clock::now();
    // Subtracting from the maximum keeps the test itself from overflowing, which now + 30 s could
    // do. With 20 s left before the maximum, now is greater than max - 30 s and the start is
    // refused.
    if (now > std::chrono::steady_clock::time_point::max() - lifecycle_wait)
        return {fail(std::string("app-data lifecycle startup deadline overflow"))};
    // Taken before the data root is resolved or anything in it is read, and later moved into
    // RunningApp so that it stays held while the workers run.
    auto lifecycle = lock_app_data_shared(now + lifecycle_wait);
    if (!lifecycle)
        return {fail(fmt::format("could not lock Quillsong app data: {}", lifecycle.error()))};

    auto root = resolve_data_root();
    if (!root) {
        report_could_not_start(root.error());
        return {fail(root.error())};
    }
    auto checked = check_single_instance(*root, parts.instance_timings);
    if (!checked) {
        report_could_not_start(checked.error().display());
        return {fail(checked.error().display())};
    }
    // Neither an error nor a guard: this launch ends quietly with the default outcome, before the
    // log file is opened or a worker starts.
    if (!*checked)
        return {};
    // The first star opens the Result, the second the optional. The reference points into checked
    // and is good only until the guard is moved into running below.
    InstanceGuard &instance = **checked;

    // Only the launch that holds the instance guard gets here, so a second launch does not open
    // the running one's log.
    log::start_file_logging(*root);
    log::info(log_target, "{} {} starting — log at {}", app_name, app_version,
              (*root / "quillsong.log").string());
    // Not fatal: the application runs on without this way to quit. If the eventfd is what failed,
    // the watcher started later returns at once.
    if (auto installed = install_quit_signal_handlers(); !installed)
        log::warn(log_target, "quit signals cannot be handled: {}", installed.error());

    if (parts.recover_update_leftovers)
        parts.recover_update_leftovers(*root);

    auto startup_settings = read_startup_settings(*root);
    if (!startup_settings) {
        log::error(log_target, "startup settings: {}", startup_settings.error());
        return {fail(startup_settings.error())};
    }
    Config &config = startup_settings->config;
    // The login entry as it is now overrides the value read from the settings. This is done
    // through the reference before config is copied into the shared state and the settings, so
    // both copies agree.
    config.autostart = parts.launch_at_login->matches_current_exe();
    log::info(log_target, "talk = {}, send = {}, teach = {}", config.talk, config.send,
              config.teach);

    // Without probes nothing is known of the sound server, so it is not reported missing.
    PermissionReading permissions{.granted = false, .sound_server = true};
    if (parts.permission_probes) {
        // The factory may be present and still return null; the defaults above then stand, as they
        // do without a factory.
        if (auto probes = parts.permission_probes())
            permissions = run_startup_permission_pass(*probes);
    }
    const bool wayland = wayland_session_from_environment();
    if (wayland)
        log::warn(log_target, "wayland session — the talk key is seen and text typed only in X11 "
                              "windows");

    // Threads started below refer to this local object, so they have to be joined before run_app
    // returns.
    UiProxy proxy;
    auto shared = std::make_shared<AppShared>(config);
    // Said once: the first-run dialog alone would not tell the user where their settings went.
    if (startup_settings->set_aside)
        shared->settings_set_aside.with_lock([&](std::optional<std::string> &slot) {
            slot = settings_set_aside_notice(*startup_settings->set_aside);
        });
    if (line->update_failed_notice)
        shared->update_result.with_lock([&](std::optional<UpdateResult> &slot) {
            slot = UpdateResult{false, *line->update_failed_notice};
        });

    ServicesIntake services;
    // The weak pointer keeps the callback from prolonging the shared state's life; a text that
    // arrives after that state is gone is dropped. The text is stored before the wake, so the
    // interface finds it when it looks.
    services.set_callback([weak = std::weak_ptr<AppShared>(shared)](std::string text) {
        if (auto alive = weak.lock()) {
            alive->pending_teach_text.with_lock(
                [&](std::optional<std::string> &slot) { slot = std::move(text); });
            wake_ui(*alive);
        }
    });
    services.register_provider();

    (void)load_usage_totals(*root, *shared);
    // The cue player lives until run_app returns, after every worker that plays it has ended.
    std::shared_ptr<cue::CueSounds> cues;
    if (parts.backends) {
        cues = parts.backends->make_cue_player();
        cues->init(*root);
    }
    shared->permissions_ok.store(permissions.granted);
    shared->sound_server_ok.store(permissions.sound_server);
    shared->wayland_session.store(wayland);

    auto [bus_sender, bus_receiver] = trigger_channel();
    auto bindings = std::make_shared<TriggerBindings>(
        TriggerBindings::Lists{config.talk, config.send, config.teach});
    const char *demo_variable = std::getenv("QUILLSONG_OVERLAY_DEMO");
    // Only the exact value "1" turns the demo on; "true" or an empty value leaves it off.
    const bool overlay_demo = demo_variable != nullptr && std::string_view(demo_variable) == "1";
    auto settings = std::make_shared<SharedSettings>(config);

    // Filled step by step from here on. Its stop source supplies the tokens handed to the workers,
    // so a single request reaches them all.
    RunningApp running;
    running.shared = shared;
    running.bus = bus_sender;
    running.lifecycle_lock = std::move(*lifecycle);
    running.instance = std::move(instance);
    running.launch_at_login = parts.launch_at_login;
    // Read through running.instance because the guard has just been moved there. The shared
    // pointer lets the interface go on using the requests after running is itself moved into
    // shutdown.
    const std::shared_ptr<ShowRequests> show_requests = running.instance->show_requests();

    auto diagnostics = std::make_shared<hotkey::HookDiagnostics>();
    if (auto drained = diagnostics->start(); !drained)
        log::warn(log_target, "{}", drained.error());
    auto capture = std::make_shared<hotkey::CaptureShared>(diagnostics);
    // One bundle is passed by reference to each starter. The bus receiver is moved in, so it
    // exists only here, while senders and shared pointers are copies. The callbacks hold AppShared
    // weakly, but the meeting flag does not: its pointer aims at meeting_active and shares
    // ownership of the whole object, so the flag cannot outlive its owner.
    WorkerStart start{
        .backends = parts.backends,
        .data_root = *root,
        .shared = shared,
        .settings = settings,
        .bindings = bindings,
        .bus_sender = bus_sender,
        .bus_receiver = std::move(bus_receiver),
        .stop = running.stop.get_token(),
        .proxy = proxy,
        .ready = shared->ready,
        .listener_ready = std::make_shared<std::atomic<bool>>(false),
        .capture = capture,
        .diagnostics = diagnostics,
        // The page shows it as a runtime notice; the listener has logged it already.
        .status_notice =
            [weak = std::weak_ptr<AppShared>(shared)](const std::string &text) {
                if (auto alive = weak.lock())
                    set_status_notice(*alive, text);
            },
        .held_elsewhere =
            [weak = std::weak_ptr<AppShared>(shared)](std::vector<std::string> codes) {
                if (auto alive = weak.lock()) {
                    alive->held_triggers.with_lock(
                        [&](std::vector<std::string> &held) { held = std::move(codes); });
                    wake_ui(*alive);
                }
            },
        .cues = cues,
        .launch_at_login = parts.launch_at_login,
        // The service's busy state is the app's meeting flag, which the engine's readiness
        // reads: the engine worker is woken to look at it.
        .meetings = std::make_shared<meetings::MeetingServiceHandle>(
            std::shared_ptr<std::atomic<bool>>(shared, &shared->meeting_active),
            [weak = std::weak_ptr<AppShared>(shared)] {
                if (auto alive = weak.lock())
                    alive->engine_inbox.wake();
            }),
    };
    // Published before any service starts, so the handle already holds a page object when the
    // service is absent or slow to come up.
    start.meetings->publish_json(meetings::not_ready_page_object());
    if (parts.start_meeting_service)
        running.meeting_service = parts.start_meeting_service(start);

    // Declared empty ahead of the lambda that captures them by reference. A start-up that fails
    // halfway therefore collects the same slots, with empty ones for workers that never started.
    WorkerThread update_maintenance;
    WorkerThread permission_watcher;
    WorkerThread overlay_demo_thread;
    WorkerThread signal_watcher;
    WorkerThread capture_waker;
    // Collects the later workers in their join order, the interface's pools included.
    const auto collect_later_workers = [&] {
        std::vector<NamedWorker> &later = running.later_workers;
        // Exchanging under the lock takes the pool out and leaves an empty one. The lock is
        // released before the threads are handed on, so joining them cannot block a worker that
        // needs it.
        for (WorkerThread &worker : shared->teach_workers.with_lock(
                 [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
            later.push_back({std::move(worker), "Teach worker panicked during shutdown"});
        if (auto update = shared->update_worker.with_lock(
                [](std::optional<WorkerThread> &slot) { return std::exchange(slot, {}); }))
            later.push_back({std::move(*update), "update worker panicked during shutdown"});
        later.push_back(
            {std::move(update_maintenance), "update maintenance panicked during shutdown"});
        for (WorkerThread &worker : shared->ipc_workers.with_lock(
                 [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
            later.push_back({std::move(worker), "IPC service worker panicked during shutdown"});
        later.push_back(
            {std::move(permission_watcher), "permission maintenance panicked during shutdown"});
        later.push_back({std::move(overlay_demo_thread), "overlay demo panicked during shutdown"});
        later.push_back({std::move(signal_watcher), "signal watcher panicked during shutdown"});
        later.push_back({std::move(capture_waker), "capture waker panicked during shutdown"});
    };
    // A start failure once threads run ends through the shutdown sequence, so every started
    // thread is stopped and joined (or, for a stuck engine, left behind knowingly).
    const auto end_start_up = [&](std::string error) {
        // If the engine fails to start, the supervisor is already in running and gets stopped
        // there, while update_maintenance and the rest are still empty.
        proxy.close();
        collect_later_workers();
        // Moves running away, so a call to this lambda has to be followed by a return.
        return finish(std::move(running), fail(std::move(error)), parts);
    };

    auto supervisor = start_worker(parts.start_supervisor, start,
                                   "could not start the input-listener supervisor");
    if (!supervisor)
        return end_start_up(supervisor.error());
    // Each handle is stored before the next start is tried. One still in a local variable would be
    // missed by the shutdown sequence if that next start failed.
    running.supervisor = std::move(*supervisor);
    auto engine = start_worker(parts.start_engine, start, "could not start the engine worker");
    if (!engine)
        return end_start_up(engine.error());
    running.engine = std::move(*engine);
    auto maintenance =
        start_worker(parts.start_update_maintenance, start, "could not start update maintenance");
    if (!maintenance)
        return end_start_up(maintenance.error());
    update_maintenance = std::move(*maintenance);

    if (parts.permission_probes) {
        // The factory is called again, so the watcher owns its probes and does not use those of
        // the start-up pass. If it returns null this time, the thread ends at once.
        auto watched = spawn_thread(
            "quillsong-permission-watcher",
            [probes = std::shared_ptr<PermissionProbes>(parts.permission_probes()), shared,
             stop = running.stop.get_token()] {
                if (probes)
                    run_permission_watcher(*probes,
                                           {shared->permissions_ok, shared->sound_server_ok,
                                            [&shared] { wake_ui(*shared); }},
                                           shared->quit, stop);
            });
        if (!watched)
            return end_start_up(
                fmt::format("could not start the permission watcher: {}", watched.error()));
        permission_watcher = std::move(*watched);
    }
    if (overlay_demo) {
        auto demo =
            start_worker(parts.start_overlay_demo, start, "could not start the indicator demo");
        if (!demo)
            return end_start_up(demo.error());
        overlay_demo_thread = std::move(*demo);
    }
    auto signals =
        spawn_thread("quillsong-signals", [shared, &proxy, stop = running.stop.get_token()] {
            // Runs on the watcher's thread and not in the signal handler, so logging and taking
            // locks are allowed. The captured proxy is run_app's own local, which is why this
            // thread has to be joined first.
            run_quit_signal_watcher(stop, [&] {
                log::info(log_target, "quit requested by a signal");
                (void)request_shutdown(*shared, proxy, ShutdownIntent::Quit);
            });
        });
    if (!signals)
        return end_start_up(fmt::format("could not start the signal watcher: {}", signals.error()));
    signal_watcher = std::move(*signals);
    auto waker = start_worker(parts.start_capture_waker, start, "could not start capture waker");
    if (!waker)
        return end_start_up(waker.error());
    capture_waker = std::move(*waker);

    // Resolved once more for the interface and the save worker. Threads are running by now, so a
    // failure here goes through end_start_up instead of returning directly.
    auto ui_root = resolve_data_root();
    if (!ui_root)
        return end_start_up(ui_root.error());
    // The settings page's saves. The worker ends once the interface has dropped its sender and
    // the queue is empty, so a save sent just before the window closed is still written.
    auto [save_sender, save_receiver] = channel<ConfigSaveRequest>(config_save_queue_capacity);
    const ConfigSaveContext save_context{*ui_root, *shared, *settings, *parts.launch_at_login};
    auto save_worker =
        spawn_config_save_worker(std::move(save_receiver), save_context, running.stop.get_token());
    if (!save_worker)
        return end_start_up(
            fmt::format("could not start the settings save worker: {}", save_worker.error()));
    // The save sender is moved in, which leaves ui.settings_saves as the one sender this function
    // holds; dropping it after the interface ends relies on that.
    UiRun ui{
        .shared = shared,
        .settings = settings,
        .bindings = bindings,
        .capture = capture,
        .proxy = proxy,
        .show_requests = show_requests,
        .data_root = *ui_root,
        .launch_at_login = parts.launch_at_login,
        .meetings = start.meetings,
        .overlay_demo = overlay_demo,
        .settings_saves = std::move(save_sender),
    };
    // Blocks until the interface ends. Its result is kept, and the steps below run whether it
    // succeeded or failed.
    Result<void, std::string> ui_result = parts.run_ui ? parts.run_ui(ui) : run_minimal_ui(ui);
    proxy.close();
    // Has to come before the join: the save worker waits for its queue to close, and a sender
    // still alive here would keep it waiting.
    ui.settings_saves = {};
    // A true result means the thread ended in a panic. That is logged and leaves the interface's
    // result unchanged.
    if (save_worker->join())
        log::error(log_target, "{} panicked during scope cleanup", config_save_thread_name);
    // Done only after the interface has returned, so that teach, update and IPC workers it started
    // are in their pools by now and are joined with the rest.
    collect_later_workers();
    return finish(std::move(running), std::move(ui_result), parts);
}

} // namespace quillsong
