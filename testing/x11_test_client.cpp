/*
 * Gives tests a window that records input and a separate connection that injects it, so an event
 * travels through the X server as a user's would. Opening the window is a fixed sequence: map, let
 * the window manager settle, take the focus, then forget what arrived meanwhile. After that,
 * queued X events are moved into a recorded list, which the waiting calls search. The clipboard
 * reader stands apart and runs xclip as a child process.
 */
#include "testing/x11_test_client.h"

#include <gtest/gtest.h>
#include <poll.h>

// After GoogleTest: Xlib defines macros (None, Bool) that clash with it.
#include "platform/linux/x11/display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>

namespace quillsong::testing {

Display *open_test_display() {
    // The raw pointer leaves its owner here, so whoever calls this has to close the connection.
    auto display = x11::open_display();
    return display ? display->release() : nullptr;
}

std::optional<unsigned long> window_manager_check_window(Display *display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    unsigned char *data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                          XA_WINDOW, &type, &format, &items, &left, &data);
    std::optional<unsigned long> window;
    // A missing property also returns Success, but with type None, hence the check on type. Xlib
    // hands over format 32 items as longs, even where a long has 64 bits, so reading one as a
    // Window is right.
    if (status == Success && data && type == XA_WINDOW && format == 32 && items > 0)
        window = *reinterpret_cast<const Window *>(data);
    if (data)
        XFree(data);
    return window;
}

std::unique_ptr<X11TestWindow> X11TestWindow::open() {
    std::unique_ptr<X11TestWindow> window(new X11TestWindow());
    window->m_display = open_test_display();
    if (!window->m_display) {
        ADD_FAILURE() << "cannot open the X display";
        return nullptr;
    }
    Display *d = window->m_display;
    XSetWindowAttributes attributes{};
    // With override_redirect the window manager does not manage the window, so the code below sets
    // the focus itself. In the mask, StructureNotifyMask brings the MapNotify and
    // PropertyChangeMask the frame extents answer that open() waits for.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            StructureNotifyMask | PropertyChangeMask;
    window->m_window =
        XCreateWindow(d, DefaultRootWindow(d), 100, 100, 200, 200, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, window->m_window);
    // Mapping has to be complete before the focus is set: XSetInputFocus on a window that is not
    // viewable is a BadMatch error.
    if (!window->wait_for_event([](const XEvent &event) { return event.type == MapNotify; },
                                open_deadline)) {
        ADD_FAILURE() << "the test window was not mapped";
        return nullptr;
    }
    // The window manager may not have caught up with windows that went away just before (the
    // last test's): when it does, it moves the focus off the window that had it, by then this
    // one. It answers a frame extents request in turn, so once it has, it is done with them.
    if (window_manager_check_window(d) && !window->wait_for_window_manager())
        return nullptr;
    XSetInputFocus(d, window->m_window, RevertToParent, CurrentTime);
    XSync(d, False);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != window->m_window) {
        ADD_FAILURE() << "the test window did not get the input focus";
        return nullptr;
    }
    // drain() turns leftover input into records, so the list is cleared after it, and events()
    // starts out empty for the test.
    window->drain();
    window->m_events.clear();
    return window;
}

bool X11TestWindow::wait_for_window_manager() {
    Display *d = m_display;
    const Atom request = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = m_window;
    message.xclient.message_type = request;
    message.xclient.format = 32;
    // The request goes to the root window with the substructure masks because a window manager
    // listens there. The answer comes back as a property change on m_window; its value is not
    // read.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &message);
    if (!wait_for_event(
            [&](const XEvent &event) {
                return event.type == PropertyNotify && event.xproperty.atom == extents;
            },
            open_deadline)) {
        ADD_FAILURE() << "the window manager did not answer a frame extents request";
        return false;
    }
    return true;
}

bool X11TestWindow::wait_for_event(const std::function<bool(const XEvent &)> &wanted,
                                   std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Xlib may already hold events it read from the socket, and poll() would not report those,
        // so the queue is emptied before sleeping. XPending also flushes pending requests, such as
        // the message just sent. Events behind the wanted one stay queued.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (wanted(event))
                return true;
        }
        // Recomputed on each pass so that unrelated events do not extend the wait: with 30 s
        // allowed and one arriving after 2 s, the next poll gets at most 28000 ms. Less than a
        // full millisecond truncates to 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

X11TestWindow::~X11TestWindow() {
    x11::DisplayCloser()(m_display);
}

// Takes events off the queue for good: keys and buttons are recorded in order of arrival, and
// other types are dropped.
void X11TestWindow::drain() {
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        switch (event.type) {
        case KeyPress:
            m_events.push_back({SeenEvent::KeyDown, event.xkey.keycode});
            break;
        case KeyRelease:
            m_events.push_back({SeenEvent::KeyUp, event.xkey.keycode});
            break;
        case ButtonPress:
            m_events.push_back({SeenEvent::ButtonDown, event.xbutton.button});
            break;
        case ButtonRelease:
            m_events.push_back({SeenEvent::ButtonUp, event.xbutton.button});
            break;
        default:
            break;
        }
    }
}

const std::vector<SeenEvent> &X11TestWindow::events() {
    // The round trip brings in events the server had already sent; False keeps them in the queue
    // for drain().
    XSync(m_display, False);
    drain();
    return m_events;
}

// Searches all that was recorded since the last clear(), so an event from before the call
// satisfies it at once. The list is searched before the clock is checked, so even a zero deadline
// gets one look.
bool X11TestWindow::wait_for(const SeenEvent &wanted, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto &seen = events();
        if (std::find(seen.begin(), seen.end(), wanted) != seen.end())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
        (void)::poll(&fd, 1, 50);
    }
}

XTestInput::XTestInput() : m_display(open_test_display()) {
    if (!m_display)
        ADD_FAILURE() << "cannot open the X display";
}

XTestInput::~XTestInput() {
    x11::DisplayCloser()(m_display);
}

void XTestInput::key(unsigned int keycode, bool down) {
    // The last argument is a delay in milliseconds, and CurrentTime is 0, so the event is injected
    // without delay.
    XTestFakeKeyEvent(m_display, keycode, down ? True : False, CurrentTime);
    XSync(m_display, False);
}

void XTestInput::button(unsigned int button, bool down) {
    // A button event goes to the window under the pointer, not to the one with the focus, so
    // move_pointer() comes first.
    XTestFakeButtonEvent(m_display, button, down ? True : False, CurrentTime);
    XSync(m_display, False);
}

void XTestInput::move_pointer(int x, int y) {
    // Screen -1 means the one the pointer is on. The test window covers 100 to 299 on both axes,
    // so its root_x() and root_y() of 150 fall inside.
    XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XSync(m_display, False);
}

std::optional<std::string> xclip_read(const std::string &target) {
    FILE *pipe = ::popen(
        ("timeout 10 xclip -selection clipboard -o -t " + target + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // A failing xclip or an expired timeout gives a nonzero status, and partial output is then
    // discarded. Empty output with status 0 is returned as an empty string, not as nothing.
    if (::pclose(pipe) != 0)
        return std::nullopt;
    return out;
}

} // namespace quillsong::testing
