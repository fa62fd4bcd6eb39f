#pragma once

// The accessibility bus's focus events, followed on a thread of their own: every element that
// gains or loses the keyboard focus is noted in a short journal, so that a delivery can ask
// whether the focus left its target without a request to the target's program.
//
// Thread contract: the journal is read from any thread; the events are received on the
// object's own thread, which owns its GLib main context and ends when the object is destroyed.

#include "platform/linux/atspi/atspi_bus.h"

#include "core/guarded.h"
#include "core/thread.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::atspi {

class AtspiFocusEvents {
public:
    // Nothing when the accessibility bus cannot be reached or takes no listener.
    static std::unique_ptr<AtspiFocusEvents> start(AtspiBus &bus);
    ~AtspiFocusEvents();
    AtspiFocusEvents(const AtspiFocusEvents &) = delete;
    AtspiFocusEvents &operator=(const AtspiFocusEvents &) = delete;

    // False once the connection closed: no more events will come (it is not opened again).
    bool following() const;
    // The number of the last event noted.
    std::uint64_t last_event() const;
    // Whether, after event number since, another element gained the focus or the element named
    // by identity ("bus:path") lost it; nothing when those events are no longer all in the
    // journal, or the events stopped coming (the bus closed).
    std::optional<bool> moved_since(std::uint64_t since, std::string_view identity) const;

    // The receiving thread notes one event.
    void note(std::string identity, bool gained);

private:
    struct Event {
        std::uint64_t number;
        std::string identity;
        bool gained;
    };
    struct Journal {
        std::uint64_t last = 0;
        std::deque<Event> events;
    };

    AtspiFocusEvents() = default;

    mutable Guarded<Journal> m_journal;
    std::shared_ptr<GDBusConnection> m_connection;
    GMainContext *m_context = nullptr; // owned
    GMainLoop *m_loop = nullptr;       // owned
    WorkerThread m_thread;
};

} // namespace quillsong::atspi
