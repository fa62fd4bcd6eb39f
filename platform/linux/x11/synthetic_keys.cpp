/*
 * Keeps announced key events in a queue under one mutex: announce appends, take removes the oldest
 * match, and both drop stale entries first.
 */
#include "platform/linux/x11/synthetic_keys.h"

#include <algorithm>

namespace quillsong::x11 {

SyntheticKeyLedger &SyntheticKeyLedger::process() {
    static SyntheticKeyLedger ledger;
    return ledger;
}

// The caller must hold m_mutex. Entries join at the back, so the scan stops at the first one young
// enough; one aged exactly 3000 ms stays.
void SyntheticKeyLedger::forget_old(Clock::time_point now) {
    while (!m_entries.empty() && now - m_entries.front().at > forget_after)
        m_entries.pop_front();
}

void SyntheticKeyLedger::announce(unsigned keycode, KeyDirection direction) {
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    forget_old(now);
    // Stale entries are already gone, so a live one is lost only when 4096 remain.
    if (m_entries.size() >= capacity)
        m_entries.pop_front();
    m_entries.push_back({keycode, direction, now});
}

bool SyntheticKeyLedger::take(unsigned keycode, KeyDirection direction) {
    std::lock_guard lock(m_mutex);
    forget_old(Clock::now());
    // The oldest matching announcement: events of one key reach the listener in the order sent.
    auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &entry) {
        return entry.keycode == keycode && entry.direction == direction;
    });
    if (found == m_entries.end())
        return false;
    // Removes one entry only: a key announced twice can be taken twice.
    m_entries.erase(found);
    return true;
}

// Expires nothing itself, so stale entries count until the next announce or take.
std::size_t SyntheticKeyLedger::pending() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace quillsong::x11
