#pragma once

// A shared, one-way stop request for long model work: a std::stop_source that copies share.
// Raising it is never undone. Waiters wake at once when it is raised, and work that takes a
// std::stop_token can be handed token().
//
// Thread contract: every member may be called from any thread at any time.

#include <chrono>
#include <stop_token>

namespace quillsong {

class CancelSignal {
public:
    // A new signal that is not raised.
    CancelSignal() = default;

    // Raises the signal and wakes every waiter.
    void cancel() const;
    bool is_cancelled() const;
    // Returns true at once when raised; otherwise waits until it is raised or timeout (measured
    // from the call) has passed, and returns whether it is raised.
    bool wait(std::chrono::milliseconds timeout) const;
    // A token that reports the signal (stop_requested once raised).
    std::stop_token token() const { return m_source.get_token(); }

private:
    // Copies of a stop source share its state; request_stop is const in effect, so the source
    // is mutable to keep cancel() callable on a const signal.
    mutable std::stop_source m_source;
};

} // namespace quillsong
