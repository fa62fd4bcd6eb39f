/*
 * Checks how the program ends: which shutdown reason wins, what a request does to the shared
 * state, and what the shutdown sequence joins, logs, detaches and removes. The fixture tests put
 * together a RunningApp by hand, record an intent in its shared state, move the app into
 * run_shutdown, then read the outcome, the captured log and a temporary data root. The environment
 * must point at that temporary directory before the data lock is taken, and whatever a test adds
 * to the app must be in place before the move.
 */
#include "app/lifecycle/shutdown.h"

#include "app/paths.h"
#include "core/log.h"
#include "testing/app/fake_launch_at_login.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillsong::AppShared;
using quillsong::combine_shutdown_intents;
using quillsong::Config;
using quillsong::RunningApp;
using quillsong::ShutdownIntent;
using quillsong::UiEvent;
using quillsong::UiProxy;
using quillsong::WorkerThread;
namespace log = quillsong::log;
using quillsong::testing::FakeLaunchAtLogin;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;

constexpr ShutdownIntent N = ShutdownIntent::None;
constexpr ShutdownIntent Q = ShutdownIntent::Quit;
constexpr ShutdownIntent D = ShutdownIntent::RemoveAppData;
constexpr ShutdownIntent R = ShutdownIntent::RestartAfterUpdate;

TEST(ShutdownIntent, TheStrongerIntentWinsWhateverTheByteValues) {
    // Rows: recorded; columns: requested.
    const ShutdownIntent all[] = {N, Q, D, R};
    // The table is symmetric: recorded R with requested D gives D, and so does recorded D with
    // requested R. N never displaces anything, and R beats Q but loses to D.
    const ShutdownIntent expected[4][4] = {
        {N, Q, D, R},
        {Q, Q, D, R},
        {D, D, D, D},
        {R, R, D, R},
    };
    for (int r = 0; r < 4; ++r)
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(combine_shutdown_intents(all[r], all[q]), expected[r][q])
                << "recorded " << r << ", requested " << q;
}

TEST(RequestShutdown, RaisesQuitCancelsThePreparationAndPostsExit) {
    AppShared shared{Config{}};
    UiProxy proxy;
    // Set by hand so that the false read further down can only come from the request.
    shared.ready->store(true);
    quillsong::CancelSignal cancel;
    // The waiter below waits on the signal recorded here, so waking it shows that the request
    // reached the preparation through the runtime state.
    shared.runtime.with_lock([&](quillsong::RuntimeState &runtime) {
        runtime.pending_model_preparation =
            quillsong::PendingModelPreparation{"m", "en", cancel, 1};
    });
    std::atomic<bool> woke{false};
    // The 30 second bound keeps the join below from hanging for ever if the request cancels
    // nothing.
    std::thread waiter([&] { woke = cancel.wait(30s); });

    EXPECT_TRUE(quillsong::request_shutdown(shared, proxy, R));
    // The thread stores woke after its wait returns, so the join has to come before the check.
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(shared.quit.load());
    EXPECT_FALSE(shared.ready->load());
    EXPECT_FALSE(shared.runtime.with_lock([](quillsong::RuntimeState &runtime) {
        return runtime.pending_model_preparation.has_value();
    }));
    EXPECT_EQ(proxy.take_events(), std::vector<UiEvent>{UiEvent::Exit});

    // Later requests only strengthen the reason; once the loop has ended, posting fails.
    EXPECT_TRUE(quillsong::request_shutdown(shared, proxy, Q));
    // Q is weaker than the recorded R, so the merge leaves R, as in the table above.
    EXPECT_EQ(shared.shutdown_intent.with_lock([](ShutdownIntent &i) { return i; }), R);
    proxy.close();
    EXPECT_FALSE(quillsong::request_shutdown(shared, proxy, D));
    // The intent is recorded even though posting failed; the false result speaks only of the
    // event.
    EXPECT_EQ(shared.shutdown_intent.with_lock([](ShutdownIntent &i) { return i; }), D);
}

