#pragma once

// The native user interface as one object: it builds the main window and the correction-review
// window with their pages, and on the loop's first pass the tray item and the recording
// indicator. All pages share one web-view context and one web process. The main window's page is
// made when the window is shown and released once the window has stayed hidden for a while and the
// page says it holds nothing the user would lose (quillsongIdle); the page made on the next show is
// initialised afresh, as after a reload. The workers it talks to (the settings-save worker, the
// capture waker) are started with the others at start-up. Every pass then does the interface's
// periodic work in a fixed order: show requests of a later launch, the event that caused the pass,
// the indicator, the teach capsule, learned corrections, the review window, the pump to the main
// page and the tray's clicks.
//
// run_ui builds a UiHost and runs its loop; tests build one over the same parts and watch its
// passes.
//
// Thread contract: built, run and destroyed on the main thread after gtk_init. Other threads
// reach it only through the proxy and the shared state. Log target "quillsong_app::shell".

#include "app/lifecycle/run_app.h"
#include "app/shell/indicator.h"
#include "app/shell/tray.h"
#include "app/shell/ui_loop.h"
#include "app/shell/web_view_window.h"
#include "app/shell/window_ops.h"
#include "app/webui/ipc_intake.h"
#include "app/webui/page_ports.h"
#include "app/webui/pump.h"
#include "platform/foreground.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillsong::shell {

// A window closed to the tray gives back its web view's memory once it stayed hidden this long;
// opened again within it, it shows at once, as it was.
inline constexpr std::chrono::milliseconds default_main_view_release_delay =
    std::chrono::minutes(5);

// What the interface takes from the platform besides UiRun; each part may be absent.
struct ShellParts {
    // Microphones for the settings page (their own audio host); none without it.
    std::function<std::unique_ptr<webui::MicrophoneList>()> microphones;
    std::function<std::unique_ptr<PermissionProbes>()> permission_probes;
    std::shared_ptr<webui::ClipboardWriter> clipboard;
    // Whether the tray item counts as shown; by default the notification area's answer. Tests
    // on a display without a panel use it.
    std::function<bool()> tray_present;
    // The front window, for the meeting reminder; no reminder without it.
    std::function<std::unique_ptr<ForegroundSource>()> foreground;
    // How long the main window stays hidden before its web view is released; tests shorten it.
    std::chrono::milliseconds main_view_release_delay = default_main_view_release_delay;
};

// Keeps the toolkit from loading OpenGL as it opens the display: GTK would load the GL driver
// to choose its visuals, which on a machine without a GPU starts a software renderer with a
// thread per core; and keeps WebKit's side in this process from loading an EGL driver. Our windows
// draw without GL only because their web views are made with WebKit's hardware acceleration policy
// NEVER (web_view_window.cpp): a view allowed to use the GPU would find no GL context here. A
// GDK_GL the user set is left as it is. Sets this process's own environment
// (core/own_environment.h), so it is called before any other thread starts; the programs opened for
// the user get the session's value (or none) back.
void keep_toolkit_off_gl();

// Tells that there is no display to show windows on, as one sentence; nothing when GTK
// started on X11.
std::optional<std::string> start_gtk();

class UiHost {
public:
    // Builds everything that exists before the loop runs; the error says which step failed.
    static Result<std::unique_ptr<UiHost>, std::string> build(UiRun &ui, ShellParts parts);
    ~UiHost();
    UiHost(const UiHost &) = delete;
    UiHost &operator=(const UiHost &) = delete;

    // Runs the loop until Exit or the tray's Quit.
    void run();

    // For tests: called after every pass, with what caused it.
    void set_pass_observer(std::function<void(const PassTrigger &)> observer);
    WebViewWindow &main_page();
    WebViewWindow &review_page();
    IndicatorWindow *indicator();
    Tray *tray();
    bool tray_present() const;
    UiLoop &loop();
    const std::optional<TeachGeometry> &teach_geometry() const;

    struct UiLoopState;

private:
    explicit UiHost(std::unique_ptr<UiLoopState> state);
    std::unique_ptr<UiLoopState> m_state;
};

// The interface for start-up: builds on the given parts and runs until the loop ends.
Result<void, std::string> run_ui(UiRun &ui, ShellParts parts);

} // namespace quillsong::shell
