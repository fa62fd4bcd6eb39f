/*
 * Pins down the behaviour of the result, UTF-8, thread and channel helpers through small cases
 * with exact expected values. The single-threaded channel tests use both ends in a fixed order and
 * check which error a refused send or an empty receive reports. The threaded ones move an end into
 * a worker, which ends up dropping it or sending through it, while the test watches the other end.
 * An end is dropped on purpose by moving it into a local named gone in a scope of its own. Short
 * sleeps let a wait begin first; timeouts of many seconds are upper bounds that a passing run does
 * not use up.
 */
#include "core/channel.h"
#include "core/result.h"
#include "core/thread.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

using namespace quillsong;
using namespace std::chrono_literals;

namespace {

Result<int, std::string> parse_positive(int value) {
    if (value <= 0)
        return fail(std::string("not positive"));
    return value;
}

// TRY yields the value on success and otherwise returns the error from this function: 4 gives v =
// 4 and a result of 8, while -1 leaves before the multiplication.
Result<int, std::string> doubled(int value) {
    const int v = TRY(parse_positive(value));
    return v * 2;
}

// The value type differs from that of the called function: TRY passes on just the error, so a
// failed Result<int> can leave through a Result<void>. Zero counts as not positive.
Result<void, std::string> check(int value) {
    TRY(parse_positive(value));
    return {};
}

} // namespace

TEST(Result, TryPropagatesErrorsAndYieldsValues) {
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(-1).error(), "not positive");
    EXPECT_TRUE(check(1).has_value());
    EXPECT_EQ(check(0).error(), "not positive");
}

