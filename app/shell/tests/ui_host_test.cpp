// The native interface on the X11 rig (Xvfb, openbox, a private session bus): the real windows,
// web views, indicator and tray item, driven as a user and the application's threads would.
// Screenshots of the main window and the indicator go to the build folder's "screenshots".

#include "app/dictionary/replacement_rules.h"
#include "app/shell/run_shell.h"
#include "app/shell/tests/main_context.h"
#include "app/shell/ui_host.h"
#include "core/log.h"
#include "platform/linux/backends.h"

#include "testing/app/fake_launch_at_login.h"
#include "testing/fake_foreground.h"
#include "testing/process_tree.h"
#include "testing/temp_dir.h"
#include "testing/x11_rig.h"
#include "testing/x11_test_client.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

// GTK and WebKit keep allocations for the life of the process, which the leak checker reports.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() {
    return "detect_leaks=0";
}

namespace quillsong::shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quillsong::testing::iterate_for;
using quillsong::testing::iterate_until;
namespace fs = std::filesystem;

// The value of script in page, as text; nothing when it failed or the deadline passed.
std::optional<std::string> page_value(WebViewWindow &page, const std::string &script) {
    bool done = false;
    std::optional<std::string> value;
    page.evaluate_with_result(script, [&](std::optional<std::string> result) {
        value = std::move(result);
        done = true;
    });
    if (!iterate_until([&] { return done; }, 30s))
        return std::nullopt;
    return value;
}

bool page_shows(WebViewWindow &page, const std::string &script, const std::string &expected) {
    return iterate_until([&] { return page_value(page, script) == expected; });
}

// Makes the page take 1.5 s to answer whether it may be released.
bool make_slow_to_answer(WebViewWindow &main) {
    return page_shows(main,
                      "(window.quillsongIdle = () => { const end = Date.now() + 1500;"
                      " while (Date.now() < end); return true; }, 'slow')",
                      "slow");
}

void save_screenshot(GtkWindow *window, const std::string &name) {
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
    ASSERT_NE(gdk, nullptr);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    GdkPixbuf *shot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    ASSERT_NE(shot, nullptr);
    const fs::path dir = fs::path(QUILLSONG_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    const std::string path = (dir / name).string();
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) << path;
    g_object_unref(shot);
}

Rect window_rect(GtkWindow *window) {
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
    Rect rect;
    if (gdk) {
        gdk_window_get_origin(gdk, &rect.x, &rect.y);
        rect.width = gdk_window_get_width(gdk);
        rect.height = gdk_window_get_height(gdk);
    }
    return rect;
}

// The names (as the kernel keeps them, cut to 15 bytes) of every process started below pid.
std::vector<std::string> descendant_names(pid_t pid) {
    std::vector<std::string> names;
    for (pid_t child : testing::descendants(pid))
        names.push_back(testing::process_name(child));
    return names;
}

long count_named(const std::vector<std::string> &names, std::string_view prefix) {
    return std::count_if(names.begin(), names.end(),
                         [&](const std::string &name) { return name.starts_with(prefix); });
}

Rect frame_rect(GtkWindow *window) {
    GdkRectangle frame{0, 0, 0, 0};
    if (GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_get_frame_extents(gdk, &frame);
    return {frame.x, frame.y, frame.width, frame.height};
}

// The application's side of the interface: shared state, settings and the proxy, over a data
// root of its own.
class ShellRig {
public:
    ShellRig() {
        Config config;
        config.ui_lang = "fr";
        config.onboarded = true;
        settings = std::make_shared<SharedSettings>(config);
        shared = std::make_shared<AppShared>(config);
        run = std::make_unique<UiRun>(UiRun{
            .shared = shared,
            .settings = settings,
            .bindings = nullptr,
            .capture = std::make_shared<hotkey::CaptureShared>(),
            .proxy = proxy,
            .show_requests = std::make_shared<ShowRequests>(),
            .data_root = root.path(),
            .launch_at_login = std::make_shared<testing::FakeLaunchAtLogin>(),
            .meetings = nullptr,
            .overlay_demo = false,
            .settings_saves = {},
        });
    }

    // Builds the interface over parts and starts its loop; tray_present overrides the
    // notification area.
    void start(
        std::function<bool()> tray_present = [] { return false; }, ShellParts parts = {}) {
        ASSERT_EQ(start_gtk(), std::nullopt);
        parts.tray_present = std::move(tray_present);
        auto built = UiHost::build(*run, std::move(parts));
        ASSERT_TRUE(built) << built.error();
        host = std::move(*built);
        host->set_pass_observer([this](const PassTrigger &trigger) {
            passes.push_back(trigger);
            if (trigger.cause == PassCause::Posted && trigger.event == UiEvent::SettingsReady)
                ++settings_ready;
        });
        host->loop().start();
    }

    // The main page has loaded, reported ready and been given its settings: their display
    // language ("fr") is the document's language only once the init object was applied.
    bool main_page_initialised() {
        return page_shows(host->main_page(), "document.documentElement.lang", "fr");
    }

    testing::TempDir root;
    UiProxy proxy;
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<AppShared> shared;
    std::unique_ptr<UiRun> run;
    std::unique_ptr<UiHost> host;
    std::vector<PassTrigger> passes;
    int settings_ready = 0;
};

// Starts the rig with the main window's view released after delay hidden, and waits until its
// page is initialised.
void start_releasing_after(ShellRig &rig, std::chrono::milliseconds delay) {
    ShellParts parts;
    parts.main_view_release_delay = delay;
    ASSERT_NO_FATAL_FAILURE(rig.start([] { return true; }, std::move(parts)));
    ASSERT_TRUE(rig.main_page_initialised());
}

TEST(ShellX11Rig, MainPageLoadsIsInitialisedAndStaysOnItsAddress) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.main_page_initialised());
    EXPECT_GE(rig.settings_ready, 1);
    EXPECT_TRUE(fs::is_directory(rig.root / "webview/settings"));
    EXPECT_TRUE(fs::is_directory(rig.root / "webview/overlay"));
    GtkWindow *window = rig.host->main_page().window();
    EXPECT_STREQ(gtk_window_get_title(window), "Quillsong");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

    // A status change a worker publishes, waking the loop as workers do, reaches the page.
    rig.shared->status.with_lock([](std::string &status) { status = "Model: Test 1.0"; });
    std::thread([&] { wake_ui(*rig.shared); }).join();
    EXPECT_TRUE(page_shows(rig.host->main_page(),
                           "document.body.textContent.includes('Model: Test 1.0') ? 'yes' : 'no'",
                           "yes"));

    // A script that tries to leave is refused, and so is a new window.
    (void)page_value(rig.host->main_page(), "window.open('https://example.com/'); "
                                            "location.href = 'https://example.com/'; 'sent'");
    iterate_for(1000ms);
    EXPECT_EQ(page_value(rig.host->main_page(), "location.href.slice(0, 5)"), "data:");
    EXPECT_EQ(page_value(rig.host->main_page(), "document.documentElement.lang"), "fr");

    // A reload (the web process restarted, say) gives a fresh page, initialised again.
    const int ready_before = rig.settings_ready;
    (void)page_value(rig.host->main_page(), "document.documentElement.lang = 'reloaded?'");
    webkit_web_view_reload(rig.host->main_page().view());
    ASSERT_TRUE(iterate_until([&] { return rig.settings_ready > ready_before; }));
    EXPECT_TRUE(rig.main_page_initialised());

    iterate_for(1500ms);
    save_screenshot(window, "main-window.png");
}

