#include "app/cancel_signal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quillsong {

struct CancelSignal::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool raised = false;
    std::atomic<bool> cancelled{false};
};

CancelSignal::CancelSignal() : m_state(std::make_shared<State>()) {}

void CancelSignal::cancel() const {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->raised = true;
        m_state->cancelled.store(true, std::memory_order_release);
    }
    m_state->changed.notify_all();
}

bool CancelSignal::is_cancelled() const {
    return m_state->cancelled.load(std::memory_order_acquire);
}

bool CancelSignal::wait(std::chrono::milliseconds timeout) const {
    if (is_cancelled())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait_until(lock, deadline, [this] { return m_state->raised; });
    return is_cancelled();
}

} // namespace quillsong