// The shutdown sequence over fake workers and a temporary data root.
class ShutdownSequence : public ::testing::Test {
protected:
    // The variables come first because lock_app_data_shared is given no path. They are
    // process-wide, which is why TearDown clears them.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        // The purge helper turns launch at login off: never in the user's own configuration.
        ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        fs::create_directories(m_root);
        // This file is the marker: the tests tell from it whether the data was removed.
        write_file(m_root / "quillsong.toml", "talk = []\n");
        m_app.shared = std::make_shared<AppShared>(Config{});
        m_app.launch_at_login = m_launch;
        auto lock = quillsong::lock_app_data_shared(std::chrono::steady_clock::now() + 10s);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // the lock.
        ASSERT_TRUE(lock.has_value()) << lock.error().display();
        // From here the app owns the lock, which stays held until run_shutdown or the test itself
        // lets it go.
        m_app.lifecycle_lock = std::move(*lock);
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // Overwrites the intent instead of merging it, and leaves the quit flag alone, unlike
    // request_shutdown.
    void request(ShutdownIntent intent) {
        m_app.shared->shutdown_intent.with_lock([&](ShutdownIntent &i) { i = intent; });
    }

    // A worker that ends when the shutdown raises the quit flag.
    WorkerThread watching_worker(const std::string &name) {
        return quillsong::spawn_thread(name,
                                       [shared = m_app.shared, name] {
                                           // The thread holds its own reference to the shared
                                           // state because m_app is moved away while it runs.
                                           while (!shared->quit.load())
                                               std::this_thread::sleep_for(1ms);
                                           log::info("test", "{} ended", name);
                                       })
            .value();
    }

    TempDir m_dir;
    // Members are initialised in the order of declaration, so m_dir has to stay above this one.
    fs::path m_root = m_dir / "data" / "Quillsong";
    // Kept here as well as in the app, so that a test can set a failure beforehand and read the
    // calls after the move.
    std::shared_ptr<FakeLaunchAtLogin> m_launch = std::make_shared<FakeLaunchAtLogin>();
    RunningApp m_app;
};

TEST_F(ShutdownSequence, AFailedWorkerIsLoggedAndTheLaterJoinsStillHappen) {
    log::CaptureRecords records;
    auto [sender, receiver] = quillsong::trigger_channel();
    m_app.bus = sender;
    m_app.supervisor =
        quillsong::spawn_thread("supervisor", [r = std::move(receiver)]() mutable {
            // A timeout logs "something else" just as a wrong event does, so the check below
            // passes only if the shutdown sent Quit over the bus.
            auto event = r.recv_timeout(30s);
            log::info("test", "supervisor received {}",
                      event && event->kind == quillsong::TriggerEventKind::Quit ? "quit"
                                                                                : "something else");
        }).value();
    m_app.engine = watching_worker("engine");
    // Two workers throw, one after the other: the second error can only be logged if the first did
    // not stop the joins. The text beside each thread becomes the start of its log message.
    m_app.later_workers.push_back(
        {quillsong::spawn_thread("teach", [] { throw std::runtime_error("teach broke"); }).value(),
         "Teach worker panicked during shutdown"});
    m_app.later_workers.push_back(
        {quillsong::spawn_thread("ipc", [] { throw std::runtime_error("ipc broke"); }).value(),
         "IPC service worker panicked during shutdown"});

    auto outcome = quillsong::run_shutdown(std::move(m_app), {});
    // A worker's failure goes to the log and does not turn the result into an error.
    EXPECT_TRUE(outcome.result.has_value());
    EXPECT_FALSE(outcome.engine_detached);

    EXPECT_TRUE(records.contains(log::Level::Info, "supervisor received quit"));
    // The records are read after run_shutdown returned, so this line also shows that the engine
    // was waited for.
    EXPECT_TRUE(records.contains(log::Level::Info, "engine ended"));
    std::vector<std::string> errors;
    for (const auto &record : records.records())
        if (record.level == log::Level::Error)
            errors.push_back(record.message);
    ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
    // rfind with position 0 tests for a prefix. The errors follow the order in which the workers
    // were added, and the exception's own text comes after the prefix.
    EXPECT_EQ(errors[0].rfind("Teach worker panicked during shutdown: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("teach broke"), std::string::npos);
    EXPECT_EQ(errors[1].rfind("IPC service worker panicked during shutdown: ", 0), 0u) << errors[1];
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
}

TEST_F(ShutdownSequence, RemovalRunsAfterTheOwnSharedLockIsReleased) {
    request(D);
    quillsong::ShutdownOptions options;
    // The app moved in below still holds the shared lock from SetUp, so the removal has these 5
    // seconds to succeed and needs that lock released first.
    options.removal_deadline = 5s;
    auto outcome = quillsong::run_shutdown(std::move(m_app), {}, options);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    // Only the contents go; the root directory itself stays.
    EXPECT_TRUE(fs::is_empty(m_root));
    // A list with the single entry false: launch at login was switched off exactly once.
    EXPECT_EQ(m_launch->calls, std::vector<bool>{false});
}

TEST_F(ShutdownSequence, AFailedUserInterfaceRemovesNothing) {
    request(D);
    // Removal is requested, yet the failed user interface takes precedence: its error comes back
    // unchanged and the data stays.
    auto outcome = quillsong::run_shutdown(std::move(m_app),
                                           quillsong::fail(std::string("window toolkit failed")));
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "window toolkit failed");
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
}

TEST_F(ShutdownSequence, ARemovalFailureIsTheResult) {
    request(D);
    // The fake now refuses the change. As the marker file survives, launch at login is dealt with
    // before any data is deleted.
    m_launch->failure = "no session";
    auto outcome = quillsong::run_shutdown(std::move(m_app), {});
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "could not remove Quillsong data: Could not disable launch "
                                      "at login: no session");
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
}

