#pragma once

// The capture waker, "quillsong-capture-waker": wakes the main thread's loop when a trigger
// capture has a result for the settings page, so the page hears of it at once rather than at the
// loop's next regular pass. It posts CaptureReady each time a result comes to be queued (once for
// a result that stays queued; again after the queue was emptied and filled anew), and sleeps
// while nothing changes. The capture's own deadline wakes it too, so a capture that times out
// reaches the page while the user does nothing.
//
// It is a thread of its own because the capture rendezvous can only be waited on, and the main
// thread waits in GTK's loop instead.
//
// Thread contract: run_capture_waker is the body of its own thread; it only reads the capture
// rendezvous and posts through the proxy. Log target "quillsong_app::shell".

#include "app/lifecycle/run_app.h"
#include "platform/hotkey/capture.h"

#include <stop_token>
#include <string_view>

namespace quillsong {

class UiEventPoster;

inline constexpr std::string_view capture_waker_thread_name = "quillsong-capture-waker";

// Runs until stop is requested or a post fails (the loop has ended).
void run_capture_waker(hotkey::CaptureShared &capture, UiEventPoster &proxy, std::stop_token stop);

// Starts run_capture_waker on the run's capture, proxy and stop request.
WorkerStarter capture_waker_starter();

} // namespace quillsong
