/*
 * Keeps the event queue, the waker and the closed flag under one mutex, so a post is either queued
 * before close or refused after it.
 */
#include "app/ui_proxy.h"

#include <utility>

namespace quillsong {

bool UiProxy::post(UiEvent event) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return false;
    m_queue.push_back(event);
    m_posted.notify_all();
    if (m_waker)
        m_waker();
    return true;
}

void UiProxy::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

std::vector<UiEvent> UiProxy::take_events() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_queue, {});
}

bool UiProxy::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // Testing the queue itself catches events posted before the wait and ignores spurious
    // wake-ups.
    return m_posted.wait_for(lock, timeout, [&] { return !m_queue.empty(); });
}

void UiProxy::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_queue.clear();
    m_waker = nullptr;
}

} // namespace quillsong
