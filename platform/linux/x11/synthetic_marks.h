#pragma once

// How the input listener tells keys that this process typed itself from keys the user pressed.
// Synthetic XTest events look exactly like the user's on the wire, so the synthesiser notes each
// key event here just before it sends it, and the listener takes the note when the event comes
// back: a noted event never starts or ends a recording, and never answers a capture (the
// synthesiser may release and press a held trigger modifier again around its typing).
//
// Notes are matched by keycode and direction, oldest first, and expire after two seconds, so a
// note whose event never arrives (no listener running, or its connection lost) is forgotten.
//
// Thread contract: any thread; one short mutex hold per call; note() never blocks for longer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace quillsong::x11 {

enum class KeyDirection { Press, Release };

class SyntheticKeyMarks {
public:
    static constexpr std::chrono::seconds LIFETIME{2};
    static constexpr std::size_t MAX_NOTES = 512;

    // The synthesiser is about to send this key event.
    void note(std::uint32_t keycode, KeyDirection direction) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        if (m_notes.size() == MAX_NOTES)
            m_notes.pop_front();
        m_notes.push_back({keycode, direction, now + LIFETIME});
    }

    // Whether an event with this keycode and direction was noted (the note is used up).
    bool take(std::uint32_t keycode, KeyDirection direction) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        while (!m_notes.empty() && m_notes.front().expires <= now)
            m_notes.pop_front();
        for (auto it = m_notes.begin(); it != m_notes.end(); ++it) {
            if (it->keycode == keycode && it->direction == direction) {
                m_notes.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    struct Note {
        std::uint32_t keycode;
        KeyDirection direction;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex m_mutex;
    std::deque<Note> m_notes;
};

} // namespace quillsong::x11
