#pragma once

// The decisions of the keyboard and mouse event tap, free of any platform type: for every press
// and release of a key or mouse button that reaches the listener, swallow it (it was a trigger, or
// answered a capture) or pass it on to the focused application. A backend turns what its platform
// reports into TapEvents and applies the verdicts; the X11 backend and the simulated backend of
// the tests both drive this core.
//
// Rules, per control:
// - A press of a control already down (auto-repeat) is swallowed while its first press is held
//   or captured, and passed otherwise; nothing else happens.
// - While a capture is open a press answers it: thumb buttons "mouse_x1"/"mouse_x2", Escape
//   cancels, Caps Lock and other buttons offer "unsupported", typing keys offer "typing_key", a
//   key of the table answers "key:" + name. An accepted answer swallows the press and its
//   release; an offer lets the press through; an answer the capture no longer takes falls through.
// - With `ready` clear everything passes. Otherwise the press is matched against talk, send and
//   teach in that order; a match goes on the bus and is swallowed while the bus takes it. A full
//   bus lets the press through (the key works as if unbound); a bus without receiver clears
//   `ready`.
// - A release of a held talk control sends TalkReleased; send and teach releases are swallowed
//   silently.
//
// Thread contract: one TapCore per listener run, used on the listener thread only.

#include "platform/hotkey/key_map.h"
#include "platform/hotkey/listener_core.h"
#include "platform/hotkey/trigger_match.h"

#include <cstdint>
#include <vector>

namespace quillsong::hotkey {

enum class TapEventType { Press, Release, FlagsChanged };

struct TapEvent {
    TapEventType type;
    ControlKind kind;
    std::uint32_t code; // key code in the key map's column, or mouse button 3/4 for thumb buttons
    std::uint64_t flags = 0; // the modifier flags of a FlagsChanged event
};

// What a backend grabs so that the presses of bound controls reach the listener first.
struct GrabSet {
    std::vector<std::uint32_t> keys;    // key codes, sorted, each once
    std::vector<std::uint32_t> buttons; // mouse buttons 3 and 4, sorted, each once
    bool operator==(const GrabSet &) const = default;
};

class TapCore {
public:
    TapCore(ListenerContext context, TriggerEventSender sender, const KeyMap &keys);

    Verdict on_event(const TapEvent &event);

    // The platform switched the tap off: report it, forget every control, release held talk
    // controls and force the recording to stop. The backend then switches the tap on again.
    void on_tap_disabled(std::uint32_t type);

    // Whether a press of this control, down already, is being kept from the application: what a
    // backend answers for an event it must not decide on (its own synthetic events).
    bool swallowing(ControlKind kind, std::uint32_t code) const;

    // Takes the trigger lists again when they changed; true when they did.
    bool refresh_bindings() { return m_bindings.refresh(); }
    // The controls bound in any list, as of the last refresh.
    GrabSet grabs() const;
    // The bound triggers, each once, whose grab takes this control (Scroll Lock is grabbed for
    // a binding of Scroll Lock, as its row is F14's), as of the last refresh.
    std::vector<Trigger> triggers_grabbing(ControlKind kind, std::uint32_t code) const;

private:
    Verdict on_press(ControlKind kind, std::uint32_t code);
    Verdict on_release(ControlKind kind, std::uint32_t code);
    // The capture's answer to a press; nothing when the press goes on to matching.
    std::optional<Verdict> answer_capture(TriggerId id, ControlKind kind, std::uint32_t code);

    const KeyMap &m_keys;
    BindingsView m_bindings;
    ControlTracker m_tracker;
};

TriggerId tap_trigger_id(ControlKind kind, std::uint32_t code);

} // namespace quillsong::hotkey
