#pragma once

// A correction monitor that records how it was armed and hands out the events a test queues.
// Safe to drive from a test thread while the engine worker polls it.

#include "platform/correction_monitor.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

class FakeCorrectionMonitor final : public CorrectionMonitor {
public:
    struct Arming {
        std::string text;
        std::chrono::milliseconds window;
        std::uint64_t generation;

        bool operator==(const Arming &) const = default;
    };

    std::uint64_t arm(std::string text, std::chrono::milliseconds window) override {
        std::lock_guard lock(m_mutex);
        // Wraps past the largest value to 1, never to 0.
        m_generation = m_generation == UINT64_MAX ? 1 : m_generation + 1;
        m_armings.push_back({std::move(text), window, m_generation});
        return m_generation;
    }
    std::uint64_t generation() const override {
        std::lock_guard lock(m_mutex);
        return m_generation;
    }
    std::optional<CorrectionEvent> try_recv() override {
        std::lock_guard lock(m_mutex);
        if (m_events.empty())
            return std::nullopt;
        CorrectionEvent event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

    // Queues an event for try_recv.
    void push(CorrectionEvent event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<Arming> armings() const {
        std::lock_guard lock(m_mutex);
        return m_armings;
    }
    // Whether every queued event was taken.
    bool drained() const {
        std::lock_guard lock(m_mutex);
        return m_events.empty();
    }

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_generation = 0;
    std::vector<Arming> m_armings;
    std::deque<CorrectionEvent> m_events;
};

} // namespace quillsong::testing
