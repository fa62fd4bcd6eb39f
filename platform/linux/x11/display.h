#pragma once

// One owned connection to the X server, and error handling that never ends the process.
//
// Xlib's default handlers exit the process on any protocol error (a window that vanished while
// we read its property) and on a lost connection. open_display installs, once per process,
// handlers that instead record the last protocol error of each connection and mark a lost
// connection dead, so every X11 backend can turn them into error values. Each connection of ours
// also records its protocol errors through a hook of its own, ahead of the process-wide handler:
// the toolkit swaps that handler for its own while any of its error traps is pushed, and its
// handler drops the errors of connections it did not open.
//
// Preparing Xlib also opens one connection that stays open for the life of the process: it keeps
// alive the records Xlib's XInput and generic-event libraries share between all connections,
// which those libraries create and free without a lock (see display.cpp). Every connection of
// ours is opened here, and the platform factory prepares Xlib before the toolkit opens its own, so
// those records exist before threads race for them.
//
// Thread contract: a Display is used by one thread at a time (each backend opens its own).
// The error record functions may be called from any thread.

#include "core/error.h"

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillsong::x11 {

struct DisplayCloser {
    void operator()(Display *display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Once per process, before the first thread talks to the X server (the toolkit's included):
// thread support, the error handlers, and the connection that keeps the shared records alive.
// Later calls do nothing. open_display calls it.
void prepare_xlib(const char *name = nullptr);

// Opens a connection to the display named by DISPLAY (or name when given). Errors name the
// display.
QResult<DisplayPtr> open_display(const char *name = nullptr);

// Runs start, which opens the toolkit's own connection (gtk_init_check), and returns what it
// returned. No connection of ours is opened meanwhile: the toolkit grabs the server while it
// starts, and a connection being opened then would wait for ever (see display.cpp). The error
// handlers the toolkit installs for the whole process go on serving its own connections only:
// protocol errors and lost connections of ours still come to us (the toolkit's would ignore the
// first and end the process at the second).
bool start_toolkit(const std::function<bool()> &start);

// Forgets the recorded error of the connection, runs nothing else; pair with take_error after
// the requests whose errors matter (and an XSync).
void clear_error(Display *display);
// The first protocol error recorded since clear_error ("BadWindow (invalid Window parameter)
// in request 20"), forgetting it.
std::optional<std::string> take_error(Display *display);
// Whether the connection to the server was lost.
bool connection_lost(Display *display);

} // namespace quillsong::x11
