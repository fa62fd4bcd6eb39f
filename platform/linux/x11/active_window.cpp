/*
 * Finds the window that has the user's attention and describes it by process id, class hints,
 * application id and title. A read picks a focused window, moves from it to the client window that
 * carries the identifying properties, and then has describe_window collect them. X errors can
 * arrive after the request that caused them, so each stage clears the recorded error, makes its
 * requests, syncs, and only then checks for one. The reader keeps its connection between reads
 * under a mutex, while root_window_text opens one per call. The terminal checks use no display and
 * only compare class hints with fixed lists.
 */
#include "platform/linux/x11/active_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string>
#include <string_view>

namespace quillsong::x11 {
namespace {

// The property's raw bytes when it has the type (AnyPropertyType for any) and format 8 or 32.
std::optional<std::string> property(Display *display, Window window, Atom name, Atom type,
                                    int *format_out = nullptr) {
    Atom actual_type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so at most 16384 bytes of a property are read and a longer
    // value is cut there. A property that does not exist still returns Success, with the actual
    // type None, which is why both are tested.
    if (XGetWindowProperty(display, window, name, 0, 4096, False, type, &actual_type, &format,
                           &items, &after, &data) != Success ||
        actual_type == None) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    // Format-32 items sit in longs on the client side.
    const std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    // On 64-bit Linux one format-32 item takes 8 bytes here, not 4. The copy is made before XFree
    // because Xlib owns the buffer.
    std::string bytes(reinterpret_cast<const char *>(data), items * unit);
    XFree(data);
    if (format_out)
        *format_out = format;
    return bytes;
}

std::optional<unsigned long> cardinal(Display *display, Window window, const char *name,
                                      Atom type) {
    const Atom atom = XInternAtom(display, name, False);
    int format = 0;
    auto bytes = property(display, window, atom, type, &format);
    // A property of another type comes back with its real format but no items, so the size test is
    // what rejects it.
    if (!bytes || format != 32 || bytes->size() < sizeof(long))
        return std::nullopt;
    long value = 0;
    // Only the first item is used. Copying the bytes avoids reading a long through a char pointer
    // that may not be aligned for it.
    std::copy_n(bytes->data(), sizeof(long), reinterpret_cast<char *>(&value));
    return static_cast<unsigned long>(value);
}

bool has_property(Display *display, Window window, const char *name) {
    return property(display, window, XInternAtom(display, name, False), AnyPropertyType)
        .has_value();
}

// The client window at or below window: the one carrying WM_STATE (set by the window manager on
// clients), found in window itself, its ancestors, or its first two levels of children (a
// reparenting window manager's frame holds the client).
Window client_window(Display *display, Window window) {
    const Window root = DefaultRootWindow(display);
    // The climb comes first because focus often sits on a child inside the client. It stops at the
    // root, which is no client; starting from the root skips the climb.
    for (Window current = window; current != None && current != root;) {
        if (has_property(display, current, "WM_STATE") ||
            has_property(display, current, "_NET_WM_PID"))
            return current;
        Window root_return = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, current, &root_return, &parent, &children, &count))
            break;
        // Only the parent matters here, but XQueryTree allocates the child list as well, and it
        // would leak on each step up.
        if (children)
            XFree(children);
        current = parent;
    }
    Window root_return = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count))
        return None;
    Window found = None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        if (has_property(display, children[i], "WM_STATE"))
            found = children[i];
        else if (Window below = client_window(display, children[i]); below != None)
            found = below;
    }
    if (children)
        XFree(children);
    // With no marked window and no children, the starting window stands in for the client. The
    // root never does: it gives None.
    return found == None && window != root ? window : found;
}

// Asks the preferred source first and the other one if that gives nothing or the root. For
// example, with ActiveWindow chosen and _NET_ACTIVE_WINDOW unset, the answer is the X input focus.
// None means neither source named an ordinary window.
Window focus_window(Display *display, FocusSource source) {
    const Window root = DefaultRootWindow(display);
    auto active = [&]() -> Window {
        auto value = cardinal(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return value ? static_cast<Window>(*value) : None;
    };
    auto input = [&]() -> Window {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        // PointerRoot is a special focus value, not a window id, so it must not reach the property
        // calls.
        return focus == PointerRoot ? None : focus;
    };
    Window first = source == FocusSource::ActiveWindow ? active() : input();
    if (first != None && first != root)
        return first;
    Window second = source == FocusSource::ActiveWindow ? input() : active();
    return second == root ? None : second;
}

std::string text_property(Display *display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // An existing but empty _NET_WM_NAME is returned as it is; WM_NAME is tried only when the
    // property cannot be read.
    if (auto name = property(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8))
        return *name;
    XTextProperty text{};
    if (!XGetWMName(display, window, &text) || !text.value)
        return {};
    std::string out;
    char **list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted and still comes with a
    // usable list; only negative values are failures.
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && count > 0 &&
        list) {
        out = list[0];
        XFreeStringList(list);
    }
    XFree(text.value);
    return out;
}

} // namespace

