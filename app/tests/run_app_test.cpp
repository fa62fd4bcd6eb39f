/*
 * Checks how an application run starts up and shuts down by calling run_app with replaceable parts
 * and looking at what they recorded. Each test adjusts the parts that SetUp prepared, calls run(),
 * and then compares the ordered event list, the state copied out by the fake interface and the
 * files left in the data root. Fake workers loop until the shared quit flag rises, so their end
 * events show when shutdown reached them. A run consumes the parts, so a test that runs more than
 * once calls SetUp again before each run. The last two tests put the real meeting service into
 * this frame, the second of them with a fake live worker.
 */
#include "app/lifecycle/run_app.h"

#include "app/meetings/meeting_service_start.h"
#include "app/paths.h"
#include "core/log.h"
#include "testing/app/fake_launch_at_login.h"
#include "testing/fake_permission_probes.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillsong::AppParts;
using quillsong::ShutdownIntent;
using quillsong::UiRun;
using quillsong::WorkerStart;
using quillsong::WorkerThread;
namespace log = quillsong::log;
using quillsong::testing::FakeLaunchAtLogin;
using quillsong::testing::FakePermissionProbes;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;

// run_app in this process over a temporary data root, with fake workers and a fake user
// interface that records what it was given.
class StartUp : public ::testing::Test {
protected:
    // Builds the environment and a full set of fake parts. Tests with several cases call it again
    // before each run: it refills the parts that the previous run took and clears the overlay and
    // Wayland variables. It leaves the recorded events and the files in the data root as they are.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        ::unsetenv("QUILLSONG_OVERLAY_DEMO");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
        m_parts.launch_at_login = m_launch;
        m_parts.permission_probes = [] { return std::make_unique<FakePermissionProbes>(); };
        m_parts.start_supervisor = starter("supervisor");
        m_parts.start_engine = starter("engine");
        m_parts.start_update_maintenance = starter("update maintenance");
        m_parts.start_overlay_demo = starter("overlay demo");
        // Runs while the workers are alive, so this is the place to look at the shared state.
        // Everything is copied into the fixture, because the assertions come after run_app has
        // returned.
        m_parts.run_ui = [this](UiRun &ui) -> quillsong::Result<void, std::string> {
            note("ui");
            m_overlay_demo = ui.overlay_demo;
            // The lambda returns the slot by value, so the copy is made under the lock and nothing
            // refers to the slot afterwards.
            m_notice = ui.shared->update_result.with_lock(
                [](std::optional<quillsong::UpdateResult> &slot) { return slot; });
            m_permissions_ok = ui.shared->permissions_ok.load();
            m_sound_server_ok = ui.shared->sound_server_ok.load();
            m_wayland = ui.shared->wayland_session.load();
            m_status_notice = ui.shared->runtime_error.with_lock(
                [](const std::optional<std::string> &slot) { return slot; });
            m_set_aside_notice = ui.shared->settings_set_aside.with_lock(
                [](const std::optional<std::string> &slot) { return slot; });
            // With no intent set the interface simply ends, which is the ordinary way out of a
            // run. A test that sets one asks for that kind of shutdown before the proxy closes.
            if (m_ui_intent)
                (void)quillsong::request_shutdown(*ui.shared, ui.proxy, *m_ui_intent);
            ui.proxy.close();
            return {};
        };
    }
    void TearDown() override {
        // The log file lies under m_dir, which is destroyed after TearDown, so logging has to let
        // go of it first.
        log::stop_file_logging();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("QUILLSONG_OVERLAY_DEMO");
        ::unsetenv("XDG_SESSION_TYPE");
    }

    // A worker that runs until the application quits, noting when it starts and ends.
    quillsong::WorkerStarter starter(const std::string &name) {
        // The thread outlives this call, so it takes its own copies of the name and of the shared
        // state rather than a reference to start.
        return [this, name](WorkerStart &start) -> quillsong::IoResult<WorkerThread> {
            // Noted before the thread exists, so start events follow the order in which the
            // starters are called, whatever the scheduler does. End events come from the worker
            // threads and have no fixed order among themselves.
            note("start " + name);
            return quillsong::spawn_thread(name, [this, name, shared = start.shared] {
                while (!shared->quit.load())
                    std::this_thread::sleep_for(1ms);
                note("end " + name);
            });
        };
    }
    // Called from the starters, the fake interface and the worker threads, hence the lock.
    void note(const std::string &event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    // Returns a copy, so callers can search it and keep iterators while workers go on adding
    // events.
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Puts a program path in front, as in a real argument list, so tests pass only the options.
    // The parts are moved away: a second run in the same test needs SetUp, or its own parts,
    // first.
    quillsong::AppOutcome run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "/opt/quillsong");
        return quillsong::run_app(args, std::move(m_parts));
    }

    TempDir m_dir;
    // Initialised from m_dir, so it must stay declared after it.
    fs::path m_root = m_dir / "data" / "Quillsong";
    // Shared with the parts, so its recorded calls can still be read after run() has moved the
    // parts away.
    std::shared_ptr<FakeLaunchAtLogin> m_launch = std::make_shared<FakeLaunchAtLogin>();
    AppParts m_parts;
    // When set, the fake interface requests this shutdown before it ends.
    std::optional<ShutdownIntent> m_ui_intent;
    std::mutex m_mutex;
    // Guarded by m_mutex. It keeps growing over several runs in one test unless the test clears
    // it.
    std::vector<std::string> m_events;
    // From here on the fields hold what the fake interface saw. They keep their defaults when a
    // run ends before the interface opens, or when a test supplies its own run_ui.
    bool m_overlay_demo = false;
    bool m_permissions_ok = false;
    bool m_sound_server_ok = false;
    bool m_wayland = false;
    std::optional<quillsong::UpdateResult> m_notice;
    std::optional<std::string> m_status_notice;
    std::optional<std::string> m_set_aside_notice;
};