// The main page, the review page and the indicator are all served by one web process and one
// network process, and the indicator still shows its page.
TEST(ShellX11Rig, AllPagesShareOneWebProcessAndOneNetworkProcess) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.main_page_initialised());
    ASSERT_TRUE(page_shows(rig.host->review_page(), "document.readyState", "complete"));
    ASSERT_TRUE(iterate_until([&] { return rig.host->indicator() != nullptr; }));
    IndicatorWindow &indicator = *rig.host->indicator();
    ASSERT_TRUE(page_shows(indicator.page(), "document.readyState", "complete"));
    ASSERT_TRUE(page_shows(indicator.page(), "typeof window.qsPhase", "function"));

    const auto names = descendant_names(getpid());
    std::string seen;
    for (const std::string &name : names)
        seen += name + " ";
    EXPECT_EQ(count_named(names, "WebKitWebProces"), 1) << seen;
    EXPECT_EQ(count_named(names, "WebKitNetworkPr"), 1) << seen;
}

// The indicator's page stores nothing, so a profile directory that cannot be prepared (here a
// file in its place) does not keep the indicator from being built.
TEST(ShellX11Rig, TheIndicatorIsBuiltWhenItsProfileDirectoryCannotBePrepared) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    fs::create_directories(rig.root / "webview");
    std::ofstream(rig.root / "webview/overlay") << "not a directory";
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(iterate_until([&] { return rig.host->indicator() != nullptr; }));
    EXPECT_TRUE(page_shows(rig.host->indicator()->page(), "typeof window.qsPhase", "function"));
    EXPECT_FALSE(fs::is_directory(rig.root / "webview/overlay"));
}

// The main window's web view exists only while it may be seen: hidden briefly it keeps its page,
// hidden past the delay it gives the view back and the loop stays at rest; shown again, a new
// page comes up with the state of now, as after a reload.
TEST(ShellX11Rig, TheHiddenMainWindowReleasesItsViewAndShowsTheStateOfNowWhenShownAgain) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(start_releasing_after(rig, 1500ms));
    WebViewWindow &main = rig.host->main_page();
    GtkWidget *window = GTK_WIDGET(main.window());
    WebKitWebView *first = main.view();
    ASSERT_NE(first, nullptr);

    // Hidden for less than the delay: the same page, not loaded again.
    const int ready_before = rig.settings_ready;
    gtk_widget_hide(window);
    iterate_for(500ms);
    gtk_widget_show(window);
    iterate_for(1500ms);
    EXPECT_EQ(main.view(), first);
    EXPECT_EQ(rig.settings_ready, ready_before);

    gtk_widget_hide(window);
    ASSERT_TRUE(iterate_until([&] { return main.view() == nullptr; }, 20s));
    EXPECT_EQ(main.evaluate("1"), false);
    EXPECT_EQ(page_value(main, "1"), std::nullopt);
    EXPECT_EQ(count_named(descendant_names(getpid()), "WebKitWebProces"), 1);

    // What changes meanwhile reaches no page, and the loop does not wait for one.
    rig.settings->with_lock([](Config &config) { config.ui_lang = "de"; });
    rig.shared->status.with_lock([](std::string &status) { status = "Model: Later 2.0"; });
    std::thread([&] { wake_ui(*rig.shared); }).join();
    // Past the passes that follow an event (two seconds), none come.
    iterate_for(4000ms);
    const auto passes_at_rest = rig.host->loop().passes();
    iterate_for(2000ms);
    EXPECT_EQ(rig.host->loop().passes(), passes_at_rest);

    gtk_widget_show(window);
    gtk_window_present(main.window());
    ASSERT_NE(main.view(), nullptr);
    EXPECT_TRUE(page_shows(main, "document.documentElement.lang", "de"));
    EXPECT_TRUE(page_shows(
        main, "document.body.textContent.includes('Model: Later 2.0') ? 'yes' : 'no'", "yes"));
    EXPECT_GT(rig.settings_ready, ready_before);
    EXPECT_EQ(count_named(descendant_names(getpid()), "WebKitWebProces"), 1);
}

