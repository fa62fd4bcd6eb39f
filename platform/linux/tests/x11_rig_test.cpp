// The X11 rig itself: every display test depends on these facts, so when one breaks the cause is
// named here rather than as a timeout in some other test.

#include "testing/pulse_rig.h"
#include "testing/x11_rig.h"
#include "testing/x11_test_client.h"

#include <gtest/gtest.h>
#include <signal.h>

// After GoogleTest: Xlib defines macros (None, Bool) that clash with it.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quillsong::testing {
namespace {

TEST(DisplayX11Rig, DisplayHasTheExtensionsAndAWindowManagerAndTheAccessibilityBusStarts) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    const auto extensions = run_command("timeout 5 xdpyinfo -queryExtensions");
    ASSERT_TRUE(extensions);
    for (const char *name : {"XTEST", "XInputExtension", "XFIXES", "XKEYBOARD", "RANDR"})
        EXPECT_NE(extensions->find(name), std::string::npos) << name;
    const auto wm = run_command("timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK _NET_WORKAREA");
    ASSERT_TRUE(wm);
    EXPECT_NE(wm->find("window id"), std::string::npos) << *wm;
    EXPECT_NE(wm->find("_NET_WORKAREA"), std::string::npos) << *wm;
}

// The window manager's process: the client that made the window it names on the root window.
std::optional<pid_t> window_manager_pid(Display *display) {
    const auto check = window_manager_check_window(display);
    if (!check)
        return std::nullopt;
    XResClientIdSpec query{*check, XRES_CLIENT_ID_PID_MASK};
    long found = 0;
    XResClientIdValue *values = nullptr;
    if (XResQueryClientIds(display, 1, &query, &found, &values) != Success)
        return std::nullopt;
    std::optional<pid_t> pid;
    for (long i = 0; i < found && !pid; ++i)
        if (XResGetClientPid(&values[i]) > 0)
            pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(found, values);
    return pid;
}

// Under load the window manager falls behind. When it gets round to the last test's focused
// window having gone, it moves the focus elsewhere; that must not take it from the window the
// next test has opened since.
TEST(DisplayX11Rig, ATestWindowKeepsTheFocusWhenTheWindowManagerCatchesUpLate) {
    QUILLSONG_REQUIRE_X11_RIG();
    std::optional<X11DisplayLock> lock;
    ASSERT_NO_FATAL_FAILURE(lock.emplace());
    XTestInput input;
    ASSERT_NE(input.display(), nullptr);
    const auto window_manager = window_manager_pid(input.display());
    ASSERT_TRUE(window_manager);

    auto earlier = X11TestWindow::open();
    ASSERT_TRUE(earlier);
    ASSERT_EQ(::kill(*window_manager, SIGSTOP), 0);
    std::thread resume([pid = *window_manager] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::kill(pid, SIGCONT);
    });
    earlier.reset();
    auto window = X11TestWindow::open();
    resume.join();
    ASSERT_TRUE(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // it acts on what it missed
    constexpr unsigned key_a = 38;
    input.tap_key(key_a);
    EXPECT_TRUE(window->wait_for({SeenEvent::KeyUp, key_a}));
}

} // namespace
} // namespace quillsong::testing
