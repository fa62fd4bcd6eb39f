#pragma once

// The operations on the main window that the event loop and the pages ask for: show, hide, the
// teach capsule (the window shrunk to a small bar near the bottom of the screen) and its undoing,
// and the placement of the small windows near the bottom of the screen.
//
// Thread contract: main thread only. Log target "quillsong_app::shell".

#include "app/webui/page_ports.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

namespace quillsong::shell {

inline constexpr int main_width = 900;
inline constexpr int main_height = 600;
inline constexpr int main_min_width = 720;
inline constexpr int main_min_height = 480;
inline constexpr int capsule_width = 640;
inline constexpr int capsule_height = 90;
// Gap between the capsule's (and the review window's) bottom edge and the screen's.
inline constexpr int capsule_bottom_gap = 88;

// The main window's frame before it became the teach capsule.
struct TeachGeometry {
    bool position_known = false;
    // Logical pixels, the window's position as the window manager reports it.
    std::int32_t x = 0;
    std::int32_t y = 0;
    // The inner (client) size in physical pixels: the logical size times the scale factor. The
    // inner size is recorded because it is what is restored; a frame size would grow the
    // window by its title bar on every round trip.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Shown and not minimised: the capsule's end shows it again.
    bool visible = false;
    // Minimised: the capsule's end minimises it again, so that it stays in the taskbar whether
    // or not a tray could bring back a hidden window.
    bool iconified = false;
    bool zoomed = false;

    bool operator==(const TeachGeometry &) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where a window of size width x height goes: centred horizontally in area, its bottom edge gap
// above the bottom of area.
GdkPoint bottom_centre(const Rect &area, int width, int height, int gap);

// The monitor that holds window (the primary one when it has none), and its scale factor.
GdkMonitor *monitor_of(GtkWindow *window);

bool window_iconified(GtkWindow *window);
bool window_maximized(GtkWindow *window);

// Shows, deiconifies and focuses the window; a saved teach geometry is restored first and the
// page told "window.quillsongTeachClosed()".
void show_main_window(GtkWindow *window, webui::ScriptSink &page,
                      std::optional<TeachGeometry> &teach, bool tray_present);
// Brings the window up for the meeting reminder without taking the focus from the meeting:
// shown, deiconified and raised above the other windows, with the urgency hint set until the
// window next gets the focus.
void show_for_reminder(GtkWindow *window);
// Hides the window when a tray can bring it back, else iconifies it with a warning.
void hide_main_window(GtkWindow *window, bool tray_present);

TeachGeometry enter_teach_capsule(GtkWindow *window);
void restore_window_geometry(GtkWindow *window, const TeachGeometry &geometry, bool tray_present);

// Puts a 640 x 90 window where the teach capsule goes.
void place_review_window(GtkWindow *window);

} // namespace quillsong::shell