std::optional<WindowInfo> ActiveWindowReader::read(FocusSource source) {
    // Held for the whole read, since concurrent reads would share the connection and could clear
    // or take each other's errors.
    std::lock_guard lock(m_mutex);
    if (m_display && connection_lost(m_display.get()))
        m_display.reset();
    if (!m_display) {
        auto display = open_display();
        // m_display stays empty on failure, so the next read tries to connect again.
        if (!display)
            return std::nullopt;
        m_display = std::move(*display);
    }
    Display *display = m_display.get();
    clear_error(display);
    const Window focus = focus_window(display, source);
    if (focus == None)
        return std::nullopt;
    const Window client = client_window(display, focus);
    // The sync brings in any error from the search. It must be checked before describe_window,
    // which clears the recorded error when it starts.
    XSync(display, False);
    if (client == None || take_error(display))
        return std::nullopt;
    return describe_window(display, client);
}

std::optional<WindowInfo> describe_window(Display *display, unsigned long client) {
    clear_error(display);
    WindowInfo info;
    info.window = client;
    if (auto pid = cardinal(display, client, "_NET_WM_PID", XA_CARDINAL);
        pid && *pid > 0 && *pid <= 0x7fffffff)
        info.pid = static_cast<std::int32_t>(*pid);
    XClassHint hint{};
    if (XGetClassHint(display, client, &hint)) {
        info.instance = hint.res_name ? hint.res_name : "";
        info.window_class = hint.res_class ? hint.res_class : "";
        // The two strings are separate Xlib allocations, and either may be null.
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    info.application_id =
        property(display, client, XInternAtom(display, "_GTK_APPLICATION_ID", False), utf8)
            .value_or("");
    info.title = text_property(display, client);
    XSync(display, False);
    // A window that vanished while we read it answers nothing reliable.
    if (take_error(display))
        return std::nullopt;
    return info;
}

namespace {

// True when either hint equals a listed name in full, ignoring case: class "URxvt" becomes "urxvt"
// and matches, while "urxvt-2" would not. Only the hints are lowered, so the listed names must be
// lower case.
bool names_one_of(std::span<const std::string_view> names, std::string_view instance,
                  std::string_view window_class) {
    auto lower = [](std::string_view text) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    const std::string a = lower(instance), b = lower(window_class);
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return a == name || b == name; });
}

} // namespace

bool has_no_paste_key(std::string_view instance, std::string_view window_class) {
    static constexpr std::array<std::string_view, 6> terminals = {
        "xterm", "uxterm", "koi8rxterm", "urxvt", "rxvt", "rxvt-unicode"};
    return names_one_of(terminals, instance, window_class);
}

std::optional<std::string> root_window_text(const char *name) {
    auto display = open_display();
    if (!display)
        return std::nullopt;
    Display *d = display->get();
    // Passing True looks the atom up without creating it. None means no client has ever interned
    // the name on this server, so the property cannot exist.
    const Atom atom = XInternAtom(d, name, True);
    if (atom == None)
        return std::nullopt;
    int format = 0;
    auto bytes = property(d, DefaultRootWindow(d), atom, XA_STRING, &format);
    if (!bytes || format != 8)
        return std::nullopt;
    return bytes;
}

bool is_terminal_class(std::string_view instance, std::string_view window_class) {
    // Keep the size equal to the number of names. Too small does not compile; too large leaves
    // empty entries, which would match a window whose instance or class is empty. This list is
    // separate from the one in has_no_paste_key, so a name both checks need has to be in both.
    static constexpr std::array<std::string_view, 30> terminals = {"xterm",
                                                                   "uxterm",
                                                                   "gnome-terminal",
                                                                   "gnome-terminal-server",
                                                                   "konsole",
                                                                   "xfce4-terminal",
                                                                   "terminator",
                                                                   "tilix",
                                                                   "alacritty",
                                                                   "kitty",
                                                                   "urxvt",
                                                                   "rxvt",
                                                                   "st",
                                                                   "st-256color",
                                                                   "lxterminal",
                                                                   "mate-terminal",
                                                                   "qterminal",
                                                                   "terminology",
                                                                   "org.wezfurlong.wezterm",
                                                                   "wezterm",
                                                                   "foot",
                                                                   "sakura",
                                                                   "guake",
                                                                   "tilda",
                                                                   "yakuake",
                                                                   "eterm",
                                                                   "termite",
                                                                   "cool-retro-term",
                                                                   "deepin-terminal",
                                                                   "org.gnome.console"};
    return names_one_of(terminals, instance, window_class);
}

} // namespace quillsong::x11
