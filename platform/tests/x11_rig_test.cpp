// The X11 rig itself: every display test depends on these facts, so when one breaks the cause is
// named here rather than as a timeout in some other test.

#include "testing/pulse_rig.h"
#include "testing/x11_rig.h"

#include <gtest/gtest.h>

namespace quillsong::testing {
namespace {

TEST(DisplayX11Rig, DisplayHasTheExtensionsAndAWindowManagerAndTheAccessibilityBusStarts) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    const auto extensions = run_command("timeout 5 xdpyinfo -queryExtensions");
    ASSERT_TRUE(extensions);
    for (const char *name : {"XTEST", "XInputExtension", "XFIXES", "XKEYBOARD", "RANDR"})
        EXPECT_NE(extensions->find(name), std::string::npos) << name;
    const auto wm = run_command("timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK _NET_WORKAREA");
    ASSERT_TRUE(wm);
    EXPECT_NE(wm->find("window id"), std::string::npos) << *wm;
    EXPECT_NE(wm->find("_NET_WORKAREA"), std::string::npos) << *wm;
}

} // namespace
} // namespace quillsong::testing
