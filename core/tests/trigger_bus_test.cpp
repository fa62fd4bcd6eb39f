/*
 * Exercises the channel that carries trigger events from several senders to one receiver. Presses
 * may be refused or purged, while the other events are queued or, when the queue is full or its
 * lock is busy, kept in a small latch that the receiver empties first. Table tests send a setup,
 * make one more send and compare what drain() then yields with the expected order. BusAccess reads
 * the counters, holds the lock and plants hooks that run another thread's step at an exact point.
 * The thread tests use those hooks, or plain racing senders, to check wake-ups, ordering and
 * disconnection.
 */
#include "core/trigger_bus.h"

#include "core/thread.h"
#include "testing/allocation_counter.h"
#include "testing/fake_hotkey_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <stop_token>
#include <thread>
#include <vector>

namespace quillsong {
// Lets GoogleTest print events in failure messages.
void PrintTo(const TriggerEvent &event, std::ostream *out);
// GoogleTest finds this by argument-dependent lookup, so it sits in the project's namespace and
// not in the unnamed one below, where a lookup from GoogleTest would miss it.
void PrintTo(const TriggerEvent &event, std::ostream *out) {
    *out << fmt::format("{}", event);
}
} // namespace quillsong

using namespace quillsong;
using namespace std::chrono_literals;
using trigger_bus_testing::BusAccess;
using SendResult = Result<void, TrySendError<TriggerEvent>>;

