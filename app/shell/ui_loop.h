#pragma once

// The main thread's event loop for the user interface: GTK's main loop with one pass source.
// After every pass the owner's next_pass() says when the next one is due: the pass interval while
// something is in flight (a recording, a page loading, a download), a slower probe's own time, or
// never, and then the source waits without a timer, so an idle program takes no turns. A UiEvent
// posted through the proxy, or wake(), makes the source ready at once. Window close requests and
// tray clicks run a pass directly from their signal handlers.
//
// Exit is sticky: once exit() was called no further pass runs, the source is removed and GTK's
// main loop returns.
//
// Thread contract: everything here runs on the main thread, except wake() (also the proxy's
// waker), which only marks the source ready. g_source_set_ready_time is safe from any thread only
// once the source is attached, so wakers for other threads are installed after that (the proxy's
// here, the owner's through on_attached).

#include "app/ui_proxy.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillsong::shell {

// Why a pass runs.
enum class PassCause {
    // The first pass, before any other.
    Start,
    // The pass interval ran out, or nothing else caused the pass.
    Tick,
    // A UiEvent posted through the proxy (the event is given with it).
    Posted,
    // wake(): another thread published something for the pages or the indicator.
    Woken,
    // The window manager asked to close the main window, or the review window.
    CloseMain,
    CloseReview,
    // A tray menu item was clicked.
    TrayClick,
};

struct PassTrigger {
    PassCause cause = PassCause::Tick;
    UiEvent event = UiEvent::Exit;
};

inline constexpr std::chrono::milliseconds pass_interval{180};

class UiLoop {
public:
    using Pass = std::function<void(const PassTrigger &)>;
    // Asked after every pass: how long until the next pass is due without an event, or nullopt
    // for none. No function: the interval, always.
    using NextPass = std::function<std::optional<std::chrono::milliseconds>()>;

    UiLoop(UiProxy &proxy, Pass pass, std::chrono::milliseconds interval = pass_interval,
           NextPass next_pass = {});
    ~UiLoop();
    UiLoop(const UiLoop &) = delete;
    UiLoop &operator=(const UiLoop &) = delete;

    // Runs GTK's main loop, starting with the Start pass, until exit().
    void run();
    // Only queues the Start pass, for a caller that iterates the main context itself.
    void start();
    // Ends the loop after the pass that is running (if any); no pass runs afterwards.
    void exit();
    bool exiting() const { return m_exit; }
    // One pass now, from a signal handler; nothing after exit().
    void pass_now(const PassTrigger &trigger);
    // Makes the next pass come at once. Any thread once the source is attached (see on_attached);
    // before that only the main thread.
    void wake();
    // Runs on the main thread right after the pass source is attached, before any regular pass:
    // the place to hand wake() to other threads. Set before start().
    void on_attached(std::function<void()> hook) { m_on_attached = std::move(hook); }
    // The passes run so far, counted for tests that check the loop sleeps at rest.
    std::uint64_t passes() const { return m_passes; }

private:
    static gboolean on_start(gpointer self);
    static gboolean on_dispatch(GSource *source, GSourceFunc, gpointer);
    gboolean dispatch();
    void run_pass(const PassTrigger &trigger);
    // Sets the source's ready time for the next pass without an event, unless one is due already.
    void arm();

    UiProxy &m_proxy;
    Pass m_pass;
    NextPass m_next_pass;
    std::function<void()> m_on_attached;
    gint64 m_interval_us;
    std::uint64_t m_passes = 0;
    std::atomic<bool> m_woken{false};
    GSource *m_source = nullptr;
    guint m_start_id = 0;
    bool m_exit = false;
    bool m_running = false;
};

} // namespace quillsong::shell
