#pragma once

// Process-level set-up done before anything else is opened: descriptors 0, 1 and 2 made valid,
// and SIGTERM and SIGINT (a session logout, Ctrl+C in a terminal) turned into a quit request.
//
// The signal handler only records the signal on an eventfd, which is async-signal-safe; the
// watcher thread reads it and asks the application to quit the ordinary way.
//
// Thread contract: ensure_standard_descriptors and install_quit_signal_handlers run once on the
// main thread before any other thread starts; the watcher runs on its own thread.

#include "core/io_error.h"

#include <functional>
#include <stop_token>

namespace quillsong {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened later
// receives one of them (a log record written to standard error must never land in it).
void ensure_standard_descriptors();

// Installs the SIGTERM and SIGINT handlers. Kind Other when the eventfd cannot be made.
IoResult<void> install_quit_signal_handlers();

// Calls on_quit once for every burst of SIGTERM or SIGINT received, until stop is requested.
void run_quit_signal_watcher(std::stop_token stop, const std::function<void()> &on_quit);

} // namespace quillsong
