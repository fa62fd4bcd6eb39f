#pragma once

// Permission probes for an X11 desktop. Accessibility: the AT-SPI bus can be reached over the
// session bus. Input monitoring: the X display offers XInput2 (to see every press) and XTest (to
// replay the ones we pass on). Microphone: the sound server lists an input-capable device. There
// is nothing to ask the user for: requests only report the current state, and the settings panes
// open the desktop's own settings program where one is installed.

#include "platform/permissions.h"

#include <memory>

namespace quillsong {

// audio: the host the microphone probe lists devices with (used on the probing thread only).
std::unique_ptr<PermissionProbes>
make_desktop_permission_probes(std::shared_ptr<audio::AudioHost> audio);

// The separate probes, for tests against the real services.
bool atspi_bus_reachable();
bool x_display_has_input_extensions();

} // namespace quillsong
