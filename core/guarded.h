#pragma once

// Data guarded by its own mutex: the value is reachable only while the lock is held, so no code
// path can read or write it unlocked.
//
// Thread contract: with_lock may be called from any thread; it blocks until the mutex is free and
// runs fn with the lock held. fn must not call with_lock on the same object (the mutex is not
// recursive). try_with_lock never blocks.

#include <mutex>
#include <utility>

namespace quillsong {

template <class T> class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args &&...args) : m_value(std::forward<Args>(args)...) {}

    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    template <class Fn> decltype(auto) with_lock(Fn &&fn) {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }
    template <class Fn> decltype(auto) with_lock(Fn &&fn) const {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

    // Runs fn with the lock held when the mutex is free at once; false when it was busy and fn
    // did not run. For threads that must never wait on a lock another thread holds across slow
    // work.
    template <class Fn> bool try_with_lock(Fn &&fn) {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        std::forward<Fn>(fn)(m_value);
        return true;
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

} // namespace quillsong
