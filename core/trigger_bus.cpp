#include "core/trigger_bus.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <type_traits>

namespace quillsong {

namespace {

// Latch bits. Senders set the first three without the lock; only the receiver clears them.
constexpr std::uint8_t latch_stop = 1;
constexpr std::uint8_t latch_cancel = 2;
constexpr std::uint8_t latch_quit = 4;
constexpr std::uint8_t latched_events = latch_stop | latch_cancel | latch_quit;
// Set by the receiver while it takes a press off the queue, so a sender latching meanwhile is
// noticed and the latched event overtakes that press.
constexpr std::uint8_t latch_taking_press = 8;

// A first-in first-out ring over fixed storage: it never allocates.
class Ring {
public:
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const TriggerEvent &front() const { return m_slots[m_head]; }
    const TriggerEvent &at(std::size_t i) const { return m_slots[(m_head + i) % capacity]; }

    void push_back(const TriggerEvent &event) {
        m_slots[(m_head + m_size) % capacity] = event;
        ++m_size;
    }
    void push_front(const TriggerEvent &event) {
        m_head = (m_head + capacity - 1) % capacity;
        m_slots[m_head] = event;
        ++m_size;
    }
    void pop_front() {
        m_head = (m_head + 1) % capacity;
        --m_size;
    }
    void pop_back() { --m_size; }

