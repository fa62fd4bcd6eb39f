#pragma once

// Accessibility on AT-SPI2: the focused element is the element in state "focused" of the
// application whose window has the X input focus (matched by process id); an application that
// has no accessibility tree (xterm) is known by its process alone.
//
// The AT-SPI protocol is spoken directly over a D-Bus connection of this reader's own (see
// atspi_bus.h), so the toolkit's accessibility bridge in this process never shares it. Every
// request has a deadline of 250 ms.
//
// A focus watch asks no program: it compares the X input focus with the target's process (as the
// read that found the target saw it, or asked of the X server once; then again only after its
// focus or active-window events say it changed)
// and looks in the journal of the bus's focus events (atspi_focus_events.h) for another element
// that gained the focus, or the target losing it. Only when those events cannot be followed
// does it read the focus again.
//
// Thread contract: any thread.

#include "platform/accessibility.h"
#include "platform/linux/x11/active_window.h"

#include "core/guarded.h"

#include <chrono>
#include <memory>
#include <optional>

namespace quillsong::atspi {

class AtspiBus;
class AtspiFocusEvents;

class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(std::shared_ptr<x11::ActiveWindowReader> windows);

    FocusTarget current_focus() override;
    std::optional<ElementRole> role(const AccessibleElement &element) override;
    std::optional<std::string> text_value(const AccessibleElement &element,
                                          std::size_t max_bytes) override;
    std::optional<std::string> text_before_caret(const AccessibleElement &element,
                                                 std::size_t characters) override;
    TerminalKind terminal_kind(const FocusTarget &target, std::optional<ElementRole> role) override;
    std::unique_ptr<FocusWatch> watch_focus(FocusTarget target) override;
    // Follows the element's text-changed events, on the focus events' thread.
    std::unique_ptr<ChangeSubscription> follow_changes(const FocusTarget &target,
                                                       std::function<void()> changed) override;

private:
    struct Events {
        std::shared_ptr<const AtspiFocusEvents> events;
        std::optional<std::chrono::steady_clock::time_point> tried_at;
    };
    // The focus events, started when the reader is built and again once they stopped (at most
    // every few seconds); null while they cannot be followed.
    std::shared_ptr<const AtspiFocusEvents> focus_events();

    // The process whose window was last read in front, and the count of window changes the
    // events had seen before that read: while the count stays, that process is still in front.
    struct WindowSeen {
        std::weak_ptr<const AtspiFocusEvents> events; // whose count it is
        std::int32_t pid = 0;
        std::uint64_t changes = 0;
    };

    std::shared_ptr<x11::ActiveWindowReader> m_windows;
    std::shared_ptr<AtspiBus> m_bus;
    Guarded<Events> m_events;
    Guarded<WindowSeen> m_window_seen;
};

// Whether the accessibility bus can be reached (for the permission probes and the rig checks).
bool atspi_available();

} // namespace quillsong::atspi