namespace {

// Device 0 is fixed, so two ids from here differ only in the control number.
TriggerId key_id(std::uint32_t control) {
    return TriggerId{TriggerSource::Keyboard, 0, control};
}

TriggerEvent press(std::uint32_t n) {
    return TriggerEvent::talk_pressed(key_id(n));
}

// Controls start at 1000, clear of the press numbers used in these tests, so press(1) and
// release(1) carry ids 1 and 1001 and a release is not the partner of a queued press.
TriggerEvent release(std::uint32_t n) {
    return TriggerEvent::talk_released(key_id(1000 + n));
}

// Numbered from 0 without gaps, so presses(127) followed by press(127) equals presses(128); the
// table below relies on that.
std::vector<TriggerEvent> presses(std::uint32_t count) {
    std::vector<TriggerEvent> events;
    for (std::uint32_t i = 0; i < count; ++i)
        events.push_back(press(i));
    return events;
}

std::vector<TriggerEvent> releases(std::uint32_t count) {
    std::vector<TriggerEvent> events;
    for (std::uint32_t i = 0; i < count; ++i)
        events.push_back(release(i));
    return events;
}

std::vector<TriggerEvent> concat(std::initializer_list<std::vector<TriggerEvent>> parts) {
    std::vector<TriggerEvent> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Sends from another thread while this one holds the bus's lock, so the send meets a busy lock.
SendResult send_while_locked(TriggerEventSender &sender, std::unique_lock<std::mutex> lock,
                             TriggerEvent event) {
    // The lock has to be held before the thread starts, otherwise the send would take the ordinary
    // path and the case would prove nothing.
    EXPECT_TRUE(lock.owns_lock());
    std::optional<SendResult> result;
    // The send needs its own thread because trying a std::mutex that the calling thread already
    // owns is undefined. Joining at once also requires that try_send does not wait for the lock:
    // this thread keeps it until the send is over, so a blocking send would hang here. The join
    // makes the result visible for the read below.
    std::thread([&] { result.emplace(sender.try_send(event)); }).join();
    return *result;
}

// Stops at the first error, whether that is Empty or Disconnected, so a test that cares about the
// difference has to call try_recv() itself.
std::vector<TriggerEvent> drain(TriggerEventReceiver &receiver) {
    std::vector<TriggerEvent> events;
    while (auto event = receiver.try_recv())
        events.push_back(*event);
    return events;
}

// One send and the state of the lock it meets. The default lets a table row write {press(0)} for a
// free lock and {stop, true} for a busy one.
struct Step {
    TriggerEvent event;
    bool lock_busy = false;
};

} // namespace

TEST(TriggerBus, RefusalPurgeAndLatchRules) {
    // A row leaves refused empty when the last send is to be accepted. Accepted does not mean
    // received: a purge may drop the event later, and a latched release comes out as a stop.
    struct Case {
        const char *what;
        std::vector<Step> setup; // each accepted
        Step send;
        std::optional<TrySendErrorKind> refused; // nothing when accepted
        std::vector<TriggerEvent> received;      // everything the receiver then gets, in order
    };
    const auto stop = TriggerEvent::force_stop();
    const auto cancel = TriggerEvent::cancel();
    const auto quit = TriggerEvent::quit();
    auto steps = [](const std::vector<TriggerEvent> &events) {
        std::vector<Step> out;
        for (const auto &event : events)
            out.push_back({event});
        return out;
    };
    // Rows come in pairs around the limits: 127 and 128 queued presses, a purge by a release at 64
    // but not at 63, and 192 events in total. Stop, cancel and quit purge even two presses. In the
    // row with the latched quit, press 0, release 1 and press 2 are queued, stop and quit are
    // latched, and release 3 is queued; the receiver gets quit, stop, release 1, release 3, as
    // taking the latch drops both presses.
    const std::vector<Case> cases = {
        {"a press beyond 128 queued presses is refused",
         steps(presses(128)),
         {press(500)},
         TrySendErrorKind::Full,
         presses(128)},
        {"127 queued presses still take one more",
         steps(presses(127)),
         {press(127)},
         {},
         presses(128)},
        {"a release purges 128 queued presses",
         steps(presses(128)),
         {release(1)},
         {},
         {release(1)}},
        {"a release purges at 64 queued presses",
         steps(presses(64)),
         {release(1)},
         {},
         {release(1)}},
        {"a release keeps 63 queued presses",
         steps(presses(63)),
         {release(1)},
         {},
         concat({presses(63), {release(1)}})},
        {"a device loss keeps a few presses",
         steps(presses(2)),
         {TriggerEvent::device_disconnected(5)},
         {},
         concat({presses(2), {TriggerEvent::device_disconnected(5)}})},
        {"a stop purges presses, keeps releases",
         steps({press(0), release(1), press(2)}),
         {stop},
         {},
         {release(1), stop}},
        {"a cancel purges presses",
         steps({press(0), release(1), press(2)}),
         {cancel},
         {},
         {release(1), cancel}},
        {"a quit purges presses",
         steps({press(0), release(1), press(2)}),
         {quit},
         {},
         {release(1), quit}},
        {"presses and releases keep their order",
         steps({press(0), release(1), press(2)}),
         {TriggerEvent::send_tapped(key_id(3))},
         {},
         {press(0), release(1), press(2), TriggerEvent::send_tapped(key_id(3))}},
        {"a full queue refuses a press",
         steps(releases(192)),
         {press(0)},
         TrySendErrorKind::Full,
         releases(192)},
        {"a full queue latches a cancel, received first",
         steps(releases(192)),
         {cancel},
         {},
         concat({{cancel}, releases(192)})},
        {"a full queue latches a release as a stop",
         steps(releases(192)),
         {release(999)},
         {},
         concat({{stop}, releases(192)})},
        {"latched quit, then latched stop, then the queue without presses",
         {{press(0)}, {release(1)}, {press(2)}, {stop, true}, {quit, true}},
         {release(3)},
         {},
         {quit, stop, release(1), release(3)}},
        {"a latched cancel refuses talk presses",
         {{cancel, true}},
         {press(0)},
         TrySendErrorKind::Full,
         {cancel}},
        {"a latched stop refuses send taps",
         {{release(0), true}},
         {TriggerEvent::send_tapped(key_id(1))},
         TrySendErrorKind::Full,
         {stop}},
        {"a latched quit refuses teach taps",
         {{quit, true}},
         {TriggerEvent::teach_tapped(key_id(1))},
         TrySendErrorKind::Full,
         {quit}},
        {"a busy lock refuses a press", {}, {press(0), true}, TrySendErrorKind::Full, {}},
        {"a busy lock latches a release as a stop", {}, {release(0), true}, {}, {stop}},
        {"a busy lock latches a device loss as a stop",
         {},
         {TriggerEvent::device_disconnected(9), true},
         {},
         {stop}},
        {"a busy lock latches a quit", {{press(0)}}, {quit, true}, {}, {quit}},
        {"latched stops come out once",
         {{release(0), true}, {release(1), true}},
         {stop, true},
         {},
         {stop}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new channel for each row, so no latch or count carries over from the row before.
        auto [sender, receiver] = trigger_channel();
        // Setup steps and the send under test go through the same path, so a row can latch events
        // first and then test a send with a free lock, or the other way round.
        auto send = [&](const Step &step) {
            if (step.lock_busy)
                return send_while_locked(sender, BusAccess::hold_lock(receiver), step.event);
            return sender.try_send(step.event);
        };
        for (const auto &step : c.setup)
            ASSERT_TRUE(send(step).has_value());
        const auto result = send(c.send);
        if (c.refused) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, *c.refused);
            // A refusal must return the very event that was sent, since the caller still has to
            // deal with it, for example by passing the key press on.
            EXPECT_EQ(result.error().value, c.send.event);
        } else {
            EXPECT_TRUE(result.has_value());
        }
        EXPECT_EQ(drain(receiver), c.received);
        const auto state = BusAccess::state(receiver);
        // An empty queue alone is not enough. A purge that removed presses without lowering
        // press_count would leave the bus refusing later presses too early, and a latch bit left
        // behind would refuse them altogether.
        EXPECT_EQ(state.queued, 0u);
        EXPECT_EQ(state.press_count, 0u);
        EXPECT_EQ(state.latch, 0);
    }
}