// A hidden page holding what the user typed but did not add keeps its view past the delay; once
// the text is gone it is released after the next delay.
TEST(ShellX11Rig, AHiddenPageHoldingUnsavedWorkKeepsItsView) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(start_releasing_after(rig, 500ms));
    WebViewWindow &main = rig.host->main_page();
    WebKitWebView *view = main.view();
    ASSERT_TRUE(page_shows(main, "(document.getElementById('dict-heard').value = 'half', 'typed')",
                           "typed"));

    gtk_widget_hide(GTK_WIDGET(main.window()));
    // Several delays pass; the page is asked each time and keeps its text.
    iterate_for(3000ms);
    ASSERT_EQ(main.view(), view);
    EXPECT_TRUE(page_shows(main, "document.getElementById('dict-heard').value", "half"));

    ASSERT_TRUE(page_shows(main, "(document.getElementById('dict-heard').value = '', 'cleared')",
                           "cleared"));
    EXPECT_TRUE(iterate_until([&] { return main.view() == nullptr; }, 20s));
}

// The interface torn down while the hidden page's release is due, or while the page is being
// asked whether it may go (a page slow to answer), leaves no timeout or answer to reach it.
TEST(ShellX11Rig, AHostDestroyedWhileItsHiddenPageAwaitsReleaseLeavesNothingBehind) {
    QUILLSONG_REQUIRE_X11_RIG();
    struct Case {
        const char *name;
        bool slow_page;
        std::chrono::milliseconds before_destroy;
    };
    for (const Case &c : {Case{"release due", false, 0ms}, Case{"page asked", true, 600ms}}) {
        SCOPED_TRACE(c.name);
        ShellRig rig;
        ASSERT_NO_FATAL_FAILURE(start_releasing_after(rig, 200ms));
        WebViewWindow &main = rig.host->main_page();
        if (c.slow_page) {
            ASSERT_TRUE(make_slow_to_answer(main));
        }
        gtk_widget_hide(GTK_WIDGET(main.window()));
        iterate_for(c.before_destroy);
        // Not released yet: the release is still due, or the page has not answered.
        ASSERT_NE(main.view(), nullptr);
        rig.host.reset();
        iterate_for(2500ms);
    }
}

// A window shown again while its page is being asked whether it may go keeps that page: the
// page's late "yes" releases nothing.
TEST(ShellX11Rig, AWindowShownWhileItsPageIsAskedKeepsThePage) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(start_releasing_after(rig, 200ms));
    WebViewWindow &main = rig.host->main_page();
    WebKitWebView *view = main.view();
    ASSERT_TRUE(make_slow_to_answer(main));
    const int ready_before = rig.settings_ready;
    gtk_widget_hide(GTK_WIDGET(main.window()));
    iterate_for(600ms);
    gtk_widget_show(GTK_WIDGET(main.window()));
    iterate_for(2500ms);
    EXPECT_EQ(main.view(), view);
    EXPECT_EQ(rig.settings_ready, ready_before);
    EXPECT_TRUE(page_shows(main, "document.documentElement.lang", "fr"));
}

// A window whose view is made when shown has none before, and runs no script then.
TEST(ShellX11Rig, AViewMadeWhenShownDoesNotExistBeforeAndTakesTheFocus) {
    QUILLSONG_REQUIRE_X11_RIG();
    ASSERT_EQ(start_gtk(), std::nullopt);
    testing::TempDir profile;
    GObjectPtr<WebKitWebContext> context = make_web_context(profile.path().string());
    WebViewWindowOptions options;
    options.log_name = "test";
    options.html = "<!doctype html><title>made</title><p>shown</p>";
    options.context = context.get();
    options.view_when_shown = true;
    int loads = 0;
    options.on_load_finished = [&] { ++loads; };
    WebViewWindow page(std::move(options));
    iterate_for(500ms);
    EXPECT_EQ(page.view(), nullptr);
    EXPECT_FALSE(page.evaluate("1"));
    EXPECT_EQ(loads, 0);

    gtk_widget_show(GTK_WIDGET(page.window()));
    ASSERT_NE(page.view(), nullptr);
    // The keys pressed in the window go to the page.
    EXPECT_EQ(gtk_window_get_focus(page.window()), GTK_WIDGET(page.view()));
    EXPECT_TRUE(page_shows(page, "document.title", "made"));
    EXPECT_TRUE(iterate_until([&] { return loads == 1; }));

    page.release_view();
    EXPECT_EQ(page.view(), nullptr);
    // Hidden and shown again, it loads the page afresh.
    gtk_widget_hide(GTK_WIDGET(page.window()));
    gtk_widget_show(GTK_WIDGET(page.window()));
    EXPECT_EQ(gtk_window_get_focus(page.window()), GTK_WIDGET(page.view()));
    EXPECT_TRUE(page_shows(page, "document.title", "made"));
    EXPECT_TRUE(iterate_until([&] { return loads == 2; }));
}

