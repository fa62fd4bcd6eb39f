/*
 * Feeds scripted windows through foreground_application and checks the record that comes out, then
 * checks the identifiers that Linux window names map to. A window passes from the source to the
 * function unchanged, so the expected lower-case key, cut title and empty results are the
 * function's own work.
 */
#include "platform/foreground.h"

#include <gtest/gtest.h>

namespace quillsong {
namespace {

struct ScriptedSource final : ForegroundSource {
    std::optional<ForegroundWindow> window;
    std::optional<ForegroundWindow> front_window() override { return window; }
};

TEST(ForegroundApplication, KeyNameTitleAndTheCasesWithoutResult) {
    ScriptedSource source;
    source.window = ForegroundWindow{42, "US.Zoom.XOS", "Zoom", "Zoom Meeting"};
    auto app = foreground_application(source);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->key, "us.zoom.xos");
    EXPECT_EQ(app->name, "Zoom");
    EXPECT_EQ(app->window_title, "Zoom Meeting");
    EXPECT_EQ(app->pid, 42);

    // With an empty identifier the key comes from the name, lower-cased: "XTerm" gives "xterm". An
    // empty title stays empty and does not cancel the result.
    source.window = ForegroundWindow{42, "", "XTerm", ""};
    app = foreground_application(source);
    ASSERT_TRUE(app) << "no title still gives a result";
    EXPECT_EQ(app->key, "xterm");
    EXPECT_EQ(app->window_title, "");

    source.window = ForegroundWindow{42, "", "", "title"};
    EXPECT_FALSE(foreground_application(source)) << "neither identifier nor name";
    source.window = ForegroundWindow{0, "id", "name", "title"};
    EXPECT_FALSE(foreground_application(source)) << "no process";
    source.window.reset();
    EXPECT_FALSE(foreground_application(source));
}

TEST(ForegroundApplication, ATitleIsCutTo511Characters) {
    // Each "é" takes two bytes in UTF-8, so 600 of them fill 1200 bytes. The limit counts
    // characters: 511 remain, which is 1022 bytes, and no character is split.
    std::string title;
    for (int i = 0; i < 600; ++i)
        title += "é";
    ScriptedSource source;
    source.window = ForegroundWindow{1, "id", "name", title};
    auto app = foreground_application(source);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->window_title, title.substr(0, 511 * 2));
}

TEST(LinuxApplicationIdentifier, KnownMeetingApplicationsAndBrowsers) {
    EXPECT_EQ(linux_application_identifier("zoom", "zoom"), "us.zoom.xos");
    // Here the application's name stands only in the second argument.
    EXPECT_EQ(linux_application_identifier("Navigator", "firefox"), "org.mozilla.firefox");
    EXPECT_EQ(linux_application_identifier("google-chrome", "Google-chrome"), "com.google.chrome");
    EXPECT_EQ(linux_application_identifier("slack", "Slack"), "com.tinyspeck.slackmacgap");
    EXPECT_EQ(linux_application_identifier("xterm", "XTerm"), std::nullopt);
}

} // namespace
} // namespace quillsong
