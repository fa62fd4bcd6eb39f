#pragma once

// A shared, one-way stop request for long model work. Copies share one signal; raising it is
// never undone. Waiters wake at once when it is raised.
//
// Thread contract: every member may be called from any thread at any time.

#include <chrono>
#include <memory>

namespace quillsong {

class CancelSignal {
public:
    // A new signal that is not raised.
    CancelSignal();

    // Raises the signal and wakes every waiter.
    void cancel() const;
    bool is_cancelled() const;
    // Returns true at once when raised; otherwise waits until it is raised or timeout (measured
    // from the call) has passed, and returns whether it is raised.
    bool wait(std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace quillsong