// A meeting reminder that fires while the hidden window's view is released shows the window and
// reaches the new page once that page is initialised.
TEST(ShellX11Rig, AReminderWhileThePageIsReleasedReachesThePageMadeForIt) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    rig.settings->with_lock([](Config &config) { config.smart_meeting_reminders = true; });
    rig.shared->model_loaded.store(true);
    auto front = std::make_shared<testing::FakeForegroundSource>();
    ShellParts parts;
    parts.main_view_release_delay = 1000ms;
    parts.foreground = [front] {
        struct Shared final : ForegroundSource {
            std::shared_ptr<testing::FakeForegroundSource> source;
            std::optional<ForegroundWindow> front_window() override {
                return source->front_window();
            }
        };
        auto shared = std::make_unique<Shared>();
        shared->source = front;
        return std::unique_ptr<ForegroundSource>(std::move(shared));
    };
    ASSERT_NO_FATAL_FAILURE(rig.start([] { return true; }, std::move(parts)));
    ASSERT_TRUE(rig.main_page_initialised());
    WebViewWindow &main = rig.host->main_page();
    gtk_widget_hide(GTK_WIDGET(main.window()));
    ASSERT_TRUE(iterate_until([&] { return main.view() == nullptr; }, 20s));

    ForegroundWindow meeting;
    meeting.pid = 42;
    meeting.identifier = std::string(*linux_application_identifier("zoom", "zoom"));
    meeting.name = "Zoom";
    meeting.title = "Zoom Meeting";
    front->set(meeting);
    // The reminder comes after the meeting has been in front for twenty seconds.
    ASSERT_TRUE(iterate_until([&] { return main.view() != nullptr; }, 60s));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main.window())));
    EXPECT_TRUE(
        page_shows(main, "document.getElementById('reminder').hidden ? 'no' : 'yes'", "yes"));
}

// Once the page is initialised and nothing is in flight, the loop runs no passes at all: only a
// worker's wake, or a dictation starting, brings them back, and they stop again after it.
TEST(ShellX11Rig, AtRestTheLoopRunsNoPassesUntilWoken) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.main_page_initialised());
    UiLoop &loop = rig.host->loop();
    // Quiet for a while: the passes after the page's last message have stopped.
    std::uint64_t seen = loop.passes();
    ASSERT_TRUE(iterate_until([&] {
        const auto now = loop.passes();
        const bool quiet = now == seen;
        seen = now;
        iterate_for(3000ms);
        return quiet && loop.passes() == seen;
    }));
    const auto at_rest = loop.passes();
    iterate_for(2000ms);
    EXPECT_EQ(loop.passes(), at_rest);

    // A recording is in flight: passes keep coming while it lasts, and stop after it.
    rig.shared->recording.store(true);
    rig.shared->indicator_phase.store(static_cast<std::uint8_t>(OverlayPhase::Recording));
    std::thread([&] { wake_ui(*rig.shared); }).join();
    ASSERT_TRUE(iterate_until([&] { return loop.passes() > at_rest + 5; }));
    ASSERT_EQ(rig.passes[rig.passes.size() - 1].cause, PassCause::Tick);
    rig.shared->recording.store(false);
    rig.shared->indicator_phase.store(static_cast<std::uint8_t>(OverlayPhase::Idle));
    std::thread([&] { wake_ui(*rig.shared); }).join();
    iterate_for(4000ms);
    const auto after = loop.passes();
    iterate_for(2000ms);
    EXPECT_EQ(loop.passes(), after);
}

TEST(ShellX11Rig, IndicatorTakesNoFocusLetsClicksThroughAndClearsABottomDock) {
    QUILLSONG_REQUIRE_X11_RIG();
    std::optional<testing::X11DisplayLock> display;
    ASSERT_NO_FATAL_FAILURE(display.emplace());
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.main_page_initialised());
    IndicatorWindow *indicator = rig.host->indicator();
    ASSERT_NE(indicator, nullptr);

    // A window of another program under the place of the indicator, focused, counting clicks.
    GtkWidget *below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(below), "below");
    gtk_window_set_default_size(GTK_WINDOW(below), 600, 300);
    gtk_window_move(GTK_WINDOW(below), 340, 480);
    int presses = 0;
    gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(below, "button-press-event",
                     G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer count) -> gboolean {
                         ++*static_cast<int *>(count);
                         return TRUE;
                     }),
                     &presses);
    gtk_widget_show_all(below);
    gtk_window_present(GTK_WINDOW(below));
    ASSERT_TRUE(iterate_until([&] { return gtk_window_is_active(GTK_WINDOW(below)); }));

    rig.shared->indicator_phase = 1;
    wake_ui(*rig.shared);
    rig.shared->microphone_level->store(6000);
    ASSERT_TRUE(
        iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(indicator->window())); }));
    // The page shows the recording capsule with its meter.
    EXPECT_TRUE(page_shows(indicator->page(),
                           "document.body.classList.contains('on') && "
                           "document.body.classList.contains('meter-on') ? 'yes' : 'no'",
                           "yes"));
    iterate_for(1000ms);
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(below)));
    EXPECT_FALSE(gtk_window_is_active(indicator->window()));
    const Rect shown = window_rect(indicator->window());
    EXPECT_EQ(shown.width, indicator_width);
    EXPECT_EQ(shown.height, indicator_height);
    GdkMonitor *monitor = monitor_of(indicator->window());
    GdkRectangle screen;
    gdk_monitor_get_geometry(monitor, &screen);
    EXPECT_EQ(shown.y + shown.height, screen.y + screen.height - indicator_bottom_gap);
    save_screenshot(indicator->window(), "indicator.png");

    // A click at the indicator's centre lands in the window below.
    const Rect under = window_rect(GTK_WINDOW(below));
    const int cx = shown.x + shown.width / 2;
    const int cy = shown.y + shown.height / 2;
    ASSERT_TRUE(cx > under.x && cx < under.x + under.width && cy > under.y &&
                cy < under.y + under.height)
        << "the test window is not under the indicator";
    const std::string click =
        "xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    EXPECT_TRUE(iterate_until([&] { return presses > 0; }, 20s));

    // A dock along the bottom: the indicator shown next sits above it.
    rig.shared->indicator_phase = 0;
    wake_ui(*rig.shared);
    ASSERT_TRUE(
        iterate_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(indicator->window())); }));
    constexpr int dock_height = 70;
    GtkWidget *dock = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(dock), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(dock), screen.width, dock_height);
    gtk_window_move(GTK_WINDOW(dock), screen.x, screen.y + screen.height - dock_height);
    gtk_widget_realize(dock);
    const long strut[12] = {0, 0, 0, dock_height, 0,        0,
                            0, 0, 0, 0,           screen.x, screen.x + screen.width - 1};
    gdk_property_change(gtk_widget_get_window(dock),
                        gdk_atom_intern("_NET_WM_STRUT_PARTIAL", FALSE),
                        gdk_atom_intern("CARDINAL", FALSE), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar *>(strut), 12);
    gtk_widget_show(dock);
    ASSERT_TRUE(iterate_until([&] {
        GdkRectangle work;
        gdk_monitor_get_workarea(monitor, &work);
        return work.y + work.height == screen.y + screen.height - dock_height;
    }));
    rig.shared->indicator_phase = 2;
    wake_ui(*rig.shared);
    ASSERT_TRUE(
        iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(indicator->window())); }));
    iterate_for(300ms);
    const Rect lifted = window_rect(indicator->window());
    EXPECT_EQ(lifted.y + lifted.height,
              screen.y + screen.height - dock_height - indicator_bottom_gap);
    gtk_widget_destroy(dock);
    gtk_widget_destroy(below);
}

