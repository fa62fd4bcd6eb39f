// A small GTK3 program for tests that type, paste, copy or read focus: one window with a text
// entry ("entry"), a password entry ("password") and a multi-line text view ("view").
//
// Options: --focus WIDGET (the widget focused at start, default entry), --name NAME (program
// name, which becomes the window's WM_CLASS instance), --title TITLE, --paste-delay MS (the
// entry asks the clipboard owner for the text only this long after the paste key, as a busy
// program does).
// It prints "ready" once the window is mapped, the window manager names it the active window and
// the widget has the keyboard focus. Commands, one a line on standard input, each answered by one
// line on standard output:
//   focus WIDGET        -> "focused WIDGET" once it has the focus (and the window is active)
//   set WIDGET HEX      -> "set" (the text, hex-encoded UTF-8)
//   get WIDGET          -> "text HEX"
//   last-change WIDGET  -> "changed NS HEX": when the text last changed (the monotonic clock's
//                          nanoseconds, 0 when never) and the text; a test can time a delivery
//                          without reading the text while it arrives
//   select WIDGET       -> "selected" (selects the whole text)
//   copy-image          -> "copied image" (a 400x300 picture on the clipboard, as image tools
//                          put one there: offered in every image format GTK can write, of which
//                          the icon formats refuse a picture that large)
//   quit
// Text travels hex-encoded so that any character, line breaks included, fits on one line.

#include "testing/hex_text.h"

#include <gtk/gtk.h>

// After GTK: Xlib defines macros (None, Bool) that clash with names in the program.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using quillsong::testing::hex_decode;
using quillsong::testing::hex_encode;

GtkWidget *g_window = nullptr;
GtkWidget *g_entry = nullptr;
GtkWidget *g_password = nullptr;
GtkWidget *g_view = nullptr;
std::string g_waiting_focus; // widget name whose focus is awaited before answering
bool g_ready_sent = false;
bool g_focus_check_pending = false;               // a later look at the active window is scheduled
std::map<GtkWidget *, std::int64_t> g_changed_ns; // per widget, when its text last changed
guint g_paste_delay_ms = 0;
bool g_pasting_late = false; // the delayed paste is being let through

