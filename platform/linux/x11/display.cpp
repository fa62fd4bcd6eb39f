#include "platform/linux/x11/display.h"

#include "core/guarded.h"
#include "core/log.h"

#include <X11/extensions/XInput2.h>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

// Xlib's interface for extensions, for the per-connection error hook; last, as it defines the
// macros min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quillsong::x11 {
namespace {

constexpr std::string_view log_target = "quillsong_platform::x11";

// A protocol error as it came from the server; its text is looked up when it is taken.
struct ProtocolError {
    int code = 0;
    int request = 0;
    int minor = 0;
};

struct ConnectionErrors {
    std::optional<ProtocolError> first_error;
    bool lost = false;
};

Guarded<std::map<Display *, ConnectionErrors>> &errors() {
    static Guarded<std::map<Display *, ConnectionErrors>> table;
    return table;
}

// The handlers the toolkit installed for the whole process, kept for the connections it opened
// (see start_toolkit).
std::atomic<XErrorHandler> toolkit_error_handler{nullptr};
std::atomic<XIOErrorHandler> toolkit_io_error_handler{nullptr};

// Whether display is a connection of ours, opened by open_display and not closed yet.
bool is_ours(Display *display) {
    return errors().with_lock([&](auto &table) { return table.contains(display); });
}

void remember_error(Display *display, ProtocolError error) {
    errors().with_lock([&](auto &table) {
        auto &entry = table[display];
        if (!entry.first_error)
            entry.first_error = error;
    });
}

int record_error(Display *display, XErrorEvent *event) {
    if (const auto toolkit = toolkit_error_handler.load(); toolkit && !is_ours(display))
        return toolkit(display, event);
    remember_error(display, {event->error_code, event->request_code, event->minor_code});
    return 0;
}

// Every protocol error of one of our connections, before any process-wide handler. The toolkit
// puts a handler of its own in place for the whole process while each of its error traps is
// pushed, which it does on its own thread at any time, and that handler drops errors of
// connections it did not open: through it a refused key grab would look granted. Xlib calls this
// with the connection locked, so it only records.
int record_connection_error(Display *display, xError *error, XExtCodes *, int *handled) {
    remember_error(display, {error->errorCode, error->majorCode, error->minorCode});
    *handled = 0;
    return 1;
}

int record_io_error(Display *display) {
    if (const auto toolkit = toolkit_io_error_handler.load(); toolkit && !is_ours(display))
        return toolkit(display);
    errors().with_lock([&](auto &table) { table[display].lost = true; });
    return 0;
}

// Held while the toolkit opens its display. Xlib keeps its process-wide lock while a new
// connection waits for the server's first answer, and the toolkit's start-up grabs the server and
// then takes that lock (for its error trap): a connection opened on another thread in between
// waits for a server that answers only the toolkit, which waits for the lock, for ever.
std::unique_lock<std::mutex> hold_connection_opening() {
    static std::mutex opening;
    return std::unique_lock(opening);
}

// XOpenDisplay, never while the toolkit opens its display; the connection is counted as ours.
Display *open_connection(const char *name) {
    Display *display = nullptr;
    {
        auto held = hold_connection_opening();
        display = XOpenDisplay(name);
    }
    if (!display)
        return nullptr;
    errors().with_lock([&](auto &table) { table[display]; });
    if (XExtCodes *hook = XAddExtension(display))
        XESetError(display, hook->extension, record_connection_error);
    else
        log::warn(log_target, "could not hook the errors of an X connection; the toolkit's "
                              "error traps may hide some of them");
    return display;
}

// Called instead of exit() when a connection is lost: the connection stays unusable, and its
// owner notices through connection_lost.
void keep_running(Display *display, void *) {
    record_io_error(display);
}

// The XInput and generic-event extension libraries keep one record that all connections of the
// process share: the first connection to use the extension creates it, and the last one to close
// frees it, without a lock. Two threads closing their last such connections at once free it twice
// (a crash); two threads using the extension first at once each create one, and the connection
// registered in the lost one no longer gets its input events. A connection that uses both and is
// never closed keeps the records alive from before any other connection of ours exists.
void keep_shared_extension_records(const char *name) {
    Display *keeper = open_connection(name);
    if (!keeper) {
        log::warn(log_target, "could not open the connection that keeps the X display's "
                              "extension records for the process");
        return;
    }
    XSetIOErrorExitHandler(keeper, keep_running, nullptr);
    int major = 2;
    int minor = 0;
    (void)XIQueryVersion(keeper, &major, &minor);
}

} // namespace

void prepare_xlib(const char *name) {
    static std::once_flag once;
    std::call_once(once, [name] {
        XInitThreads();
        XSetErrorHandler(record_error);
        XSetIOErrorHandler(record_io_error);
        keep_shared_extension_records(name);
    });
}

void DisplayCloser::operator()(Display *display) const {
    if (!display)
        return;
    errors().with_lock([&](auto &table) { table.erase(display); });
    XCloseDisplay(display);
}

bool start_toolkit(const std::function<bool()> &start) {
    prepare_xlib();
    auto held = hold_connection_opening();
    const bool started = start();
    // The toolkit's handlers stay in charge of its own connections; ours come back to us.
    if (const XErrorHandler toolkit = XSetErrorHandler(record_error); toolkit != record_error)
        toolkit_error_handler = toolkit;
    if (const XIOErrorHandler toolkit = XSetIOErrorHandler(record_io_error);
        toolkit != record_io_error)
        toolkit_io_error_handler = toolkit;
    return started;
}

QResult<DisplayPtr> open_display(const char *name) {
    prepare_xlib(name);
    Display *display = open_connection(name);
    if (!display) {
        const char *shown = name ? name : XDisplayName(nullptr);
        return fail(QuillsongError::other(
            fmt::format("could not open X display \"{}\"", shown ? shown : "")));
    }
    XSetIOErrorExitHandler(display, keep_running, nullptr);
    return DisplayPtr(display);
}

void clear_error(Display *display) {
    errors().with_lock([&](auto &table) { table[display].first_error.reset(); });
}

std::optional<std::string> take_error(Display *display) {
    const auto taken = errors().with_lock([&](auto &table) -> std::optional<ProtocolError> {
        auto found = table.find(display);
        if (found == table.end())
            return std::nullopt;
        return std::exchange(found->second.first_error, std::nullopt);
    });
    if (!taken)
        return std::nullopt;
    char text[256] = {};
    XGetErrorText(display, taken->code, text, sizeof text);
    return fmt::format("{} in request {}.{}", text, taken->request, taken->minor);
}

bool connection_lost(Display *display) {
    return errors().with_lock([&](auto &table) {
        auto found = table.find(display);
        return found != table.end() && found->second.lost;
    });
}

} // namespace quillsong::x11
