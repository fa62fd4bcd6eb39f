/*
 * Drives a PulseAudio server through its command-line tools, so that tests can create sinks and
 * microphones, play sound into them and wait until it is flowing. Commands go through run_command,
 * except pacat and the private daemon, which run as long-lived child processes. The pactl calls
 * without a --server option find their server through PULSE_SERVER, which PrivatePulseDaemon
 * points at its own socket for its lifetime. Modules and feeders made during that time therefore
 * belong to that daemon.
 */
#include "testing/pulse_rig.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace quillsong::testing {

// The command runs in a shell and only its standard output is returned. For a pipeline the status
// is that of the last command, so an earlier stage that fails goes unnoticed here.
std::optional<std::string> run_command(const std::string &command) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        out.append(chunk.data(), n);
    // This is a wait status, not an exit code (exit 3 arrives as 768), and -1 if waiting failed;
    // zero alone means success.
    const int status = ::pclose(pipe);
    if (status != 0)
        return std::nullopt;
    return out;
}

// The text is placed between single quotes for the shell, so it must not contain one. ASSERT_TRUE
// ends only this function: a caller carries on after a failure unless it checks for one.
void speak_into(const std::string &sink, const std::string &voice, int pitch,
                const std::string &band, const std::string &text) {
    const auto played = run_command(fmt::format(
        "espeak-ng -v {} -p {} -s 150 --stdout '{}' | sox -V1 -t wav - -t wav - sinc {} | "
        "paplay --device={}",
        voice, pitch, text, band, sink));
    ASSERT_TRUE(played) << "could not play " << voice << " into " << sink;
}

std::optional<std::string> pulse_rig_missing() {
    const char *server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0')
        return "PULSE_SERVER is not set: start the PulseAudio rig (scripts/rigs/pulseaudio.sh)";
    // The time limit makes a server that hangs count as missing too.
    if (!run_command("timeout 5 pactl info >/dev/null 2>&1"))
        return std::string("the PulseAudio rig at ") + server + " does not answer";
    return std::nullopt;
}

// For "unix:/run/rig/native" the answer is "/run/rig". An address of another kind, or a socket
// directly under the root, falls through to the environment variable and then to /tmp.
std::string sound_server_folder() {
    const char *server = std::getenv("PULSE_SERVER");
    const std::string_view unix_prefix = "unix:";
    if (server != nullptr && std::string_view(server).starts_with(unix_prefix)) {
        const std::string socket(std::string_view(server).substr(unix_prefix.size()));
        const auto slash = socket.rfind('/');
        if (slash != std::string::npos && slash > 0)
            return socket.substr(0, slash);
    }
    const char *rig = std::getenv("QUILLSONG_RIG_DIR");
    return rig != nullptr ? rig : "/tmp";
}

// The process id keeps apart test programs that share one server, the counter keeps apart names
// within one program: "qmic_4711_0", then "qmic_4711_1".
std::string unique_device_name(const std::string &prefix) {
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

PulseModule::PulseModule(const std::string &arguments) {
    auto out = run_command("timeout 5 pactl load-module " + arguments);
    if (!out) {
        ADD_FAILURE() << "pactl load-module " << arguments << " failed";
        return;
    }
    // pactl prints the index of the new module; stoul stops at the newline after it. After a
    // failed load m_index stays empty, which makes unload do nothing.
    m_index = static_cast<std::uint32_t>(std::stoul(*out));
}

PulseModule::~PulseModule() {
    unload();
}

void PulseModule::unload() {
    if (!m_index)
        return;
    (void)run_command("timeout 5 pactl unload-module " + std::to_string(*m_index));
    // Forgetting the index keeps the destructor from unloading a second time after an explicit
    // unload.
    m_index.reset();
}

// Sound played into the null sink comes out of the source, which remaps the sink's monitor. The
// sink module has to be loaded first, since the source names that monitor as its master, and both
// names must be initialised before the modules that use them.
TestMicrophone::TestMicrophone()
    : sink(unique_device_name("qfeed")), source(unique_device_name("qmic")),
      sink_module("module-null-sink sink_name=" + sink + " format=float32le rate=44100 channels=1"),
      source_module("module-remap-source source_name=" + source + " master=" + sink +
                    ".monitor source_properties=device.description=" + source) {}

// A frequency of zero gives silence. Each part starts again at phase zero, and amplitude must stay
// within 1 for the value to fit 16 bits: a peak of 0.5 becomes 16383.
std::vector<std::int16_t> render_tones(const std::vector<Tone> &parts, std::uint32_t rate) {
    std::vector<std::int16_t> samples;
    for (const auto &part : parts) {
        const auto count = static_cast<std::size_t>(part.seconds * rate);
        for (std::size_t i = 0; i < count; ++i) {
            const double value =
                part.frequency == 0.0
                    ? 0.0
                    : part.amplitude * std::sin(2.0 * M_PI * part.frequency * i / rate);
            samples.push_back(static_cast<std::int16_t>(value * 32767.0));
        }
    }
    return samples;
}

Feeder::Feeder(const std::string &sink, const std::vector<std::int16_t> &samples,
               std::uint32_t rate) {
    const auto path = m_dir / "feed.raw";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // pacat opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    m_process.emplace(std::vector<std::string>{
        "pacat", "--playback", "--raw", "--device=" + sink, "--format=s16le",
        "--rate=" + std::to_string(rate), "--channels=1", "--latency-msec=100", path.string()});
    wait_until_mixing(sink);
}