void reply(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

GtkWidget *widget_named(const std::string &name) {
    if (name == "entry")
        return g_entry;
    if (name == "password")
        return g_password;
    if (name == "view")
        return g_view;
    return nullptr;
}

std::string text_of(GtkWidget *widget) {
    if (widget == g_view) {
        GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string out(text);
        g_free(text);
        return out;
    }
    return gtk_entry_get_text(GTK_ENTRY(widget));
}

// Whether the window manager names this window as the active one (_NET_ACTIVE_WINDOW), which is
// where the programs under test look for the front window.
bool is_the_active_window() {
    GdkWindow *own = gtk_widget_get_window(g_window);
    if (own == nullptr)
        return false;
    Display *display = GDK_WINDOW_XDISPLAY(own);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    const bool read =
        XGetWindowProperty(display, DefaultRootWindow(display),
                           gdk_x11_get_xatom_by_name("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1;
    const bool active = read && *reinterpret_cast<Window *>(data) == GDK_WINDOW_XID(own);
    if (data != nullptr)
        XFree(data);
    return active;
}

void check_focus();

gboolean check_focus_again(gpointer) {
    g_focus_check_pending = false;
    check_focus();
    return G_SOURCE_REMOVE;
}

void check_focus() {
    GtkWidget *widget = widget_named(g_waiting_focus);
    if (!widget || !gtk_widget_is_focus(widget) || !gtk_window_is_active(GTK_WINDOW(g_window)))
        return;
    // The window manager names the active window only after it gave it the focus, and late when
    // it is busy. Nothing here is told when it does, so look again a moment later.
    if (!is_the_active_window()) {
        if (!g_focus_check_pending) {
            g_focus_check_pending = true;
            g_timeout_add(20, check_focus_again, nullptr);
        }
        return;
    }
    if (!g_ready_sent) {
        g_ready_sent = true;
        reply("ready");
    } else {
        reply("focused " + g_waiting_focus);
    }
    g_waiting_focus.clear();
}

void on_text_changed(gpointer, gpointer widget) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    g_changed_ns[static_cast<GtkWidget *>(widget)] =
        std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

gboolean on_focus_change(GtkWidget *, GdkEvent *, gpointer) {
    check_focus();
    return FALSE;
}

void on_active_changed(GObject *, GParamSpec *, gpointer) {
    check_focus();
}

gboolean paste_late(gpointer) {
    g_pasting_late = true;
    g_signal_emit_by_name(g_entry, "paste-clipboard");
    g_pasting_late = false;
    return G_SOURCE_REMOVE;
}

// Holds the paste back; the entry's own handler, which converts the clipboard, runs later.
void on_paste(GtkEntry *entry, gpointer) {
    if (g_paste_delay_ms == 0 || g_pasting_late)
        return;
    g_signal_stop_emission_by_name(entry, "paste-clipboard");
    g_timeout_add(g_paste_delay_ms, paste_late, nullptr);
}

void focus_widget(const std::string &name) {
    GtkWidget *widget = widget_named(name);
    if (!widget) {
        reply("error unknown widget " + name);
        return;
    }
    g_waiting_focus = name;
    gtk_window_present(GTK_WINDOW(g_window));
    gtk_widget_grab_focus(widget);
    check_focus();
}

void run_command(const std::string &line) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto second = rest.find(' ');
    const std::string name = rest.substr(0, second);
    const std::string argument = second == std::string::npos ? "" : rest.substr(second + 1);
    GtkWidget *widget = widget_named(name);
    if (command == "quit") {
        gtk_main_quit();
    } else if (command == "focus") {
        focus_widget(name);
    } else if (command == "copy-image") {
        GdkPixbuf *picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 400, 300);
        gdk_pixbuf_fill(picture, 0x336699ff);
        gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
        g_object_unref(picture);
        reply("copied image");
    } else if (!widget) {
        reply("error unknown widget " + name);
    } else if (command == "set") {
        const std::string text = hex_decode(argument);
        if (widget == g_view)
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view)), text.c_str(),
                                     -1);
        else
            gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
        reply("set");
    } else if (command == "get") {
        reply("text " + hex_encode(text_of(widget)));
    } else if (command == "last-change") {
        reply("changed " + std::to_string(g_changed_ns[widget]) + " " +
              hex_encode(text_of(widget)));
    } else if (command == "select") {
        if (widget == g_view) {
            GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
            GtkTextIter start, end;
            gtk_text_buffer_get_bounds(buffer, &start, &end);
            gtk_text_buffer_select_range(buffer, &start, &end);
        } else {
            gtk_editable_select_region(GTK_EDITABLE(widget), 0, -1);
        }
        reply("selected");
    } else {
        reply("error unknown command " + command);
    }
}

gboolean on_stdin(GIOChannel *channel, GIOCondition condition, gpointer) {
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return FALSE;
    }
    gchar *line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF) {
        gtk_main_quit();
        return FALSE;
    }
    if (status == G_IO_STATUS_NORMAL && line) {
        std::string text(line, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        run_command(text);
    }
    g_free(line);
    return TRUE;
}

} // namespace

int main(int argc, char **argv) {
    std::string focus = "entry";
    std::string name = "quillsong-text-app";
    std::string title = "Quillsong text app";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--focus") == 0)
            focus = argv[i + 1];
        else if (std::strcmp(argv[i], "--name") == 0)
            name = argv[i + 1];
        else if (std::strcmp(argv[i], "--title") == 0)
            title = argv[i + 1];
        else if (std::strcmp(argv[i], "--paste-delay") == 0)
            g_paste_delay_ms = static_cast<guint>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    // The accessibility bridge must load even where the desktop did not ask for it.
    g_setenv("NO_AT_BRIDGE", "0", TRUE);
    g_setenv("GTK_A11Y", "atspi", TRUE);
    g_set_prgname(name.c_str());
    gtk_init(&argc, &argv);

    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(g_window), 480, 320);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    g_entry = gtk_entry_new();
    g_password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
    g_view = gtk_text_view_new();
    gtk_widget_set_vexpand(g_view, TRUE);
    gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), g_password, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), g_view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(g_window), box);
    g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    for (GtkWidget *widget : {g_entry, g_password, g_view})
        g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_change), nullptr);
    g_signal_connect(g_entry, "changed", G_CALLBACK(on_text_changed), g_entry);
    g_signal_connect(g_entry, "paste-clipboard", G_CALLBACK(on_paste), nullptr);
    g_signal_connect(g_password, "changed", G_CALLBACK(on_text_changed), g_password);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view)), "changed",
                     G_CALLBACK(on_text_changed), g_view);
    g_signal_connect(g_window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);

    GIOChannel *input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                   nullptr);

    gtk_widget_show_all(g_window);
    focus_widget(focus);
    gtk_main();
    return 0;
}
