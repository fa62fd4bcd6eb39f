#pragma once

// A bounded multi-producer, single-consumer channel and a one-slot reply.
//
// channel<T>(capacity) returns a Sender and a Receiver. try_send never waits: a full or
// disconnected channel hands the value back. recv_timeout waits at most the given time; recv
// waits until a value comes, every sender is gone or the receiving thread is asked to stop.
// The channel is disconnected for the receiver when every Sender is gone (after the queue is
// drained), and for senders when the Receiver is gone. Senders are copyable; the receiver is
// move-only.
//
// reply_channel<T>() returns the two ends of a one-slot reply: the sender answers at most once;
// a sender dropped without answering disconnects the receiver.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quillsong {

enum class TrySendErrorKind { Full, Disconnected };

template <class T> struct TrySendError {
    TrySendErrorKind kind;
    T value; // the refused value, handed back
};

enum class RecvError { Timeout, Empty, Disconnected, Stopped };

namespace detail {

// The instant timeout from now on the monotonic clock; a timeout too long to represent waits
// without end instead of wrapping into the past (which would time out at once).
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= std::chrono::nanoseconds::zero())
        return now;
    if (timeout >= std::chrono::steady_clock::time_point::max() - now)
        return std::chrono::steady_clock::time_point::max();
    return now + timeout;
}

template <class T> struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    // condition_variable_any, so that a receiver can also wake on its stop token.
    std::condition_variable_any cv;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

} // namespace detail

template <class T> class Receiver;

template <class T> class Sender {
public:
    Sender() = default;
    Sender(const Sender &other) : m_state(other.m_state) { add_ref(); }
    Sender(Sender &&other) noexcept = default;
    Sender &operator=(const Sender &other) {
        if (this != &other) {
            drop();
            m_state = other.m_state;
            add_ref();
        }
        return *this;
    }
    Sender &operator=(Sender &&other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Sender() { drop(); }

    std::expected<void, TrySendError<T>> try_send(T value) {
        if (!m_state)
            return std::unexpected(
                TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)});
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                return std::unexpected(
                    TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)});
            if (m_state->queue.size() >= m_state->capacity)
                return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
            m_state->queue.push_back(std::move(value));
        }
        m_state->cv.notify_one();
        return {};
    }

    bool is_connected() const {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_alive;
    }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    void add_ref() {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void drop() {
        if (!m_state)
            return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->cv.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T> class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver &&) noexcept = default;
    Receiver &operator=(Receiver &&other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    ~Receiver() { drop(); }

    // Waits at most timeout for a value. Timeout when none came; Disconnected when the queue is
    // empty and every sender is gone.
    std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
        if (!m_state)
            return std::unexpected(RecvError::Disconnected);
        const auto deadline = detail::deadline_after(timeout);
        std::unique_lock lock(m_state->mutex);
        for (;;) {
            if (!m_state->queue.empty())
                return pop_locked();
            if (m_state->senders == 0)
                return std::unexpected(RecvError::Disconnected);
            if (m_state->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (!m_state->queue.empty())
                    return pop_locked();
                return std::unexpected(m_state->senders == 0 ? RecvError::Disconnected
                                                             : RecvError::Timeout);
            }
        }
    }

    // Waits for a value until stop is requested (Stopped). Disconnected when the queue is empty
    // and every sender is gone.
    std::expected<T, RecvError> recv(std::stop_token stop) {
        if (!m_state)
            return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(m_state->mutex);
        const bool ready = m_state->cv.wait(
            lock, stop, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (!m_state->queue.empty())
            return pop_locked();
        return std::unexpected(ready ? RecvError::Disconnected : RecvError::Stopped);
    }

    // Takes a value without waiting for one: Empty, or Disconnected when every sender is gone.
    std::expected<T, RecvError> try_recv() {
        if (!m_state)
            return std::unexpected(RecvError::Disconnected);
        std::lock_guard lock(m_state->mutex);
        if (!m_state->queue.empty())
            return pop_locked();
        return std::unexpected(m_state->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }

    std::size_t size() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size();
    }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    T pop_locked() {
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }
    void drop() {
        if (!m_state)
            return;
        // Values still queued are dropped with the receiver, as nobody can take them. They are
        // destroyed after the lock is released: freeing a full queue can take a while, and a
        // sender (an audio callback, say) must not wait for it.
        std::deque<T> unreceived;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            unreceived.swap(m_state->queue);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// One-slot reply.
namespace detail {
template <class T> struct ReplyState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool answered = false;
    bool sender_alive = true;
    bool receiver_alive = true;
};
} // namespace detail

template <class T> class ReplyReceiver;

template <class T> class ReplySender {
public:
    ReplySender(ReplySender &&) noexcept = default;
    ReplySender &operator=(ReplySender &&other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ReplySender(const ReplySender &) = delete;
    ReplySender &operator=(const ReplySender &) = delete;
    ~ReplySender() { drop(); }

    // Answers once; false when the receiver is gone or an answer was already sent.
    bool send(T value) {
        if (!m_state)
            return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive || m_state->answered)
                return false;
            m_state->answered = true;
            m_state->value = std::move(value);
        }
        m_state->cv.notify_all();
        return true;
    }

private:
    template <class U> friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> s) : m_state(std::move(s)) {}
    void drop() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->cv.notify_all();
        m_state.reset();
    }
    std::shared_ptr<detail::ReplyState<T>> m_state;
};

template <class T> class ReplyReceiver {
public:
    ReplyReceiver(ReplyReceiver &&) noexcept = default;
    ReplyReceiver &operator=(ReplyReceiver &&other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ReplyReceiver(const ReplyReceiver &) = delete;
    ReplyReceiver &operator=(const ReplyReceiver &) = delete;
    ~ReplyReceiver() { drop(); }

    // The answer; Timeout when none came in time; Disconnected when the sender went away
    // without answering (or the answer was already taken).
    std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait_until(lock, detail::deadline_after(timeout),
                               [&] { return m_state->answered || !m_state->sender_alive; });
        if (m_state->value) {
            T value = std::move(*m_state->value);
            m_state->value.reset();
            return value;
        }
        // One slot: once the answer was taken, nothing further can come.
        const bool closed = m_state->answered || !m_state->sender_alive;
        return std::unexpected(closed ? RecvError::Disconnected : RecvError::Timeout);
    }

private:
    template <class U> friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> s) : m_state(std::move(s)) {}
    // Nobody can take an answer any more: the sender learns so from send.
    void drop() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
        }
        m_state.reset();
    }
    std::shared_ptr<detail::ReplyState<T>> m_state;
};

template <class T> std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
    auto state = std::make_shared<detail::ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

} // namespace quillsong
