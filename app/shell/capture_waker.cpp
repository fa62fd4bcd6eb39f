#include "app/shell/capture_waker.h"

#include "app/ui_proxy.h"
#include "core/log.h"

#include <cstdint>

namespace quillsong {

void run_capture_waker(hotkey::CaptureShared &capture, UiEventPoster &proxy,
                       const std::atomic<bool> &quit, std::stop_token stop) {
    std::uint64_t seen = 0;
    while (!stop.stop_requested() && !quit.load(std::memory_order_acquire)) {
        const std::uint64_t arrivals = capture.wait_for_arrival(seen, stop);
        if (arrivals == seen)
            continue;
        seen = arrivals;
        log::info("quillsong_app::shell", "capture: result queued, waking the UI loop");
        if (!proxy.post(UiEvent::CaptureReady))
            return;
    }
}

} // namespace quillsong
