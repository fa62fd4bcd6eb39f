// The parts of the native interface that need no display: the embedded pages, the placement
// arithmetic, the tray mark and the indicator's decisions.

#include "app/shell/indicator.h"
#include "app/shell/pages.h"
#include "app/shell/tray.h"
#include "app/shell/ui_host.h"
#include "app/shell/window_ops.h"
#include "core/own_environment.h"

#include "testing/child_process.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillsong::shell {
namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPages, AreTheBuiltPagesAndTheirDataAddressesDecodeToThem) {
    for (const auto &[page, name] :
         {std::pair{Page::Main, "main.html"}, std::pair{Page::Review, "review.html"},
          std::pair{Page::Indicator, "indicator.html"}}) {
        SCOPED_TRACE(name);
        const std::string built = read_file(std::string(QUILLSONG_WEB_DIR) + "/" + name);
        ASSERT_FALSE(built.empty());
        EXPECT_EQ(page_html(page), built);

        const std::string url = page_data_url(page_html(page));
        const std::string prefix = "data:text/html;charset=utf-8;base64,";
        ASSERT_TRUE(url.starts_with(prefix));
        gsize length = 0;
        guchar *decoded = g_base64_decode(url.c_str() + prefix.size(), &length);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded), length), built);
        g_free(decoded);
    }
}

