// Connections to the rig's display opened, used and closed on many threads at once, as the
// program's listener, typing, clipboard, focus and probe threads do.

// GoogleTest before the X11 headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "platform/linux/x11/display.h"

#include "testing/x11_rig.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace quillsong::x11 {
namespace {

// XInput and XTest are the extensions our threads use; each use registers the connection in
// records the extension libraries share between all connections of the process.
bool uses_the_input_extensions(Display *display) {
    int major = 2;
    int minor = 0;
    int event = 0;
    int error = 0;
    return XIQueryVersion(display, &major, &minor) == Success &&
           XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
}

TEST(DisplayX11Rig, ConnectionsOpenedAndClosedOnManyThreadsAtOnceAllWork) {
    QUILLSONG_REQUIRE_X11_RIG();
    constexpr int thread_count = 8;
    constexpr int rounds = 25;
    std::atomic<int> worked{0};
    {
        std::latch start(thread_count);
        std::vector<std::jthread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < rounds; ++i) {
                    auto display = open_display();
                    if (display && uses_the_input_extensions(display->get()))
                        ++worked;
                }
            });
        }
    }
    EXPECT_EQ(worked.load(), thread_count * rounds);
}

} // namespace
} // namespace quillsong::x11
