#pragma once

// The accessibility bus's focus events, followed on a thread of their own: every element that
// gains or loses the keyboard focus is noted in a short journal, so that a delivery can ask
// whether the focus left its target without a request to the target's program. A registry that
// restarts is told of the listener again. A followed field's text-changed events come the same
// way, by a match rule on that field alone, and the registry hears of that listener only while
// some field is followed. The X server's focus and active-window changes are followed on the
// same thread, over an X connection of its own.
//
// Thread contract: the journal is read from any thread; the events are received on the
// object's own thread, which owns its GLib main context and ends when the object is destroyed.

#include "platform/accessibility.h"
#include "platform/linux/atspi/atspi_bus.h"
#include "platform/linux/x11/display.h"

#include "core/guarded.h"
#include "core/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::atspi {

class AtspiFocusEvents : public std::enable_shared_from_this<AtspiFocusEvents> {
public:
    // Nothing when the accessibility bus cannot be reached or takes no listener.
    static std::unique_ptr<AtspiFocusEvents> start(AtspiBus &bus);
    ~AtspiFocusEvents();
    AtspiFocusEvents(const AtspiFocusEvents &) = delete;
    AtspiFocusEvents &operator=(const AtspiFocusEvents &) = delete;

    // False once the connection closed: no more events will come (it is not opened again).
    bool connected() const;
    // Whether the events come: connected, and the registry took the listeners (not while no
    // registry runs, or one restarted and was not told yet).
    bool following() const;
    // Tells a registry that came (running) the listeners, or notes that none runs; on the
    // receiving thread, and once when the events start.
    void registry_changed(bool running);
    // The number of the last event noted.
    std::uint64_t last_event() const;
    // Whether, after event number since, another element gained the focus or the element named
    // by identity ("bus:path") lost it; nothing when those events are no longer all in the
    // journal, may have been missed (no registry knew of the listener), or the events stopped
    // coming (the bus closed).
    std::optional<bool> moved_since(std::uint64_t since, std::string_view identity) const;
    // The element that, by the events after number since, gained the focus last and has not
    // lost it since, with the number of the last event noted (from which it is followed);
    // nothing when no element did, or the events cannot tell (as for moved_since).
    struct Gained {
        ObjectRef object;
        std::uint64_t seen = 0;
    };
    std::optional<Gained> gained_since(std::uint64_t since) const;

    // The receiving thread notes one event.
    void note(ObjectRef object, bool gained);

    // The number of X input focus and active window changes seen so far (a window losing the
    // focus, the window manager naming another active window); while it stays, the window in
    // front is the one read before. Nothing when the X server's events are not followed.
    std::optional<std::uint64_t> window_changes() const;

    // Calls changed on the receiving thread when object's text changes or any focus event
    // comes, while the subscription lives; it keeps this object alive.
    std::unique_ptr<ChangeSubscription> follow_text(const ObjectRef &object,
                                                    std::function<void()> changed) const;

private:
    struct Event {
        std::uint64_t number;
        ObjectRef object;
        std::string identity; // "bus:path"
        bool gained;
    };
    struct Journal {
        std::uint64_t last = 0;
        // Events up to this number may be missing: no registry knew of the listener then.
        std::uint64_t gap_end = 0;
        std::deque<Event> events;
    };

    AtspiFocusEvents() = default;
    // Under the journal's lock: the events after number since, or nothing when some of them may
    // be missing.
    std::optional<std::deque<Event>::const_iterator> events_after(const Journal &journal,
                                                                  std::uint64_t since) const;
    // On the receiving thread: the X connection's events since the last call; false once the
    // connection is lost.
    bool take_window_events();
    // On the receiving thread: asks for the focus events of the window that has the focus now.
    void follow_focused_window();
    // Tells the registry of the text-changed listener while fields are followed, and takes it
    // back after, on the receiving thread.
    void update_text_listener() const;
    // Under m_registering: tries the registration again a while later (once at a time).
    void retry_registration();
    // Calls every follow_text callback: the focus may have left a followed field.
    void wake_followers();

    struct Followers {
        std::uint64_t last = 0;
        std::map<std::uint64_t, std::function<void()>> callbacks;
    };

    mutable Guarded<Journal> m_journal;
    mutable Guarded<Followers> m_followers;
    std::shared_ptr<GDBusConnection> m_connection;
    // The X connection the window changes come on; used by the receiving thread alone.
    x11::DisplayPtr m_display;
    unsigned long m_focused_window = 0;
    std::atomic<std::uint64_t> m_window_changes{0};
    std::atomic<bool> m_windows_followed{false};
    // False while the focus moved on faster than its window could be followed.
    std::atomic<bool> m_focused_window_known{true};
    mutable std::mutex m_registering; // one registration at a time
    // The live follow_text subscriptions, and whether the registry was told of the text-changed
    // listener (under m_registering).
    mutable std::size_t m_text_followers = 0;
    mutable bool m_text_registered = false;
    std::atomic<bool> m_registered{false};
    // Whether a registry owns its name, as last told; set under m_registering.
    std::atomic<bool> m_registry_running{true};
    // A failed registration is tried again on the receiving thread after m_retry_after, which
    // grows while it keeps failing (set under m_registering).
    std::atomic<bool> m_retry_pending{false};
    static constexpr std::chrono::milliseconds first_retry_after{2000};
    static constexpr std::chrono::milliseconds last_retry_after{30000};
    std::chrono::milliseconds m_retry_after = first_retry_after;
    GMainContext *m_context = nullptr; // owned
    GMainLoop *m_loop = nullptr;       // owned
    WorkerThread m_thread;
};

} // namespace quillsong::atspi
