#pragma once

// The main thread's event loop for the user interface: GTK's main loop with one pass source.
// Every pass re-arms the source to now + the pass interval, so the pass work runs at least that
// often with no event at all; a UiEvent posted through the proxy makes the source ready at once.
// Window close requests and tray clicks run a pass directly from their signal handlers.
//
// Exit is sticky: once exit() was called no further pass runs, the source is removed and GTK's
// main loop returns.
//
// Thread contract: everything here runs on the main thread, except the proxy's waker, which
// only marks the source ready (g_source_set_ready_time is safe from any thread).

#include "app/ui_proxy.h"

#include <glib.h>

#include <chrono>
#include <functional>

namespace quillsong::shell {

// Why a pass runs.
enum class PassCause {
    // The first pass, before any other.
    Start,
    // The pass interval ran out, or nothing else caused the pass.
    Tick,
    // A UiEvent posted through the proxy (the event is given with it).
    Posted,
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

    UiLoop(UiProxy &proxy, Pass pass, std::chrono::milliseconds interval = pass_interval);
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

private:
    static gboolean on_start(gpointer self);
    static gboolean on_dispatch(GSource *source, GSourceFunc, gpointer);
    gboolean dispatch();

    UiProxy &m_proxy;
    Pass m_pass;
    gint64 m_interval_us;
    GSource *m_source = nullptr;
    guint m_start_id = 0;
    bool m_exit = false;
    bool m_running = false;
};

} // namespace quillsong::shell
