#include "app/shell/tray.h"

#include "core/log.h"

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace quillsong::shell {
namespace {

constexpr std::string_view log_target = "quillsong_app::shell";
constexpr const char *icon_name = "quillsong-tray-symbolic";

struct Capsule {
    double x;
    double top;
    double bottom;
};

// On the 36-pixel grid.
constexpr std::array<Capsule, 5> capsules = {{
    {7.92, 11.88, 24.12},
    {12.96, 7.2, 28.8},
    {18.0, 3.24, 32.76},
    {23.04, 8.64, 27.36},
    {28.08, 12.96, 23.04},
}};
constexpr double radius = 1.53;

} // namespace

std::vector<std::uint8_t> draw_wave_alpha(int size) {
    std::vector<std::uint8_t> alpha(static_cast<std::size_t>(size) * size);
    const double unit = double(size) / tray_icon_size;
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            // The pixel's centre, in units of the 36-pixel grid.
            const double x = (c + 0.5) / unit;
            const double y = (r + 0.5) / unit;
            double d = 1e9;
            for (const Capsule &capsule : capsules) {
                const double dx = std::abs(x - capsule.x);
                const double dy = std::max({y - capsule.bottom, capsule.top - y, 0.0});
                d = std::min(d, std::sqrt(dx * dx + dy * dy) - radius);
            }
            // Distance in pixels of this grid, so the soft edge stays one pixel wide.
            const double coverage = std::clamp(0.5 - d * unit, 0.0, 1.0);
            alpha[static_cast<std::size_t>(r) * size + c] =
                static_cast<std::uint8_t>(coverage * 255);
        }
    return alpha;
}

std::string wave_mark_svg() {
    std::string svg = fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" "
                                  "height=\"{0}\" viewBox=\"0 0 {0} {0}\">",
                                  tray_icon_size);
    for (const Capsule &capsule : capsules)
        svg += fmt::format("<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" "
                           "rx=\"{:.2f}\" fill=\"#bebebe\"/>",
                           capsule.x - radius, capsule.top - radius, 2 * radius,
                           capsule.bottom - capsule.top + 2 * radius, radius);
    return svg + "</svg>\n";
}

Tray::Tray(const std::filesystem::path &icon_dir, std::function<void(TrayItemId)> clicked,
           std::function<void()> presence_changed)
    : m_clicked(std::move(clicked)), m_presence_changed(std::move(presence_changed)) {
    const auto icon = icon_dir / (std::string(icon_name) + ".svg");
    {
        std::ofstream out(icon, std::ios::binary | std::ios::trunc);
        out << wave_mark_svg();
        if (!out)
            log::warn(log_target, "tray icon file {} could not be written", icon.string());
    }
    m_menu = gtk_menu_new();
    g_object_ref_sink(m_menu);
    for (const auto &[label, id] : {std::pair{"Show Quillsong", TrayItemId::Show},
                                    std::pair{"Quit Quillsong", TrayItemId::Quit}}) {
        GtkWidget *item = gtk_menu_item_new_with_label(label);
        g_object_set_data(G_OBJECT(item), "quillsong-tray-id",
                          GINT_TO_POINTER(static_cast<int>(id)));
        g_signal_connect(item, "activate", G_CALLBACK(&Tray::on_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
        gtk_widget_show(item);
    }
    // The icon by its name in a theme path of ours: a panel recolours an icon named
    // "-symbolic" that it finds through its icon theme to suit its own colours, where a file
    // given by its path keeps the grey it was drawn in. The library's fallback to an older
    // notification area looks for the theme path in the toolkit's search path and reads past the
    // end of it when it is not there, so the path is put there first.
    const std::string theme_path = icon_dir.string();
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_path.c_str());
    m_indicator = app_indicator_new_with_path(
        "quillsong", icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_path.c_str());
    app_indicator_set_title(m_indicator, tray_title);
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
    g_signal_connect(m_indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(&Tray::on_connection_changed), this);
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    if (m_indicator) {
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
    }
    if (m_menu) {
        gtk_widget_destroy(m_menu);
        g_object_unref(m_menu);
    }
}

bool Tray::present() const {
    gboolean connected = FALSE;
    g_object_get(m_indicator, "connected", &connected, nullptr);
    return connected != FALSE;
}

void Tray::on_connection_changed(_AppIndicator *, gboolean, gpointer self) {
    if (auto &changed = static_cast<Tray *>(self)->m_presence_changed)
        changed();
}

void Tray::on_activate(GtkMenuItem *item, gpointer self) {
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "quillsong-tray-id"));
    static_cast<Tray *>(self)->m_clicked(static_cast<TrayItemId>(id));
}

} // namespace quillsong::shell
