#include "testing/dictation_rig.h"

// GoogleTest (through the rig headers) before X11, whose macros (None, Bool) clash with it.
#include "testing/pulse_rig.h"
#include "testing/synthetic_models.h"
#include "testing/x11_test_client.h"

#include "platform/linux/atspi/atspi_accessibility.h"
#include "platform/linux/x11/active_window.h"
#include "platform/linux/x11/display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace fs = std::filesystem;

namespace quillsong::testing {

namespace {

// The rig's sink whose monitor is the default microphone (scripts/rigs/pulseaudio.sh).
constexpr const char *microphone_feed = "micfeed";
constexpr std::uint32_t speech_rate = 16000;
// Quiet before and after the sentence, so its first and last sounds are inside the recording.
constexpr double quiet_seconds = 0.4;
// The record the program writes once its speech model can transcribe.
constexpr std::string_view model_ready = "speech model ready";

// The number of times needle occurs in text.
std::size_t count_in(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::vector<std::int16_t> to_s16(const std::vector<float> &samples) {
    std::vector<std::int16_t> out;
    const auto quiet = static_cast<std::size_t>(quiet_seconds * speech_rate);
    out.assign(quiet, 0);
    for (float sample : samples)
        out.push_back(
            static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
    out.insert(out.end(), quiet, 0);
    return out;
}

} // namespace

struct DictationRig::Display {
    ::Display *connection = testing::open_test_display();
    std::shared_ptr<x11::ActiveWindowReader> windows = std::make_shared<x11::ActiveWindowReader>();
    atspi::AtspiAccessibility accessibility{windows};
    ~Display() { x11::DisplayCloser()(connection); }
};

Result<std::unique_ptr<DictationRig>, std::string>
DictationRig::create(const DictationBuild &build) {
    std::unique_ptr<DictationRig> rig(new DictationRig());
    rig->m_build = build;
    rig->m_data_root = rig->m_home.path() / "data" / "Quillsong";
    std::error_code error;
    fs::create_directories(rig->m_data_root, error);
    fs::create_directories(rig->m_home.path() / "config", error);
    if (error)
        return fail(fmt::format("create {}: {}", rig->m_data_root.string(), error.message()));

    rig->m_server = TRY(HttpsTestServer::start(build.model_port));
    for (const char *name : {"model.int8.onnx", "tokens.txt"}) {
        const fs::path file = build.model_dir / name;
        if (!fs::is_regular_file(file, error))
            return fail(fmt::format("the build made no {}", file.string()));
        rig->m_server->add_file(fmt::format("/sensevoice/{}", name), read_file(file));
    }
    fs::copy_file(rig->m_server->ca_file(), build.ca_file, fs::copy_options::overwrite_existing,
                  error);
    if (error)
        return fail(fmt::format("copy the test authority to {}: {}", build.ca_file.string(),
                                error.message()));

    rig->m_speech = TRY(spoken_sentence_16k());
    rig->m_display = std::make_unique<Display>();
    if (rig->m_display->connection == nullptr)
        return fail(std::string("no X display"));
    std::string why;
    rig->m_text_app = TextApp::start({}, &why);
    if (!rig->m_text_app)
        return fail(fmt::format("the text program did not start: {}", why));
    return rig;
}

DictationRig::~DictationRig() {
    // Never leave the talk key down for whatever uses the display next.
    if (m_display && m_display->connection != nullptr)
        talk_key(false);
}

Result<void, std::string> DictationRig::write_settings(const Config &config) {
    auto text = TRY(serialize_settings(config, SettingsRendering::File));
    write_file(m_data_root / "quillsong.toml", text);
    return {};
}

Config DictationRig::f13_settings() {
    Config config;
    config.talk = {Trigger::Key{"F13"}};
    config.model = "sensevoice";
    config.language = "en";
    config.cue_sounds = false;
    config.onboarded = true;
    return config;
}

std::vector<std::string> DictationRig::program_environment() const {
    return {"XDG_DATA_HOME=" + (m_home.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (m_home.path() / "config").string(), "QUILLSONG_LOG=debug",
            // The window toolkit (fontconfig, D-Bus, JavaScriptCore) keeps allocations for the
            // life of the process, which the leak checker reports at exit and which would turn
            // every clean exit into a failure; the other checks stay on.
            "ASAN_OPTIONS=detect_leaks=0"};
}

ProgramProcess &DictationRig::start_program(std::vector<std::string> args) {
    ++m_launches;
    m_program.reset();
    m_ready_before = log_count(model_ready);
    m_program = std::make_unique<ProgramProcess>(
        m_build.program,
        ProgramProcess::Options{
            .args = std::move(args),
            .environment = program_environment(),
            .stderr_file = m_home.path() / fmt::format("stderr-{}.txt", m_launches),
        });
    return *m_program;
}

Result<void, std::string> DictationRig::wait_until_ready() {
    const auto until = std::chrono::steady_clock::now() + default_deadline;
    const auto waiting = [&](std::string_view what) -> Result<void, std::string> {
        if (m_program->wait(std::chrono::milliseconds(50)))
            return fail(fmt::format("the program ended while {}:\n{}", what, diagnostics()));
        if (std::chrono::steady_clock::now() > until)
            return fail(
                fmt::format("the program was still {} at the deadline:\n{}", what, diagnostics()));
        return {};
    };
    while (log_count(model_ready) == m_ready_before)
        TRY(waiting("preparing its speech model"));
    while (visible_windows() == 0)
        TRY(waiting("opening its window"));
    if (!reset_entry())
        return fail(std::string("the entry did not get the focus back"));
    return {};
}

std::unique_ptr<ProgramProcess> DictationRig::launch_again(std::vector<std::string> args) {
    return std::make_unique<ProgramProcess>(m_build.program,
                                            ProgramProcess::Options{
                                                .args = std::move(args),
                                                .environment = program_environment(),
                                                .stderr_file = m_home.path() / "stderr-again.txt",
                                            });
}

std::string DictationRig::program_stderr() const {
    return read_file(m_home.path() / fmt::format("stderr-{}.txt", m_launches));
}

std::string DictationRig::diagnostics() const {
    // Where keystrokes went when the text did not arrive: the focused window and its process,
    // beside the processes of the text program and the program.
    std::string focus = "no window";
    if (auto window = m_display->windows->read(x11::FocusSource::KeyboardFocus))
        focus = fmt::format("window {:#x} \"{}\" ({}) of process {}", window->window, window->title,
                            window->window_class, window->pid);
    return fmt::format("-- keyboard focus: {}; the text program is process {}, the program {}\n"
                       "-- log:\n{}-- standard error:\n{}",
                       focus, m_text_app->pid(), m_program ? m_program->pid() : 0, log(),
                       program_stderr());
}

std::size_t DictationRig::visible_windows() {
    if (!m_program)
        return 0;
    const auto listed = run_command(
        fmt::format("timeout 10 xdotool search --onlyvisible --pid {}", m_program->pid()));
    if (!listed)
        return 0;
    return static_cast<std::size_t>(std::count(listed->begin(), listed->end(), '\n'));
}

int DictationRig::terminate_program() {
    if (!m_program)
        return -1;
    m_program->signal(SIGTERM);
    return m_program->exit_code(default_deadline);
}

std::string DictationRig::log() const {
    std::error_code error;
    if (!fs::exists(m_data_root / "quillsong.log", error))
        return {};
    return read_file(m_data_root / "quillsong.log");
}

std::size_t DictationRig::log_count(std::string_view needle) const {
    return count_in(log(), needle);
}

void DictationRig::talk_key(bool down) {
    XTestFakeKeyEvent(m_display->connection, talk_key_code, down ? True : False, CurrentTime);
    XSync(m_display->connection, False);
}

bool DictationRig::start_recording(bool hold) {
    // The sound server's record of the stream each recording opens.
    constexpr std::string_view recording_started = "record stream on ";
    const std::string first = log();
    const std::size_t started_before = count_in(first, recording_started);
    const std::size_t finished_before = count_in(first, finished_record);
    // A tap has done its part once a recording began: with a talk key held down, its release may
    // well have ended it already. A held key has started one only while more recordings have
    // begun than ended since the first press: a recording an earlier press began, whose stream
    // opened only after that press was let go and whose release ended it, is not this press's,
    // which the program may have let through.
    const auto recording = [&] {
        const std::string text = log();
        const std::size_t begun = count_in(text, recording_started) - started_before;
        if (!hold)
            return begun > 0;
        return begun > count_in(text, finished_record) - finished_before;
    };
    const auto until = std::chrono::steady_clock::now() + default_deadline;
    // A press the program took may be slow to open its stream on a loaded machine, so each press
    // gets a long while before the next: in toggle mode a second tap would end the recording the
    // first one began, and a held key let go early ends it as well.
    constexpr auto patience = std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        talk_key(true);
        if (!hold)
            talk_key(false);
        const auto attempt = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < attempt) {
            if (recording())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (hold)
            talk_key(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

void DictationRig::tap_talk_key() {
    talk_key(true);
    talk_key(false);
}

Result<void, std::string> DictationRig::speak() {
    const std::vector<std::int16_t> sound = to_s16(m_speech);
    const auto length = std::chrono::milliseconds(sound.size() * 1000 / speech_rate);
    Feeder feeder(microphone_feed, sound, speech_rate);
    // The sink may take the sound's start late and in a burst (a null sink wakes in blocks), so
    // its length from the start says little of when it ends: the feeder says when the sink took
    // its last sample, and the program's capture hears it from the sink's monitor a few of its
    // fragments later. A release before then cut the last word off now and then.
    if (auto played = feeder.wait_until_played(length + std::chrono::seconds(10)); !played)
        return fail("the speech was not played: " + played.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return {};
}

std::string DictationRig::entry_text() {
    const FocusTarget focus = m_display->accessibility.current_focus();
    if (focus.kind() != FocusTarget::Kind::Element)
        return {};
    return m_display->accessibility.text_value(*focus.element(), 1 << 20).value_or("");
}

std::string DictationRig::wait_for_entry(const std::function<bool(const std::string &)> &done,
                                         std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string text = entry_text();
    // Each look asks the text program over the accessibility bus: looking too often keeps it
    // from answering the program's own questions in time.
    while (!done(text) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = entry_text();
    }
    return text;
}

bool DictationRig::reset_entry(const std::string &text) {
    return m_text_app->set("entry", text) && m_text_app->focus("entry");
}

} // namespace quillsong::testing
