/*
 * Plays the scripted events into the bus, files each by whether it was accepted, then blocks until
 * stop is requested. The mutex guards only the three result lists, so they can be read while the
 * script is running.
 */
#include "testing/fake_hotkey_listener.h"

#include "core/thread.h"
#include "core/trigger_bus.h"

#include <chrono>

namespace quillsong::testing {

QResult<void> FakeHotkeyListener::run(TriggerEventSender sender, std::stop_token stop) {
    log->push_back("listener.run");
    if (listener_ready)
        listener_ready->store(true);
    for (const TriggerEvent &event : script) {
        if (stop.stop_requested())
            break;
        // Sent before the lock is taken, so readers of the lists never wait on the bus.
        auto sent = sender.try_send(event);
        std::lock_guard lock(m_mutex);
        if (sent)
            m_swallowed.push_back(event);
        else if (is_press_type(event))
            m_passed_through.push_back(event);
        else
            m_lost.push_back(event);
    }
    // Set after the last event is filed, and also when a stop cuts the script short.
    script_sent.store(true, std::memory_order_release);
    // Nothing but the stop request ends the wait.
    while (!wait_for_stop(stop, std::chrono::hours(1))) {
    }
    if (listener_ready)
        listener_ready->store(false);
    log->push_back("listener.stop");
    // The error is copied, not used up, so another run would return it again.
    if (result)
        return fail(*result);
    return {};
}

std::vector<TriggerEvent> FakeHotkeyListener::swallowed() const {
    std::lock_guard lock(m_mutex);
    return m_swallowed;
}

std::vector<TriggerEvent> FakeHotkeyListener::passed_through() const {
    std::lock_guard lock(m_mutex);
    return m_passed_through;
}

std::vector<TriggerEvent> FakeHotkeyListener::lost() const {
    std::lock_guard lock(m_mutex);
    return m_lost;
}

} // namespace quillsong::testing
