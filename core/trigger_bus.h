#pragma once

// The trigger bus: a bounded queue of TriggerEvents from the input listeners (any number of
// senders) to the engine worker (exactly one receiver).
//
// Senders run inside input callbacks and never wait: try_send makes at most one attempt at the
// lock and never allocates. Press-type events (TalkPressed, SendTapped, TeachTapped) are refused
// with Full when the receiver falls behind (128 queued presses, a full queue of 192, a busy lock
// or a pending latched stop), so the caller can pass the press on to the focused application.
// Critical events (TalkReleased, DeviceDisconnected, ForceStop, Cancel, Quit) are never lost:
// when the lock is busy or the queue is full they are recorded in an atomic latch that the
// receiver drains first. A latched release or device loss arrives as ForceStop; several latched
// events of one kind arrive as one. ForceStop, Cancel and Quit, and any critical event meeting
// 64 or more queued presses, drop every queued press.
//
// Waking the receiver: a latching sender cannot take the lock, so a signal on a condition
// variable could fall between the receiver's last look at the queue and its wait, and be lost
// until the receive timed out. Instead the receiver reads a wake-up sequence, announces that it
// is about to sleep, looks a last time and sleeps on a futex over that sequence; a sender that
// sees the announcement bumps the sequence and wakes it. Either the last look sees the sender's
// change or the sender sees the announcement, and a sequence bumped after the receiver read it
// makes the futex wait return at once, so no wake-up is ever lost. A sender only pays a load, plus
// an atomic add and a wake-up call that never sleeps when the receiver may be asleep.
//
// Threads: TriggerEventSender may be copied to and used on any thread (one object per thread at
// a time). TriggerEventReceiver is move-only and used by one thread. Dropping the last sender
// disconnects the bus for the receiver once nothing is left to take; dropping the receiver
// disconnects it for senders, which then get their event back with Disconnected.

#include "core/channel.h"
#include "core/result.h"
#include "core/trigger.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quillsong {

enum class RecvTimeoutError { Timeout, Disconnected };
enum class TryRecvError { Empty, Disconnected };

namespace trigger_bus {

struct Shared;

inline constexpr std::size_t queue_capacity = 192;
inline constexpr std::size_t max_queued_presses = 128;
inline constexpr std::size_t purge_threshold = 64;

} // namespace trigger_bus

namespace trigger_bus_testing {
class BusAccess;
}

class TriggerEventReceiver;

// Ends the receiver's current or next wait early, without an event: its recv_timeout then
// returns Timeout at once. It lets the receiving thread look at work that reaches it by another
// road (an inbox of commands) as soon as that work arrives. A waker is not a sender: it neither
// keeps the bus connected nor carries events. Copyable; wake never blocks and needs no lock.
class TriggerBusWaker {
public:
    // A waker of no bus: wake does nothing.
    TriggerBusWaker() = default;

    void wake() const;

private:
    friend class TriggerEventReceiver;
    friend class TriggerEventSender;
    explicit TriggerBusWaker(std::shared_ptr<trigger_bus::Shared> shared)
        : m_shared(std::move(shared)) {}

    std::shared_ptr<trigger_bus::Shared> m_shared;
};

class TriggerEventSender {
public:
    // A sender that is not connected to any bus: every send is Disconnected.
    TriggerEventSender() = default;
    TriggerEventSender(const TriggerEventSender &other);
    TriggerEventSender(TriggerEventSender &&other) noexcept;
    TriggerEventSender &operator=(const TriggerEventSender &other);
    TriggerEventSender &operator=(TriggerEventSender &&other) noexcept;
    ~TriggerEventSender();

    // Never blocks, never allocates. Full or Disconnected hands the event back.
    Result<void, TrySendError<TriggerEvent>> try_send(TriggerEvent event);
    // A waker for this bus, for a sender that changed something the receiver reads beside its
    // events; empty when the sender is not connected.
    TriggerBusWaker waker() const;

private:
    friend std::pair<TriggerEventSender, TriggerEventReceiver> trigger_channel();
    friend class trigger_bus_testing::BusAccess;
    explicit TriggerEventSender(std::shared_ptr<trigger_bus::Shared> shared)
        : m_shared(std::move(shared)) {}
    void release();

