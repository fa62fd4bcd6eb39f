/*
 * Runs a body on a named thread, catches what escapes it and keeps the description for the joiner.
 * spawn_thread puts the name, the finish flag and the failure text into a state owned by both the
 * handle and the thread, so either may go first. The thread records its outcome there under the
 * mutex, where wait_for, is_finished and join read it. wait_for_stop stands apart and turns a stop
 * token into a timed wait.
 */
#include "core/thread.h"

#include "core/sys.h"
#include "core/utf8.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <system_error>

namespace quillsong {
namespace {

thread_local std::string t_thread_name = "main";

// Call it inside a catch handler: a bare throw with no exception being handled ends the process. A
// thrown int, say, gives "unknown exception".
std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

// name is written before the thread starts and then read without the mutex, which guards finished
// and panic.
struct WorkerThread::State {
    std::string name;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::optional<std::string> panic;
};

WorkerThread &WorkerThread::operator=(WorkerThread &&other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread calls std::terminate, so the old thread is waited
        // for first and the assignment can block.
        if (m_thread.joinable())
            m_thread.join();
        m_state = std::move(other.m_state);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

WorkerThread::~WorkerThread() {
    if (!m_thread.joinable())
        return;
    // A thread whose body dropped the last owner of its own handle cannot wait for itself.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
        return;
    }
    m_thread.join();
}

const std::string &WorkerThread::name() const {
    static const std::string none;
    return m_state ? m_state->name : none;
}

bool WorkerThread::is_finished() const {
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

bool WorkerThread::wait_for(std::chrono::milliseconds timeout) const {
    if (!m_state)
        return true;
    std::unique_lock lock(m_state->mutex);
    return m_state->finished_cv.wait_for(lock, timeout, [&] { return m_state->finished; });
}

// The failure is given once: a second call, or one after detach, finds nothing joinable and
// returns nullopt even if the body threw.
std::optional<std::string> WorkerThread::join() {
    if (!m_thread.joinable())
        return std::nullopt;
    m_thread.join();
    std::lock_guard lock(m_state->mutex);
    return m_state->panic;
}

void WorkerThread::detach() {
    if (m_thread.joinable())
        m_thread.detach();
}

IoResult<WorkerThread> spawn_thread(std::string name, std::move_only_function<void()> body) {
    auto state = std::make_shared<WorkerThread::State>();
    state->name = std::move(name);
    if (int error = sys::injected_error(sys::Call::SpawnThread, state->name))
        return fail(IoError::from_errno(error, "spawn thread"));
    try {
        std::thread thread([state, body = std::move(body)]() mutable {
            t_thread_name = state->name;
            pthread_setname_np(pthread_self(), os_thread_name(state->name).c_str());
            std::optional<std::string> panic;
            try {
                body();
            } catch (...) {
                panic = describe_current_exception();
            }
            // finished is set while body's captures still exist, so they may be alive after
            // wait_for returns true; join covers their destruction too.
            std::lock_guard lock(state->mutex);
            state->panic = std::move(panic);
            state->finished = true;
            state->finished_cv.notify_all();
        });
        return WorkerThread(std::move(state), std::move(thread));
    } catch (const std::system_error &e) {
        return fail(IoError::from_errno(e.code().value(), "spawn thread"));
    }
}

const std::string &current_thread_name() {
    return t_thread_name;
}

std::string os_thread_name(std::string_view name) {
    return std::string(utf8::truncate_to_boundary(name, 15));
}

bool wait_for_stop(std::stop_token stop, std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    // Comparing with the room left before the clock's maximum avoids overflow in now + timeout; a
    // negative timeout becomes zero.
    const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + std::max(timeout, std::chrono::nanoseconds::zero());
    // Nothing here allocates (a condition_variable_any would, for its mutex): a lock poll waits
    // here over and over, and a process may fork while it does.
    std::mutex idle;
    std::condition_variable woken;
    bool stopped = false;
    // Must be built before idle is locked: if stop was already requested, the callback runs right
    // here, and locking idle twice on one thread would deadlock. On return the lock is released
    // first, then wake is destroyed, which may wait for a running callback that needs idle.
    const std::stop_callback wake(stop, [&] {
        {
            std::lock_guard lock(idle);
            stopped = true;
        }
        woken.notify_all();
    });
    std::unique_lock lock(idle);
    return woken.wait_until(lock, deadline, [&] { return stopped; }) || stop.stop_requested();
}

} // namespace quillsong
