/*
 * Runs the supervisor that restarts a failed input listener, mostly with scripted listeners on a
 * fake clock. Harness supplies the options: make_listener hands out the next Run, and runs and
 * sleeps move the clock, so long back-offs take no real time. After a run that ends without a stop
 * request the supervisor sends a ForceStop, gives a notice and sleeps before the next one. Runs,
 * notices and sleeps share one log, which shows their order. An empty script requests the stop.
 */
#include "platform/hotkey/hotkey_supervisor.h"

#include "core/thread.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::hotkey {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One scripted run: how long it lasts on the fake clock and how it ends.
struct Run {
    milliseconds lasts{0};
    std::optional<std::string> error; // nothing: returns success
};

struct Harness {
    // Both flags start true, so a first run that logs false proves they were cleared before it.
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> listener_ready = std::make_shared<std::atomic<bool>>(true);
    std::chrono::steady_clock::time_point now{};
    std::deque<Run> runs;
    std::vector<std::string> log; // what happened, in order
    // Ends a supervisor that would retry for ever; the longest script here needs 11 sleeps.
    std::size_t sleeps_before_stop = 100;
    std::stop_source stop;

    // Plays one Run and refers back to the Harness, which must outlive it.
    class Listener final : public HotkeyListener {
    public:
        Listener(Harness &h, Run run) : m_h(h), m_run(std::move(run)) {}
        QResult<void> run(TriggerEventSender, std::stop_token) override {
            m_h.log.push_back(fmt::format("run ready={} listener_ready={}", m_h.ready->load(),
                                          m_h.listener_ready->load()));
            // A listener sets these while it runs; the supervisor must clear them after.
            m_h.ready->store(true);
            m_h.listener_ready->store(true);
            // Healthy or not is judged by this clock, so it must move before the run returns.
            m_h.now += m_run.lasts;
            if (m_run.error)
                return fail(QuillsongError::hotkey(*m_run.error));
            return {};
        }

    private:
        Harness &m_h;
        Run m_run;
    };

    // The callbacks capture this, so the Harness must stay in place while the options are in use.
    SupervisorOptions options() {
        SupervisorOptions o;
        o.make_listener = [this]() -> std::unique_ptr<HotkeyListener> {
            if (runs.empty()) {
                stop.request_stop(); // nothing scripted any more: shut down during this run
                // The error of this last run therefore counts as shutdown, with no notice,
                // ForceStop or sleep.
                return std::make_unique<Listener>(*this, Run{0ms, "end of script"});
            }
            auto run = runs.front();
            runs.pop_front();
            return std::make_unique<Listener>(*this, run);
        };
        o.ready = ready;
        o.listener_ready = listener_ready;
        o.status_notice = [this](const std::string &text) { log.push_back("notice " + text); };
        o.now = [this] { return now; };
        o.sleep = [this](std::stop_token, milliseconds d) {
            log.push_back(fmt::format("sleep {}", d.count()));
            now += d;
            if (--sleeps_before_stop == 0) {
                stop.request_stop();
                // False tells the supervisor that the sleep ended because of a stop.
                return false;
            }
            return true;
        };
        return o;
    }

    std::vector<std::string> sleeps() const {
        std::vector<std::string> out;
        for (const auto &line : log)
            if (line.starts_with("sleep "))
                out.push_back(line);
        return out;
    }
};

std::vector<TriggerEvent> drain(TriggerEventReceiver &rx) {
    std::vector<TriggerEvent> events;
    while (auto e = rx.try_recv())
        events.push_back(*e);
    return events;
}