TEST(Utf8, ValidationNamesTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        std::string expected; // empty when valid
    };
    // For an invalid sequence the length counts the bytes that still formed a valid prefix, and at
    // least one: E2 82 followed by x gives 2, while ED A0 gives 1 because A0 cannot follow ED.
    // Input that merely ends too early is called incomplete and gets no length. The index is a
    // byte offset.
    const std::vector<Case> cases = {
        {"plain ascii", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", ""},
        {"\xEF\xBB\xBFwith bom", ""},
        {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // > U+10FFFF
    };
    for (const auto &c : cases) {
        const auto error = utf8::validate(c.bytes);
        // No error maps to an empty string, so valid and bad input share one check.
        EXPECT_EQ(error ? error->describe() : std::string(), c.expected) << c.bytes;
    }
}

TEST(Utf8, LossyReplacesEachBadSequence) {
    // The literals are split because b is a hex digit and would otherwise be read as part of the
    // escape before it. The cut-off pair E2 82 becomes one U+FFFD, not two.
    EXPECT_EQ(utf8::lossy("a\xFF"
                          "b\xE2\x82"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(Utf8, ByteBoundsCountBytes) {
    // 32 two-byte characters make exactly 64 bytes, which is still allowed; one more ASCII letter
    // makes 65 bytes in 33 characters and is refused.
    std::string e32;
    for (int i = 0; i < 32; ++i)
        e32 += "\xC3\xA9";
    EXPECT_FALSE(utf8::check_max_bytes("name", e32, 64));
    EXPECT_EQ(utf8::check_max_bytes("name", e32 + "x", 64),
              "name is 65 UTF-8 bytes; at most 64 are allowed");
    // A cut at 3 would fall between C3 and A9, so the result backs up to the 2 bytes before that
    // character.
    EXPECT_EQ(utf8::truncate_to_boundary("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(os_thread_name("quillsong-config-save"), "quillsong-confi");
}

TEST(WorkerThread, ReportsWhatEscapedItsBodyToTheJoiner) {
    auto clean = spawn_thread("quillsong-test-clean", [] {});
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->join(), std::nullopt);

    // Written by the worker through a reference and read after join, which orders the two
    // accesses. It is declared before the handle so that it still exists if the handle's
    // destructor has to join.
    std::string seen_name;
    auto failing = spawn_thread("quillsong-test-failing-worker", [&] {
        seen_name = current_thread_name();
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(failing.has_value());
    // Waiting does not consume the failure: join still returns its text afterwards.
    EXPECT_TRUE(failing->wait_for(5s));
    EXPECT_TRUE(failing->is_finished());
    EXPECT_EQ(failing->join(), "boom");
    EXPECT_EQ(seen_name, "quillsong-test-failing-worker");
}

TEST(Channel, BoundedTrySendHandsBackRefusedValues) {
    auto [tx, rx] = channel<std::string>(2);
    EXPECT_TRUE(tx.try_send("a").has_value());
    EXPECT_TRUE(tx.try_send("b").has_value());
    // The capacity of 2 is used up, so the value comes back inside the error and the caller can
    // keep it or try again.
    auto refused = tx.try_send("c");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TrySendErrorKind::Full);
    EXPECT_EQ(refused.error().value, "c");
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.recv_timeout(1ms).value(), "b");
    // An empty queue with a living sender has two names: Timeout after a wait, Empty when there
    // was none.
    EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Timeout);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, DisconnectsOnEitherSide) {
    {
        auto [tx, rx] = channel<int>(4);
        // A copied sender keeps the channel connected after the first is gone. The queued 1 also
        // survives the sender that put it there.
        auto tx2 = tx;
        ASSERT_TRUE(tx.try_send(1).has_value());
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_recv().value(), 1);
        EXPECT_EQ(rx.try_recv().error(), RecvError::Empty); // tx2 still alive
        { auto gone = std::move(tx2); }
        // With both senders gone the wait ends early, so the error is Disconnected instead of
        // Timeout.
        EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
    }
    {
        auto [tx, rx] = channel<int>(4);
        { auto gone = std::move(rx); }
        // With the receiver gone a send is refused although the queue has room; the value comes
        // back the same way as from a full channel.
        auto refused = tx.try_send(7);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, TrySendErrorKind::Disconnected);
        EXPECT_EQ(refused.error().value, 7);
    }
}

TEST(ChannelThreads, LastSenderDroppedWakesABlockedReceiver) {
    auto [tx, rx] = channel<int>(4);
    auto worker = spawn_thread("quillsong-test-sender", [tx = std::move(tx)]() mutable {
        // Makes it likely that the receiver is already blocked when the last sender goes. If that
        // drop woke nobody, the receive would run to its limit and report Timeout.
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv_timeout(60s).error(), RecvError::Disconnected);
    EXPECT_EQ(worker->join(), std::nullopt);
}

// recv waits without a timeout: a value, the last sender going and a stop request each end it,
// and a stop requested while it waits wakes it.
TEST(ChannelThreads, RecvEndsOnAValueTheLastSenderOrAStopRequest) {
    {
        auto [tx, rx] = channel<int>(4);
        ASSERT_TRUE(tx.try_send(5).has_value());
        std::stop_source stop;
        stop.request_stop();
        EXPECT_EQ(rx.recv(stop.get_token()).value(), 5) << "a queued value comes before the stop";
        EXPECT_EQ(rx.recv(stop.get_token()).error(), RecvError::Stopped);
        { auto gone = std::move(tx); }
        // A default stop_token can never be stopped, so it is the dropped sender that ends this
        // call.
        EXPECT_EQ(rx.recv(std::stop_token()).error(), RecvError::Disconnected);
    }
    // tx stays in scope and sends nothing, which leaves the stop request as the one thing that can
    // end the wait.
    auto [tx, rx] = channel<int>(4);
    std::stop_source stop;
    // The outer optional tells a receive that never returned from one that returned an error. It
    // is read after join, when the worker's write is complete.
    std::optional<std::expected<int, RecvError>> received;
    auto receiver = spawn_thread("quillsong-test-receiver", [&, rx = std::move(rx)]() mutable {
        received = rx.recv(stop.get_token());
    });
    ASSERT_TRUE(receiver.has_value());
    EXPECT_FALSE(receiver->wait_for(20ms)) << "nothing has ended the wait yet";
    stop.request_stop();
    EXPECT_TRUE(receiver->wait_for(60s));
    EXPECT_EQ(receiver->join(), std::nullopt);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->error(), RecvError::Stopped);
}

TEST(ChannelThreads, ManyProducersLoseNothingThatWasAccepted) {
    auto [tx, rx] = channel<int>(64);
    std::atomic<int> accepted{0};
    std::vector<WorkerThread> producers;
    // Four producers make 8000 attempts against 64 slots. A refused value is not retried, so the
    // final comparison uses the accepted count and not 8000.
    for (int p = 0; p < 4; ++p) {
        // Each producer owns a copy of the sender. Once the original is dropped below, the channel
        // disconnects when the last producer ends, and that stops the receive loop.
        producers.push_back(*spawn_thread("quillsong-test-producer", [&, tx = tx] mutable {
            for (int i = 0; i < 2000; ++i)
                if (tx.try_send(i).has_value())
                    accepted.fetch_add(1);
        }));
    }
    { auto gone = std::move(tx); }
    int received = 0;
    while (rx.recv_timeout(5s).has_value())
        ++received;
    // Joining before the comparison makes accepted final.
    for (auto &p : producers)
        EXPECT_EQ(p.join(), std::nullopt);
    EXPECT_EQ(received, accepted.load());
}

TEST(ReplyChannel, AnswersOnceOrDisconnects) {
    {
        auto [reply, answer] = reply_channel<std::string>();
        EXPECT_EQ(answer.recv_timeout(1ms).error(), RecvError::Timeout);
        EXPECT_TRUE(reply.send("text"));
        // Refused even though the first answer has not been read yet. Once that answer is taken, a
        // further receive reports Disconnected, not Timeout.
        EXPECT_FALSE(reply.send("again"));
        EXPECT_EQ(answer.recv_timeout(1s).value(), "text");
        EXPECT_EQ(answer.recv_timeout(1ms).error(), RecvError::Disconnected);
    }
    {
        auto [reply, answer] = reply_channel<std::string>();
        { auto gone = std::move(reply); }
        EXPECT_EQ(answer.recv_timeout(1s).error(), RecvError::Disconnected);
    }
}

// A wait asked to last "for ever" must wait, not wrap around into the past and give up at once.
TEST(ChannelThreads, TheLongestTimeoutWaitsForTheValue) {
    auto [tx, rx] = channel<int>(1);
    auto [reply, answer] = reply_channel<int>();
    auto worker = spawn_thread("quillsong-test-late-sender",
                               [tx = std::move(tx), reply = std::move(reply)]() mutable {
                                   std::this_thread::sleep_for(20ms);
                                   (void)tx.try_send(1);
                                   (void)reply.send(2);
                               });
    ASSERT_TRUE(worker.has_value());
    EXPECT_EQ(rx.recv_timeout(std::chrono::nanoseconds::max()).value(), 1);
    EXPECT_EQ(answer.recv_timeout(std::chrono::nanoseconds::max()).value(), 2);
    EXPECT_EQ(worker->join(), std::nullopt);
}

TEST(ReplyChannel, AReceiverReplacedByAnotherNoLongerTakesAnswers) {
    auto [first_reply, answer] = reply_channel<int>();
    auto [second_reply, second_answer] = reply_channel<int>();
    // The assignment drops the receiver of the first pair, which disconnects first_reply, and ties
    // answer to the second pair.
    answer = std::move(second_answer);
    EXPECT_FALSE(first_reply.send(1)) << "nobody can take this answer any more";
    EXPECT_TRUE(second_reply.send(2));
    EXPECT_EQ(answer.recv_timeout(1s).value(), 2);
}

// Dropping the receiver frees what is still queued; a sender must not wait for that.
TEST(ChannelThreads, ASenderDoesNotWaitWhileADroppedReceiverFreesTheQueue) {
    // Handshake between the test and the dropping thread, guarded by mutex: freeing is set first,
    // then the send runs, then sent is set. Because the waits test flags, a notification that
    // comes before its wait is not lost.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool freeing = false;
        bool sent = false;
        bool freed_after_send = false;
    };
    // Its destructor holds up the freeing of the queue until the test's send has returned.
    struct SlowToFree {
        std::shared_ptr<Gate> gate;
        SlowToFree(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
        // A move empties the source's gate, so moved-from shells are destroyed without waiting and
        // just the value that ends up in the queue holds up the freeing.
        SlowToFree(SlowToFree &&) noexcept = default;
        SlowToFree &operator=(SlowToFree &&) noexcept = default;
        ~SlowToFree() {
            if (!gate)
                return;
            std::unique_lock lock(gate->mutex);
            gate->freeing = true;
            gate->changed.notify_all();
            // The wait releases the mutex, so the test can set sent meanwhile. It yields true when
            // sent was set within 20s; a send stuck behind the freeing could not return in time
            // and would leave false here.
            gate->freed_after_send = gate->changed.wait_for(lock, 20s, [&] { return gate->sent; });
        }
    };
    auto gate = std::make_shared<Gate>();
    auto [tx, rx] = channel<SlowToFree>(2);
    ASSERT_TRUE(tx.try_send(SlowToFree(gate)).has_value());
    auto dropper = spawn_thread("quillsong-test-dropper",
                                [rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
    ASSERT_TRUE(dropper.has_value());
    {
        std::unique_lock lock(gate->mutex);
        // The send must not start earlier: freeing shows that the dropper is inside the
        // destructor.
        ASSERT_TRUE(gate->changed.wait_for(lock, 20s, [&] { return gate->freeing; }));
    }
    // The null gate keeps this value's own destructor from waiting when the refused result is
    // destroyed.
    auto refused = tx.try_send(SlowToFree(nullptr));
    {
        std::lock_guard lock(gate->mutex);
        gate->sent = true;
        gate->changed.notify_all();
    }
    EXPECT_EQ(dropper->join(), std::nullopt);
    std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->freed_after_send) << "the send waited for the queue to be freed";
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TrySendErrorKind::Disconnected);
}
