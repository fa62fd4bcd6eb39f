/*
 * Takes the main window through its states: shown, hidden or minimised, and shrunk to the teach
 * capsule and back. enter_teach_capsule reads the window's geometry before it changes anything and
 * returns it; the caller keeps it in an optional, and show_main_window empties that optional and
 * passes the value to restore_window_geometry. Nothing is stored here between calls except a mark
 * on the window itself, set by show_for_reminder. Placement works in logical pixels on the monitor
 * that monitor_of picks.
 */
#include "app/shell/window_ops.h"

#include "core/log.h"

#include <algorithm>
#include <cmath>

namespace quillsong::shell {
namespace {

constexpr std::string_view log_target = "quillsong_app::shell";

// Geometry hints replace the earlier ones as a whole, so naming only the minimum here also lifts
// the maximum that set_fixed_size put on the window.
void set_minimum_size(GtkWindow *window, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// A fixed size: the user cannot resize the window, and the toolkit keeps the size asked for.
void set_fixed_size(GtkWindow *window, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(
        window, nullptr, &hints,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// A window that is not realised has no GdkWindow yet; it yields no flags and so counts as neither
// minimised nor maximised.
GdkWindowState window_state(GtkWindow *window) {
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

void show_and_focus(GtkWindow *window) {
    gtk_widget_show(GTK_WIDGET(window));
    if (window_iconified(window))
        gtk_window_deiconify(window);
    // Presenting a hidden window would show it, so one that was hidden again in the meantime is
    // left alone.
    if (gtk_widget_get_visible(GTK_WIDGET(window)))
        gtk_window_present(window);
}

constexpr const char *urgency_cleared_key = "quillsong-urgency-cleared-on-focus";

gboolean clear_urgency(GtkWidget *widget, GdkEvent *, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    // FALSE lets the focus event go on to the other handlers; TRUE would stop it here.
    return FALSE;
}

Rect monitor_rect(GdkMonitor *monitor) {
    GdkRectangle area{0, 0, 0, 0};
    // Without a monitor the result is an empty rectangle at the origin.
    if (monitor)
        gdk_monitor_get_geometry(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

// How much the window manager's frame adds to the client area, in each direction together.
GdkPoint frame_extra(GtkWindow *window) {
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Before the window is mapped there is no frame to measure. Afterwards a 900 x 600 client area
    // in a 900 x 637 frame gives {0, 37}.
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window)))
        return {0, 0};
    GdkRectangle frame{0, 0, 0, 0};
    gdk_window_get_frame_extents(gdk, &frame);
    return {std::max(0, frame.width - gdk_window_get_width(gdk)),
            std::max(0, frame.height - gdk_window_get_height(gdk))};
}

} // namespace

GdkPoint bottom_centre(const Rect &area, int width, int height, int gap) {
    // The origin of area is added so that this works on any monitor of the desktop. For 1920 x
    // 1080 at (0, 0), a 640 x 90 window and a gap of 88, x is (1920 - 640) / 2 = 640 and y is 1080
    // - 90 - 88 = 902.
    return {area.x + (area.width - width) / 2, area.y + area.height - height - gap};
}

GdkMonitor *monitor_of(GtkWindow *window) {
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window)))
        if (GdkMonitor *monitor = gdk_display_get_monitor_at_window(display, gdk))
            return monitor;
    if (GdkMonitor *primary = gdk_display_get_primary_monitor(display))
        return primary;
    // The last resort is the first monitor, and even that is null when the display has none, so
    // callers must check the result.
    return gdk_display_get_monitor(display, 0);
}

bool window_iconified(GtkWindow *window) {
    return (window_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool window_maximized(GtkWindow *window) {
    return (window_state(window) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

void show_main_window(GtkWindow *window, webui::ScriptSink &page,
                      std::optional<TeachGeometry> &teach, bool tray_present) {
    // Emptied before the restore, so a saved geometry is applied once and the page is told once; a
    // later call only shows the window.
    if (auto saved = std::exchange(teach, std::nullopt)) {
        restore_window_geometry(window, *saved, tray_present);
        (void)page.evaluate("window.quillsongTeachClosed()");
    }
    // Needed after a restore too, which may have hidden or minimised the window again as it was
    // before the capsule.
    show_and_focus(window);
}

void show_for_reminder(GtkWindow *window) {
    // Must come before the show, because the setting takes effect when the window is mapped.
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show(GTK_WIDGET(window));
    if (window_iconified(window))
        gtk_window_deiconify(window);
    // Shown already, it may lie behind the meeting: raising restacks it and leaves the focus
    // where it is, where presenting would take it.
    if (GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_raise(gdk);
    gtk_window_set_urgency_hint(window, TRUE);
    // The mark lives on the window, so the handler is connected once per window, however many
    // reminders come.
    if (g_object_get_data(G_OBJECT(window), urgency_cleared_key) == nullptr) {
        g_signal_connect(window, "focus-in-event", G_CALLBACK(clear_urgency), nullptr);
        g_object_set_data(G_OBJECT(window), urgency_cleared_key, GINT_TO_POINTER(1));
    }
}

void hide_main_window(GtkWindow *window, bool tray_present) {
    if (tray_present) {
        gtk_widget_hide(GTK_WIDGET(window));
        return;
    }
    log::warn(log_target,
              "no tray icon — minimising instead of hiding, or the window could not be reopened");
    if (!window_iconified(window))
        gtk_window_iconify(window);
}

TeachGeometry enter_teach_capsule(GtkWindow *window) {
    TeachGeometry geometry;
    GdkMonitor *monitor = monitor_of(window);
    const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    // A 900 x 600 window at scale 2 is stored as 1800 x 1200.
    geometry.width = static_cast<std::uint32_t>(width * scale);
    geometry.height = static_cast<std::uint32_t>(height * scale);
    // GTK calls a minimised window visible; only one the user could see is shown again.
    geometry.position_known = gtk_widget_get_visible(GTK_WIDGET(window));
    geometry.iconified = geometry.position_known && window_iconified(window);
    geometry.visible = geometry.position_known && !geometry.iconified;
    // A hidden window has no position worth keeping; position_known stays false and the restore
    // then does not move it.
    if (geometry.position_known)
        gtk_window_get_position(window, &geometry.x, &geometry.y);
    geometry.zoomed = window_maximized(window);

    // The frame is placed: its bottom edge is the one that sits above the screen's.
    const GdkPoint extra = frame_extra(window);
    // Read the state and the frame first: after this call they no longer describe the window as
    // the user left it. A maximised window would not take the capsule's size.
    if (geometry.zoomed)
        gtk_window_unmaximize(window);
    set_fixed_size(window, capsule_width, capsule_height);
    gtk_window_resize(window, capsule_width, capsule_height);
    // With a title bar of 37 on a 1920 x 1080 monitor the height counts as 127, so y is 1080 - 127
    // - 88 = 865.
    const GdkPoint at = bottom_centre(monitor_rect(monitor), capsule_width + extra.x,
                                      capsule_height + extra.y, capsule_bottom_gap);
    gtk_window_move(window, at.x, at.y);
    gtk_window_set_keep_above(window, TRUE);
    show_and_focus(window);
    return geometry;
}

void restore_window_geometry(GtkWindow *window, const TeachGeometry &geometry, bool tray_present) {
    gtk_window_set_keep_above(window, FALSE);
    // Has to precede the resize, which is held to the hints in force: the capsule's maximum of 640
    // x 90 would still apply.
    set_minimum_size(window, main_min_width, main_min_height);
    // The size recorded for a maximised window is the maximised one, so it is not used here.
    if (geometry.zoomed) {
        gtk_window_maximize(window);
    } else {
        GdkMonitor *monitor = monitor_of(window);
        const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        // Divides by the scale of the monitor the window is on now, which may differ from the one
        // at the start: 1000 stored pixels at scale 3 become 333.
        const int width = static_cast<int>(std::lround(double(geometry.width) / scale));
        const int height = static_cast<int>(std::lround(double(geometry.height) / scale));
        gtk_window_resize(window, width, height);
        if (geometry.position_known)
            gtk_window_move(window, geometry.x, geometry.y);
    }
    if (geometry.visible) {
        show_and_focus(window);
        return;
    }
    if (geometry.iconified) {
        gtk_window_iconify(window);
        return;
    }
    // Neither visible nor minimised means it was hidden; without a tray this minimises it instead.
    hide_main_window(window, tray_present);
}

void place_review_window(GtkWindow *window) {
    const GdkPoint at = bottom_centre(monitor_rect(monitor_of(window)), capsule_width,
                                      capsule_height, capsule_bottom_gap);
    gtk_window_move(window, at.x, at.y);
}

} // namespace quillsong::shell
