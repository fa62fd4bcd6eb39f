#pragma once

// A selection copier that answers from a script. A test may hold copies on a gate: each call
// then waits until the test opens it (or one second passes, so a broken test cannot hang).

#include "platform/selection_copy.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillsong::testing {

class FakeSelectionCopier final : public SelectionCopier {
public:
    QResult<std::optional<std::string>> copy_selection() override {
        std::unique_lock lock(m_mutex);
        ++m_calls;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(1), [&] { return !m_gated; });
        if (m_throw_next) {
            m_throw_next = false;
            throw std::runtime_error("selection copy threw");
        }
        if (m_answers.empty())
            return std::optional<std::string>{};
        auto answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer;
    }

    // Queues the answer of a later call; with none queued a call copies nothing.
    void push(QResult<std::optional<std::string>> answer) {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(std::move(answer));
    }
    // The next call throws instead of answering.
    void throw_next() {
        std::lock_guard lock(m_mutex);
        m_throw_next = true;
    }
    // Calls wait until the gate opens.
    void close_gate() {
        std::lock_guard lock(m_mutex);
        m_gated = true;
    }
    void open_gate() {
        {
            std::lock_guard lock(m_mutex);
            m_gated = false;
        }
        m_changed.notify_all();
    }
    int calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Waits up to timeout until at least count calls have begun.
    bool wait_for_calls(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_calls >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QResult<std::optional<std::string>>> m_answers;
    bool m_gated = false;
    bool m_throw_next = false;
    int m_calls = 0;
};

} // namespace quillsong::testing
