/*
 * Blocks on the capture's arrival count and posts one CaptureReady event whenever the count has
 * moved on.
 */
#include "app/shell/capture_waker.h"

#include "app/ui_proxy.h"
#include "core/log.h"

#include <cstdint>
#include <string>

namespace quillsong {

void run_capture_waker(hotkey::CaptureShared &capture, UiEventPoster &proxy, std::stop_token stop) {
    std::uint64_t seen = 0;
    while (!stop.stop_requested()) {
        const std::uint64_t arrivals = capture.wait_for_arrival(seen, stop);
        // An unchanged count brings no news, so the loop goes back to test the stop token.
        if (arrivals == seen)
            continue;
        // Stored before posting, so the next wait is for something newer than this arrival.
        seen = arrivals;
        log::info("quillsong_app::shell", "capture: result queued, waking the UI loop");
        if (!proxy.post(UiEvent::CaptureReady))
            return;
    }
}

WorkerStarter capture_waker_starter() {
    return [](WorkerStart &start) {
        return spawn_thread(std::string(capture_waker_thread_name),
                            [capture = start.capture, &proxy = start.proxy, stop = start.stop] {
                                run_capture_waker(*capture, proxy, stop);
                            });
    };
}

} // namespace quillsong