TEST(Placement, CapsuleAndIndicatorSitAboveTheBottomOfTheirArea) {
    struct Case {
        const char *name;
        Rect monitor;
        Rect workarea;
        GdkPoint capsule;
        GdkPoint indicator;
    };
    const Case cases[] = {
        {"plain screen", {0, 0, 1280, 800}, {0, 0, 1280, 800}, {320, 622}, {510, 728}},
        {"second monitor right of the first",
         {1920, 0, 1280, 1024},
         {1920, 0, 1280, 1024},
         {2240, 846},
         {2430, 952}},
        {"monitor above the origin",
         {0, -600, 800, 600},
         {0, -600, 800, 600},
         {80, -178},
         {270, -72}},
        // A 70-pixel dock at the bottom lifts the indicator by its height.
        {"bottom dock", {0, 0, 1280, 800}, {0, 0, 1280, 730}, {320, 622}, {510, 658}},
        // A panel on the left side does not.
        {"side panel", {0, 0, 1280, 800}, {48, 0, 1232, 800}, {320, 622}, {510, 728}},
        // A top panel does not either.
        {"top panel", {0, 0, 1280, 800}, {0, 30, 1280, 770}, {320, 622}, {510, 728}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const GdkPoint capsule =
            bottom_centre(c.monitor, capsule_width, capsule_height, capsule_bottom_gap);
        EXPECT_EQ(capsule.x, c.capsule.x);
        EXPECT_EQ(capsule.y, c.capsule.y);
        const GdkPoint indicator = place_overlay(c.monitor, c.workarea);
        EXPECT_EQ(indicator.x, c.indicator.x);
        EXPECT_EQ(indicator.y, c.indicator.y);
    }
}

TEST(TrayMark, IsFiveSoftEdgedBarsOnTheGrid) {
    const std::vector<std::uint8_t> alpha = draw_wave_alpha(tray_icon_size);
    ASSERT_EQ(alpha.size(), 36u * 36u);
    const auto at = [&](int column, int row) { return alpha[row * 36 + column]; };
    // The middle of the tallest bar is solid.
    EXPECT_EQ(at(17, 17), 255);
    EXPECT_EQ(at(18, 17), 255);
    // Far from every bar: corners, between two bars, above the middle bar.
    for (const auto &[column, row] : {std::pair{0, 0}, std::pair{35, 35}, std::pair{10, 3},
                                      std::pair{18, 0}, std::pair{15, 30}}) {
        SCOPED_TRACE(::testing::Message() << column << "," << row);
        EXPECT_EQ(at(column, row), 0);
    }
    // The edge of a bar is partly covered: one pixel of antialiasing.
    bool soft_edge = false;
    for (int column = 0; column < 36; ++column)
        soft_edge = soft_edge || (at(column, 17) > 0 && at(column, 17) < 255);
    EXPECT_TRUE(soft_edge);
    // Larger sizes draw the same shape: the middle of the tallest bar at 64 pixels.
    const std::vector<std::uint8_t> large = draw_wave_alpha(64);
    EXPECT_EQ(large[32 * 64 + 32], 255);
    EXPECT_EQ(large[0], 0);

    const std::string svg = wave_mark_svg();
    std::size_t bars = 0;
    for (std::size_t at_ = svg.find("<rect"); at_ != std::string::npos;
         at_ = svg.find("<rect", at_ + 1))
        ++bars;
    EXPECT_EQ(bars, 5u);
}

// What the indicator's page was told and when the window was shown or hidden, in order.
class RecordingSurface final : public IndicatorSurface {
public:
    void evaluate(const std::string &script) override { calls.push_back(script); }
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
    std::vector<std::string> calls;
};

constexpr std::uint8_t idle = 0;
constexpr std::uint8_t recording_phase = 1;
constexpr std::uint8_t transcribing = 2;

IndicatorSettings settings(std::string style, std::string lang = "en") {
    return {std::move(style), std::move(lang)};
}

using Calls = std::vector<std::string>;

TEST(IndicatorController, ShowsWhileDictatingWithLanguageAndStyleFirst) {
    RecordingSurface surface;
    IndicatorController control(surface);
    control.update(settings("mini", "auto"), idle, 0);
    EXPECT_EQ(surface.take(), Calls{});

    control.update(settings("mini", "auto"), recording_phase, 0.25f);
    EXPECT_EQ(
        surface.take(),
        (Calls{"window.qsPhase && qsPhase('recording')", "window.qsLang && qsLang(\"auto\")",
               "window.qsStyle && qsStyle('mini')", "show",
               "window.qsPhase && qsPhase('recording')", "window.qsLevel && qsLevel(0.250)"}));
    EXPECT_TRUE(control.panel_visible());

    // Recording continues: only the level, every pass.
    control.update(settings("mini", "auto"), recording_phase, 0.1234f);
    EXPECT_EQ(surface.take(), Calls{"window.qsLevel && qsLevel(0.123)"});

    control.update(settings("mini", "auto"), transcribing, 0);
    EXPECT_EQ(surface.take(), Calls{"window.qsPhase && qsPhase('transcribing')"});

    control.update(settings("mini", "auto"), idle, 0);
    EXPECT_EQ(surface.take(), (Calls{"window.qsPhase && qsPhase('idle')", "hide"}));
    EXPECT_FALSE(control.panel_visible());
}

TEST(IndicatorController, StyleOffNeverShowsAndHidesAtOnce) {
    RecordingSurface surface;
    IndicatorController control(surface);
    control.update(settings("off"), recording_phase, 0.5f);
    EXPECT_EQ(surface.take(), (Calls{"window.qsPhase && qsPhase('recording')",
                                     "window.qsLevel && qsLevel(0.500)"}));
    EXPECT_FALSE(control.panel_visible());

    control.update(settings("classic"), recording_phase, 0.5f);
    ASSERT_TRUE(control.panel_visible());
    surface.take();
    control.update(settings("off"), recording_phase, 0.5f);
    EXPECT_EQ(surface.take(), (Calls{"hide", "window.qsLevel && qsLevel(0.500)"}));
    EXPECT_FALSE(control.panel_visible());
}

TEST(IndicatorController, ChangesWhileHiddenReachThePageAtTheNextShow) {
    RecordingSurface surface;
    IndicatorController control(surface);
    control.update(settings("mini"), recording_phase, 0);
    control.update(settings("mini"), idle, 0);
    surface.take();
    // Back to classic while hidden: nothing now, "classic" before the phase at the next show.
    control.update(settings("classic"), idle, 0);
    EXPECT_EQ(surface.take(), Calls{});
    control.update(settings("classic"), transcribing, 0);
    EXPECT_EQ(surface.take(), (Calls{"window.qsPhase && qsPhase('transcribing')",
                                     "window.qsStyle && qsStyle('classic')", "show",
                                     "window.qsPhase && qsPhase('transcribing')"}));
}

TEST(IndicatorController, BusySettingsKeepTheStyleAndUnknownPhasesAreIdle) {
    RecordingSurface surface;
    IndicatorController control(surface);
    control.update(settings("off"), idle, 0);
    // The settings lock was busy: still off, so recording shows nothing.
    control.update(std::nullopt, recording_phase, 0);
    EXPECT_FALSE(control.panel_visible());
    control.update(settings("weird value"), recording_phase, 0);
    EXPECT_TRUE(control.panel_visible());
    surface.take();
    control.update(std::nullopt, 7, 0);
    EXPECT_EQ(surface.take(), (Calls{"window.qsPhase && qsPhase('idle')", "hide"}));
}

TEST(IndicatorController, ALoadedPageIsToldLanguageAndStyleAgain) {
    RecordingSurface surface;
    IndicatorController control(surface);
    control.update(settings("classic", "de"), recording_phase, 0);
    surface.take();
    // The page loaded after the first scripts went out (they were lost): it hears them again.
    control.page_loaded();
    EXPECT_EQ(surface.take(),
              (Calls{"window.qsLang && qsLang(\"de\")", "window.qsStyle && qsStyle('classic')",
                     "window.qsPhase && qsPhase('recording')"}));
    // While hidden, the next show carries them.
    control.update(settings("classic", "de"), idle, 0);
    control.page_loaded();
    surface.take();
    control.update(settings("classic", "de"), recording_phase, 0);
    EXPECT_EQ(
        surface.take(),
        (Calls{"window.qsPhase && qsPhase('recording')", "window.qsLang && qsLang(\"de\")",
               "window.qsStyle && qsStyle('classic')", "show",
               "window.qsPhase && qsPhase('recording')", "window.qsLevel && qsLevel(0.000)"}));
}

TEST(IndicatorLevels, AreWrittenWithThreeDecimalsOfTheSinglePrecisionValue) {
    struct Case {
        std::uint16_t raw;
        const char *text;
    };
    // 65535 / 10000 in single precision lies just above 6.5535.
    for (const Case &c :
         {Case{0, "0.000"}, Case{1234, "0.123"}, Case{10000, "1.000"}, Case{65535, "6.554"}}) {
        RecordingSurface surface;
        IndicatorController control(surface);
        control.update(settings("off"), recording_phase, static_cast<float>(c.raw) / 10000.0f);
        EXPECT_EQ(surface.take().back(), std::string("window.qsLevel && qsLevel(") + c.text + ")");
    }
    EXPECT_FLOAT_EQ(demo_level(0), 0.525f);
    EXPECT_FLOAT_EQ(demo_level(-1), 0.525f);
    EXPECT_NEAR(demo_level(0.5), (std::sin(1.55) * 0.5 + 0.5) * 0.85 + 0.1, 1e-6);
    EXPECT_EQ(overlay_style_from("off"), OverlayStyle::Off);
    EXPECT_EQ(overlay_style_from("mini"), OverlayStyle::Mini);
    EXPECT_EQ(overlay_style_from("Mini"), OverlayStyle::Classic);
}

// GTK is kept off GL unless the user set GDK_GL, and the programs opened for the user get the
// session's value back either way; no EGL setting of ours is left in the environment. Each case
// runs in a child process: the setting stays for the rest of the process, and the runner's own
// GDK_GL must not decide the outcome.
TEST(ToolkitGl, IsKeptOffUnlessTheUserChoseAndOpenedProgramsGetTheSessionsValue) {
    struct Case {
        const char *session; // nullptr: the session has no GDK_GL
        std::string expected;
    };
    for (const Case &c :
         {Case{nullptr, "ours disable, opened none"}, Case{"gles", "ours gles, opened gles"}}) {
        SCOPED_TRACE(c.session ? c.session : "none");
        EXPECT_EQ(testing::text_from_child([&] {
                      if (c.session)
                          ::setenv("GDK_GL", c.session, 1);
                      else
                          ::unsetenv("GDK_GL");
                      keep_toolkit_off_gl();
                      const char *ours = std::getenv("GDK_GL");
                      std::string opened = "none";
                      for (const std::string &entry : user_program_environment())
                          if (entry.starts_with("GDK_GL="))
                              opened = entry.substr(entry.find('=') + 1);
                      // The EGL vendor list is emptied only for the one call that latches it.
                      const bool vendors = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") != nullptr;
                      return std::string("ours ") + (ours ? ours : "none") + ", opened " + opened +
                             (vendors ? ", EGL vendors set" : "");
                  }),
                  c.expected);
    }
}

} // namespace
} // namespace quillsong::shell
