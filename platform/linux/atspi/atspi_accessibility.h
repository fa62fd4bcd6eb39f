#pragma once

// Accessibility on AT-SPI2: the focused element is the element in state "focused" of the
// application whose window has the X input focus (matched by process id); an application that
// has no accessibility tree (xterm) is known by its process alone.
//
// libatspi is not thread-safe and keeps its D-Bus connection on a GLib main context: every call
// into it, in this process, goes through one lock, and its connection runs on a private main
// context that is drained under that lock, never on the context of the program's GTK loop.
// Every request has a deadline of 250 ms.
//
// Thread contract: any thread.

#include "platform/accessibility.h"
#include "platform/linux/x11/active_window.h"

#include <memory>

namespace quillsong::atspi {

class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(std::shared_ptr<x11::ActiveWindowReader> windows);

    FocusTarget current_focus() override;
    std::optional<ElementRole> role(const AccessibleElement &element) override;
    std::optional<std::string> text_value(const AccessibleElement &element,
                                          std::size_t max_bytes) override;
    std::optional<std::string> text_before_caret(const AccessibleElement &element,
                                                 std::size_t characters) override;
    TerminalKind terminal_kind(const FocusTarget &target) override;

private:
    std::shared_ptr<x11::ActiveWindowReader> m_windows;
};

// Whether the accessibility bus can be reached (for the permission probes and the rig checks).
bool atspi_available();

} // namespace quillsong::atspi
