/*
 * Turns the settings, phase byte and level of each pass into script calls for the indicator page
 * and into showing or hiding its window. The controller remembers what it last saw and acts on
 * differences; language and style are only marked dirty on a change and are sent when the panel is
 * next shown or the page loads. It reaches the window through IndicatorSurface alone, so its
 * decisions need no GTK. The window keeps no phase or style: it runs scripts, and works out its
 * position anew at each show.
 */
#include "app/shell/indicator.h"

#include "app/shell/pages.h"
#include "app/webui/page_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace quillsong::shell {
namespace {

// The page receives these names as arguments to qsPhase, so they must stay in step with its
// script. Without a default label, the compiler can warn when a new phase has no case.
const char *phase_name(OverlayPhase phase) {
    switch (phase) {
    case OverlayPhase::Recording:
        return "recording";
    case OverlayPhase::Transcribing:
        return "transcribing";
    case OverlayPhase::Learning:
        return "learning";
    case OverlayPhase::Idle:
        break;
    }
    return "idle";
}

} // namespace

OverlayStyle overlay_style_from(std::string_view setting) {
    if (setting == "off")
        return OverlayStyle::Off;
    if (setting == "mini")
        return OverlayStyle::Mini;
    return OverlayStyle::Classic;
}

OverlayPhase overlay_phase_from(std::uint8_t value) {
    // Checked before the cast so that a stray byte never becomes an unnamed phase: 3 is still
    // converted, 4 gives Idle. A phase added to the enum needs this limit raised.
    return value <= 3 ? static_cast<OverlayPhase>(value) : OverlayPhase::Idle;
}

float demo_level(double seconds) {
    if (seconds < 0)
        return 0.525f;
    // The sine is first brought into 0..1, then scaled: at 0 seconds 0.5 * 0.85 + 0.1 = 0.525, at
    // the crest 0.95, in the trough 0.1. One wave lasts about 2 seconds.
    return static_cast<float>((std::sin(3.1 * seconds) * 0.5 + 0.5) * 0.85 + 0.1);
}

GdkPoint place_overlay(const Rect &monitor, const Rect &workarea) {
    // Only the space lost at the bottom counts. On a monitor 1080 high at y 0 whose work area ends
    // at 1040, the inset is 40 and the area used is 1040 high. A work area reaching below the
    // monitor gives 0 rather than a taller area.
    const int inset = std::max(0, (monitor.y + monitor.height) - (workarea.y + workarea.height));
    Rect area = monitor;
    area.height -= inset;
    return bottom_centre(area, indicator_width, indicator_height, indicator_bottom_gap);
}

void IndicatorController::update(const std::optional<IndicatorSettings> &settings,
                                 std::uint8_t phase_byte, float level) {
    if (settings) {
        const OverlayStyle style = overlay_style_from(settings->overlay_style);
        if (style != m_style) {
            m_style = style;
            m_style_dirty = true;
            // Switching the indicator off hides it at once, even in the middle of a recording.
            // Clearing the flag here keeps the comparison further down from hiding it a second
            // time.
            if (style == OverlayStyle::Off && m_panel_visible) {
                m_surface.hide();
                m_panel_visible = false;
            }
        }
        if (settings->ui_lang != m_lang) {
            m_lang = settings->ui_lang;
            m_lang_dirty = true;
        }
    }
    const OverlayPhase phase = overlay_phase_from(phase_byte);
    // The phase goes to the page even while the window is hidden, so the page follows it under
    // every style.
    if (phase != m_last_phase) {
        m_last_phase = phase;
        send_phase();
    }
    const bool show = phase != OverlayPhase::Idle && m_style != OverlayStyle::Off;
    if (show != m_panel_visible) {
        if (show) {
            // Pending language and style go out before the window is shown; the phase is repeated
            // after it, as the last thing the page hears.
            if (m_lang_dirty)
                send_lang();
            if (m_style_dirty)
                send_style();
            m_surface.show();
            send_phase();
        } else {
            m_surface.hide();
        }
        m_panel_visible = show;
    }
    // The level has no change test: it is sent on every pass of a recording. The test of
    // window.qsLevel makes the script do nothing while the page has not yet defined the function.
    if (phase == OverlayPhase::Recording)
        m_surface.evaluate(fmt::format("window.qsLevel && qsLevel({:.3f})", level));
}

void IndicatorController::page_loaded() {
    m_lang_dirty = true;
    m_style_dirty = true;
    // While hidden, the flags stay set and the next show delivers both values, so nothing is lost
    // by returning here.
    if (!m_panel_visible)
        return;
    send_lang();
    send_style();
    send_phase();
}

void IndicatorController::send_lang() {
    m_lang_dirty = false;
    // The language is text from the settings, so it is encoded as a JSON string before it becomes
    // part of a script. Style and phase come from fixed names and can stand in plain quotes.
    m_surface.evaluate("window.qsLang && qsLang(" + webui::to_page_json(nlohmann::json(m_lang)) +
                       ")");
}

void IndicatorController::send_style() {
    m_style_dirty = false;
    m_surface.evaluate(fmt::format("window.qsStyle && qsStyle('{}')",
                                   m_style == OverlayStyle::Mini ? "mini" : "classic"));
}

void IndicatorController::send_phase() {
    m_surface.evaluate(fmt::format("window.qsPhase && qsPhase('{}')", phase_name(m_last_phase)));
}

IndicatorWindow::IndicatorWindow(WebKitWebContext *context, WebKitWebView *share_process_with)
    : m_page(WebViewWindowOptions{
          .log_name = "recording indicator",
          .html = std::string(page_html(Page::Indicator)),
          .context = context,
          .share_process_with = share_process_with,
          .type = GTK_WINDOW_POPUP,
          .transparent = true,
          .edit_menu_only = true,
          .on_message = {},
          .on_load_started = {},
          .on_load_finished =
              [this] {
                  // Tested at each load because the handler is set after construction. The lambda
                  // holds this, so the window object must stay at its address.
                  if (m_loaded)
                      m_loaded();
              },
      }) {
    GtkWindow *window = m_page.window();
    gtk_window_set_title(window, "Quillsong Indicator");
    gtk_window_set_default_size(window, indicator_width, indicator_height);
    gtk_widget_set_size_request(GTK_WIDGET(window), indicator_width, indicator_height);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // Every click goes to whatever lies below.
    gtk_widget_realize(GTK_WIDGET(window));
    // An empty region lets no click in, while a null one would remove the shape and make the
    // window clickable again. GTK keeps its own copy, so ours is released here.
    cairo_region_t *nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nothing);
    cairo_region_destroy(nothing);
}

void IndicatorWindow::evaluate(const std::string &script) {
    (void)m_page.evaluate(script);
}

void IndicatorWindow::show() {
    GtkWindow *window = m_page.window();
    GdkMonitor *monitor = monitor_of(window);
    GdkRectangle geometry{0, 0, 0, 0};
    GdkRectangle workarea{0, 0, 0, 0};
    if (monitor) {
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
    }
    const GdkPoint at = place_overlay({geometry.x, geometry.y, geometry.width, geometry.height},
                                      {workarea.x, workarea.y, workarea.width, workarea.height});
    // Moved before it is shown, so it does not appear in its old place first.
    gtk_window_move(window, at.x, at.y);
    gtk_widget_show(GTK_WIDGET(window));
    if (GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_raise(gdk);
}

void IndicatorWindow::hide() {
    gtk_widget_hide(GTK_WIDGET(m_page.window()));
}

} // namespace quillsong::shell
