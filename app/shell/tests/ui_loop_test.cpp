// The pass source on a plain GLib main context: passes come on their own at the interval, a post
// from another thread makes one come at once, and nothing runs after Exit.

#include "app/shell/tests/main_context.h"
#include "app/shell/ui_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quillsong::shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quillsong::testing::iterate_for;
using quillsong::testing::iterate_until;

struct Recorded {
    PassTrigger trigger;
    Clock::time_point at;
};

TEST(UiLoop, PassesComeAtTheIntervalWithoutEvents) {
    UiProxy proxy;
    std::vector<Recorded> passes;
    UiLoop loop(
        proxy,
        [&](const PassTrigger &t) {
            passes.push_back({t, Clock::now()});
        },
        std::chrono::milliseconds(180));
    loop.start();
    ASSERT_TRUE(iterate_until([&] { return passes.size() >= 8; }));
    EXPECT_EQ(passes[0].trigger.cause, PassCause::Start);
    // The first regular pass follows the start at once; every later one waits the interval.
    for (std::size_t i = 2; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(passes[i].trigger.cause, PassCause::Tick);
        EXPECT_GE(passes[i].at - passes[i - 1].at, 175ms);
    }
    // Not much more than the interval on average, even on a loaded machine.
    EXPECT_LT((passes.back().at - passes[2].at) / (passes.size() - 3), 1s);
}

TEST(UiLoop, APostFromAnotherThreadCausesAPassAtOnceAndExitIsFinal) {
    UiProxy proxy;
    std::vector<Recorded> passes;
    UiLoop *self = nullptr;
    // An interval far longer than the test: every pass but the first two comes from a post.
    UiLoop loop(
        proxy,
        [&](const PassTrigger &t) {
            passes.push_back({t, Clock::now()});
            if (t.cause == PassCause::Posted && t.event == UiEvent::Exit)
                self->exit();
        },
        std::chrono::milliseconds(60000));
    self = &loop;
    // Posted before the loop runs: handled by its first regular pass.
    ASSERT_TRUE(proxy.post(UiEvent::Zoom));
    loop.start();
    ASSERT_TRUE(iterate_until([&] { return passes.size() >= 2; }));
    EXPECT_EQ(passes[1].trigger.cause, PassCause::Posted);
    EXPECT_EQ(passes[1].trigger.event, UiEvent::Zoom);

    Clock::time_point posted_at;
    std::thread poster([&] {
        std::this_thread::sleep_for(200ms);
        posted_at = Clock::now();
        EXPECT_TRUE(proxy.post(UiEvent::CaptureReady));
    });
    ASSERT_TRUE(iterate_until([&] { return passes.size() >= 3; }));
    poster.join();
    EXPECT_EQ(passes[2].trigger.event, UiEvent::CaptureReady);
    EXPECT_LT(passes[2].at - posted_at, 10s);

    // Exit, then two more events in the same batch and later: none of them gets a pass.
    std::thread([&] {
        EXPECT_TRUE(proxy.post(UiEvent::Exit));
        EXPECT_TRUE(proxy.post(UiEvent::Zoom));
    }).join();
    ASSERT_TRUE(iterate_until([&] { return loop.exiting(); }));
    const std::size_t at_exit = passes.size();
    EXPECT_EQ(passes.back().trigger.event, UiEvent::Exit);
    (void)proxy.post(UiEvent::Minimize);
    loop.pass_now({PassCause::CloseMain});
    const auto until = Clock::now() + 500ms;
    while (Clock::now() < until)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(passes.size(), at_exit);
}

// At rest the owner's next_pass says none is due: no pass runs until a post or a wake, and a
// pass in flight keeps them coming at the interval it asks for until it is at rest again.
TEST(UiLoop, AtRestNoPassRunsUntilAPostOrAWake) {
    UiProxy proxy;
    std::vector<PassTrigger> passes;
    int busy_passes = 0;
    UiLoop loop(
        proxy, [&](const PassTrigger &t) { passes.push_back(t); }, std::chrono::milliseconds(60000),
        [&]() -> std::optional<std::chrono::milliseconds> {
            if (busy_passes == 0)
                return std::nullopt;
            --busy_passes;
            return 20ms;
        });
    loop.start();
    ASSERT_TRUE(iterate_until([&] { return passes.size() >= 2; }));
    iterate_for(1s);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(loop.passes(), 2u);

    // A wake from another thread: one pass, said as such, then rest again.
    std::thread([&] { loop.wake(); }).join();
    ASSERT_TRUE(iterate_until([&] { return passes.size() >= 3; }));
    EXPECT_EQ(passes[2].cause, PassCause::Woken);
    iterate_for(500ms);
    EXPECT_EQ(passes.size(), 3u);

    // In flight: four passes follow the posted one on their own, then nothing.
    busy_passes = 4;
    ASSERT_TRUE(proxy.post(UiEvent::Zoom));
    ASSERT_TRUE(iterate_until([&] { return busy_passes == 0; }));
    iterate_for(500ms);
    ASSERT_EQ(passes.size(), 8u);
    EXPECT_EQ(passes[3].cause, PassCause::Posted);
    for (std::size_t i = 4; i < passes.size(); ++i)
        EXPECT_EQ(passes[i].cause, PassCause::Tick) << i;

    // A pass run from a signal handler arms the loop as a dispatched one does.
    busy_passes = 1;
    loop.pass_now({PassCause::TrayClick});
    ASSERT_TRUE(iterate_until([&] { return passes.size() >= 10; }));
    EXPECT_EQ(passes[9].cause, PassCause::Tick);
    iterate_for(300ms);
    EXPECT_EQ(passes.size(), 10u);
}

} // namespace
} // namespace quillsong::shell
