#pragma once

// Small X clients for tests against the X11 rig: a focused window that records the key and button
// events reaching it (what an application would see), and an XTest input that presses keys and
// buttons the way a user would. Each has its own connection. And a reader of the clipboard
// through xclip.
//
// Thread contract: one test thread per object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's own declarations; its header defines macros (None, Bool) that clash with GoogleTest.
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace quillsong::testing {

struct SeenEvent {
    enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp } kind;
    unsigned int code; // keycode or button
    bool operator==(const SeenEvent &) const = default;
};

class X11TestWindow {
public:
    // Opens $DISPLAY, maps a window at (100, 100) that the window manager leaves alone and gives
    // it the input focus once the window manager (where one runs) is done with earlier windows.
    // Fails the calling test (ADD_FAILURE) and returns nothing when it cannot.
    static std::unique_ptr<X11TestWindow> open();
    ~X11TestWindow();

    // Everything that arrived so far (after a round trip), in order.
    const std::vector<SeenEvent> &events();
    // Waits (at most `deadline`) until `event` has arrived.
    bool wait_for(const SeenEvent &event,
                  std::chrono::milliseconds deadline = std::chrono::seconds(30));
    void clear() { m_events.clear(); }
    // Where a pointer event reaches the window, in root coordinates.
    int root_x() const { return 150; }
    int root_y() const { return 150; }

private:
    static constexpr std::chrono::seconds open_deadline{30};
    X11TestWindow() = default;
    void drain();
    bool wait_for_window_manager();
    // Reads events (dropping them) until one is wanted; false when the deadline passed first.
    bool wait_for_event(const std::function<bool(const XEvent &)> &wanted,
                        std::chrono::milliseconds deadline);
    Display *m_display = nullptr;
    unsigned long m_window = 0; // a Window
    std::vector<SeenEvent> m_events;
};

// Presses through XTest; each call waits for the server to have processed it.
class XTestInput {
public:
    XTestInput();
    ~XTestInput();
    Display *display() const { return m_display; }
    void key(unsigned int keycode, bool down);
    void tap_key(unsigned int keycode) {
        key(keycode, true);
        key(keycode, false);
    }
    void button(unsigned int button, bool down);
    void move_pointer(int x, int y);

private:
    Display *m_display = nullptr;
};

// A connection of the test's own, opened as the program opens its connections (the same error
// handling, and Xlib's shared extension records kept alive before threads use them); closed with
// x11::DisplayCloser.
Display *open_test_display();

// The check window a running window manager names on the root window
// (_NET_SUPPORTING_WM_CHECK), or nothing when none runs.
std::optional<unsigned long> window_manager_check_window(Display *display);

// What xclip, a client of its own, reads from the clipboard as target; nothing when no one
// serves it within ten seconds.
std::optional<std::string> xclip_read(const std::string &target = "UTF8_STRING");

} // namespace quillsong::testing