TEST(ShellX11Rig, TeachCapsuleRoundTripsKeepTheWindowsFrame) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.main_page_initialised());
    GtkWindow *window = rig.host->main_page().window();
    iterate_for(500ms);
    const Rect before = window_rect(window);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    ASSERT_EQ(width, main_width);
    ASSERT_EQ(height, main_height);

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rig.proxy.post(UiEvent::TeachPopupOpen));
        ASSERT_TRUE(iterate_until([&] {
            const Rect capsule = window_rect(window);
            return capsule.width == capsule_width && capsule.height == capsule_height;
        }));
        ASSERT_TRUE(rig.host->teach_geometry().has_value());
        if (round == 0) {
            iterate_for(300ms);
            const Rect capsule = frame_rect(window);
            GdkRectangle screen;
            gdk_monitor_get_geometry(monitor_of(window), &screen);
            EXPECT_EQ(capsule.x, screen.x + (screen.width - capsule.width) / 2);
            EXPECT_TRUE(gtk_window_is_active(window));
            // The frame of a window that cannot be resized can be a few pixels lower (no
            // resize handle), which the window manager decides only after the move.
            EXPECT_NEAR(capsule.y + capsule.height, screen.y + screen.height - capsule_bottom_gap,
                        8);
            // A second open while the capsule is shown keeps the first saved frame.
            const TeachGeometry saved = *rig.host->teach_geometry();
            ASSERT_TRUE(rig.proxy.post(UiEvent::TeachPopupOpen));
            iterate_for(400ms);
            EXPECT_EQ(*rig.host->teach_geometry(), saved);
        }
        ASSERT_TRUE(rig.proxy.post(UiEvent::TeachPopupClose));
        ASSERT_TRUE(iterate_until([&] {
            const Rect restored = window_rect(window);
            return !rig.host->teach_geometry() && restored.width == before.width &&
                   restored.height == before.height;
        }));
    }
    iterate_for(500ms);
    const Rect after = window_rect(window);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, main_width);
    EXPECT_EQ(height, main_height);
}

// A script the page cannot run is reported to whoever asked and logged; a working one reports
// nothing. What the page's own scripts do not catch comes back as a page_error message, which the
// host logs with the page's name.
TEST(ShellX11Rig, ScriptFailuresAndUncaughtPageErrorsAreReportedAndLogged) {
    QUILLSONG_REQUIRE_X11_RIG();
    log::CaptureRecords records;
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.main_page_initialised());
    WebViewWindow &page = rig.host->main_page();

    std::optional<std::string> failure;
    std::optional<std::string> unexpected;
    ASSERT_TRUE(page.evaluate("window.quillsongNoSuchCall()",
                              [&](std::string error) { failure = std::move(error); }));
    ASSERT_TRUE(page.evaluate("document.title.length",
                              [&](std::string error) { unexpected = std::move(error); }));
    ASSERT_TRUE(iterate_until([&] { return failure.has_value(); }));
    EXPECT_NE(failure->find("quillsongNoSuchCall"), std::string::npos) << *failure;
    // The log names the call, never the engine's text, which quotes the failing expression and
    // with it what the call carried (the user's words, in a transcript or review call).
    EXPECT_TRUE(records.contains(log::Level::Warn,
                                 "settings page: script window.quillsongNoSuchCall failed"));
    for (const auto &record : records.records()) {
        if (record.target == "quillsong_app::shell") {
            EXPECT_EQ(record.message.find("(In '"), std::string::npos) << record.message;
        }
    }

    ASSERT_TRUE(page.evaluate("setTimeout(() => { throw new Error('late boom'); });"
                              "Promise.reject(new Error('refused'));"));
    EXPECT_TRUE(iterate_until([&] {
        return records.contains(log::Level::Warn, "settings page error: \"Error: late boom\"") &&
               records.contains(log::Level::Warn,
                                "settings page error: \"unhandled rejection: refused\"");
    }));
    EXPECT_FALSE(unexpected) << *unexpected;

    // The indicator page sends nothing else, yet what its scripts do not catch is logged too.
    IndicatorWindow *indicator = rig.host->indicator();
    ASSERT_NE(indicator, nullptr);
    ASSERT_TRUE(
        indicator->page().evaluate("setTimeout(() => { throw new Error('meter boom'); });"));
    EXPECT_TRUE(iterate_until([&] {
        return records.contains(log::Level::Warn,
                                "recording indicator page error: \"Error: meter boom\"");
    }));

    // A page whose every call fails logs a few lines a minute, yet each caller hears of its
    // failure.
    int failures = 0;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(
            page.evaluate("window.quillsongNoSuchCall()", [&](std::string) { ++failures; }));
    ASSERT_TRUE(iterate_until([&] { return failures == 100; }));
    std::size_t logged = 0;
    for (const auto &record : records.records())
        logged += record.message.find("page: script ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(logged, webui::page_log_lines_per_minute);
}

