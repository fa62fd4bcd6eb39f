/*
 * Raises and polls the stop source directly, but waits through its token.
 */
#include "core/cancel_signal.h"

#include "core/thread.h"

namespace quillsong {

void CancelSignal::cancel() const {
    m_source.request_stop();
}

bool CancelSignal::is_cancelled() const {
    return m_source.stop_requested();
}

bool CancelSignal::wait(std::chrono::milliseconds timeout) const {
    // A raised signal returns true even with a zero timeout.
    if (is_cancelled())
        return true;
    return wait_for_stop(m_source.get_token(), timeout);
}

} // namespace quillsong
