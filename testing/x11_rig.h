#pragma once

// Helpers for tests against the X11 rig (scripts/rigs/x11.sh): Xvfb with openbox and a private
// D-Bus session bus whose accessibility bus starts on demand. A test that finds the rig missing
// skips, or fails when CI=true.
//
// Test processes run in parallel against one display. Input focus, key grabs, the keyboard
// mapping and the clipboard belong to the whole display, so a test that grabs keys, types, moves
// the focus, changes the layout or owns a selection holds X11DisplayLock for its duration. CTest
// also runs the tests of suites named *X11Rig one at a time (its resource lock
// "quillsong-x11-display"), so under CTest they find the display free; the lock keeps out the
// rig's other users, benchmarks and tests started by hand.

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