// An engine that never ends is left behind, and the removal moves into the purge helper.
TEST_F(ShutdownSequence, AStuckEngineIsDetachedAndThePurgeHelperStarted) {
    log::CaptureRecords records;
    request(D);
    // Shared with the thread because the detached engine outlives run_shutdown and must still find
    // the flag.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Watches only its own flag and not quit, so raising quit cannot end it.
    m_app.engine = quillsong::spawn_thread("stuck engine", [release] {
                       while (!release->load())
                           std::this_thread::sleep_for(1ms);
                   }).value();
    // Stands in for the program: records its arguments and whether its input is a pipe.
    const fs::path helper = m_dir / "helper.sh";
    const fs::path seen = m_dir / "seen";
    // The script prints the number of its arguments, then each on a line, then "pipe" if its input
    // is one. It writes to a .tmp file and renames it, so the polling below never sees a
    // half-written file.
    write_file(helper, "#!/bin/sh\n"
                       "{ printf '%s\\n' \"$#\" \"$@\"; [ -p /dev/stdin ] && echo pipe; } > " +
                           seen.string() + ".tmp\nmv " + seen.string() + ".tmp " + seen.string() +
                           "\n");
    ::chmod(helper.c_str(), 0755);
    quillsong::ShutdownOptions options;
    options.engine_deadline = 200ms;
    options.purge_helper_executable = helper;

    auto outcome = quillsong::run_shutdown(std::move(m_app), {}, options);
    // Leaving the engine behind is no failure: the result stays a success and engine_detached
    // carries the news.
    EXPECT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_TRUE(outcome.engine_detached);
    EXPECT_TRUE(records.contains(
        log::Level::Error, "engine did not stop within 200ms; detaching the stuck native worker"));
    // The helper is a process of its own and may finish after run_shutdown has returned, hence the
    // polling.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // One argument, its text, and a pipe as standard input.
    EXPECT_EQ(read_file(seen), "1\n--purge-after-parent-exit\npipe\n");
    // Nothing was removed in this process.
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
    // Lets the detached thread end; otherwise it would keep looping through the tests that follow.
    release->store(true);
}

// The real helper program: it removes the data only once the process that started it is gone.
TEST_F(ShutdownSequence, ThePurgeHelperRemovesTheDataAfterItsParentExits) {
    // This process outlives the child, so its shared lock would otherwise stay on the data during
    // the whole wait.
    m_app.lifecycle_lock.reset();
    // The child plays the program that starts the helper. Exit code 2 means the helper did not
    // start, 3 that the data vanished while its parent still lived.
    const auto child = quillsong::testing::run_in_child([&] {
        if (!quillsong::start_purge_helper(QUILLSONG_PROGRAM))
            return 2;
        // Gives a helper that fails to wait for its parent the time to show it.
        std::this_thread::sleep_for(300ms);
        // Still here while this process lives.
        return fs::exists(m_root / "quillsong.toml") ? 0 : 3;
    });
    ASSERT_TRUE(child.exited_with(0)) << child.status << " " << child.stderr_text;
    // The child is gone by now, so the removal may happen at any moment; the loop ends as soon as
    // the file disappears.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fs::exists(m_root / "quillsong.toml") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(m_root / "quillsong.toml"));
    EXPECT_TRUE(fs::is_directory(m_root));
}

TEST(ShutdownText, DeadlinesShowInWholeSeconds) {
    EXPECT_EQ(quillsong::whole_seconds_text(10s), "10s");
    // 1500ms is no whole number of seconds, so it keeps its milliseconds instead of being rounded
    // to 1s or 2s.
    EXPECT_EQ(quillsong::whole_seconds_text(1500ms), "1500ms");
}

} // namespace
