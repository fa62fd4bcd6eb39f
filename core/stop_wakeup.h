#pragma once

// Wakes a thread blocked in poll() when its stop is requested: the thread polls fd() for POLLIN
// beside its own descriptors, and a stop callback writes the eventfd behind it. A thread that
// also takes work posted by others may wake itself the same way with notify(), and drain() clears
// the wake-up once it has looked at what woke it.
//
// fd() is -1 when no eventfd could be made, which poll leaves out (the thread then sees the stop
// at its next turn); a thread that would otherwise sleep without end checks for it and refuses
// to start.
//
// Thread contract: built and destroyed by the thread that polls; notify() and the stop request
// may come from any thread. The callback ends before the descriptor closes, so a late stop never
// writes to a reused descriptor number.

#include <functional>
#include <optional>
#include <stop_token>

namespace quillsong {

class StopWakeup {
public:
    explicit StopWakeup(std::stop_token stop);
    ~StopWakeup();
    StopWakeup(const StopWakeup &) = delete;
    StopWakeup &operator=(const StopWakeup &) = delete;

    int fd() const { return m_fd; }
    // Makes fd() readable, as a stop request does.
    void notify() const;
    // Makes fd() unreadable again (until the next notify or stop request).
    void drain() const;

private:
    int m_fd;
    std::optional<std::stop_callback<std::function<void()>>> m_callback;
};

} // namespace quillsong