TEST(HotkeySupervisor, BackOffDoublesToItsCapAndResetsAfterAHealthyRun) {
    Harness h;
    // The seven delays from 250 to 16000 double; the eighth would be 32000 and is capped at 30000,
    // as is the ninth.
    for (int i = 0; i < 9; ++i)
        h.runs.push_back({10ms, "boom"});
    // This long run sets the delay back to 250, and the short failure after it gets 500.
    h.runs.push_back({60s, "tired"}); // ran a minute, then failed
    h.runs.push_back({10ms, "boom"});
    auto [tx, rx] = trigger_channel();
    input_listener_supervisor(h.stop.get_token(), h.options(), tx);
    EXPECT_EQ(h.sleeps(),
              (std::vector<std::string>{"sleep 250", "sleep 500", "sleep 1000", "sleep 2000",
                                        "sleep 4000", "sleep 8000", "sleep 16000", "sleep 30000",
                                        "sleep 30000", "sleep 250", "sleep 500"}));
    // One ForceStop per failure, none for the stop at the end.
    EXPECT_EQ(drain(rx), std::vector<TriggerEvent>(11, TriggerEvent::force_stop()));
}

TEST(HotkeySupervisor, EachFailureIsReportedAndTheFlagsClearedAroundEveryRun) {
    Harness h;
    h.runs.push_back({1s, "could not open display"});
    // Success without a stop request is a failure too, and one second is too short to reset the
    // delay.
    h.runs.push_back({1s, std::nullopt});
    auto [tx, rx] = trigger_channel();
    input_listener_supervisor(h.stop.get_token(), h.options(), tx);
    EXPECT_EQ(h.log,
              (std::vector<std::string>{
                  "run ready=false listener_ready=false",
                  "notice Input controls stopped working; Quillsong will retry automatically: "
                  "hotkey/input error: could not open display",
                  "sleep 250",
                  "run ready=false listener_ready=false",
                  "notice Input controls stopped working; Quillsong will retry automatically: "
                  "input listener exited unexpectedly",
                  "sleep 500",
                  "run ready=false listener_ready=false",
              }));
    // The last listener set both to true, so they were cleared after it as well.
    EXPECT_FALSE(h.ready->load());
    EXPECT_FALSE(h.listener_ready->load());
}

TEST(HotkeySupervisor, StopDuringARunEndsWithoutForceStop) {
    Harness h; // no runs scripted: the first run is stopped
    auto [tx, rx] = trigger_channel();
    input_listener_supervisor(h.stop.get_token(), h.options(), tx);
    EXPECT_TRUE(h.sleeps().empty());
    EXPECT_TRUE(drain(rx).empty());
}

TEST(HotkeySupervisor, ABusThatRefusesForceStopEndsTheThread) {
    Harness h;
    h.runs.push_back({1s, "boom"});
    h.runs.push_back({1s, "boom"});
    auto [tx, rx] = trigger_channel();
    // Replacing the receiver closes the bus, so the ForceStop of the first failure cannot be sent.
    rx = TriggerEventReceiver(); // the engine is gone
    input_listener_supervisor(h.stop.get_token(), h.options(), tx);
    EXPECT_TRUE(h.sleeps().empty());
    // The second listener was never made.
    EXPECT_EQ(h.runs.size(), 1u);
}

TEST(HotkeySupervisorThreads, StopRequestEndsARealBackOffSleep) {
    Harness h;
    h.runs.push_back({0ms, "boom"});
    auto options = h.options();
    options.sleep = nullptr; // the real, interruptible sleep
    options.timing.first_delay = 30s;
    auto [tx, rx] = trigger_channel();
    // A source of its own: h.stop is requested by the script when it runs out and must not end
    // this supervisor.
    std::stop_source stop;
    // The thread owns a copy of the sender; everything else is captured by reference and must live
    // until the join.
    auto thread = spawn_thread("test-supervisor", [&, tx = tx] {
        input_listener_supervisor(stop.get_token(), options, tx);
    });
    ASSERT_TRUE(thread);
    // Once the ForceStop of the failed run is on the bus, the supervisor is in its back-off.
    ASSERT_TRUE(rx.recv_timeout(60s));
    stop.request_stop();
    EXPECT_TRUE(thread->wait_for(60s));
    EXPECT_FALSE(thread->join());
}

} // namespace
} // namespace quillsong::hotkey
