#pragma once

// One Xlib connection that never ends the process. Xlib's default handlers exit on a protocol
// error and on a lost connection; here every protocol error of this connection is recorded
// (with the serial of the request that caused it) instead of reaching the process-wide error
// handler, and a lost connection only marks the connection lost, so its owner can return an
// error the way any other failure is returned.
//
// A process-wide I/O error handler is installed once, chained in front of whatever handler was
// there (GTK's ends the process): it lets a connection of this class go quietly and hands any
// other display to the previous handler. A toolkit that installs its own handler later replaces
// it, so open the toolkit's display first.
//
// Thread contract: one thread uses a connection at a time (Xlib is not thread-safe per display
// here; XInitThreads is not relied on). Opening and closing may happen on any thread.

#include "core/result.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::x11 {

struct ProtocolError {
    unsigned long serial;
    unsigned char error_code;
    unsigned char request_code;
    unsigned char minor_code;
};

class X11Connection {
public:
    // Opens the display by name (empty: $DISPLAY). The error says why it could not.
    static Result<X11Connection, std::string> open(const std::string &name);

    X11Connection(X11Connection &&other) noexcept;
    X11Connection &operator=(X11Connection &&other) noexcept;
    ~X11Connection();

    Display *display() const { return m_display; }
    int fd() const { return ConnectionNumber(m_display); }
    // Whether the server went away; nothing on the connection works any more.
    bool lost() const;

    // Protocol errors since the last call, in arrival order.
    std::vector<ProtocolError> take_errors();

    // What the process-wide Xlib hooks record for one connection.
    struct State;

private:
    explicit X11Connection(Display *display, std::unique_ptr<State> state);
    void close();

    Display *m_display = nullptr;
    std::unique_ptr<State> m_state;
};

} // namespace quillsong::x11
