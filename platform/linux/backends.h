#pragma once

// The factory of the real platform objects on a Linux desktop: PulseAudio (also served by
// PipeWire's pulse server) for audio devices and system sounds, X11 for input, typing, the
// clipboard and the front window, AT-SPI2 for the focused element, and the desktop's permission
// probes (X11 input extensions, the accessibility bus, the sound server's inputs). This is the
// one header of platform/linux/ that code outside the backends includes.
//
// Thread contract: see platform/backends.h.

#include "platform/backends.h"

#include <functional>
#include <memory>

namespace quillsong {

// What the real backends are built from; a default record gives what a normal start uses. The
// backends added so far need nothing from the caller.
struct BackendOptions {};

std::unique_ptr<PlatformBackends> make_platform_backends(const BackendOptions &options = {});

// Runs start, which opens the toolkit's own connection to the X server (gtk_init_check), and
// returns what it returned: no connection of ours is opened meanwhile, and the error handlers the
// toolkit installs serve only its own connections afterwards (see x11/display.h).
bool start_x_toolkit(const std::function<bool()> &start);

} // namespace quillsong
