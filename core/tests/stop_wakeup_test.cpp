// The poll wake-up against real descriptors: what makes fd() readable and what clears it.

#include "core/stop_wakeup.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace quillsong {
namespace {

using namespace std::chrono_literals;

bool readable(const StopWakeup &wakeup, std::chrono::milliseconds wait = 0ms) {
    pollfd one{wakeup.fd(), POLLIN, 0};
    return ::poll(&one, 1, static_cast<int>(wait.count())) == 1 && (one.revents & POLLIN) != 0;
}

TEST(StopWakeup, ReadableAfterAStopOrANotifyAndClearedByDrain) {
    std::stop_source stop;
    StopWakeup wakeup(stop.get_token());
    ASSERT_GE(wakeup.fd(), 0);
    EXPECT_FALSE(readable(wakeup));

    wakeup.notify();
    EXPECT_TRUE(readable(wakeup));
    wakeup.drain();
    EXPECT_FALSE(readable(wakeup));

    stop.request_stop();
    EXPECT_TRUE(readable(wakeup));
}

TEST(StopWakeup, ATokenStoppedBeforehandIsReadableAtOnce) {
    std::stop_source stop;
    stop.request_stop();
    const StopWakeup wakeup(stop.get_token());
    EXPECT_TRUE(readable(wakeup));
}

TEST(StopWakeupThreads, AStopFromAnotherThreadEndsAPollWithoutDeadline) {
    std::stop_source stop;
    const StopWakeup wakeup(stop.get_token());
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // The wait has no deadline of its own; a missed wake-up shows as the test run's timeout.
    pollfd one{wakeup.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&one, 1, -1), 1);
    EXPECT_TRUE(stop.stop_requested());
}

TEST(StopWakeup, AStopAfterTheWakeupIsGoneWritesNothing) {
    std::stop_source stop;
    int closed_fd = -1;
    {
        const StopWakeup wakeup(stop.get_token());
        closed_fd = wakeup.fd();
    }
    // The number is reused at once; the late stop must not write into what holds it now.
    const int reused = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_EQ(reused, closed_fd);
    stop.request_stop();
    pollfd one{reused, POLLIN, 0};
    EXPECT_EQ(::poll(&one, 1, 0), 0);
    ::close(reused);
}

} // namespace
} // namespace quillsong
