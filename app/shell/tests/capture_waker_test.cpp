// The capture waker against the real capture rendezvous, on threads of its own: what it posts to
// the loop as captures open, answer, time out and are taken.

#include "app/shell/capture_waker.h"

#include "app/ui_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillsong {
namespace {

using namespace std::chrono_literals;

// Counts the posts; refuses them, as an ended loop does, once closed. When it takes the results,
// it does what the loop's pass does on the wake-up: the pump takes every queued result.
class CountingPoster final : public UiEventPoster {
public:
    explicit CountingPoster(hotkey::CaptureShared *takes_results = nullptr)
        : m_takes(takes_results) {}
    bool post(UiEvent event) override {
        while (m_takes && m_takes->take_result()) {
        }
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        if (event == UiEvent::CaptureReady)
            ++m_posts;
        m_changed.notify_all();
        return true;
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // Waits at most deadline for at least count posts; the count then.
    int wait_for_posts(int count, std::chrono::milliseconds deadline = 30s) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, deadline, [&] { return m_posts >= count; });
        return m_posts;
    }

private:
    hotkey::CaptureShared *m_takes;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_posts = 0;
    bool m_closed = false;
};

enum class Pass { TakesResults, LeavesThem };

struct WakerRig {
    explicit WakerRig(Pass pass = Pass::LeavesThem)
        : poster(pass == Pass::TakesResults ? &capture : nullptr) {}

    hotkey::CaptureShared capture;
    CountingPoster poster;
    std::atomic<bool> ended{false};
    std::jthread thread{[this](std::stop_token stop) {
        run_capture_waker(capture, poster, stop);
        ended = true;
    }};

    bool ends_within(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!ended && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return ended;
    }
};

TEST(CaptureWakerThreads, AResultThatStaysQueuedWakesTheLoopOnce) {
    WakerRig rig;
    rig.capture.start_for("talk", 60s);
    ASSERT_TRUE(rig.capture.answer("key:F13"));
    EXPECT_EQ(rig.poster.wait_for_posts(1), 1);
    // Another answer joins it: no second wake-up.
    rig.capture.start_for("send", 60s);
    rig.capture.offer("typing_key");
    EXPECT_EQ(rig.poster.wait_for_posts(2, 300ms), 1);
}

TEST(CaptureWakerThreads, EachResultAfterTheQueueWasTakenWakesTheLoopAgain) {
    WakerRig rig(Pass::TakesResults);
    rig.capture.start_for("talk", 60s);
    ASSERT_TRUE(rig.capture.answer("key:F13"));
    EXPECT_EQ(rig.poster.wait_for_posts(1), 1);
    rig.capture.start_for("send", 60s);
    rig.capture.offer("typing_key");
    EXPECT_EQ(rig.poster.wait_for_posts(2), 2);
    ASSERT_TRUE(rig.capture.answer("mouse_x1"));
    EXPECT_EQ(rig.poster.wait_for_posts(3), 3);
}

// Nobody else looks at the capture while the user does nothing: the waker itself sees the
// deadline pass, so the page learns of the timeout.
TEST(CaptureWakerThreads, ACaptureThatTimesOutWakesTheLoop) {
    WakerRig rig;
    // The waker is already asleep, with no capture open, when this one opens.
    std::this_thread::sleep_for(100ms);
    rig.capture.start_for("teach", 200ms);
    EXPECT_EQ(rig.poster.wait_for_posts(1), 1);
    EXPECT_EQ(rig.capture.take_result(), (hotkey::CaptureResult{"teach", "timeout"}));
}

TEST(CaptureWakerThreads, EndsWhenStoppedWhileIdleAndWhenTheLoopIsGone) {
    {
        WakerRig idle;
        std::this_thread::sleep_for(50ms);
        idle.thread.request_stop();
        EXPECT_TRUE(idle.ends_within(10s));
    }
    WakerRig gone;
    gone.poster.close();
    gone.capture.start_for("talk", 60s);
    ASSERT_TRUE(gone.capture.answer("key:F13"));
    EXPECT_TRUE(gone.ends_within(10s));
}

} // namespace
} // namespace quillsong