TEST_F(StartUp, WorkersStartInOrderAndTheInterfaceGetsTheStartUpState) {
    auto outcome = run({"--update-failed", "installer-timeout"});
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_FALSE(outcome.exit_immediately);
    const auto seen = events();
    ASSERT_GE(seen.size(), 4u);
    // Only the first four events have a fixed order. The size check above keeps begin() + 4 inside
    // the list.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"start supervisor", "start engine",
                                        "start update maintenance", "ui"}));
    // Three starts, the interface and three ends make seven. The overlay demo adds nothing because
    // SetUp cleared its variable.
    EXPECT_EQ(seen.size(), 7u) << "every worker ended";
    EXPECT_TRUE(m_permissions_ok);
    ASSERT_TRUE(m_notice.has_value());
    EXPECT_FALSE(m_notice->ok);
    EXPECT_EQ(m_notice->message, "The update installer did not finish within 15 minutes and was "
                                 "stopped. Quillsong was reopened without completing the update.");
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
}

// Leftovers of an interrupted update are resolved once the log is open (their log lines must be
// kept) and before the settings are read or written.
TEST_F(StartUp, UpdateRecoveryRunsAfterLoggingStartsAndBeforeTheSettingsLoad) {
    // The checks sit inside the hook, so a hook that was never called would pass them all; the
    // counter rules that out.
    int calls = 0;
    m_parts.recover_update_leftovers = [&](const fs::path &root) {
        ++calls;
        EXPECT_EQ(root, m_root);
        // Log lines may still be waiting to be written, so the flush comes before looking for the
        // file.
        EXPECT_TRUE(log::flush_file_logging());
        EXPECT_TRUE(fs::exists(m_root / "quillsong.log"));
        EXPECT_FALSE(fs::exists(m_root / "quillsong.toml"));
        EXPECT_TRUE(events().empty()) << "a worker started first";
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
}

TEST_F(StartUp, ABrokenSettingsFileIsSetAsideAndThePageIsToldWhere) {
    fs::create_directories(m_root);
    // The array is never closed, so the file exists and can be read but does not parse as TOML.
    write_file(m_root / "quillsong.toml", "talk = [unclosed");
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    std::vector<fs::path> kept;
    // The old file is kept in a directory whose name starts with this prefix, under the name
    // "contents". The rest of the directory name is not known beforehand, so it is found by
    // listing the root.
    for (const auto &entry : fs::directory_iterator(m_root))
        if (entry.path().filename().string().starts_with("quillsong.toml.invalid-"))
            kept.push_back(entry.path() / "contents");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(m_set_aside_notice, "Quillsong could not read its settings file, so it started "
                                  "with default settings. The old file was kept at " +
                                      kept.front().string() + ".");
    // The notice has a slot of its own: a later failed action cannot take its place.
    EXPECT_EQ(m_status_notice, std::nullopt);
}

TEST_F(StartUp, TheSessionAndTheSoundServerReachTheInterface) {
    struct Case {
        const char *wayland_display;
        std::optional<quillsong::MicrophoneStatus> microphone;
        bool wayland;
        bool permissions_ok;
        bool sound_server_ok;
    };
    const Case cases[] = {
        {nullptr, quillsong::MicrophoneStatus::Authorized, false, true, true},
        {"wayland-0", quillsong::MicrophoneStatus::Authorized, true, true, true},
        // A stopped sound server is not a missing permission.
        {nullptr, std::nullopt, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wayland);
        // The previous case's run took the parts, and its Wayland setting must not leak into this
        // one. The overrides below have to follow this call, since it resets both the variable and
        // the probes.
        SetUp();
        // SetUp leaves XDG_SESSION_TYPE at "x11", so the second case also shows that a Wayland
        // display name decides the session even against that value.
        if (c.wayland_display != nullptr)
            ::setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
        m_parts.permission_probes = [&c] {
            auto probes = std::make_unique<FakePermissionProbes>();
            // An empty status is how the probe reports that the sound server gave no answer.
            // Permissions then still count as fine and only sound_server_ok turns false.
            probes->set_microphone(c.microphone);
            return probes;
        };
        auto outcome = run();
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        EXPECT_EQ(m_wayland, c.wayland);
        EXPECT_EQ(m_permissions_ok, c.permissions_ok);
        EXPECT_EQ(m_sound_server_ok, c.sound_server_ok);
        EXPECT_EQ(m_set_aside_notice, std::nullopt) << "a good settings file says nothing";
        // All cases share one data root, so each run's log is closed before the next run opens it
        // again.
        log::stop_file_logging();
        ::unsetenv("WAYLAND_DISPLAY");
    }
}

TEST_F(StartUp, TheIndicatorDemoStartsOnlyForExactlyOne) {
    for (const char *value : {"true", "01", "1"}) {
        SCOPED_TRACE(value);
        SetUp();
        // SetUp does not empty the events, and a demo start left from an earlier value would count
        // for the next one.
        m_events.clear();
        ::setenv("QUILLSONG_OVERLAY_DEMO", value, 1);
        auto outcome = run();
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        const auto seen = events();
        const bool started =
            std::find(seen.begin(), seen.end(), "start overlay demo") != seen.end();
        // For "true" and "01" both sides are false: the text is compared as it stands, not read as
        // a number or a truth value.
        EXPECT_EQ(started, std::string(value) == "1");
        EXPECT_EQ(m_overlay_demo, std::string(value) == "1");
        log::stop_file_logging();
    }
}

// A start failure once threads run ends through the shutdown sequence: the running workers are
// stopped and joined instead of abandoned.
TEST_F(StartUp, AFailedWorkerStartStopsTheWorkersAlreadyRunning) {
    // Update maintenance is third in the start order, so the supervisor and the engine are already
    // running when this fails.
    m_parts.start_update_maintenance = [](WorkerStart &) -> quillsong::IoResult<WorkerThread> {
        return quillsong::fail(
            quillsong::IoError::with_message(quillsong::IoErrorKind::Other, "no threads left"));
    };
    auto outcome = run();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "could not start update maintenance: no threads left");
    auto seen = events();
    // Both end when the quit flag rises, in either order.
    std::sort(seen.begin(), seen.end());
    // The exact match also shows that the interface never opened, since "ui" is missing. Sorting
    // puts both end events before both start events.
    EXPECT_EQ(seen, (std::vector<std::string>{"end engine", "end supervisor", "start engine",
                                              "start supervisor"}));
}

