#include "app/cancel_signal.h"

#include <condition_variable>
#include <mutex>

namespace quillsong {

void CancelSignal::cancel() const {
    m_source.request_stop();
}

bool CancelSignal::is_cancelled() const {
    return m_source.stop_requested();
}

bool CancelSignal::wait(std::chrono::milliseconds timeout) const {
    if (is_cancelled())
        return true;
    // The stop request wakes this wait through the token's own callback.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return woken.wait_for(lock, m_source.get_token(), timeout, [] { return false; }) ||
           is_cancelled();
}

} // namespace quillsong
