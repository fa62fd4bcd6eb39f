/*
 * Runs the overlay demo on its own thread with 60 ms phases and samples the phase it stores in the
 * shared state. One round ends the demo through the quit flag, the other through the stop token,
 * each with fresh state.
 */
#include "app/shell/overlay_demo.h"

#include "core/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using namespace std::chrono_literals;

namespace {

// The phases the demo stores, as they change, until count were seen or the deadline passed.
std::vector<OverlayPhase> phases_seen(const AppShared &shared, std::size_t count) {
    std::vector<OverlayPhase> seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        const auto phase = static_cast<OverlayPhase>(shared.indicator_phase.load());
        // A phase is sampled many times while it lasts, so only a change from the last one
        // recorded is kept.
        if (seen.empty() || seen.back() != phase)
            seen.push_back(phase);
        std::this_thread::sleep_for(1ms);
    }
    return seen;
}

} // namespace

TEST(OverlayDemoThreads, CyclesThePhasesUntilQuitOrStop) {
    const OverlayDemoTimings quick{60ms, 60ms, 60ms};
    for (const bool by_quit : {true, false}) {
        SCOPED_TRACE(by_quit ? "quit" : "stop");
        AppShared shared{Config{}};
        std::stop_source stop;
        auto demo = spawn_thread("quillsong-test-demo",
                                 [&] { run_overlay_demo(shared, stop.get_token(), quick); });
        ASSERT_TRUE(demo.has_value());
        // Five changes leave room for a leading idle: Idle, Recording, Transcribing, Idle,
        // Recording loses its first entry below and still holds the four compared.
        const auto seen = phases_seen(shared, 5);
        // It may be caught before its first store (idle), so the cycle is looked for in order.
        std::vector<OverlayPhase> cycle;
        for (const OverlayPhase phase : seen)
            if (!cycle.empty() || phase == OverlayPhase::Recording)
                cycle.push_back(phase);
        // Must stop the test here when short, as begin() + 4 would otherwise run past the end.
        ASSERT_GE(cycle.size(), 4u);
        EXPECT_EQ(std::vector<OverlayPhase>(cycle.begin(), cycle.begin() + 4),
                  (std::vector<OverlayPhase>{OverlayPhase::Recording, OverlayPhase::Transcribing,
                                             OverlayPhase::Idle, OverlayPhase::Recording}));
        if (by_quit)
            shared.quit = true;
        else
            stop.request_stop();
        // The bounded wait comes first, so a demo that ignores the request is reported before
        // join().
        EXPECT_TRUE(demo->wait_for(5s));
        EXPECT_FALSE(demo->join().has_value());
    }
}
