#pragma once

// Data guarded by its own mutex: the value is reachable only while the lock is held, so no code
// path can read or write it unlocked.
//
// Thread contract: with_lock may be called from any thread; it blocks until the mutex is free and
// runs fn with the lock held. fn must not call with_lock on the same object (the mutex is not
// recursive).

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

private:
    mutable std::mutex m_mutex;
    T m_value;
};

} // namespace quillsong