// One stop request per run: every starter gets its token, nothing requests it while the
// interface runs, and a worker that waits on nothing else (the capture waker) ends with the run.
TEST_F(StartUp, EveryWorkerGetsTheRunsOneStopRequest) {
    std::vector<std::stop_token> tokens;
    // Wraps a starter so that its stop token is recorded before the real work is passed on. The
    // inner starter is held by value because the wrapper outlives this call.
    const auto keep_token = [&](quillsong::WorkerStarter inner) {
        return [&tokens, inner](WorkerStart &start) {
            tokens.push_back(start.stop);
            return inner(start);
        };
    };
    m_parts.start_supervisor = keep_token(starter("supervisor"));
    m_parts.start_engine = keep_token(starter("engine"));
    m_parts.start_update_maintenance = keep_token(starter("update maintenance"));
    m_parts.start_capture_waker = keep_token([this](WorkerStart &start) {
        note("start capture waker");
        return quillsong::spawn_thread("capture waker", [this, stop = start.stop] {
            // Notes the event only when the stop request ended the wait. If the 60 seconds ran out
            // instead, nothing would be noted and the last check would fail.
            if (quillsong::wait_for_stop(stop, 60s))
                note("capture waker stopped");
        });
    });
    // Starts as true, so the test fails if the interface never runs.
    bool stopped_during_ui = true;
    m_parts.run_ui = [&](UiRun &ui) -> quillsong::Result<void, std::string> {
        // An empty list counts as a failure too, and testing for it first keeps front() valid.
        stopped_during_ui = tokens.empty() || tokens.front().stop_requested();
        ui.proxy.close();
        return {};
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    ASSERT_EQ(tokens.size(), 4u);
    // Two stop tokens compare equal when they share the same stop state, so this proves one common
    // source and not merely equal answers.
    for (const std::stop_token &token : tokens)
        EXPECT_TRUE(token == tokens.front());
    EXPECT_FALSE(stopped_during_ui);
    EXPECT_TRUE(tokens.front().stop_requested());
    const auto seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "capture waker stopped"), seen.end());
}

