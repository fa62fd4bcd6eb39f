#pragma once

// The front window on X11: the window manager's active window (else the keyboard focus), its
// _NET_WM_PID, WM_CLASS, application id and _NET_WM_NAME. The X server answers these itself, so
// an application that hangs cannot hold the probe up.
//
// Thread contract: any thread.

#include "platform/foreground.h"
#include "platform/linux/x11/active_window.h"

#include <memory>

namespace quillsong::x11 {

class X11ForegroundSource final : public ForegroundSource {
public:
    explicit X11ForegroundSource(std::shared_ptr<ActiveWindowReader> windows)
        : m_windows(std::move(windows)) {}
    std::optional<ForegroundWindow> front_window() override;

private:
    std::shared_ptr<ActiveWindowReader> m_windows;
};

} // namespace quillsong::x11
