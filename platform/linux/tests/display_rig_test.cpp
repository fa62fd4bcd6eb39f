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
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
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

// What the toolkit does while it opens its display: it grabs the server, then takes Xlib's
// process-wide lock (to install an error trap). A connection another thread opens meanwhile must
// not be half-way through XOpenDisplay, which holds that lock until the grabbed server answers.
TEST(DisplayX11Rig, AConnectionOpenedWhileTheToolkitStartsWaitsForItInsteadOfHangingIt) {
    QUILLSONG_REQUIRE_X11_RIG();
    auto toolkit = open_display();
    ASSERT_TRUE(toolkit);
    Display *display = toolkit->get();
    auto finished = std::make_shared<std::promise<bool>>();
    std::future<bool> done = finished->get_future();
    // Detached: were the fault back, both threads would wait for ever.
    std::thread([display, finished] {
        std::optional<std::jthread> other;
        (void)start_toolkit([&] {
            XGrabServer(display);
            XSync(display, False);
            other.emplace([] { (void)open_display(); });
            // Long enough for the other thread to be in XOpenDisplay, were it let in.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            XSetErrorHandler(XSetErrorHandler(nullptr));
            XUngrabServer(display);
            XSync(display, False);
            return true;
        });
        other.reset();
        finished->set_value(true);
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the server grab and the connection being opened wait for each other";
}

// What a toolkit's start leaves behind: handlers of its own for the whole process. They must go on
// serving its connection, and ours must still report their errors and losses to us.
std::atomic<int> toolkit_errors{0};
std::atomic<int> toolkit_losses{0};
int toolkit_error(Display *, XErrorEvent *) {
    ++toolkit_errors;
    return 0;
}
int toolkit_io_error(Display *) {
    ++toolkit_losses;
    return 0;
}

TEST(DisplayX11Rig, AfterTheToolkitStartsEachConnectionsErrorsGoToItsOwner) {
    QUILLSONG_REQUIRE_X11_RIG();
    Display *toolkit = nullptr;
    ASSERT_TRUE(start_toolkit([&] {
        toolkit = XOpenDisplay(nullptr);
        XSetErrorHandler(toolkit_error);
        XSetIOErrorHandler(toolkit_io_error);
        return toolkit != nullptr;
    }));
    auto ours = open_display();
    ASSERT_TRUE(ours);
    constexpr Window no_window = 0x3fffffff;

    clear_error(ours->get());
    XMapWindow(ours->get(), no_window);
    XSync(ours->get(), False);
    EXPECT_TRUE(take_error(ours->get()));
    XMapWindow(toolkit, no_window);
    XSync(toolkit, False);
    EXPECT_EQ(toolkit_errors.load(), 1) << "only the toolkit's own error reached its handler";

    // Our connection lost: we are told, the process goes on, the toolkit hears nothing of it.
    const Window ours_window =
        XCreateSimpleWindow(ours->get(), DefaultRootWindow(ours->get()), 0, 0, 1, 1, 0, 0, 0);
    XSync(ours->get(), False);
    XKillClient(toolkit, ours_window);
    XSync(toolkit, False);
    XSync(ours->get(), False);
    EXPECT_TRUE(connection_lost(ours->get()));
    EXPECT_EQ(toolkit_losses.load(), 0);
    XCloseDisplay(toolkit);
}

// The toolkit puts its own handler in place for the whole process while one of its error traps is
// pushed, on its thread, at any time; that handler drops errors of connections it did not open.
// A key grab another program holds is refused only through such an error, which must still reach
// us, or the grab would look granted.
std::atomic<int> trap_errors{0};
int trap_error(Display *, XErrorEvent *) {
    ++trap_errors;
    return 0;
}

TEST(DisplayX11Rig, OurErrorsReachUsWhileTheToolkitHoldsAnErrorTrap) {
    QUILLSONG_REQUIRE_X11_RIG();
    auto other = open_display();
    auto ours = open_display();
    ASSERT_TRUE(other && ours);
    constexpr int key = 191;
    Display *held = other->get();
    XGrabKey(held, key, AnyModifier, DefaultRootWindow(held), False, GrabModeAsync, GrabModeAsync);
    XSync(held, False);
    ASSERT_FALSE(take_error(held));

    clear_error(ours->get());
    const XErrorHandler before = XSetErrorHandler(trap_error);
    XGrabKey(ours->get(), key, AnyModifier, DefaultRootWindow(ours->get()), False, GrabModeAsync,
             GrabModeSync);
    XSync(ours->get(), False);
    XSetErrorHandler(before);
    const auto refused = take_error(ours->get());
    ASSERT_TRUE(refused) << "the refused grab's error went to the trap's handler";
    EXPECT_TRUE(refused->starts_with("BadAccess")) << *refused;
    EXPECT_EQ(trap_errors.load(), 0);
}

} // namespace
} // namespace quillsong::x11