// The settings-save worker runs beside the interface and ends only once the interface has let go
// of its sender: a save sent as the window closes is still written.
TEST_F(StartUp, ASaveSentAsTheInterfaceEndsIsStillWritten) {
    // The request is only queued here and the interface returns at once, so the write has to
    // happen during shutdown.
    m_parts.run_ui = [](UiRun &ui) -> quillsong::Result<void, std::string> {
        EXPECT_TRUE(ui.settings_saves
                        .try_send(quillsong::ConfigSaveRequest{
                            {{"language", "en"}, {"min_record_ms", 345}}, 0})
                        .has_value());
        ui.proxy.close();
        return {};
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    std::ifstream saved(m_root / "quillsong.toml");
    const std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("min_record_ms = 345"), std::string::npos) << text;
}

// What the input listener has to tell the user (a key another program holds, a listener that
// stopped working) reaches the page as a runtime notice, not only the log.
TEST_F(StartUp, TheInputListenersNoticeReachesThePage) {
    m_parts.start_supervisor = [this](WorkerStart &start) -> quillsong::IoResult<WorkerThread> {
        // Reported before any interface exists, so the notice has to wait in the shared state
        // until run_ui reads it. The usual supervisor then starts as in the other tests.
        start.status_notice("Another program holds F13");
        return starter("supervisor")(start);
    };
    std::optional<std::string> shown;
    m_parts.run_ui = [&shown](UiRun &ui) -> quillsong::Result<void, std::string> {
        shown = ui.shared->runtime_error.with_lock(
            [](std::optional<std::string> &slot) { return slot; });
        ui.proxy.close();
        return {};
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_EQ(shown, std::optional<std::string>("Another program holds F13"));
}

TEST_F(StartUp, ARemovalRequestedInTheInterfaceEmptiesTheDataRoot) {
    m_ui_intent = ShutdownIntent::RemoveAppData;
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    // The root directory itself stays; only its contents go, the log and the settings file
    // included.
    ASSERT_TRUE(fs::is_directory(m_root));
    EXPECT_TRUE(fs::is_empty(m_root));
    // Exactly one call, with false: the removal also switches off starting at login.
    EXPECT_EQ(m_launch->calls, std::vector<bool>{false});
}

TEST_F(StartUp, ASecondInstanceStartsNothing) {
    // Holds the instance for the whole test, so it must stay alive across run(). The outer result
    // says that the check worked, the inner value that the instance was gained.
    auto first = quillsong::check_single_instance(m_root);
    ASSERT_TRUE(first.has_value() && first->has_value());
    auto outcome = run();
    // Finding another instance is an ordinary end, not an error. It comes before the settings are
    // written, so no file appears.
    EXPECT_TRUE(outcome.result.has_value());
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(m_root / "quillsong.toml"));
}

TEST_F(StartUp, UnreadableSettingsEndStartUpAndFreeTheInstance) {
    // A directory in place of the file makes reading itself fail. Unlike text that does not parse,
    // this is not set aside and replaced by defaults: the run ends with an error.
    fs::create_directories(m_root / "quillsong.toml");
    auto outcome = run();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_NE(outcome.result.error().find("could not read settings"), std::string::npos)
        << outcome.result.error();
    EXPECT_TRUE(events().empty());
    // Asking again from the same process succeeds only if the failed run has released its hold.
    auto again = quillsong::check_single_instance(m_root);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value()) << "the instance lock was let go";
}

} // namespace

