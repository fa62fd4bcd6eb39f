#pragma once

// The tray item: a sound-wave mark of five rounded bars in the panel's notification area (a
// StatusNotifierItem through libayatana-appindicator), titled with the application's job, with
// a menu that shows the main window or quits. A panel may come and go while the application
// runs, so whether the item is shown is tracked live: closing the main window hides it only
// while the item is there to bring it back.
//
// Thread contract: main thread only. Log target "quillsong_app::shell".

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _AppIndicator;

namespace quillsong::shell {

inline constexpr int tray_icon_size = 36;
inline constexpr const char *tray_title = "Quillsong — push-to-talk voice input";

// The alpha of the wave mark on a size x size grid, rows from the top (the shape is defined on
// a 36-pixel grid and scaled): one pixel of antialiasing at the edges.
std::vector<std::uint8_t> draw_wave_alpha(int size);
// The wave mark as a symbolic SVG, which the panel recolours for dark and light themes.
std::string wave_mark_svg();

enum class TrayItemId : int { Show = 1, Quit = 2 };

class Tray {
public:
    // icon_dir receives the icon file. clicked is called on the main thread, in click order;
    // presence_changed on the main thread when a notification area takes or drops the item.
    Tray(const std::filesystem::path &icon_dir, std::function<void(TrayItemId)> clicked,
         std::function<void()> presence_changed);
    ~Tray();
    Tray(const Tray &) = delete;
    Tray &operator=(const Tray &) = delete;

    // A notification area shows the item now.
    bool present() const;

private:
    static void on_activate(GtkMenuItem *item, gpointer self);
    static void on_connection_changed(_AppIndicator *indicator, gboolean connected, gpointer self);

    std::function<void(TrayItemId)> m_clicked;
    std::function<void()> m_presence_changed;
    GtkWidget *m_menu = nullptr;
    _AppIndicator *m_indicator = nullptr;
};

} // namespace quillsong::shell