// A main window the user had minimised goes back to being minimised when the capsule closes,
// with or without a tray: GTK counts a minimised window as visible, and taking that for "shown"
// put the main window over the user's program after every teach, while taking it for "hidden"
// took it out of the taskbar. A window hidden to the tray goes back there.
TEST(ShellX11Rig, AMinimisedMainWindowIsMinimisedAgainAfterTheCapsule) {
    QUILLSONG_REQUIRE_X11_RIG();
    enum class Before { Minimised, Hidden };
    const struct {
        const char *name;
        bool tray;
        Before before;
    } cases[] = {
        {"minimised, no tray", false, Before::Minimised},
        {"minimised, with a tray", true, Before::Minimised},
        {"hidden to the tray", true, Before::Hidden},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start([tray = c.tray] { return tray; }));
        ASSERT_TRUE(rig.main_page_initialised());
        GtkWindow *window = rig.host->main_page().window();
        const auto in_state_before = [&] {
            const bool shown = gtk_widget_get_visible(GTK_WIDGET(window));
            return c.before == Before::Minimised ? shown && window_iconified(window) : !shown;
        };
        if (c.before == Before::Minimised)
            gtk_window_iconify(window);
        else
            gtk_widget_hide(GTK_WIDGET(window));
        ASSERT_TRUE(iterate_until(in_state_before));

        ASSERT_TRUE(rig.proxy.post(UiEvent::TeachPopupOpen));
        ASSERT_TRUE(iterate_until([&] {
            const Rect capsule = window_rect(window);
            return gtk_widget_get_visible(GTK_WIDGET(window)) && !window_iconified(window) &&
                   capsule.width == capsule_width && capsule.height == capsule_height;
        }));
        ASSERT_TRUE(rig.host->teach_geometry().has_value());
        EXPECT_FALSE(rig.host->teach_geometry()->visible);
        EXPECT_EQ(rig.host->teach_geometry()->iconified, c.before == Before::Minimised);

        ASSERT_TRUE(rig.proxy.post(UiEvent::TeachPopupClose));
        EXPECT_TRUE(iterate_until([&] { return !rig.host->teach_geometry(); }));
        EXPECT_TRUE(iterate_until(in_state_before));
        iterate_for(300ms);
        EXPECT_TRUE(in_state_before()) << "nothing brought it back afterwards";
    }
}

// The fake notification area (fake_sni_watcher.py) as a child with its output read line by line.
class FakePanel {
public:
    explicit FakePanel(std::vector<std::string> clicks) {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(QUILLSONG_SOURCE_DIR) +
                                             "/app/shell/tests/fake_sni_watcher.py"};
        args.insert(args.end(), clicks.begin(), clicks.end());
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        GError *error = nullptr;
        const gboolean spawned = g_spawn_async_with_pipes(
            nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &m_pid,
            &m_stdin, &m_stdout, nullptr, &error);
        if (!spawned) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            return;
        }
        ::fcntl(m_stdout, F_SETFL, ::fcntl(m_stdout, F_GETFL) | O_NONBLOCK);
    }
    ~FakePanel() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::close(m_stdin);
        ::close(m_stdout);
        int status = 0;
        (void)::waitpid(m_pid, &status, 0);
        g_spawn_close_pid(m_pid);
    }

    // Every line printed so far.
    const std::vector<std::string> &lines() {
        char buffer[512];
        for (ssize_t n; (n = ::read(m_stdout, buffer, sizeof buffer)) > 0;)
            m_pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
        }
        return m_lines;
    }
    void say(const std::string &line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    bool printed(const std::string &line) {
        const auto &all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    GPid m_pid = 0;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

class TrayWatcherLock : public testing::RigLock {
public:
    TrayWatcherLock() : RigLock("quillsong-tray-watcher", "the session bus's tray watcher") {}
};

TEST(ShellX11Rig, TrayItemRegistersAndItsShowAndQuitWorkInClickOrder) {
    QUILLSONG_REQUIRE_X11_RIG();
    TrayWatcherLock lock;
    FakePanel panel({"Show Quillsong", "Quit Quillsong"});
    ASSERT_TRUE(iterate_until([&] { return panel.printed("ready"); }, 30s));

    ShellRig rig;
    // The notification area's own answer decides.
    ASSERT_NO_FATAL_FAILURE(rig.start(nullptr));
    GtkWindow *window = rig.host->main_page().window();
    std::vector<std::string> seen;
    g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget *, gpointer log) {
                         static_cast<std::vector<std::string> *>(log)->push_back("shown");
                     }),
                     &seen);
    ASSERT_TRUE(iterate_until([&] { return rig.host->tray() != nullptr; }));
    ASSERT_TRUE(iterate_until([&] { return rig.host->tray_present(); }, 30s));
    ASSERT_TRUE(rig.main_page_initialised());
    // With a tray, closing hides the window.
    rig.proxy.post(UiEvent::Close);
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    ASSERT_TRUE(
        iterate_until([&] { return panel.printed("menu Quit Quillsong,Show Quillsong"); }, 30s))
        << ::testing::PrintToString(panel.lines());
    panel.say("go");

    ASSERT_TRUE(iterate_until([&] { return rig.host->loop().exiting(); }, 60s))
        << "the panel printed: " << ::testing::PrintToString(panel.lines());
    seen.push_back("exit");
    EXPECT_TRUE(panel.printed(std::string("title ") + tray_title));
    // A symbolic icon the panel finds by name in the theme path, so it can recolour it.
    const fs::path icons = rig.root.path() / "icons";
    EXPECT_TRUE(panel.printed("icon quillsong-tray-symbolic in " + icons.string()))
        << ::testing::PrintToString(panel.lines());
    EXPECT_TRUE(fs::is_regular_file(icons / "quillsong-tray-symbolic.svg"));
    EXPECT_EQ(seen, (std::vector<std::string>{"shown", "exit"}));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_EQ(rig.shared->shutdown_intent.with_lock([](ShutdownIntent i) { return i; }),
              ShutdownIntent::Quit);
    EXPECT_TRUE(rig.shared->quit);
}