TEST_F(StartUp, TheMeetingServiceServesThePageAndEndsWithTheRun) {
    m_parts.start_meeting_service = quillsong::meetings::meeting_service_starter();
    // Kept beyond the run, so that the handle can be tried once more after shutdown.
    std::shared_ptr<quillsong::meetings::MeetingServiceHandle> seen;
    nlohmann::json first;
    nlohmann::json served;
    bool shares_meeting_flag = false;
    m_parts.run_ui = [&](UiRun &ui) -> quillsong::Result<void, std::string> {
        seen = ui.meetings;
        if (!seen)
            return {};
        // The engine's rules read the app's meeting flag: it is the very flag that the service
        // keeps busy.
        shares_meeting_flag = &seen->busy() == &ui.shared->meeting_active;
        // The interface may look before the service has opened the store: it then sees the
        // "not ready" object, never nothing.
        first = seen->page_object();
        // The service opens its store on its own time, so the page is polled. The limit turns a
        // service that never becomes ready into a failed check instead of a hang.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (seen->page_object().value("ready", false) == false &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        served = seen->page_object();
        ui.proxy.close();
        return {};
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(first.contains("ready")) << first.dump();
    EXPECT_EQ(served["ready"], true) << served.dump();
    EXPECT_TRUE(shares_meeting_flag);
    EXPECT_EQ(served["meetings"], nlohmann::json::array());
    EXPECT_TRUE(fs::is_directory(m_root / "meetings"));
    // Shutdown closed the channel and joined the service.
    const auto late = seen->send(quillsong::meetings::Search{"x"});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), quillsong::meetings::service_not_ready_text);
}

// A meeting still running at shutdown is stopped and joined with its service before the engine
// is told to quit: its last segments still reach a running engine.
TEST_F(StartUp, ShutdownJoinsTheMeetingWorkerBeforeTheEngineStops) {
    // Written in the interface callback and read on the worker's thread, hence atomic. It is set
    // before start_live is called, so the worker never finds it null.
    std::atomic<quillsong::AppShared *> app_shared{nullptr};
    quillsong::meetings::MeetingWorkers workers;
    // Stands in for a live meeting: it runs until its cancel flag rises, then hands back the flag
    // and the busy state, as the handle expects from a worker that ends.
    workers.live = [&](quillsong::meetings::StartLive,
                       quillsong::meetings::MeetingWorkerContext c) {
        note("start meeting worker");
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!c.cancel->load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        // Reads the quit flag at the moment the worker ends. Had quit come first, the event would
        // carry the other text, and the exact search for "end meeting worker" below would find
        // nothing.
        note(app_shared.load()->quit.load() ? "end meeting worker after quit"
                                            : "end meeting worker");
        c.handle->clear_cancel_flag(c.cancel);
        c.handle->release_busy();
    };
    m_parts.start_meeting_service = quillsong::meetings::meeting_service_starter(workers);
    m_parts.run_ui = [&](UiRun &ui) -> quillsong::Result<void, std::string> {
        app_shared = ui.shared.get();
        const auto end = std::chrono::steady_clock::now() + 20s;
        bool started = false;
        // Starting is refused until the service is ready, so the call is repeated until it
        // succeeds. Both waits in this callback share one limit of 20 seconds.
        while (!started && std::chrono::steady_clock::now() < end) {
            started = ui.meetings->start_live({"Sync", true, false, {}, false, "en", nullptr})
                          .has_value();
            std::this_thread::sleep_for(1ms);
        }
        // Acceptance does not mean that the worker's thread is running yet. Waiting for its start
        // event makes sure that shutdown meets a live meeting.
        const auto running = [&] {
            const auto seen = events();
            return std::find(seen.begin(), seen.end(), "start meeting worker") != seen.end();
        };
        while (!running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ui.proxy.close();
        return {};
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    const auto seen = events();
    const auto worker_end = std::find(seen.begin(), seen.end(), "end meeting worker");
    const auto engine_end = std::find(seen.begin(), seen.end(), "end engine");
    ASSERT_NE(worker_end, seen.end()) << ::testing::PrintToString(seen);
    ASSERT_NE(engine_end, seen.end()) << ::testing::PrintToString(seen);
    // Both iterators point into the same copied list, so the smaller one is the earlier event.
    EXPECT_LT(worker_end, engine_end);
}
