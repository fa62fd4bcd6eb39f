#pragma once

// Helpers for tests against the PulseAudio rig (scripts/rigs/pulseaudio.sh). The rig exports
// PULSE_SERVER; a test that finds no answering daemon skips, or fails when CI=true.
//
// Tests run in parallel against one daemon, so each loads the devices it needs under names of
// its own (PulseModule unloads them again). Tests that play into or record the default sink
// hold DefaultSinkLock, so their sounds do not mix.

#include "core/result.h"
#include "testing/background_process.h"
#include "testing/rig.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

// How long a rig test waits for an outcome (a daemon answering, a stream mixing, a sound heard,
// an error reported). Generous, so that a loaded machine makes a passing test slower, never
// failing.
inline constexpr std::chrono::seconds pulse_outcome_deadline{60};

// Why the rig cannot be used, or nothing when it answers.
std::optional<std::string> pulse_rig_missing();

#define QUILLSONG_REQUIRE_PULSE_RIG()                                                              \
    QUILLSONG_REQUIRE_RIG(::quillsong::testing::pulse_rig_missing())

// Runs a shell command; its standard output, or nothing when it exits non-zero.
std::optional<std::string> run_command(const std::string &command);

// Speaks text with an espeak-ng voice through a band of frequencies into a sink and returns once
// it has played; fails the test when it could not be played. The synthesiser's voices share one
// spectral envelope; the band (a remote participant's line, say) is what tells two remote
// speakers apart.
void speak_into(const std::string &sink, const std::string &voice, int pitch,
                const std::string &band, const std::string &text);

// A name no other test process uses: prefix, this process's id and a counter.
std::string unique_device_name(const std::string &prefix);

// A module loaded with pactl for the life of the object.
class PulseModule {
public:
    // "module-null-source source_name=x description=y"; fails the test when loading fails.
    explicit PulseModule(const std::string &arguments);
    ~PulseModule();
    PulseModule(const PulseModule &) = delete;
    PulseModule &operator=(const PulseModule &) = delete;

    bool loaded() const { return m_index.has_value(); }
    // Unloads now (a device going away under a running stream).
    void unload();

private:
    std::optional<std::uint32_t> m_index;
};

// A null sink and a source remapped from its monitor: a microphone whose sound the test plays.
struct TestMicrophone {
    TestMicrophone();
    std::string sink;   // play into this
    std::string source; // record this ("pulse:" + source is its id)
    PulseModule sink_module;
    PulseModule source_module;
};

// Sound for a feeder: 16-bit mono samples.
struct Tone {
    double seconds;
    double frequency; // 0: silence
    double amplitude = 0.5;
};
std::vector<std::int16_t> render_tones(const std::vector<Tone> &parts, std::uint32_t rate);

// Plays samples into a sink with pacat until they end or the object goes. The constructor
// returns once the sink mixes the stream: a null sink sleeps through 2-second blocks until a
// stream asks for less, and only wakes for the new request at the end of the block it is in, so
// its monitor's first sound can come almost 2 s after it was created or fell idle. A capture
// started after the constructor hears the sink within the feeder's 100 ms latency.
class Feeder {
public:
    Feeder(const std::string &sink, const std::vector<std::int16_t> &samples, std::uint32_t rate);

    // Waits until the sink has taken the last sample (pacat drains its stream at the end of the
    // samples, then ends); the error says why not: pacat still played at the deadline, or it
    // failed.
    Result<void, std::string> wait_until_played(std::chrono::milliseconds timeout);

private:
    static void wait_until_mixing(const std::string &sink);

    TempDir m_dir;
    std::optional<BackgroundProcess> m_process;
};

// The folder of the sound server's socket (PULSE_SERVER), or the rig directory when the server
// is not named by a socket path.
std::string sound_server_folder();

// Exclusive use of the rig's default sink, and of its default microphone, across test
// processes. The locks sit beside the sound server's socket: a test on a display of its own has
// a rig directory of its own, while the sound server, and so its default devices, is the whole
// run's.
class DefaultSinkLock : public RigLock {
public:
    DefaultSinkLock()
        : RigLock(sound_server_folder(), "quillsong-pulse-default-sink", "the default sink") {}
};
class DefaultSourceLock : public RigLock {
public:
    DefaultSourceLock()
        : RigLock(sound_server_folder(), "quillsong-pulse-default-source",
                  "the default microphone") {}
};

// A PulseAudio daemon of the test's own, for tests that stop or restart the server, which the
// shared rig daemon must never be: a null sink "spk" as the default sink under a private runtime
// directory. While the object lives PULSE_SERVER names it (restored afterwards), so everything
// the test connects goes there. restart() kills the daemon and starts a new one on the same
// socket, as a desktop's sound server restart does.
class PrivatePulseDaemon {
public:
    PrivatePulseDaemon();
    ~PrivatePulseDaemon();
    PrivatePulseDaemon(const PrivatePulseDaemon &) = delete;
    PrivatePulseDaemon &operator=(const PrivatePulseDaemon &) = delete;

    // Nothing when the daemon answers, else why not.
    const std::optional<std::string> &missing() const { return m_missing; }
    void restart();
    // "pactl --server=... " for commands against this daemon.
    std::string pactl() const;

private:
    void start();

    TempDir m_dir;
    std::optional<std::string> m_saved_server;
    std::optional<BackgroundProcess> m_daemon;
    std::optional<std::string> m_missing;
};

} // namespace quillsong::testing
