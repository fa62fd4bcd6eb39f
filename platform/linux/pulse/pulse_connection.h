#pragma once

// One PulseAudio connection: a threaded mainloop with its own thread and a context on it. Every
// capture object (microphone, meeting, cues) has its own, so a callback that waits on one
// object's lock never stalls another's streams.
//
// Thread contract: PulseAudio objects are touched only with the mainloop lock held (PulseLock)
// or from the mainloop's own thread (inside callbacks, where the lock is already held). wait
// must be called with the lock held and never from the mainloop's thread.

#include "platform/audio_facility.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillsong::audio::pulse {

// How long any single request to the sound server may take.
inline constexpr std::chrono::milliseconds server_wait{5000};

class PulseConnection {
public:
    // Starts a mainloop and connects to the server named by the environment (PULSE_SERVER or
    // the session's default), without spawning a server. Waits at most server_wait.
    static FacilityResult<std::shared_ptr<PulseConnection>> connect(const std::string &client_name);
    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    pa_threaded_mainloop *loop() const { return m_loop; }
    pa_context *context() const { return m_context; }
    // Lock held: whether the context can still take requests.
    bool ready() const;
    // Lock held: the text of the context's last error.
    std::string last_error() const;
    // Lock held: waits until done() is true or the deadline passes; false on the deadline.
    // Callbacks wake it with pa_threaded_mainloop_signal.
    bool wait(std::chrono::steady_clock::time_point deadline, const std::function<bool()> &done);
    // Lock held: waits for an operation to end (it is cancelled at the deadline) and unrefs it.
    // False when it did not complete in time, or when op is null.
    bool wait_operation(pa_operation *op, std::chrono::steady_clock::time_point deadline);

private:
    PulseConnection() = default;

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
};

// Holds the mainloop lock of a connection.
class PulseLock {
public:
    explicit PulseLock(const PulseConnection &connection) : m_loop(connection.loop()) {
        pa_threaded_mainloop_lock(m_loop);
    }
    ~PulseLock() { pa_threaded_mainloop_unlock(m_loop); }
    PulseLock(const PulseLock &) = delete;
    PulseLock &operator=(const PulseLock &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

inline std::chrono::steady_clock::time_point server_deadline() {
    return std::chrono::steady_clock::now() + server_wait;
}

} // namespace quillsong::audio::pulse
