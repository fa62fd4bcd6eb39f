/*
 * Drives the indicator by storing phases in the shared state on a timetable, with an interruptible
 * wait after each store. With the default timings one round takes 4000 + 1500 + 800 = 6300 ms;
 * Learning is not part of it.
 */
#include "app/shell/overlay_demo.h"

#include "core/log.h"
#include "core/thread.h"

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <utility>

namespace quillsong {

namespace {

constexpr std::string_view log_target = "quillsong_app::shell";
// Bounds how long a sleeping demo takes to notice quit or a stop request.
constexpr std::chrono::milliseconds slice{50};

// False once the demo must end.
bool wait(const AppShared &shared, const std::stop_token &stop, std::chrono::milliseconds span) {
    // The end is fixed once, so slices that oversleep do not add up. A span of 120 ms sleeps for
    // about 50, 50 and 20.
    const auto end = std::chrono::steady_clock::now() + span;
    while (!shared.quit.load() && !stop.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(slice, end - now));
    }
    return false;
}

} // namespace

void run_overlay_demo(AppShared &shared, std::stop_token stop, const OverlayDemoTimings &timings) {
    const std::array<std::pair<OverlayPhase, std::chrono::milliseconds>, 3> cycle = {{
        {OverlayPhase::Recording, timings.recording},
        {OverlayPhase::Transcribing, timings.transcribing},
        {OverlayPhase::Idle, timings.idle},
    }};
    log::info(log_target, "indicator demo: cycling the indicator's phases");
    for (;;) {
        for (const auto &[phase, span] : cycle) {
            shared.indicator_phase.store(static_cast<std::uint8_t>(phase));
            if (!wait(shared, stop, span))
                return;
        }
    }
}

WorkerStarter overlay_demo_starter() {
    return [](WorkerStart &start) {
        // The thread takes its own copies of the shared state and stop token, as start is only a
        // reference to the caller's object.
        return spawn_thread(
            std::string(overlay_demo_thread_name),
            [shared = start.shared, stop = start.stop] { run_overlay_demo(*shared, stop); });
    };
}

} // namespace quillsong