// The refusal lasts only as long as the latched event waits. Press 1 is refused behind the cancel,
// receiving the cancel clears the latch, and press 2 then goes through as usual.
TEST(TriggerBus, PressesFlowAgainOnceTheLatchIsTaken) {
    auto [sender, receiver] = trigger_channel();
    ASSERT_TRUE(send_while_locked(sender, BusAccess::hold_lock(receiver), TriggerEvent::cancel())
                    .has_value());
    EXPECT_FALSE(sender.try_send(press(1)).has_value());
    EXPECT_EQ(receiver.try_recv().value(), TriggerEvent::cancel());
    EXPECT_TRUE(sender.try_send(press(2)).has_value());
    EXPECT_EQ(receiver.try_recv().value(), press(2));
}

// Sets bit 8 with no latched event beside it. A sender must therefore test the bits that stand for
// events, not whether the latch is nonzero, or presses would be refused whenever the receiver is
// just taking something.
TEST(TriggerBus, TheReceiversTakingBitAloneRefusesNothing) {
    auto [sender, receiver] = trigger_channel();
    BusAccess::set_latch_bits(receiver, 8);
    const auto accepted = sender.try_send(press(1));
    // Cleared by hand before draining, because the test set the bit itself and no receive is under
    // way that would do so.
    BusAccess::clear_latch_bits(receiver, 8);
    EXPECT_TRUE(accepted.has_value());
    EXPECT_EQ(drain(receiver), std::vector<TriggerEvent>{press(1)});
}

// A release latched by another sender while a press is between the queue and its hand-over
// (the lock is held, so the release cannot queue) must not be overtaken by that press: the
// sender's second look refuses the press, so its listener passes it on; the receiver's look puts
// the press back and hands out the stop first, which then drops the press with the others.
TEST(TriggerBus, AStopLatchedWhileAPressIsInFlightGoesFirst) {
    // Has its own copy of the sender for the second thread, and a result that doubles as the mark
    // that the hook has run.
    struct Latcher {
        TriggerEventSender sender;
        std::optional<SendResult> result;
    };
    // The hook may run again when a press is handled anew, so only the first call sends. The
    // release goes from a separate thread because the hook's caller holds the lock; it finds the
    // lock busy and ends up in the latch as a stop.
    const auto latch_once = [](void *context) {
        auto &latcher = *static_cast<Latcher *>(context);
        if (!latcher.result)
            std::thread([&] {
                latcher.result.emplace(latcher.sender.try_send(release(1)));
            }).join();
    };
    {
        SCOPED_TRACE("while the press is being sent");
        auto [sender, receiver] = trigger_channel();
        Latcher latcher{sender, std::nullopt};
        BusAccess::set_press_in_flight(receiver, latch_once, &latcher);
        const auto sent = sender.try_send(press(1));
        // Shows that the hook ran at all; without it the expectations below would say nothing
        // about the race.
        ASSERT_TRUE(latcher.result.has_value());
        EXPECT_TRUE(latcher.result->has_value());
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind, TrySendErrorKind::Full);
        EXPECT_EQ(sent.error().value, press(1));
        // Only the stop is left. The refused press was handed back to its sender, so a copy still
        // in the queue would deliver it twice.
        EXPECT_EQ(drain(receiver), std::vector<TriggerEvent>{TriggerEvent::force_stop()});
    }
    {
        SCOPED_TRACE("while the press is being received");
        auto [sender, receiver] = trigger_channel();
        ASSERT_TRUE(sender.try_send(press(1)).has_value());
        Latcher latcher{sender, std::nullopt};
        BusAccess::set_press_in_flight(receiver, latch_once, &latcher);
        // The first try_recv() has the press in hand when the release is latched. It puts the
        // press back and returns the stop, which purges the press, so the second call finds
        // nothing.
        EXPECT_EQ(drain(receiver), std::vector<TriggerEvent>{TriggerEvent::force_stop()});
        ASSERT_TRUE(latcher.result.has_value());
        EXPECT_TRUE(latcher.result->has_value());
        const auto state = BusAccess::state(receiver);
        EXPECT_EQ(state.queued, 0u);
        EXPECT_EQ(state.press_count, 0u);
        EXPECT_EQ(state.latch, 0);
    }
}