namespace {

// The tab-separated fields of every line of `pactl list short KIND`.
std::vector<std::vector<std::string>> short_list(const std::string &kind) {
    // A failed listing looks the same as an empty one; the polling caller simply tries again.
    std::vector<std::vector<std::string>> rows;
    const auto listing = run_command("timeout 5 pactl list short " + kind);
    if (!listing)
        return rows;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        auto &row = rows.emplace_back();
        for (std::string field; std::getline(fields, field, '\t');)
            row.push_back(field);
    }
    return rows;
}

} // namespace

Result<void, std::string> Feeder::wait_until_played(std::chrono::milliseconds timeout) {
    if (!m_process->wait_for_end(timeout))
        return fail(fmt::format("pacat was still playing after {} ms", timeout.count()));
    // An empty status also compares unequal to 0, so a missing exit status is reported as a
    // failure.
    if (const auto status = m_process->exit_status(); status != 0)
        return fail(status ? fmt::format("pacat failed with exit status {}", *status)
                           : std::string("pacat ended with no exit status"));
    return {};
}

// Waits in two stages: first until a stream is attached to the sink, then until the sink's monitor
// delivers sound. The deadline count is also given to timeout, which reads a bare number as
// seconds, so the constant has to be in seconds.
void Feeder::wait_until_mixing(const std::string &sink) {
    const auto deadline = std::chrono::steady_clock::now() + pulse_outcome_deadline;
    for (;;) {
        std::optional<std::string> index;
        for (const auto &row : short_list("sinks"))
            if (row.size() > 1 && row[1] == sink)
                index = row[0];
        bool playing = false;
        // Sink inputs name their sink by index, not by name: sink row "3, qfeed_1_0" matches input
        // row "7, 3". Without a matching sink nothing counts as playing.
        for (const auto &row : short_list("sink-inputs"))
            playing |= index && row.size() > 1 && row[1] == *index;
        if (playing)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "pacat never started playing into " << sink;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The first block of sound from the sink's monitor ends the wait (or the deadline passes).
    (void)run_command("timeout " + std::to_string(pulse_outcome_deadline.count()) +
                      " parec --raw --latency-msec=10 --device=" + sink +
                      ".monitor 2>/dev/null | head -c 64 >/dev/null");
}

PrivatePulseDaemon::PrivatePulseDaemon() {
    // Left empty when the variable was not set, so that the destructor removes it again instead of
    // setting it to an empty string.
    if (const char *server = std::getenv("PULSE_SERVER"))
        m_saved_server = server;
    std::filesystem::create_directories(m_dir / "runtime");
    std::filesystem::permissions(m_dir / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(m_dir / "config");
    write_file(m_dir / "daemon.pa",
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                   (m_dir / "native").string() +
                   "\nload-module module-null-sink sink_name=spk format=s16le rate=48000 "
                   "channels=2\nset-default-sink spk\n");
    ::setenv("PULSE_SERVER", ("unix:" + (m_dir / "native").string()).c_str(), 1);
    // The environment is shared by the whole process, so daemons whose lifetimes overlap must be
    // destroyed in reverse order for the right address to be restored.
    start();
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
    m_daemon.reset();
    if (m_saved_server)
        ::setenv("PULSE_SERVER", m_saved_server->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

std::string PrivatePulseDaemon::pactl() const {
    return "timeout 5 pactl --server=unix:" + (m_dir / "native").string() + " ";
}

void PrivatePulseDaemon::restart() {
    // The old daemon goes first, as both use the same socket path. Modules loaded through pactl
    // are lost; the new daemon has only what daemon.pa loads.
    m_daemon.reset();
    start();
}

void PrivatePulseDaemon::start() {
    const std::string dir = m_dir.path().string();
    // Without the session bus: a second daemon on one bus would find the server's bus name
    // taken by the first (tests run in parallel) and end.
    m_daemon.emplace(std::vector<std::string>{
        "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY",
        "XDG_RUNTIME_DIR=" + dir + "/runtime", "XDG_CONFIG_HOME=" + dir + "/config", "HOME=" + dir,
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
        "--use-pid-file=no", "--log-target=file:" + dir + "/daemon.log", "-F", dir + "/daemon.pa"});
    // A daemon that never answers is recorded in m_missing rather than failing the test here; a
    // later successful start clears it.
    const auto deadline = std::chrono::steady_clock::now() + pulse_outcome_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (run_command(pactl() + "info >/dev/null 2>&1")) {
            m_missing.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_missing = "a private PulseAudio daemon did not answer; see " + dir + "/daemon.log";
}

} // namespace quillsong::testing
