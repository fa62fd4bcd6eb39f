#pragma once

// The mark on key events this process synthesises through XTest.
//
// XTest events reach every client exactly like the user's own keys: the server keeps no mark on
// them, and the rig's tests press the user's keys through XTest too. So the mark is kept in the
// process: the synthesiser announces every key event just before it sends it, and the input
// listener, for each key press or release it sees, asks take() whether that event was one of
// ours. An announced event that take() never claims (the listener was not running, or the key
// was not one it watches) is forgotten after forget_after, so a later key of the user is never
// mistaken for it.
//
// Typing clears the modifiers the user holds (a held talk key would turn typed letters into
// shortcuts): the release of a held trigger key is then one of ours, and the listener must not
// end the recording for it; the user's own release, later, is not announced and counts.
//
// Thread contract: every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace quillsong::x11 {

enum class KeyDirection : std::uint8_t { Press, Release };

class SyntheticKeyLedger {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds forget_after{3000};
    // More announced events than this and the oldest are forgotten first.
    static constexpr std::size_t capacity = 4096;

    // The ledger shared by the synthesiser and the listener of this process.
    static SyntheticKeyLedger &process();

    // Called by the synthesiser just before it sends the event for keycode.
    void announce(unsigned keycode, KeyDirection direction);
    // Called by the listener once for each key event it sees: true when the event was announced
    // (and still unclaimed), which claims it; false for the user's own keys.
    bool take(unsigned keycode, KeyDirection direction);
    // Announced events not yet claimed nor forgotten.
    std::size_t pending() const;

    // The other way round: the listener holds the keyboard while a swallowed trigger key is
    // down (its grab is this process's own, and typing goes through it to the focused window),
    // so the synthesiser does not wait for that grab as for another program's.
    void set_listener_holds_keyboard(bool held) { m_listener_holds_keyboard.store(held); }
    bool listener_holds_keyboard() const { return m_listener_holds_keyboard.load(); }

private:
    struct Entry {
        unsigned keycode;
        KeyDirection direction;
        Clock::time_point at;
    };
    void forget_old(Clock::time_point now);

    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;
    std::atomic<bool> m_listener_holds_keyboard{false};
};

} // namespace quillsong::x11