    std::shared_ptr<trigger_bus::Shared> m_shared;
};

class TriggerEventReceiver {
public:
    TriggerEventReceiver() = default;
    TriggerEventReceiver(TriggerEventReceiver &&other) noexcept = default;
    TriggerEventReceiver &operator=(TriggerEventReceiver &&other) noexcept;
    TriggerEventReceiver(const TriggerEventReceiver &) = delete;
    TriggerEventReceiver &operator=(const TriggerEventReceiver &) = delete;
    ~TriggerEventReceiver();

    // Waits at most timeout (monotonic clock) for an event. Latched events come first (Quit,
    // then Cancel, then ForceStop), then the queue in order. Disconnected when nothing is left
    // and every sender is gone.
    Result<TriggerEvent, RecvTimeoutError> recv_timeout(std::chrono::nanoseconds timeout);
    // The same, waiting on through wake-ups (each ends a recv_timeout without an event): for a
    // receiver that wants only events, such as one watching a listener that wakes the bus when
    // it starts. Timeout only once timeout has passed.
    Result<TriggerEvent, RecvTimeoutError> recv_event(std::chrono::nanoseconds timeout);
    // Takes an event without waiting for one (it does take the lock briefly).
    Result<TriggerEvent, TryRecvError> try_recv();
    // A waker for this bus; empty when the receiver is.
    TriggerBusWaker waker() const;

private:
    friend std::pair<TriggerEventSender, TriggerEventReceiver> trigger_channel();
    friend class trigger_bus_testing::BusAccess;
    explicit TriggerEventReceiver(std::shared_ptr<trigger_bus::Shared> shared)
        : m_shared(std::move(shared)) {}
    void release();

    std::shared_ptr<trigger_bus::Shared> m_shared;
};

// A new bus with room for 192 events, one sender and its receiver. Allocates only here.
std::pair<TriggerEventSender, TriggerEventReceiver> trigger_channel();

// For tests only: reach into a bus to hold its lock (forcing senders onto the latch path), to
// read its counters, and to run code at the moment the receiver is about to wait or a sender is
// about to latch.
namespace trigger_bus_testing {

struct BusState {
    std::size_t queued;
    std::size_t press_count;    // the bus's own count
    std::size_t presses_queued; // counted in the queue
    std::uint8_t latch;
    std::size_t senders;
};

class BusAccess {
public:
    static std::unique_lock<std::mutex> hold_lock(const TriggerEventReceiver &receiver);
    static std::unique_lock<std::mutex> hold_lock(const TriggerEventSender &sender);
    // Takes the lock.
    static BusState state(const TriggerEventReceiver &receiver);
    static void set_latch_bits(const TriggerEventReceiver &receiver, std::uint8_t bits);
    static void clear_latch_bits(const TriggerEventReceiver &receiver, std::uint8_t bits);
    // hook(context) runs on the receiving thread, with the lock held, each time the receiver
    // found nothing and is about to wait. Pass nullptr to remove it.
    static void set_before_wait(const TriggerEventReceiver &receiver, void (*hook)(void *),
                                void *context);
    // hook(context) runs on the sending thread each time a sender is about to latch an event,
    // after it last saw the receiver alive. Set it before any send.
    static void set_before_latch(const TriggerEventSender &sender, void (*hook)(void *),
                                 void *context);
    // hook(context) runs on the receiving thread, with the lock held, each time the receiver has
    // announced that it is about to sleep and has not yet taken its last look at the bus. Pass
    // nullptr to remove it.
    static void set_before_last_look(const TriggerEventReceiver &receiver, void (*hook)(void *),
                                     void *context);
    // hook(context) runs, with the lock held, while a press is between the queue and its
    // hand-over: on the sending thread once the press is in the queue, before the sender looks
    // at the latch again, and on the receiving thread once the press is off the queue, before
    // the receiver looks whether a latch came meanwhile. Pass nullptr to remove it.
    static void set_press_in_flight(const TriggerEventReceiver &receiver, void (*hook)(void *),
                                    void *context);
    // The wake-up call a sender makes after changing the bus, made on its own: what a sender
    // whose event was already taken does when it runs late.
    static void wake_receiver(const TriggerEventSender &sender);
};

} // namespace trigger_bus_testing

} // namespace quillsong