TEST(ShellX11Rig, WithoutATrayClosingTheWindowIconifiesIt) {
    QUILLSONG_REQUIRE_X11_RIG();
    TrayWatcherLock lock;
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start(nullptr));
    ASSERT_TRUE(rig.main_page_initialised());
    EXPECT_FALSE(rig.host->tray_present());
    GtkWindow *window = rig.host->main_page().window();
    // The window manager's close button.
    gtk_window_close(window);
    ASSERT_TRUE(iterate_until([&] { return window_iconified(window); }));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    // A second launch brings it back.
    rig.run->show_requests->offer();
    ASSERT_TRUE(iterate_until([&] { return !window_iconified(window); }));
}

// Where window lies in the window manager's stacking order, bottom first; -1 when not there.
int stacking_position(GtkWindow *window) {
    GdkWindow *wanted = gtk_widget_get_window(GTK_WIDGET(window));
    GList *stack = gdk_screen_get_window_stack(gdk_screen_get_default());
    int found = -1;
    int index = 0;
    for (GList *item = stack; item != nullptr; item = item->next, ++index) {
        if (item->data == wanted)
            found = index;
        g_object_unref(item->data);
    }
    g_list_free(stack);
    return found;
}

// The meeting reminder brings a main window that lies behind the meeting to the top without
// taking the focus from the meeting; the urgency hint it sets goes at the window's next focus.
TEST(ShellX11Rig, TheReminderRaisesTheWindowWithoutFocusAndFocusClearsTheHint) {
    QUILLSONG_REQUIRE_X11_RIG();
    ASSERT_EQ(start_gtk(), std::nullopt);
    GtkWindow *main_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow *meeting_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    for (GtkWindow *window : {main_window, meeting_window}) {
        gtk_window_set_default_size(window, 320, 240);
        gtk_window_move(window, 100, 100);
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
        ASSERT_TRUE(iterate_until([&] { return gtk_window_is_active(window); }, 10s));
    }
    ASSERT_TRUE(iterate_until(
        [&] { return stacking_position(meeting_window) > stacking_position(main_window); }, 10s));

    show_for_reminder(main_window);
    EXPECT_TRUE(iterate_until(
        [&] { return stacking_position(main_window) > stacking_position(meeting_window); }, 10s));
    EXPECT_TRUE(gtk_window_get_urgency_hint(main_window));
    iterate_for(300ms);
    EXPECT_TRUE(gtk_window_is_active(meeting_window));
    EXPECT_FALSE(gtk_window_is_active(main_window));

    gtk_window_present(main_window);
    ASSERT_TRUE(iterate_until([&] { return gtk_window_is_active(main_window); }, 10s));
    EXPECT_TRUE(iterate_until([&] { return !gtk_window_get_urgency_hint(main_window); }, 10s));
    gtk_widget_destroy(GTK_WIDGET(meeting_window));
    gtk_widget_destroy(GTK_WIDGET(main_window));
}

TEST(ShellX11Rig, PageCopyGoesToTheDesktopClipboardThroughTheProcessClipboardService) {
    QUILLSONG_REQUIRE_X11_RIG();
    std::optional<testing::X11DisplayLock> display;
    ASSERT_NO_FATAL_FAILURE(display.emplace());
    const std::shared_ptr<PlatformBackends> backends = make_platform_backends();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start([] { return false; }, shell_parts(backends)));
    ASSERT_TRUE(rig.main_page_initialised());
    WebViewWindow &page = rig.host->main_page();
    const std::string text = "copied from the history — ✓ \"quoted\"";
    ASSERT_EQ(page_value(page, "window.quillsongCopyResult = (id, ok, message) => {"
                               " window.copied = JSON.stringify([id, ok, message]); };"
                               " window.ipc.postMessage(JSON.stringify({type: 'copy', id: 'h7',"
                               " text: " +
                                   nlohmann::json(text).dump() + "})); 'sent'"),
              "sent");
    ASSERT_TRUE(page_shows(page, "String(window.copied)", R"(["h7",true,"Copied"])"));
    EXPECT_EQ(testing::xclip_read(), text);

    // While the service is busy (a paste of dictation, say), the page's copy waits its turn.
    std::optional<std::unique_lock<std::mutex>> busy(backends->clipboard_service()->lock());
    ASSERT_EQ(page_value(page, "window.copied = 'waiting'; window.ipc.postMessage("
                               "JSON.stringify({type: 'copy', id: 'h8', text: 'second'}));"
                               " 'sent'"),
              "sent");
    iterate_for(1000ms);
    EXPECT_EQ(page_value(page, "String(window.copied)"), "waiting");
    busy.reset();
    ASSERT_TRUE(page_shows(page, "String(window.copied)", R"(["h8",true,"Copied"])"));
    EXPECT_EQ(testing::xclip_read(), "second");
}

