#pragma once

// The input listener on X11: the keyboard-and-mouse tap through synchronous passive grabs, and
// the HID listener beside it, both served by one loop on the listener thread.
//
// - Grab connection: a synchronous passive grab on the root window for every key bound to an
//   action (with any modifiers, so lock keys such as Num Lock and Caps Lock make no difference)
//   and for thumb buttons 8 and 9 (reported as mouse buttons 3 and 4; buttons 4 and 5 are the
//   wheel and never grabbed). The server then freezes the keyboard or pointer at such a press
//   until the listener decides: pass replays the event to the focused window; swallow keeps it.
// - Observer connection: XInput 2 raw events of every key and button, which a grab never hides.
//   They carry the releases (of passed keys, and of swallowed keys, see below) and every press
//   while the settings page captures a trigger.
// - While a swallowed key trigger is held, the grab it activated keeps the whole keyboard: every
//   other key would come to the listener instead of the focused application. Decision: the
//   listener keeps the keyboard one event at a time (SyncKeyboard), so the trigger's repeats and
//   its release are swallowed too, and gives it back at the first other key, which it replays to
//   the focused window (ReplayKeyboard). So the user keeps typing normally while holding a talk
//   key, and in toggle mode once the tap is over; a trigger released after such typing reaches
//   the application as a lone release, which applications ignore. Forwarding the other keys
//   instead cannot work: keys sent with XTest during the grab would come back to the grab, and
//   sent events are refused by many applications.
//   Thumb buttons keep their pointer grab until released, so the button's release never reaches
//   the application (a browser would navigate back on it); the keyboard is not affected.
// - Detectable auto-repeat is on for the grab connection, so a held key repeats as presses only;
//   repeats of a held trigger are swallowed, those of a passed key pass.
// - A grab another program holds (BadAccess) is found when the grabs are made; the key is named
//   in the log and in the status notice, reported as held elsewhere, and fires nothing (its
//   presses reach the other program, which would also get the dictation); the other triggers
//   work.
// - While a swallowed key keeps the keyboard, the synthetic-key ledger says so, so typing does
//   not wait for this process's own grab.
// - Key events this process synthesised itself (announced in the SyntheticKeyLedger) are
//   neither triggers nor capture answers: a noted press passes or stays swallowed as the key's
//   state says, and changes nothing.
// - A lock key (Num Lock, Caps Lock) whose press the listener swallowed still changed its lock in
//   the server, which acts on a key before any grab sees it: at the key's release the listener
//   puts the lock back as it was, so a lock key used as a trigger or a capture answer leaves the
//   keyboard's state alone.
// - The grabs follow the bindings: they are renewed when the bindings' generation changes.
// - A lost X connection ends the run with an error, which the supervisor sees.
//
// Thread contract: run() on the listener thread only.

#include "core/traits.h"
#include "platform/hotkey/listener_core.h"
#include "platform/linux/evdev/evdev_locations.h"
#include "platform/linux/x11/synthetic_keys.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::x11 {

struct X11ListenerOptions {
    std::string display_name; // empty: $DISPLAY
    hotkey::ListenerContext context;
    std::shared_ptr<std::atomic<bool>> listener_ready;
    std::function<void(const std::string &)> status_notice;
    // After every change of the grabs: the trigger codes ("key:F13", "mouse_x1") of bound
    // controls that another program holds, none when every grab was made.
    std::function<void(std::vector<std::string>)> held_elsewhere;
    // Where the synthesiser announces its own key events.
    SyntheticKeyLedger *synthetic = &SyntheticKeyLedger::process();
    // Where HID devices are looked for; nothing: no HID listener.
    std::optional<evdev::EvdevLocations> hid_devices = evdev::EvdevLocations{};
};

class X11HotkeyListener final : public HotkeyListener {
public:
    explicit X11HotkeyListener(X11ListenerOptions options) : m_options(std::move(options)) {}
    QResult<void> run(TriggerEventSender sender, std::stop_token stop) override;

private:
    X11ListenerOptions m_options;
};

} // namespace quillsong::x11
