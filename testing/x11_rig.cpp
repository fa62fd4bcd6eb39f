/*
 * Decides whether the display and the accessibility bus a test needs are usable, and says why when
 * they are not. The bus check runs the display check first and passes its reason on.
 */
#include "testing/x11_rig.h"

#include "testing/pulse_rig.h"

#include <cstdlib>

namespace quillsong::testing {

std::optional<std::string> x11_rig_missing() {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return "DISPLAY is not set: start the X11 rig (scripts/rigs/x11.sh)";
    // The pipeline's status is that of grep, so an xdpyinfo that fails or times out shows up as a
    // missing XTEST match.
    if (!run_command("timeout 5 xdpyinfo -queryExtensions 2>/dev/null | grep -q XTEST"))
        return std::string("the X11 rig's display ") + display + " does not answer with XTEST";
    return std::nullopt;
}

std::optional<std::string> atspi_rig_missing() {
    if (auto missing = x11_rig_missing())
        return missing;
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0')
        return "DBUS_SESSION_BUS_ADDRESS is not set: start the X11 rig (scripts/rigs/x11.sh)";
    if (!run_command("timeout 10 dbus-send --session --print-reply --dest=org.a11y.Bus "
                     "/org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1"))
        return std::string("the accessibility bus does not start on the session bus ") + bus;
    return std::nullopt;
}

} // namespace quillsong::testing
