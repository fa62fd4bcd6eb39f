#pragma once

// Helpers for tests against the X11 rig (scripts/rigs/x11.sh): Xvfb with openbox and a private
// D-Bus session bus whose accessibility bus starts on demand. A test that finds the rig missing
// skips, or fails when CI=true.
//
// Input focus, key grabs, the keyboard mapping and the clipboard belong to the whole display.
// Under CTest every test of a suite named *X11Rig or *WebRig gets a display and a session bus of
// its own (scripts/with-x11-rig), so tests run side by side. A test that grabs keys, types, moves
// the focus, changes the layout or owns a selection still holds X11DisplayLock for its duration:
// it keeps out other users of a shared display (benchmarks, tests started by hand on one rig).

#include "testing/rig.h"

#include <optional>
#include <string>

namespace quillsong::testing {

// Why the display cannot be used, or nothing when it answers.
std::optional<std::string> x11_rig_missing();
// Why the accessibility bus cannot be used (the display is checked too), or nothing.
std::optional<std::string> atspi_rig_missing();

#define QUILLSONG_REQUIRE_X11_RIG() QUILLSONG_REQUIRE_RIG(::quillsong::testing::x11_rig_missing())
#define QUILLSONG_REQUIRE_ATSPI_RIG()                                                              \
    QUILLSONG_REQUIRE_RIG(::quillsong::testing::atspi_rig_missing())

class X11DisplayLock : public RigLock {
public:
    X11DisplayLock() : RigLock("quillsong-x11-display", "the X11 rig's display") {}
};

} // namespace quillsong::testing