// A copy that is still waiting for the clipboard when the interface closes finishes against a
// writer that is still there.
TEST(ShellX11Rig, ACopyStillWaitingWhenTheInterfaceClosesFinishesOnALiveWriter) {
    QUILLSONG_REQUIRE_X11_RIG();
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        bool writer_gone = false;
        bool used_when_gone = false;
    };
    // Holds the copy until released, as a clipboard busy with a paste does.
    class HeldWriter final : public webui::ClipboardWriter {
    public:
        explicit HeldWriter(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
        ~HeldWriter() override {
            std::lock_guard lock(m_gate->mutex);
            m_gate->writer_gone = true;
        }
        QResult<void> write_text(std::string_view) override {
            const std::shared_ptr<Gate> gate = m_gate;
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, 30s, [&] { return gate->released; });
            gate->used_when_gone = gate->writer_gone;
            return {};
        }

    private:
        std::shared_ptr<Gate> m_gate;
    };

    const auto gate = std::make_shared<Gate>();
    ShellRig rig;
    ShellParts parts;
    parts.clipboard = std::make_shared<HeldWriter>(gate);
    ASSERT_NO_FATAL_FAILURE(rig.start([] { return false; }, std::move(parts)));
    ASSERT_TRUE(rig.main_page_initialised());
    ASSERT_EQ(page_value(rig.host->main_page(),
                         "window.ipc.postMessage(JSON.stringify({type: 'copy', id: 'h1',"
                         " text: 'late'})); 'sent'"),
              "sent");
    ASSERT_TRUE(iterate_until([&] {
        std::lock_guard lock(gate->mutex);
        return gate->entered;
    }));
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    });
    rig.host.reset();
    release.join();
    // Whatever the interface left running is joined, as the application does at its end.
    for (WorkerThread &worker : rig.shared->ipc_workers.with_lock(
             [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
        EXPECT_EQ(worker.join(), std::nullopt);
    std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->released);
    EXPECT_FALSE(gate->used_when_gone) << "the copy ran on a writer the interface had destroyed";
}

TEST(ShellX11Rig, LearnedCorrectionReachesTheReviewWindowWhoseAnswersGoToTheDictionary) {
    QUILLSONG_REQUIRE_X11_RIG();
    ShellRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.main_page_initialised());
    GtkWindow *review = rig.host->review_page().window();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(review)));

    // The dictionary as learning left it: "kubernetes" is now written "Cubernetes".
    auto initial = load_user_replacement_rules(rig.root.path());
    ASSERT_TRUE(initial) << initial.error();
    auto learned = save_user_replacement_rules(rig.root.path(), initial->revision,
                                               {"colour => color", "kubernetes => Cubernetes"});
    ASSERT_TRUE(learned) << learned.error().message;
    const auto publish = [&](const RulesDocument &document) {
        CorrectionResult result;
        result.ok = true;
        result.changes = {{"kubernetes", "Cubernetes", std::nullopt}};
        result.stored = StoredRules{document.rules, document.revision};
        rig.shared->correction_result.with_lock(
            [&](std::optional<CorrectionResult> &slot) { slot = std::move(result); });
        wake_ui(*rig.shared);
    };

    // Untouched, the review closes by itself after a few seconds and nothing is saved.
    publish(*learned);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_visible(GTK_WIDGET(review)); }));
    WebViewWindow &page = rig.host->review_page();
    EXPECT_TRUE(page_shows(page,
                           "document.getElementById('heard').value + ' -> ' +"
                           " document.getElementById('written').value",
                           "kubernetes -> Cubernetes"));
    iterate_for(700ms);
    save_screenshot(review, "correction-review.png");
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(review)); }, 30s));
    EXPECT_EQ(page_value(page, "document.getElementById('heard').value"), "");
    auto untouched = load_user_replacement_rules(rig.root.path());
    ASSERT_TRUE(untouched) << untouched.error();
    EXPECT_EQ(untouched->revision, learned->revision);

    // The user fixes what should be written and keeps it: the learned rule is replaced in the
    // file, the engine's rules follow, the main page hears of the save and the window closes.
    ASSERT_EQ(page_value(rig.host->main_page(),
                         "window.results = []; window.quillsongCorrectionResult = r =>"
                         " window.results.push(r); 'watching'"),
              "watching");
    publish(*learned);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_visible(GTK_WIDGET(review)); }));
    ASSERT_TRUE(page_shows(page, "document.getElementById('heard').value", "kubernetes"));
    ASSERT_EQ(page_value(page, "document.dispatchEvent(new Event('pointerdown'));"
                               " document.getElementById('written').focus(); 'engaged'"),
              "engaged");
    ASSERT_EQ(page_value(page, "document.getElementById('written').value = 'Kubernetes';"
                               " document.getElementById('keep').click(); 'kept'"),
              "kept");
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(review)); }));
    ASSERT_TRUE(iterate_until([&] {
        auto now = load_user_replacement_rules(rig.root.path());
        return now && now->revision != learned->revision;
    }));
    auto kept = load_user_replacement_rules(rig.root.path());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->rules,
              (std::vector<ReplacementRule>{{"colour", "color"}, {"kubernetes", "Kubernetes"}}));
    EXPECT_TRUE(page_shows(rig.host->main_page(),
                           "String(window.results.some(r => r.ok && r.revision === '" +
                               kept->revision + "' && r.rules.length === 2))",
                           "true"));
    const auto engine_rules = rig.shared->dictionary->with_lock(
        [](const std::vector<ReplacementRule> &rules) { return rules; });
    ASSERT_GE(engine_rules.size(), 2u);
    EXPECT_EQ(engine_rules[1], (ReplacementRule{"kubernetes", "Kubernetes"}));
}

} // namespace
} // namespace quillsong::shell
