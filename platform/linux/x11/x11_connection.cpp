#include "platform/linux/x11/x11_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

// Last: it defines min and max as macros, which no later header may see.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quillsong::x11 {

struct X11Connection::State {
    std::atomic<bool> lost{false};
    std::vector<ProtocolError> errors; // touched only by the thread using the connection
};

namespace {

// The connections of this class, so the process-wide hooks can tell them from a toolkit's.
std::mutex registry_mutex;
std::vector<std::pair<Display *, X11Connection::State *>> registry;
XIOErrorHandler previous_io_handler = nullptr;

X11Connection::State *find_state(Display *display) {
    std::lock_guard lock(registry_mutex);
    const auto it = std::find_if(registry.begin(), registry.end(),
                                 [&](const auto &entry) { return entry.first == display; });
    return it == registry.end() ? nullptr : it->second;
}

// Called by Xlib for every protocol error of a registered connection, before the process-wide
// handler: record it and keep it from that handler (False suppresses it).
Bool record_error(Display *display, XErrorEvent *error, xError *) {
    if (auto *state = find_state(display)) {
        state->errors.push_back(
            {error->serial, error->error_code, error->request_code, error->minor_code});
        return False;
    }
    return True;
}

int chained_io_error(Display *display) {
    if (auto *state = find_state(display)) {
        state->lost.store(true);
        return 0;
    }
    if (previous_io_handler)
        return previous_io_handler(display);
    return 0;
}

// Replaces Xlib's exit after an I/O error of a registered connection: the calls on it now fail
// quietly and its owner sees lost().
void stay_alive(Display *display, void *) {
    if (auto *state = find_state(display))
        state->lost.store(true);
}

void install_io_handler() {
    std::lock_guard lock(registry_mutex);
    XIOErrorHandler current = XSetIOErrorHandler(chained_io_error);
    if (current != chained_io_error)
        previous_io_handler = current;
}

} // namespace

Result<X11Connection, std::string> X11Connection::open(const std::string &name) {
    Display *display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
        const char *shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
        return fail(fmt::format("cannot open the X display \"{}\"", shown ? shown : ""));
    }
    auto state = std::make_unique<State>();
    {
        std::lock_guard lock(registry_mutex);
        registry.emplace_back(display, state.get());
    }
    install_io_handler();
    XSetIOErrorExitHandler(display, stay_alive, nullptr);
    for (int code = 1; code < 256; ++code)
        XESetWireToError(display, code, record_error);
    return X11Connection(display, std::move(state));
}

X11Connection::X11Connection(Display *display, std::unique_ptr<State> state)
    : m_display(display), m_state(std::move(state)) {}

X11Connection::X11Connection(X11Connection &&other) noexcept
    : m_display(std::exchange(other.m_display, nullptr)), m_state(std::move(other.m_state)) {}

X11Connection &X11Connection::operator=(X11Connection &&other) noexcept {
    if (this != &other) {
        close();
        m_display = std::exchange(other.m_display, nullptr);
        m_state = std::move(other.m_state);
    }
    return *this;
}

X11Connection::~X11Connection() {
    close();
}

void X11Connection::close() {
    if (!m_display)
        return;
    XCloseDisplay(m_display);
    {
        std::lock_guard lock(registry_mutex);
        std::erase_if(registry, [&](const auto &entry) { return entry.first == m_display; });
    }
    m_display = nullptr;
    m_state.reset();
}

bool X11Connection::lost() const {
    return m_state->lost.load();
}

std::vector<ProtocolError> X11Connection::take_errors() {
    return std::exchange(m_state->errors, {});
}

} // namespace quillsong::x11
