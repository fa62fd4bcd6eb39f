#pragma once

// The recording indicator: a small capsule near the bottom of the screen, above every window,
// while the user dictates. It shows the microphone level while recording, a spinner while the
// speech is recognised, and a mark while a correction is learned. It never takes the focus and
// every click goes through it.
//
// IndicatorController decides, once per pass, what the page is told and whether the window is
// shown; IndicatorWindow is the window itself: an unmanaged popup with an empty input shape,
// placed above the panels of the screen's work area.
//
// Thread contract: main thread only. Log target "quillsong_app::shell".

#include "app/app_shared.h"
#include "app/shell/web_view_window.h"
#include "app/shell/window_ops.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::shell {

enum class OverlayStyle { Off, Mini, Classic };

// "off" and "mini"; anything else is the classic capsule.
OverlayStyle overlay_style_from(std::string_view setting);
// "idle", "recording", "transcribing", "learning"; a value of 4 or more is idle.
OverlayPhase overlay_phase_from(std::uint8_t value);

// The demo level at t seconds after start: a slow wave between 0.1 and 0.95; 0.525 for a
// negative t.
float demo_level(double seconds);

inline constexpr int indicator_width = 260;
inline constexpr int indicator_height = 64;
inline constexpr int indicator_bottom_gap = 8;

// Where the indicator goes on a monitor: centred, 8 pixels above the bottom of its work area
// (a panel at the bottom lifts it; one at a side does not).
GdkPoint place_overlay(const Rect &monitor, const Rect &workarea);

// What the controller acts on.
class IndicatorSurface {
public:
    virtual ~IndicatorSurface() = default;
    virtual void evaluate(const std::string &script) = 0;
    // Places the window and shows it without focus, raised above other windows.
    virtual void show() = 0;
    virtual void hide() = 0;
};

// The settings the indicator follows; absent when the settings lock was busy this pass.
struct IndicatorSettings {
    std::string overlay_style;
    std::string ui_lang;
};

class IndicatorController {
public:
    explicit IndicatorController(IndicatorSurface &surface) : m_surface(surface) {}

    // One pass: settings (when readable), the phase byte and the level (0..1 and beyond).
    void update(const std::optional<IndicatorSettings> &settings, std::uint8_t phase, float level);
    // The page (re)loaded: it knows nothing yet, so language and style go to it again.
    void page_loaded();
    bool panel_visible() const { return m_panel_visible; }

private:
    void send_lang();
    void send_style();
    void send_phase();

    IndicatorSurface &m_surface;
    std::string m_lang;
    OverlayStyle m_style = OverlayStyle::Classic;
    OverlayPhase m_last_phase = OverlayPhase::Idle;
    bool m_panel_visible = false;
    bool m_style_dirty = false;
    bool m_lang_dirty = false;
};

// The indicator's window and page.
class IndicatorWindow final : public IndicatorSurface {
public:
    // context: the web-view context of all our pages; share_process_with: one of its views whose
    // web process the indicator's page joins (none: the context picks one).
    IndicatorWindow(WebKitWebContext *context, WebKitWebView *share_process_with);

    void evaluate(const std::string &script) override;
    void show() override;
    void hide() override;
    GtkWindow *window() const { return m_page.window(); }
    WebViewWindow &page() { return m_page; }
    // Called when the page finished loading.
    void set_on_loaded(std::function<void()> loaded) { m_loaded = std::move(loaded); }

private:
    std::function<void()> m_loaded;
    WebViewWindow m_page;
};

} // namespace quillsong::shell
