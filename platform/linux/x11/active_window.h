#pragma once

// Which top-level window has the focus, and what it says about itself: process id, window
// class, application id and title, read from the window's properties.
//
// Thread contract: any thread; calls are serialised by an internal lock around the reader's own
// connection, which is opened on first use and again after it was lost.

#include "platform/linux/x11/display.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillsong::x11 {

struct WindowInfo {
    unsigned long window = 0;   // the client window (below the window manager's frame)
    std::int32_t pid = 0;       // 0 when the window does not say
    std::string instance;       // WM_CLASS, first part ("xterm")
    std::string window_class;   // WM_CLASS, second part ("XTerm")
    std::string application_id; // _GTK_APPLICATION_ID, empty when absent
    std::string title;          // _NET_WM_NAME, else WM_NAME
};

enum class FocusSource {
    KeyboardFocus, // the window with the keyboard focus, else the window manager's active window
    ActiveWindow,  // the window manager's active window, else the keyboard focus
};

class ActiveWindowReader {
public:
    // Nothing when no client window has the focus or the display cannot be reached.
    std::optional<WindowInfo> read(FocusSource source);

private:
    std::mutex m_mutex;
    DisplayPtr m_display;
};

// What a client window says about itself (the fields of WindowInfo), read over the caller's
// connection, which must come from open_display; nothing when the window vanished meanwhile.
std::optional<WindowInfo> describe_window(Display *display, unsigned long window);

// A text property (type STRING) of the root window of the display named by DISPLAY, read over a
// connection opened for the call; nothing when it is unset or the display cannot be reached.
std::optional<std::string> root_window_text(const char *name);

// Whether a window class or instance names a terminal emulator.
bool is_terminal_class(std::string_view instance, std::string_view window_class);
// Whether a window class or instance names a terminal emulator that no key makes paste the
// clipboard (xterm and rxvt pastes only the primary selection, with Shift+Insert).
bool has_no_paste_key(std::string_view instance, std::string_view window_class);

} // namespace quillsong::x11
