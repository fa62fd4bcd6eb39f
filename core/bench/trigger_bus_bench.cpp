// The trigger bus against a plain baseline: a std::mutex, a std::deque bounded at the same 192
// events and a condition variable, with the same never-waiting send. Each runs with a receiver
// draining on its own thread.
//
// *_Send: cost of one send from an input callback (the figure that matters: callbacks must not
// stall), with the receiver draining concurrently. *_Latency: one event at a time from send until
// the waiting receiver has it, reported as p50_ns and p99_ns.

#include "core/trigger_bus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace quillsong;
using namespace std::chrono_literals;

namespace {

class Bus {
public:
    bool send(const TriggerEvent &event) { return m_tx.try_send(event).has_value(); }
    std::optional<TriggerEvent> recv(std::chrono::milliseconds timeout) {
        auto event = m_rx.recv_timeout(timeout);
        if (!event)
            return std::nullopt;
        return *event;
    }

private:
    std::pair<TriggerEventSender, TriggerEventReceiver> m_ends = trigger_channel();
    TriggerEventSender &m_tx = m_ends.first;
    TriggerEventReceiver &m_rx = m_ends.second;
};

class MutexDeque {
public:
    bool send(const TriggerEvent &event) {
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.size() >= trigger_bus::queue_capacity)
                return false;
            m_queue.push_back(event);
        }
        m_wake.notify_one();
        return true;
    }
    std::optional<TriggerEvent> recv(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_for(lock, timeout, [&] { return !m_queue.empty(); }))
            return std::nullopt;
        const TriggerEvent event = m_queue.front();
        m_queue.pop_front();
        return event;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<TriggerEvent> m_queue;
};

template <class Queue> class Drainer {
public:
    explicit Drainer(Queue &queue)
        : m_thread([this, &queue] {
              while (!m_stop.load(std::memory_order_acquire)) {
                  if (queue.recv(20ms))
                      m_received.fetch_add(1, std::memory_order_release);
              }
          }) {}
    ~Drainer() {
        m_stop.store(true, std::memory_order_release);
        m_thread.join();
    }
    std::uint64_t received() const { return m_received.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_received{0};
    std::thread m_thread;
};

TriggerEvent event_number(std::uint64_t n) {
    const TriggerId id{TriggerSource::Keyboard, 0, static_cast<std::uint32_t>(n / 2)};
    return n % 2 == 0 ? TriggerEvent::talk_pressed(id) : TriggerEvent::talk_released(id);
}

template <class Queue> void send(benchmark::State &state) {
    Queue queue;
    Drainer drainer(queue);
    std::uint64_t n = 0, accepted = 0;
    for (auto _ : state) {
        accepted += queue.send(event_number(n++)) ? 1 : 0;
    }
    state.counters["accepted"] =
        benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
    state.counters["refused_pct"] =
        n == 0 ? 0.0 : 100.0 * static_cast<double>(n - accepted) / static_cast<double>(n);
}

template <class Queue> void latency(benchmark::State &state) {
    Queue queue;
    Drainer drainer(queue);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::uint64_t n = 0, refused = 0;
    for (auto _ : state) {
        const auto expected = drainer.received() + 1;
        const TriggerEvent event = event_number(n++);
        auto start = std::chrono::steady_clock::now();
        // A press meeting the receiver's lock is refused (and would go to the focused
        // application); measure from the send that was taken.
        while (!queue.send(event)) {
            ++refused;
            start = std::chrono::steady_clock::now();
        }
        while (drainer.received() < expected) {
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (samples.size() < samples.capacity())
            samples.push_back(took.count() * 1e9);
        // Let the receiver go back to waiting, so every event has to wake it.
        std::this_thread::sleep_for(50us);
    }
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["refused"] = static_cast<double>(refused);
}

void BM_TriggerBus_Send(benchmark::State &state) {
    send<Bus>(state);
}
void BM_MutexDequeBaseline_Send(benchmark::State &state) {
    send<MutexDeque>(state);
}
void BM_TriggerBus_Latency(benchmark::State &state) {
    latency<Bus>(state);
}
void BM_MutexDequeBaseline_Latency(benchmark::State &state) {
    latency<MutexDeque>(state);
}

} // namespace

BENCHMARK(BM_TriggerBus_Send);
BENCHMARK(BM_MutexDequeBaseline_Send);
BENCHMARK(BM_TriggerBus_Latency)->UseManualTime()->Iterations(5000);
BENCHMARK(BM_MutexDequeBaseline_Latency)->UseManualTime()->Iterations(5000);
