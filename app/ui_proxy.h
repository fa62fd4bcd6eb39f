#pragma once

// The door into the main thread's event loop. Other threads post a UiEvent; the event waits in
// the proxy's queue and the loop is woken at once to handle it. The loop is woken through the
// waker its owner installs (a GLib context wake-up, or the proxy's own condition variable for a
// loop that waits on the proxy itself). Events posted before the loop runs wait for its first
// pass, so a shutdown requested during start-up still ends the loop as soon as it starts.
//
// Thread contract: post may be called from any thread at any time. set_waker, take_events, wait
// and close are called by the thread that runs the loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quillsong {

// The events posted to the main thread, by their one-byte code.
enum class UiEvent : std::uint8_t {
    Drag = 0,
    Minimize = 1,
    Close = 2,
    TeachPopupOpen = 3,
    TeachPopupClose = 4,
    Zoom = 5,
    CaptureReady = 6,
    Exit = 7,
    SettingsReady = 8,
    ReviewReady = 9,
    ReviewClose = 10,
};

// The posting side of the door, for code that only posts (and for fakes in tests).
class UiEventPoster {
public:
    virtual ~UiEventPoster() = default;
    // Queues event and wakes the loop; never blocks. False once the loop has ended; such a
    // failure is ignored by every poster.
    virtual bool post(UiEvent event) = 0;
};

class UiProxy final : public UiEventPoster {
public:
    bool post(UiEvent event) override;

    // Runs after every accepted post, with the proxy's lock held, so it must only wake the loop
    // (it may be called on any thread). An empty function leaves only the built-in wake-up of
    // wait.
    void set_waker(std::function<void()> waker);
    // Every queued event, oldest first, without waiting.
    std::vector<UiEvent> take_events();
    // Waits at most timeout for an event to be queued; true when one is waiting.
    bool wait(std::chrono::milliseconds timeout);
    // Refuses every later post. Queued events are dropped.
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<UiEvent> m_queue;
    std::function<void()> m_waker;
    bool m_closed = false;
};

} // namespace quillsong
