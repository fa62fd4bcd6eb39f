/*
 * Runs a PulseAudio context on a threaded main loop and turns the library's asynchronous requests
 * into blocking calls with a deadline. connect creates both, starts the thread and waits under the
 * lock for the context to settle. wait sleeps until a callback or its own timer signals the loop,
 * then checks its condition again; wait_operation applies it to a single request. The destructor
 * takes down as much as connect had set up.
 */
#include "platform/linux/pulse/pulse_connection.h"

namespace quillsong::audio::pulse {
namespace {

void signal_loop(pa_threaded_mainloop *loop) {
    pa_threaded_mainloop_signal(loop, 0);
}

extern "C" void on_context_state(pa_context *, void *userdata) {
    signal_loop(static_cast<pa_threaded_mainloop *>(userdata));
}

extern "C" void on_wake_timer(pa_mainloop_api *, pa_time_event *, const struct timeval *,
                              void *userdata) {
    signal_loop(static_cast<pa_threaded_mainloop *>(userdata));
}

} // namespace

FacilityResult<std::shared_ptr<PulseConnection>>
PulseConnection::connect(const std::string &client_name) {
    // Each failure below just returns: the destructor copes with a null loop or context.
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->m_loop = pa_threaded_mainloop_new();
    if (connection->m_loop == nullptr)
        return std::unexpected(std::string("could not create the PulseAudio main loop"));
    connection->m_context =
        pa_context_new(pa_threaded_mainloop_get_api(connection->m_loop), client_name.c_str());
    if (connection->m_context == nullptr)
        return std::unexpected(std::string("could not create a PulseAudio context"));
    pa_context_set_state_callback(connection->m_context, on_context_state, connection->m_loop);
    if (pa_threaded_mainloop_start(connection->m_loop) < 0)
        return std::unexpected(std::string("could not start the PulseAudio main loop"));

    // Declared after connection, so an early return releases the lock before the destructor runs,
    // which must stop the loop unlocked.
    PulseLock lock(*connection);
    if (pa_context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(connection->last_error());
    bool settled = connection->wait(server_deadline(), [&] {
        const auto state = pa_context_get_state(connection->m_context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled)
        return std::unexpected(std::string("timed out connecting to the sound server"));
    if (!connection->ready())
        return std::unexpected(connection->last_error());
    return connection;
}

PulseConnection::~PulseConnection() {
    if (m_loop == nullptr)
        return;
    if (m_context != nullptr) {
        {
            PulseLock lock(*this);
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        m_context = nullptr;
    }
    // Stopping joins the loop's thread, which needs the lock to finish, so the lock scope above
    // has to end first.
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

bool PulseConnection::ready() const {
    return m_context != nullptr && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

std::string PulseConnection::last_error() const {
    return pa_strerror(pa_context_errno(m_context));
}

bool PulseConnection::wait(std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()> &done) {
    // Any signal on the loop ends the sleep, so the condition is tested each time round, and
    // before the clock: a result that is already there counts even past the deadline.
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // The time left is worked out afresh each round: with 5000 ms allowed and an unrelated
        // signal after 1200 ms, the next timer gets 3,800,000 microseconds.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // A timer on the loop wakes the wait at the deadline if nothing else does.
        pa_time_event *timer = pa_context_rttime_new(
            m_context, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()), on_wake_timer,
            m_loop);
        pa_threaded_mainloop_wait(m_loop);
        if (timer != nullptr)
            pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
    }
    return true;
}

bool PulseConnection::wait_operation(pa_operation *op,
                                     std::chrono::steady_clock::time_point deadline) {
    if (op == nullptr)
        return false;
    const bool done =
        wait(deadline, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Once cancelled, the operation no longer calls its callback, so callers may pass pointers to
    // their own locals as userdata.
    if (!done)
        pa_operation_cancel(op);
    // An operation also stops running when it is cancelled, for example by a lost connection; only
    // DONE counts as completed.
    const bool completed = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return completed;
}

} // namespace quillsong::audio::pulse
