#pragma once

// The keyboard synthesiser on X11: XTest key events on a connection of its own.
//
// A character is typed with the key that produces it in the layout group active now (pressing
// Shift for the second level); the user's group is never switched. Characters the layout lacks
// are put on spare keycodes (NoSymbol in every group, never one that applications read as an
// editing key), all of a chunk's in one batch of mapping changes followed by a round trip, with
// the keysym on both levels. Assignments only ever add keysyms while typing goes on, so an
// application that refreshes its keymap late still reads every key typed so far right. Keycodes
// are reused only after the settle delay has given the application the time to read the keys
// typed with them, and put back to NoSymbol restore_delay after the last typing (a thread of the
// synthesiser does it, so the caller does not wait, and a busy application that reads its keys
// late still finds them mapped). Before typing, every modifier the user
// holds is released and a locked Caps Lock is unlocked (and locked again afterwards), so a held
// talk key never turns letters into shortcuts. Every event is announced in the synthetic-key
// ledger first, so the input listener of this process ignores it.
//
// Thread contract: any thread; calls are serialised by an internal lock.

#include "platform/key_synth.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/synthetic_keys.h"

#include "core/thread.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillsong::x11 {

struct XTestSynthSettings {
    // Pause after each key's press and release.
    std::chrono::microseconds key_gap{500};
    // How long the applications get to take in a new mapping before the first key that
    // needs it.
    std::chrono::milliseconds remap_settle{100};
    // How long the application gets to read keys typed with remapped keycodes before those
    // keycodes change again.
    std::chrono::milliseconds settle{300};
    // How long after the last typing the remapped keycodes are put back.
    std::chrono::milliseconds restore_delay{1500};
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
    // Tries to take the keyboard for a moment (on the focused window, so the focus does not
    // seem to move): another client's active grab refuses it.
    bool keyboard_grabbed_elsewhere() override;
    // Schedules putting the remapped keycodes back.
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

    void run_restorer(std::stop_token stop);

    XTestSynthSettings m_settings;
    SyntheticKeyLedger &m_ledger;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    // When the remapped keycodes go back, if they do; guarded by m_mutex.
    std::optional<std::chrono::steady_clock::time_point> m_restore_at;
    std::stop_source m_stop;
    WorkerThread m_restorer; // started on first need
    DisplayPtr m_display;
    // Keycodes we gave a keysym, and that keysym.
    std::map<unsigned, unsigned long> m_assigned;
    bool m_typed_since_assign = false;
};

} // namespace quillsong::x11