    // Removes every press-type event, keeping the others in their order.
    void remove_presses() {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_size; ++i) {
            const TriggerEvent event = at(i);
            if (!is_press_type(event))
                m_slots[(m_head + kept++) % capacity] = event;
        }
        m_size = kept;
    }

private:
    static constexpr std::size_t capacity = trigger_bus::queue_capacity;
    std::array<TriggerEvent, capacity> m_slots{};
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

} // namespace

struct trigger_bus::Shared {
    std::mutex mutex;
    Ring queue;                  // guarded by mutex
    std::size_t press_count = 0; // guarded by mutex: press-type events in queue
    // The receiver sleeps on this with a futex; a sender that finds the receiver asleep (or about
    // to sleep) bumps it and wakes the receiver.
    std::atomic<std::uint32_t> wake_seq{0};
    // Set by the receiver just before its last look; cleared when it wakes, or by the sender that
    // wakes it.
    std::atomic<bool> receiver_sleeping{false};
    std::atomic<std::size_t> senders{1};
    std::atomic<bool> receiver_alive{true};
    std::atomic<std::uint8_t> latch{0};
    // Set by a TriggerBusWaker, taken by the receiver, which then ends its wait.
    std::atomic<bool> woken{false};
    // Test seams. before_wait is guarded by mutex and runs when the receiver is about to wait;
    // before_latch is set before any send and runs when a sender is about to latch.
    void (*before_wait)(void *) = nullptr;
    void *before_wait_context = nullptr;
    void (*before_latch)(void *) = nullptr;
    void *before_latch_context = nullptr;
    // Guarded by mutex; runs between the receiver's announcement and its last look.
    void (*before_last_look)(void *) = nullptr;
    void *before_last_look_context = nullptr;
    // Guarded by mutex; runs while a press is between the queue and its hand-over.
    void (*press_in_flight)(void *) = nullptr;
    void *press_in_flight_context = nullptr;
};

namespace {

using trigger_bus::Shared;
using SendResult = Result<void, TrySendError<TriggerEvent>>;

SendResult refuse(TrySendErrorKind kind, const TriggerEvent &event) {
    return fail(TrySendError<TriggerEvent>{kind, event});
}

bool receiver_alive(const Shared &shared) {
    return shared.receiver_alive.load(std::memory_order_acquire);
}

std::uint8_t latched(const Shared &shared) {
    return shared.latch.load(std::memory_order_acquire) & latched_events;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t *futex_word(Shared &shared) {
    return reinterpret_cast<std::uint32_t *>(&shared.wake_seq);
}

// Announces a change (already made) to the receiver. Never blocks and needs no lock: a load, and
// only when the receiver may be asleep an atomic add and a futex wake-up, a system call that does
// not sleep. The wake-up cannot be lost: the receiver reads the sequence, then sets
// receiver_sleeping, then looks at the bus a last time, so either that look sees the change or
// this load sees the flag, and then the bumped sequence differs from the one the receiver read and
// makes its futex wait return at once if it has not begun yet.
// The first sender that finds the flag set clears it, so a burst of sends while the receiver
// sleeps makes one wake-up call, not one each.
void wake(Shared &shared) {
    if (!shared.receiver_sleeping.load(std::memory_order_seq_cst) ||
        !shared.receiver_sleeping.exchange(false, std::memory_order_seq_cst))
        return;
    shared.wake_seq.fetch_add(1, std::memory_order_seq_cst);
    ::syscall(SYS_futex, futex_word(shared), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps until the sequence differs from seen, a wake-up or the deadline (on the monotonic
// clock, as steady_clock is on Linux), whichever comes first. Spurious returns are fine: the
// caller looks again.
void sleep_unless_changed(Shared &shared, std::uint32_t seen,
                          std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        ::syscall(SYS_futex, futex_word(shared), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
        return;
    }
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    timespec until{};
    until.tv_sec = static_cast<std::time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    ::syscall(SYS_futex, futex_word(shared), FUTEX_WAIT_BITSET_PRIVATE, seen, &until, nullptr,
              FUTEX_BITSET_MATCH_ANY);
}

// The receiver's last look before it sleeps, with the lock held and receiver_sleeping set:
// whether anything arrived that pop would return, or the last sender went.
bool nothing_to_take(Shared &shared) {
    return (shared.latch.load(std::memory_order_seq_cst) & latched_events) == 0 &&
           shared.queue.empty() && shared.senders.load(std::memory_order_seq_cst) != 0 &&
           !shared.woken.load(std::memory_order_seq_cst);
}

void purge(Shared &shared) {
    shared.queue.remove_presses();
    shared.press_count = 0;
}

std::uint8_t latch_bit_for(TriggerEventKind kind) {
    switch (kind) {
    case TriggerEventKind::Cancel:
        return latch_cancel;
    case TriggerEventKind::Quit:
        return latch_quit;
    case TriggerEventKind::TalkReleased:
    case TriggerEventKind::DeviceDisconnected:
    case TriggerEventKind::ForceStop:
    case TriggerEventKind::TalkPressed:
    case TriggerEventKind::SendTapped:
    case TriggerEventKind::TeachTapped:
        break;
    }
    return latch_stop;
}

SendResult send_press(Shared &shared, const TriggerEvent &event) {
    if (latched(shared) != 0)
        return refuse(TrySendErrorKind::Full, event);
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return refuse(TrySendErrorKind::Full, event);
    if (!receiver_alive(shared))
        return refuse(TrySendErrorKind::Disconnected, event);
    if (shared.press_count >= trigger_bus::max_queued_presses ||
        shared.queue.size() >= trigger_bus::queue_capacity || latched(shared) != 0)
        return refuse(TrySendErrorKind::Full, event);
    shared.queue.push_back(event);
    ++shared.press_count;
    if (shared.press_in_flight)
        shared.press_in_flight(shared.press_in_flight_context);
    // A stop latched while we appended must not be overtaken by this press.
    if (latched(shared) != 0) {
        shared.queue.pop_back();
        --shared.press_count;
        return refuse(TrySendErrorKind::Full, event);
    }
    lock.unlock();
    wake(shared);
    return {};
}

SendResult latch_event(Shared &shared, const TriggerEvent &event) {
    // Nobody would ever take a latched event once the receiver is gone: hand it back instead of
    // reporting it delivered.
    if (!receiver_alive(shared))
        return refuse(TrySendErrorKind::Disconnected, event);
    if (shared.before_latch)
        shared.before_latch(shared.before_latch_context);
    shared.latch.fetch_or(latch_bit_for(event.kind), std::memory_order_seq_cst);
    // Looked at again once the event is in: a receiver that went away between the first look and
    // the latch never takes it either. Seen alive now, it was alive with the event in the bus,
    // the same promise a queued event gets.
    if (!receiver_alive(shared))
        return refuse(TrySendErrorKind::Disconnected, event);
    wake(shared);
    return {};
}

SendResult send_critical(Shared &shared, const TriggerEvent &event) {
    {
        std::unique_lock lock(shared.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            if (!receiver_alive(shared))
                return refuse(TrySendErrorKind::Disconnected, event);
            const bool ends_recording = event.kind == TriggerEventKind::ForceStop ||
                                        event.kind == TriggerEventKind::Cancel ||
                                        event.kind == TriggerEventKind::Quit;
            if (ends_recording || shared.press_count >= trigger_bus::purge_threshold)
                purge(shared);
            if (shared.queue.size() < trigger_bus::queue_capacity) {
                shared.queue.push_back(event);
                lock.unlock();
                wake(shared);
                return {};
            }
        }
    }
    return latch_event(shared, event);
}

// Takes the next event; the caller holds the lock.
std::optional<TriggerEvent> pop(Shared &shared) {
    for (;;) {
        std::uint8_t latch = shared.latch.load(std::memory_order_acquire);
        if ((latch & latched_events) != 0) {
            const std::uint8_t bit = (latch & latch_quit)     ? latch_quit
                                     : (latch & latch_cancel) ? latch_cancel
                                                              : latch_stop;
            // Senders only ever add bits, so this bit stays set until we clear it.
            while (!shared.latch.compare_exchange_weak(latch, latch & ~bit)) {
            }
            purge(shared);
            if (bit == latch_quit)
                return TriggerEvent::quit();
            if (bit == latch_cancel)
                return TriggerEvent::cancel();
            return TriggerEvent::force_stop();
        }
        if (shared.queue.empty())
            return std::nullopt;
        const TriggerEvent front = shared.queue.front();
        if (!is_press_type(front)) {
            shared.queue.pop_front();
            return front;
        }
        std::uint8_t idle = 0;
        if (!shared.latch.compare_exchange_strong(idle, latch_taking_press))
            continue;
        shared.queue.pop_front();
        --shared.press_count;
        if (shared.press_in_flight)
            shared.press_in_flight(shared.press_in_flight_context);
        std::uint8_t taking = latch_taking_press;
        if (shared.latch.compare_exchange_strong(taking, 0))
            return front;
        // A sender latched an event while we took the press: the latched event goes first.
        shared.queue.push_front(front);
        ++shared.press_count;
        shared.latch.fetch_and(static_cast<std::uint8_t>(~latch_taking_press));
    }
}

} // namespace

TriggerEventSender::TriggerEventSender(const TriggerEventSender &other) : m_shared(other.m_shared) {
    if (m_shared)
        m_shared->senders.fetch_add(1, std::memory_order_seq_cst);
}

// Moving hands the share over: the count stays, and the emptied sender no longer counts.
TriggerEventSender::TriggerEventSender(TriggerEventSender &&other) noexcept
    : m_shared(std::move(other.m_shared)) {}

TriggerEventSender &TriggerEventSender::operator=(const TriggerEventSender &other) {
    if (this != &other) {
        TriggerEventSender copy(other);
        release();
        m_shared = std::move(copy.m_shared);
    }
    return *this;
}

TriggerEventSender &TriggerEventSender::operator=(TriggerEventSender &&other) noexcept {
    if (this != &other) {
        release();
        m_shared = std::move(other.m_shared);
    }
    return *this;
}

TriggerEventSender::~TriggerEventSender() {
    release();
}

void TriggerEventSender::release() {
    if (!m_shared)
        return;
    if (m_shared->senders.fetch_sub(1, std::memory_order_seq_cst) == 1)
        wake(*m_shared);
    m_shared.reset();
}

Result<void, TrySendError<TriggerEvent>> TriggerEventSender::try_send(TriggerEvent event) {
    if (!m_shared || !receiver_alive(*m_shared))
        return refuse(TrySendErrorKind::Disconnected, event);
    if (is_press_type(event))
        return send_press(*m_shared, event);
    return send_critical(*m_shared, event);
}

TriggerEventReceiver &TriggerEventReceiver::operator=(TriggerEventReceiver &&other) noexcept {
    if (this != &other) {
        release();
        m_shared = std::move(other.m_shared);
    }
    return *this;
}

TriggerEventReceiver::~TriggerEventReceiver() {
    release();
}

void TriggerEventReceiver::release() {
    if (!m_shared)
        return;
    m_shared->receiver_alive.store(false, std::memory_order_release);
    wake(*m_shared);
    m_shared.reset();
}

Result<TriggerEvent, RecvTimeoutError>
TriggerEventReceiver::recv_timeout(std::chrono::nanoseconds timeout) {
    if (!m_shared)
        return fail(RecvTimeoutError::Disconnected);
    Shared &shared = *m_shared;
    const auto deadline = detail::deadline_after(timeout);
    std::unique_lock lock(shared.mutex);
    for (;;) {
        if (auto event = pop(shared))
            return *event;
        if (shared.senders.load(std::memory_order_seq_cst) == 0)
            return fail(RecvTimeoutError::Disconnected);
        if (std::chrono::steady_clock::now() >= deadline ||
            shared.woken.exchange(false, std::memory_order_seq_cst))
            return fail(RecvTimeoutError::Timeout);
        if (shared.before_wait)
            shared.before_wait(shared.before_wait_context);
        // Read the sequence, then announce the sleep, then look a last time: a sender that
        // changed the bus unseen by that look has seen the flag and bumps the sequence, so the
        // futex wait returns at once instead of sleeping through its wake-up. The sequence is
        // read before the announcement because a late wake-up (from a sender whose event was
        // already taken) may clear the flag and bump the sequence at any moment after it: read
        // afterwards, that bump would pass unnoticed and leave the receiver asleep with the flag
        // cleared, so the next sender would not wake it.
        const std::uint32_t seen = shared.wake_seq.load(std::memory_order_seq_cst);
        shared.receiver_sleeping.store(true, std::memory_order_seq_cst);
        if (shared.before_last_look)
            shared.before_last_look(shared.before_last_look_context);
        if (nothing_to_take(shared)) {
            lock.unlock();
            sleep_unless_changed(shared, seen, deadline);
            shared.receiver_sleeping.store(false, std::memory_order_seq_cst);
            lock.lock();
        }
        shared.receiver_sleeping.store(false, std::memory_order_seq_cst);
        if (std::chrono::steady_clock::now() >= deadline) {
            if (auto event = pop(shared))
                return *event;
            return fail(RecvTimeoutError::Timeout);
        }
    }
}

Result<TriggerEvent, TryRecvError> TriggerEventReceiver::try_recv() {
    if (!m_shared)
        return fail(TryRecvError::Disconnected);
    std::lock_guard lock(m_shared->mutex);
    if (auto event = pop(*m_shared))
        return *event;
    if (m_shared->senders.load(std::memory_order_seq_cst) == 0)
        return fail(TryRecvError::Disconnected);
    return fail(TryRecvError::Empty);
}

Result<TriggerEvent, RecvTimeoutError>
TriggerEventReceiver::recv_event(std::chrono::nanoseconds timeout) {
    const auto deadline = detail::deadline_after(timeout);
    for (;;) {
        auto event = recv_timeout(deadline - std::chrono::steady_clock::now());
        if (event || event.error() != RecvTimeoutError::Timeout ||
            std::chrono::steady_clock::now() >= deadline)
            return event;
    }
}

TriggerBusWaker TriggerEventReceiver::waker() const {
    return TriggerBusWaker(m_shared);
}

TriggerBusWaker TriggerEventSender::waker() const {
    return TriggerBusWaker(m_shared);
}

// The same announcement a latching sender makes: the flag is set first, so either the
// receiver's last look sees it or the wake-up finds the receiver announced.
void TriggerBusWaker::wake() const {
    if (!m_shared)
        return;
    m_shared->woken.store(true, std::memory_order_seq_cst);
    quillsong::wake(*m_shared);
}

std::pair<TriggerEventSender, TriggerEventReceiver> trigger_channel() {
    auto shared = std::make_shared<Shared>();
    return {TriggerEventSender(shared), TriggerEventReceiver(shared)};
}

namespace trigger_bus_testing {

std::unique_lock<std::mutex> BusAccess::hold_lock(const TriggerEventReceiver &receiver) {
    return std::unique_lock(receiver.m_shared->mutex);
}

std::unique_lock<std::mutex> BusAccess::hold_lock(const TriggerEventSender &sender) {
    return std::unique_lock(sender.m_shared->mutex);
}

BusState BusAccess::state(const TriggerEventReceiver &receiver) {
    Shared &shared = *receiver.m_shared;
    std::lock_guard lock(shared.mutex);
    std::size_t presses = 0;
    for (std::size_t i = 0; i < shared.queue.size(); ++i)
        presses += is_press_type(shared.queue.at(i)) ? 1 : 0;
    return BusState{shared.queue.size(), shared.press_count, presses,
                    shared.latch.load(std::memory_order_acquire), shared.senders.load()};
}

void BusAccess::set_latch_bits(const TriggerEventReceiver &receiver, std::uint8_t bits) {
    receiver.m_shared->latch.fetch_or(bits);
}

void BusAccess::clear_latch_bits(const TriggerEventReceiver &receiver, std::uint8_t bits) {
    receiver.m_shared->latch.fetch_and(static_cast<std::uint8_t>(~bits));
}

void BusAccess::set_before_wait(const TriggerEventReceiver &receiver, void (*hook)(void *),
                                void *context) {
    Shared &shared = *receiver.m_shared;
    std::lock_guard lock(shared.mutex);
    shared.before_wait = hook;
    shared.before_wait_context = context;
}

void BusAccess::set_before_latch(const TriggerEventSender &sender, void (*hook)(void *),
                                 void *context) {
    sender.m_shared->before_latch = hook;
    sender.m_shared->before_latch_context = context;
}

void BusAccess::set_before_last_look(const TriggerEventReceiver &receiver, void (*hook)(void *),
                                     void *context) {
    Shared &shared = *receiver.m_shared;
    std::lock_guard lock(shared.mutex);
    shared.before_last_look = hook;
    shared.before_last_look_context = context;
}

void BusAccess::set_press_in_flight(const TriggerEventReceiver &receiver, void (*hook)(void *),
                                    void *context) {
    Shared &shared = *receiver.m_shared;
    std::lock_guard lock(shared.mutex);
    shared.press_in_flight = hook;
    shared.press_in_flight_context = context;
}

void BusAccess::wake_receiver(const TriggerEventSender &sender) {
    wake(*sender.m_shared);
}

} // namespace trigger_bus_testing

} // namespace quillsong