// With the receiver gone, queuing or latching would accept an event that nobody can take.
// Disconnected therefore has to win over a full queue and over a busy lock, where a press would
// otherwise be refused as Full and a quit would be latched.
TEST(TriggerBus, SendsAfterTheReceiverIsGoneHandTheEventBack) {
    struct Case {
        const char *what;
        std::vector<TriggerEvent> queued_before;
        TriggerEvent event;
        bool lock_busy;
    };
    const std::vector<Case> cases = {
        {"press", {}, press(1), false},
        {"press, lock busy", {}, press(1), true},
        {"release", {}, release(1), false},
        {"quit, queue full", releases(192), TriggerEvent::quit(), false},
        {"release, lock busy", {}, release(1), true},
        {"cancel, lock busy", {}, TriggerEvent::cancel(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto [sender, receiver] = trigger_channel();
        for (const auto &event : c.queued_before)
            ASSERT_TRUE(sender.try_send(event).has_value());
        { [[maybe_unused]] auto gone = std::move(receiver); }
        // The lock is reached through the sender here, since the receiver has been moved from and
        // destroyed.
        const auto result = c.lock_busy
                                ? send_while_locked(sender, BusAccess::hold_lock(sender), c.event)
                                : sender.try_send(c.event);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, TrySendErrorKind::Disconnected);
        EXPECT_EQ(result.error().value, c.event);
    }
}

// Covers the gap the test above cannot reach: the sender has already found the receiver alive and
// chosen the latch when the receiver disappears. It has to look again after latching, or the event
// would be reported as accepted and lost.
TEST(TriggerBus, ALatchIsRefusedWhenTheReceiverWentAwayMeanwhile) {
    struct Case {
        const char *what;
        std::vector<TriggerEvent> queued_before;
        TriggerEvent event;
        bool lock_busy;
    };
    const std::vector<Case> cases = {
        {"release, lock busy", {}, release(1), true},
        {"device loss, lock busy", {}, TriggerEvent::device_disconnected(3), true},
        {"cancel, lock busy", {}, TriggerEvent::cancel(), true},
        {"quit, queue full", releases(192), TriggerEvent::quit(), false},
        {"release, queue full", releases(192), release(1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto [sender, receiver] = trigger_channel();
        for (const auto &event : c.queued_before)
            ASSERT_TRUE(sender.try_send(event).has_value());
        // The receiver goes away after the sender saw it alive and just before it latches.
        std::optional<TriggerEventReceiver> alive(std::move(receiver));
        // In the busy-lock rows the hook destroys the receiver while the test thread still holds
        // the lock and waits for the send. Dropping a receiver must therefore not need that lock,
        // or these rows would hang.
        BusAccess::set_before_latch(
            sender,
            [](void *context) {
                static_cast<std::optional<TriggerEventReceiver> *>(context)->reset();
            },
            &alive);
        const auto result = c.lock_busy
                                ? send_while_locked(sender, BusAccess::hold_lock(sender), c.event)
                                : sender.try_send(c.event);
        // The hook empties the optional, so a receiver that is still there means the send never
        // got as far as the latch.
        EXPECT_FALSE(alive.has_value()) << "the latch path was not taken";
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, TrySendErrorKind::Disconnected);
        EXPECT_EQ(result.error().value, c.event);
    }
}

TEST(TriggerBus, ReceiverSeesDisconnectionOnlyWhenNothingIsLeft) {
    auto [sender, receiver] = trigger_channel();
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty);
    EXPECT_EQ(receiver.recv_timeout(1ms).error(), RecvTimeoutError::Timeout);
    ASSERT_TRUE(sender.try_send(press(1)).has_value());
    // Press 1 is queued and release 2 is latched as a stop. After the sender is gone the stop
    // still arrives and takes the press with it, so the next receive reports Disconnected although
    // a press had been accepted.
    ASSERT_TRUE(send_while_locked(sender, BusAccess::hold_lock(receiver), release(2)).has_value());
    { [[maybe_unused]] auto gone = std::move(sender); }
    EXPECT_EQ(receiver.recv_timeout(1s).value(), TriggerEvent::force_stop());
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(receiver.recv_timeout(1s).error(), RecvTimeoutError::Disconnected);
}

// The count decides when the receiver sees the end. A copy that was not counted would disconnect
// the bus while a sender is still in use; a move counted twice would keep the receiver waiting
// after the last sender has gone.
TEST(TriggerBus, CopiesCountAsSendersAndMovesDoNot) {
    auto [sender, receiver] = trigger_channel();
    TriggerEventSender copy = sender;
    TriggerEventSender assigned;
    assigned = copy;
    // The three are sender, copy and assigned; the default-made sender counts only once it has
    // been assigned from copy.
    EXPECT_EQ(BusAccess::state(receiver).senders, 3u);

    TriggerEventSender moved = std::move(sender);
    { TriggerEventSender moved_again(std::move(moved)); } // drops one share
    assigned = std::move(copy);                           // replaces one share with another
    // Moving sender to moved leaves the count at 3, dropping moved_again makes it 2, and the move
    // assignment gives up the old share of assigned, which makes it 1.
    EXPECT_EQ(BusAccess::state(receiver).senders, 1u);
    // A moved-from sender has no bus, so it answers Disconnected, while the receiver still sees
    // Empty because assigned is alive.
    EXPECT_EQ(sender.try_send(press(1)).error().kind, TrySendErrorKind::Disconnected);
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty);

    ASSERT_TRUE(assigned.try_send(press(2)).has_value());
    assigned = TriggerEventSender();
    EXPECT_EQ(BusAccess::state(receiver).senders, 0u);
    EXPECT_EQ(receiver.try_recv().value(), press(2));
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Disconnected);
}

