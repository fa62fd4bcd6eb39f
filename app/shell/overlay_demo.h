#pragma once

// The indicator demo, "quillsong-overlay-demo": started instead of nothing when
// QUILLSONG_OVERLAY_DEMO is exactly "1", it cycles the indicator through its phases without any
// dictation, so the indicator can be looked at (the handler then shows a synthetic level too).
//
// Thread contract: run_overlay_demo is the body of its own thread; it only stores the indicator
// phase. Log target "quillsong_app::shell".

#include "app/app_shared.h"
#include "app/lifecycle/run_app.h"

#include <chrono>
#include <stop_token>
#include <string_view>

namespace quillsong {

inline constexpr std::string_view overlay_demo_thread_name = "quillsong-overlay-demo";

// How long each phase of the cycle lasts.
struct OverlayDemoTimings {
    std::chrono::milliseconds recording{4000};
    std::chrono::milliseconds transcribing{1500};
    std::chrono::milliseconds idle{800};
};

// Recording, transcribing, idle, again and again, until quit is set or stop is requested; each
// wait sleeps in slices of at most 50 ms.
void run_overlay_demo(AppShared &shared, std::stop_token stop,
                      const OverlayDemoTimings &timings = {});

// Starts run_overlay_demo on the run's shared state and stop request.
WorkerStarter overlay_demo_starter();

} // namespace quillsong
