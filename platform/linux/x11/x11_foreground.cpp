/*
 * Turns one read of the active window into a ForegroundWindow, or into nothing when that read
 * yields none.
 */
#include "platform/linux/x11/x11_foreground.h"

namespace quillsong::x11 {

std::optional<ForegroundWindow> X11ForegroundSource::front_window() {
    auto info = m_windows->read(FocusSource::ActiveWindow);
    if (!info)
        return std::nullopt;
    ForegroundWindow window;
    window.pid = info->pid;
    // The name is empty only when both class and instance are.
    window.name = info->window_class.empty() ? info->instance : info->window_class;
    // The lookup by instance and class wins; application_id is used only when it finds nothing.
    if (auto known = linux_application_identifier(info->instance, info->window_class))
        window.identifier = std::string(*known);
    else
        window.identifier = info->application_id;
    window.title = info->title;
    return window;
}

} // namespace quillsong::x11
