#pragma once

// The keyboard synthesiser on X11: XTest key events on a connection of its own.
//
// A character is typed with the key that produces it in the layout group active now (pressing
// Shift for the second level); the user's group is never switched. Characters the layout lacks
// are put on spare keycodes (NoSymbol in every group, never one that applications read as an
// editing key), all of a chunk's in one batch of mapping changes followed by a round trip, with
// the keysym on both levels. Assignments only ever add keysyms while typing goes on, so an
// application that refreshes its keymap late still reads every key typed so far right; keycodes
// are reused, and finally put back to NoSymbol, only after the settle delay has given the
// application the time to read the keys typed with them. Before typing, every modifier the user
// holds is released and a locked Caps Lock is unlocked (and locked again afterwards), so a held
// talk key never turns letters into shortcuts. Every event is announced in the synthetic-key
// ledger first, so the input listener of this process ignores it.
//
// Thread contract: any thread; calls are serialised by an internal lock.

#include "platform/key_synth.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/synthetic_keys.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace quillsong::x11 {

struct XTestSynthSettings {
    // Pause after each key's press and release.
    std::chrono::microseconds key_gap{500};
    // How long the application gets to read keys typed with remapped keycodes before those
    // keycodes change again.
    std::chrono::milliseconds settle{40};
};

class XTestSynth final : public KeySynth {
public:
    explicit XTestSynth(XTestSynthSettings settings = {},
                        SyntheticKeyLedger &ledger = SyntheticKeyLedger::process());
    ~XTestSynth() override;

    QResult<void> prepare() override;
    QResult<void> type_text(std::string_view text) override;
    QResult<void> tap(SynthKey key, std::size_t count) override;
    QResult<void> shortcut(Shortcut shortcut) override;
    void finish() override;

private:
    struct Keymap;
    struct KeyChoice;

    QResult<void> prepare_locked();
    QResult<void> type_locked(std::string_view text);
    void key_event(unsigned keycode, KeyDirection direction);
    void press_and_release(unsigned keycode, bool shift, unsigned shift_keycode);
    // Releases every modifier key that is down; unlocks Caps Lock, returning whether it was.
    bool clear_modifiers();
    void relock_caps();
    // Gives the assigned keycodes back to NoSymbol; settles first when keys were typed with them.
    void restore_assignments();
    QResult<void> checked(std::string_view what);

    XTestSynthSettings m_settings;
    SyntheticKeyLedger &m_ledger;
    std::mutex m_mutex;
    DisplayPtr m_display;
    // Keycodes we gave a keysym, and that keysym.
    std::map<unsigned, unsigned long> m_assigned;
    bool m_typed_since_assign = false;
};

} // namespace quillsong::x11
