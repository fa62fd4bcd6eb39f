#pragma once

// The capture waker, "quillsong-capture-waker": wakes the main thread's loop when a trigger
// capture has a result for the settings page, so the page hears of it at once rather than at the
// loop's next regular pass. It posts CaptureReady each time a result comes to be queued (once for
// a result that stays queued; again after the queue was emptied and filled anew), and sleeps
// while nothing changes.
//
// Thread contract: run_capture_waker is the body of its own thread; it only reads the capture
// rendezvous and the quit flag and posts through the proxy. Log target "quillsong_app::shell".

#include "core/thread.h"
#include "platform/hotkey/capture.h"

#include <atomic>
#include <stop_token>
#include <string_view>

namespace quillsong {

class UiEventPoster;

inline constexpr std::string_view capture_waker_thread_name = "quillsong-capture-waker";

// Runs until stop is requested, quit is seen set after a change, or a post fails (the loop has
// ended).
void run_capture_waker(hotkey::CaptureShared &capture, UiEventPoster &proxy,
                       const std::atomic<bool> &quit, std::stop_token stop);

} // namespace quillsong