TEST(TriggerBus, SendingAndReceivingAllocateNothing) {
    {
        quillsong::testing::CountAllocations counting;
        // Proves that the counter sees allocations, since a count of zero further down would
        // otherwise mean nothing. The volatile pointer keeps the allocation from being optimised
        // away.
        void *volatile sink = ::operator new(16);
        ::operator delete(sink);
        ASSERT_GT(counting.count(), 0u) << "the allocation counter is not in place";
    }
    // Made outside the counted scope, as only sending, receiving and copying a sender have to do
    // without allocations, not setting up the channel.
    auto [sender, receiver] = trigger_channel();
    std::size_t refused = 0;
    std::size_t received = 0;
    std::size_t allocations = 0;
    {
        quillsong::testing::CountAllocations counting;
        // In a round 128 of 200 presses fit and 72 are refused. The release purges them and takes
        // one place, 191 of the next 200 fill the queue to 192, and the last 9 share one latched
        // stop; the cancel is latched too. Later rounds repeat this on storage that has already
        // been used.
        for (std::uint32_t round = 0; round < 3; ++round) {
            TriggerEventSender copy = sender;
            for (std::uint32_t i = 0; i < 200; ++i) // fills to 128 presses, then refused
                refused += copy.try_send(press(i)).has_value() ? 0 : 1;
            refused += copy.try_send(release(0)).has_value() ? 0 : 1; // purges
            for (std::uint32_t i = 0; i < 200; ++i) // fills the queue, then latches
                refused += copy.try_send(release(i)).has_value() ? 0 : 1;
            refused += copy.try_send(TriggerEvent::cancel()).has_value() ? 0 : 1;
            while (receiver.try_recv())
                ++received;
            // The queue is empty by now and senders are alive, so this adds nothing to received;
            // it puts the timed receive under the counter as well.
            received += receiver.recv_timeout(0ms).has_value() ? 1 : 0;
        }
        // Read before the scope ends and before the expectations, so that GoogleTest's own
        // allocations stay out of the count.
        allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(refused, 3u * 72u);
    EXPECT_EQ(received, 3u * (1u + 1u + 192u)); // latched cancel and stop, then the queue
}

// The receiver asks for an hour, so only a wake-up that is never lost can hand it the event; the
// test gives up after a generous deadline instead of hanging.
TEST(TriggerBusThreads, ALatchedEventWakesAReceiverThatWasAboutToWait) {
    struct Case {
        const char *what;
        TriggerEvent event;
        TriggerEvent received;
    };
    const std::vector<Case> cases = {
        {"cancel", TriggerEvent::cancel(), TriggerEvent::cancel()},
        {"quit", TriggerEvent::quit(), TriggerEvent::quit()},
        {"release, received as a stop", release(1), TriggerEvent::force_stop()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto [sender, receiver] = trigger_channel();
        struct Hook {
            TriggerEventSender *sender;
            TriggerEvent event;
            bool fired = false;
            std::optional<SendResult> result{};
        } hook{&sender, c.event, false, {}};
        // Runs on the receiving thread while it holds the lock, right before it waits: the
        // sender finds the lock busy and latches, and its wake-up comes before anyone waits.
        BusAccess::set_before_wait(
            receiver,
            [](void *context) {
                // fired is a plain bool because only the receiving thread touches it. It keeps a
                // second pass through the hook from sending again.
                auto &h = *static_cast<Hook *>(context);
                if (h.fired)
                    return;
                h.fired = true;
                // The join returns while the receiver still holds the lock and is not yet waiting,
                // so a bare notification sent now would reach nobody. The receiver has to notice
                // the latched event or the stored wake-up before it sleeps.
                std::thread([&h] { h.result.emplace(h.sender->try_send(h.event)); }).join();
            },
            &hook);
        auto waiting = std::async(std::launch::async,
                                  [&receiver = receiver] { return receiver.recv_timeout(1h); });
        if (waiting.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the latched event's wake-up was lost";
            // Wakes the receiver through the queue, so the test can end.
            BusAccess::set_before_wait(receiver, nullptr, nullptr);
            (void)sender.try_send(TriggerEvent::quit());
        }
        // get() waits for the receiving thread to finish, which makes the hook's result safe to
        // read without a lock.
        const auto event = waiting.get();
        ASSERT_TRUE(hook.result.has_value());
        EXPECT_TRUE(hook.result->has_value());
        EXPECT_EQ(event.value(), c.received);
    }
}

// A sender wakes the receiver only after its change is in, so its wake-up can come late, when
// the receiver has already taken that event and is settling down to sleep again. Such a late
// wake-up must not use up the receiver's announcement: the next sender still has to wake it.
TEST(TriggerBusThreads, ALateWakeUpDoesNotSwallowTheNextSendersWakeUp) {
    auto [sender, receiver] = trigger_channel();
    // looks is atomic because the test thread polls it while the receiving thread counts it up.
    struct Hook {
        TriggerEventSender *sender;
        std::atomic<int> looks{0};
    } hook{&sender};
    BusAccess::set_before_last_look(
        receiver,
        [](void *context) {
            auto &h = *static_cast<Hook *>(context);
            // Only the first look gets the stray wake-up. It comes without an event, so the
            // receiver has to go back to waiting and be ready to be woken again.
            if (h.looks.fetch_add(1) == 0)
                BusAccess::wake_receiver(*h.sender);
        },
        &hook);
    // Declared after the hook and the channel on purpose: the future's destructor waits for the
    // receive to end, so an early return from a failed assertion does not destroy what the other
    // thread still uses.
    auto waiting = std::async(std::launch::async,
                              [&receiver = receiver] { return receiver.recv_timeout(30s); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (hook.looks.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(hook.looks.load(), 0) << "the receiver never got ready to sleep";
    std::this_thread::sleep_for(50ms); // let it fall asleep; a sound bus passes either way
    // A cancel arrives as itself whether it is queued or, meeting the lock, latched.
    ASSERT_TRUE(sender.try_send(TriggerEvent::cancel()).has_value());
    // Shorter than the receiver's own 30 seconds, so that a receive that merely runs into its
    // deadline does not pass for one that was woken.
    const bool woken = waiting.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the send's wake-up was lost";
    EXPECT_EQ(waiting.get().value(), TriggerEvent::cancel());
}

// A wake-up carries no event, so recv_timeout() reports it as Timeout, the same as an expired
// wait; only the elapsed time tells them apart. It is remembered if it comes before the wait.
TEST(TriggerBus, AWakeEndsOneWaitWithoutAnEventAndKeepsNothingConnected) {
    auto [sender, receiver] = trigger_channel();
    const TriggerBusWaker waker = receiver.waker();
    // A wake-up given before the wait ends it at once, and only that one wait.
    waker.wake();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_timeout(60s).error(), RecvTimeoutError::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the wake-up was not seen";
    EXPECT_EQ(receiver.recv_timeout(1ms).error(), RecvTimeoutError::Timeout);
    // Events go before a wake-up.
    waker.wake();
    ASSERT_TRUE(sender.try_send(release(1)).has_value());
    EXPECT_EQ(receiver.recv_timeout(60s).value(), release(1));
    // The wake-up given before release 1 was sent is still pending after that event, and it ends
    // this wait.
    EXPECT_EQ(receiver.recv_timeout(60s).error(), RecvTimeoutError::Timeout);
    // A waker is no sender: the bus disconnects when the last sender goes.
    { [[maybe_unused]] auto gone = std::move(sender); }
    EXPECT_EQ(receiver.recv_timeout(60s).error(), RecvTimeoutError::Disconnected);
    // A waker that was never tied to a receiver must accept the call as well.
    TriggerBusWaker{}.wake();
}

// The wake comes after the receiver has decided to sleep but before its last check, the latest
// point at which that check can still see it. A single look shows that the receive ended there
// instead of going round again.
TEST(TriggerBusThreads, AWakeGivenJustBeforeTheLastLookIsNotLost) {
    auto [sender, receiver] = trigger_channel();
    struct Hook {
        TriggerBusWaker waker;
        std::atomic<int> looks{0};
    } hook{receiver.waker()};
    BusAccess::set_before_last_look(
        receiver,
        [](void *context) {
            auto &h = *static_cast<Hook *>(context);
            if (h.looks.fetch_add(1) == 0)
                h.waker.wake();
        },
        &hook);
    auto waiting = std::async(std::launch::async,
                              [&receiver = receiver] { return receiver.recv_timeout(60s); });
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the wake-up was lost";
    EXPECT_EQ(waiting.get().error(), RecvTimeoutError::Timeout);
    EXPECT_EQ(hook.looks.load(), 1);
}

TEST(TriggerBusThreads, DroppingTheLastSenderWakesAWaitingReceiver) {
    auto [sender, receiver] = trigger_channel();
    auto copy = sender;
    auto waiting = std::async(std::launch::async,
                              [&receiver = receiver] { return receiver.recv_timeout(60s); });
    std::this_thread::sleep_for(20ms); // let it wait; the outcome does not depend on this
    { [[maybe_unused]] auto gone = std::move(sender); }
    { [[maybe_unused]] auto gone = std::move(copy); }
    // The limit is well below the 60 seconds the receiver asked for, so a drop that fails to wake
    // it shows up here.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), RecvTimeoutError::Disconnected);
}

// Three senders race one receiver that falls behind now and then, so presses are refused and
// critical events go through the queue, the purge and the latch.
TEST(TriggerBusThreads, CriticalEventsArriveOnceAndPressesAreCounted) {
    constexpr int senders = 3;
    constexpr std::uint32_t sends_per_sender = 20000;
    // What one sender did, written by its thread alone and read after the join. Packed bits make
    // separate objects necessary: two threads writing different elements of one vector<bool> would
    // race.
    struct Sent {
        std::vector<bool> accepted_press = std::vector<bool>(sends_per_sender, false);
        std::vector<bool> identified_critical = std::vector<bool>(sends_per_sender, false);
        std::size_t stops = 0, cancels = 0, quits = 0, failed_criticals = 0;
    };
    std::vector<Sent> sent(senders);
    auto [sender, receiver] = trigger_channel();

    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        // tx is a copy of the sender that goes away with its thread. Since the original is dropped
        // after the loop, the receiver sees Disconnected once the last thread has finished, which
        // is what ends the receiving loop.
        threads.emplace_back([&sent, s, tx = sender] mutable {
            Sent &mine = sent[s];
            std::uint32_t rng = 2463534242u + static_cast<std::uint32_t>(s);
            for (std::uint32_t seq = 0; seq < sends_per_sender; ++seq) {
                // A xorshift step, which would stay at zero forever from a zero seed. The fixed
                // seeds differ by sender and give the same choice of events in every run; only the
                // timing varies.
                rng ^= rng << 13;
                rng ^= rng >> 17;
                rng ^= rng << 5;
                const TriggerId id{TriggerSource::Synthetic, static_cast<std::uint64_t>(s), seq};
                const std::uint32_t pick = rng % 100;
                TriggerEvent event;
                // Out of 100 picks, 55 are presses of three kinds, 30 releases, 8 device losses, 3
                // stops, 2 cancels and 2 quits.
                if (pick < 55)
                    event = (pick % 3 == 0)   ? TriggerEvent::talk_pressed(id)
                            : (pick % 3 == 1) ? TriggerEvent::send_tapped(id)
                                              : TriggerEvent::teach_tapped(id);
                else if (pick < 85)
                    event = TriggerEvent::talk_released(id);
                else if (pick < 93)
                    event = TriggerEvent::device_disconnected((std::uint64_t(s) << 32) | seq);
                else if (pick < 96)
                    event = TriggerEvent::force_stop();
                else if (pick < 98)
                    event = TriggerEvent::cancel();
                else
                    event = TriggerEvent::quit();
                const bool ok = tx.try_send(event).has_value();
                // Bursts with short pauses: the receiver mostly keeps up, so events go through
                // the queue as well as the latch.
                if (seq % 8 == 7)
                    std::this_thread::sleep_for(20us);
                // A refused press is allowed, so its outcome is only noted. For the other events a
                // refusal counts as a failure, because the receiver outlives the sending threads.
                if (is_press_type(event)) {
                    mine.accepted_press[seq] = ok;
                    continue;
                }
                mine.failed_criticals += ok ? 0 : 1;
                if (event.kind == TriggerEventKind::ForceStop)
                    ++mine.stops;
                else if (event.kind == TriggerEventKind::Cancel)
                    ++mine.cancels;
                else if (event.kind == TriggerEventKind::Quit)
                    ++mine.quits;
                else
                    mine.identified_critical[seq] = true;
            }
        });
    }
    { [[maybe_unused]] auto gone = std::move(sender); }

    std::vector<TriggerEvent> received;
    std::size_t invariant_breaks = 0;
    std::size_t timeouts = 0;
    for (;;) {
        const auto event = receiver.recv_timeout(5s);
        if (!event) {
            if (event.error() == RecvTimeoutError::Disconnected)
                break;
            if (++timeouts > 2)
                break; // senders never wait, so this means the bus stopped waking us
            continue;
        }
        received.push_back(*event);
        if (received.size() % 256 == 0) {
            const auto state = BusAccess::state(receiver);
            // Compares the running press count with the presses really in the queue, while senders
            // are still adding and purging.
            if (state.press_count != state.presses_queued || state.queued > 192)
                ++invariant_breaks;
        }
        if (received.size() % 1024 == 0)
            std::this_thread::sleep_for(1ms); // fall behind for a moment
    }
    // Joined before the first assertion that can return, since destroying a std::thread that is
    // still joinable ends the program.
    for (auto &thread : threads)
        thread.join();
    ASSERT_EQ(timeouts, 0u);
    EXPECT_EQ(invariant_breaks, 0u);

    // Per sender, everything that arrives as itself arrives once and in the order sent.
    std::vector<std::int64_t> last_seq(senders, -1);
    std::size_t stops = 0, cancels = 0, quits = 0, identified_received = 0;
    std::size_t order_breaks = 0, strangers = 0;
    for (const auto &event : received) {
        if (event.kind == TriggerEventKind::ForceStop) {
            ++stops;
            continue;
        }
        if (event.kind == TriggerEventKind::Cancel) {
            ++cancels;
            continue;
        }
        if (event.kind == TriggerEventKind::Quit) {
            ++quits;
            continue;
        }
        const bool device_loss = event.kind == TriggerEventKind::DeviceDisconnected;
        // Undoes the packing on the sending side, where a device loss has only one number for both
        // values: sender 2 with seq 5 is sent as (2 << 32) | 5 and splits into 2 and 5 again.
        const auto s = device_loss ? event.device >> 32 : event.id.device;
        const auto seq = device_loss ? static_cast<std::uint32_t>(event.device) : event.id.control;
        if (s >= senders || seq >= sends_per_sender) {
            ++strangers;
            continue;
        }
        // An event counts as a stranger when its sender did not record it, or when it is a press
        // that was reported as refused. An accepted press that is missing is no error, as a purge
        // may have dropped it.
        const bool known =
            is_press_type(event) ? sent[s].accepted_press[seq] : sent[s].identified_critical[seq];
        strangers += known ? 0 : 1;
        identified_received += is_press_type(event) ? 0 : 1;
        // Catches repeats as well as swaps: after seq 7, both another 7 and a 5 count. Starting at
        // -1 lets seq 0 pass.
        if (static_cast<std::int64_t>(seq) <= last_seq[s])
            ++order_breaks;
        last_seq[s] = seq;
    }
    EXPECT_EQ(strangers, 0u);
    EXPECT_EQ(order_breaks, 0u);

    std::size_t identified_sent = 0, stops_sent = 0, cancels_sent = 0, quits_sent = 0;
    for (const auto &mine : sent) {
        EXPECT_EQ(mine.failed_criticals, 0u);
        for (bool b : mine.identified_critical)
            identified_sent += b ? 1 : 0;
        stops_sent += mine.stops;
        cancels_sent += mine.cancels;
        quits_sent += mine.quits;
    }
    // A critical event missing as itself was latched, and a latch comes out as one stop.
    const std::size_t latched_away = identified_sent - identified_received;
    EXPECT_LE(identified_received, identified_sent);
    if (latched_away > 0) {
        EXPECT_GE(stops, 1u);
    }
    // Bounds instead of equality, because latched events of one kind merge. If 100 releases and
    // device losses were sent and 97 arrived, 3 were latched, which adds at least one stop but no
    // more than 3.
    EXPECT_LE(stops, stops_sent + latched_away);
    EXPECT_LE(cancels, cancels_sent);
    EXPECT_LE(quits, quits_sent);
    EXPECT_GE(cancels, cancels_sent > 0 ? 1u : 0u);
    EXPECT_GE(quits, quits_sent > 0 ? 1u : 0u);
    const auto state = BusAccess::state(receiver);
    EXPECT_EQ(state.queued, 0u);
    EXPECT_EQ(state.press_count, 0u);
    EXPECT_EQ(state.latch, 0);
}

// The listener side of the contract: a press the bus refuses goes on to the focused application,
// while a release still reaches the engine (here as a purge of the queued presses).
TEST(TriggerBusThreads, AListenerPassesRefusedPressesThroughAndStopsOnTheFlag) {
    // The queue starts with as many presses as it accepts, so press 900 is refused and passed
    // through. Release 901 purges the queue, which makes room for press 902, and those two are
    // what the receiver finds at the end.
    auto [sender, receiver] = trigger_channel();
    for (std::uint32_t i = 0; i < trigger_bus::max_queued_presses; ++i)
        ASSERT_TRUE(sender.try_send(press(i)).has_value());
    quillsong::testing::FakeHotkeyListener listener({press(900), release(901), press(902)});
    listener.result = QuillsongError::hotkey("event tap lost");
    std::stop_source stop;
    std::optional<QResult<void>> outcome;
    auto thread = spawn_thread("listener",
                               [&, tx = sender] { outcome = listener.run(tx, stop.get_token()); });
    ASSERT_TRUE(thread);
    EXPECT_FALSE(thread->wait_for(20ms)) << "the listener runs until the stop flag is set";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The stop is requested only after the script has been sent, so that it cannot cut the three
    // events short; the deadline keeps a stuck listener from blocking this loop.
    while (!listener.script_sent.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    stop.request_stop();
    EXPECT_FALSE(thread->join());

    EXPECT_EQ(listener.passed_through(), std::vector<TriggerEvent>{press(900)});
    EXPECT_EQ(listener.swallowed(), (std::vector<TriggerEvent>{release(901), press(902)}));
    EXPECT_TRUE(listener.lost().empty());
    EXPECT_EQ(*listener.log, (std::vector<std::string>{"listener.run", "listener.stop"}));
    // Written by the listener's thread and read only after the join, which is why it needs no
    // lock.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error().display(), "hotkey/input error: event tap lost");
    EXPECT_EQ(drain(receiver), (std::vector<TriggerEvent>{release(901), press(902)}));
}
