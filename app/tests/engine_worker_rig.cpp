/*
 * Runs an engine worker for tests with its outside services replaced by fakes that report to one
 * shared Probe. The fakes write each step they log into the probe, can be held at named gates, and
 * take their scripted results and failures from it, while the test thread reads the same log to
 * see what happened and in what order. The rig builds the shared state, the trigger bus and the
 * worker's arguments in its constructor, so services or timings have to be changed before start()
 * moves those arguments into the worker. From then on the test drives the worker through trigger
 * events and inbox requests and polls the shared state under a deadline. Probe methods lock one
 * mutex, since the worker and the test call them from different threads.
 */
#include "app/tests/engine_worker_rig.h"

#include <gtest/gtest.h>

#include "app/settings/settings_store.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillsong::testing {

// The start point stays fixed and the offset alone moves, through atomic operations, so the worker
// can read the time while the test advances it without a lock.
std::chrono::steady_clock::time_point ManualClock::now() const {
    return m_start + std::chrono::nanoseconds(m_offset.load());
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    m_offset.fetch_add(by.count());
}

void Probe::record(std::string entry) {
    {
        std::lock_guard lock(m_mutex);
        // The entry and its time are pushed under the same lock, which keeps both vectors the same
        // length; times_of() relies on index i meaning the same event in each.
        m_log.push_back(std::move(entry));
        m_times.push_back(std::chrono::steady_clock::now());
    }
    m_changed.notify_all();
}

// With a condition that is always false, the wait ends when the gate opens or the deadline passes,
// so the result carries no information and is dropped.
void Probe::pass_gate(const std::string &name) {
    (void)pass_gate_unless(name, [] { return false; });
}

// Logs the arrival before waiting, so a test can close a gate, use wait_for() to learn that the
// worker has reached it, and then act while it is held. Returns false on cancellation alone; when
// the deadline passes with the gate still closed it returns true and the caller carries on, so a
// forgotten gate delays a test but does not hang it. The cancelled callback runs with the mutex
// held and must not call back into the probe.
bool Probe::pass_gate_unless(const std::string &name, const std::function<bool()> &cancelled) {
    record(name);
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + rig_deadline;
    while (m_closed.contains(name)) {
        if (cancelled())
            return false;
        // Cancelling does not signal this condition variable, so the wait is cut into slices of at
        // most 5 ms and the callback is asked again after each. Near the end the deadline is the
        // smaller value: with 2 ms left, the slice is 2 ms.
        if (m_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            break;
    }
    return true;
}

// Holds whoever arrives from now on; a caller that has already passed is not affected, so close
// the gate before triggering the step.
void Probe::close_gate(const std::string &name) {
    std::lock_guard lock(m_mutex);
    m_closed.insert(name);
}

void Probe::open_gate(const std::string &name) {
    {
        std::lock_guard lock(m_mutex);
        m_closed.erase(name);
    }
    // Waiters on every gate share this condition variable, so all are woken and each checks its
    // own name again.
    m_changed.notify_all();
}

std::vector<std::string> Probe::log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<std::chrono::steady_clock::time_point> Probe::times_of(const std::string &entry) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::chrono::steady_clock::time_point> times;
    // Relies on record() adding to both vectors together. For a log of a, b, a, asking for a
    // returns the times at indexes 0 and 2.
    for (std::size_t i = 0; i < m_log.size(); ++i)
        if (m_log[i] == entry)
            times.push_back(m_times[i]);
    return times;
}

int Probe::count(const std::string &entry) const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count(m_log.begin(), m_log.end(), entry));
}

// Counts from the start of the log, not from the call. If the entry is already there once, waiting
// for 1 returns at once, and waiting for the next one needs times set to 2.
bool Probe::wait_for(const std::string &entry, int times) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(
        lock, rig_deadline, [&] { return std::count(m_log.begin(), m_log.end(), entry) >= times; });
}

void Probe::script_microphone(QResult<void> result) {
    std::lock_guard lock(m_mutex);
    m_microphones.push_back(std::move(result));
}

// Scripted results are used up in the order they were added, one per opening. With none left the
// microphone opens successfully, so a script of one failure means fail once, then recover.
QResult<void> Probe::next_microphone() {
    std::lock_guard lock(m_mutex);
    if (m_microphones.empty())
        return {};
    auto result = std::move(m_microphones.front());
    m_microphones.pop_front();
    return result;
}

void Probe::script_model(ModelResult<void> result) {
    std::lock_guard lock(m_mutex);
    m_models.push_back(std::move(result));
}

// Works like next_microphone(): first in, first out, and success once the script is empty.
ModelResult<void> Probe::next_model() {
    std::lock_guard lock(m_mutex);
    if (m_models.empty())
        return {};
    auto result = std::move(m_models.front());
    m_models.pop_front();
    return result;
}

// Failures queue up per step name, and each is used once. The name has to match exactly what a
// fake asks for, such as "audio.stop", "audio.snapshot" or "inject"; under another name the
// failure stays in the queue and the step succeeds.
void Probe::fail_next(const std::string &step, QuillsongError error) {
    std::lock_guard lock(m_mutex);
    m_failures[step].push_back(std::move(error));
}

std::optional<QuillsongError> Probe::take_failure(const std::string &step) {
    std::lock_guard lock(m_mutex);
    // Indexing creates an empty queue for a step that was not scripted, which then reads as no
    // failure.
    auto &failures = m_failures[step];
    if (failures.empty())
        return std::nullopt;
    auto error = std::move(failures.front());
    failures.pop_front();
    return error;
}

void Probe::set_stream_error(std::string error) {
    std::lock_guard lock(m_mutex);
    m_stream_error = std::move(error);
}

std::optional<std::string> Probe::take_stream_error() {
    std::lock_guard lock(m_mutex);
    // Taking the error also clears it, so one scripted stream error is reported once however often
    // the capture is polled.
    return std::exchange(m_stream_error, std::nullopt);
}

void Probe::set_transcript(std::string text) {
    std::lock_guard lock(m_mutex);
    m_transcript = std::move(text);
}

std::string Probe::transcript() const {
    std::lock_guard lock(m_mutex);
    return m_transcript;
}

namespace {

class ProbeCapture final : public AudioCapture {
public:
    explicit ProbeCapture(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}
    QResult<void> start() override {
        m_probe->record("audio.start");
        // A failed start returns before the active flag is set, so the capture goes on reporting
        // itself inactive.
        if (auto failure = m_probe->take_start_failure())
            return fail(std::move(*failure));
        m_active = true;
        return {};
    }
    QResult<AudioRecording> stop() override {
        m_probe->record("audio.stop");
        // Cleared before the scripted failure is looked up, so the capture is inactive even when
        // stop() returns an error.
        m_active = false;
        if (auto failure = m_probe->take_failure("audio.stop"))
            return fail(std::move(*failure));
        // 8000 samples at 16000 Hz make half a second of constant, non-zero sound.
        return AudioRecording{std::vector<float>(8000, 0.1f), 16000};
    }
    bool is_active() const override { return m_active; }
    QResult<AudioRecording> snapshot() override { return snapshot_since(0); }
    // Ignores the requested position and returns no samples, so live snapshots add no sound while
    // the final recording from stop() still has its half second.
    QResult<AudioRecording> snapshot_since(std::uint64_t) override {
        if (auto failure = m_probe->take_failure("audio.snapshot"))
            return fail(std::move(*failure));
        return AudioRecording{{}, 16000};
    }
    std::optional<std::string> take_error() override { return m_probe->take_stream_error(); }

private:
    std::shared_ptr<Probe> m_probe;
    bool m_active = false;
};

class ProbeAsr final : public Asr {
public:
    explicit ProbeAsr(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}
    QResult<std::string> transcribe(std::span<const float>, std::uint32_t) override {
        // The transcript is read after the gate, so text set while the worker is held here is what
        // this transcription returns.
        m_probe->pass_gate("asr.transcribe");
        return m_probe->transcript();
    }
    std::string_view name() const override { return "Fake model"; }

private:
    std::shared_ptr<Probe> m_probe;
};

class ProbeInjector final : public TextInjector {
public:
    explicit ProbeInjector(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}
    QResult<void> begin_utterance() override {
        m_probe->record("injector.begin");
        return {};
    }
    void end_utterance() override { m_probe->record("injector.end"); }
    QResult<void> inject_text(std::string_view text, Separator separator) override {
        // Logged before the failure is taken, so the log shows attempts, including those that
        // fail. A space separator becomes part of the entry: the text "word" gives "inject word"
        // without it and two spaces after "inject" with it.
        m_probe->record("inject " + std::string(separator == Separator::Space ? " " : "") +
                        std::string(text));
        if (auto failure = m_probe->take_failure("inject"))
            return fail(std::move(*failure));
        return {};
    }
    QResult<void> send_enter() override {
        m_probe->pass_gate("enter");
        return {};
    }
    QResult<void> backspace(std::size_t) override { return {}; }

private:
    std::shared_ptr<Probe> m_probe;
};

// The worker owns its monitor; the test keeps looking at the same fake through this.
class SharedMonitor final : public CorrectionMonitor {
public:
    explicit SharedMonitor(std::shared_ptr<FakeCorrectionMonitor> monitor)
        : m_monitor(std::move(monitor)) {}
    std::uint64_t arm(std::string text, std::chrono::milliseconds window) override {
        return m_monitor->arm(std::move(text), window);
    }
    std::uint64_t generation() const override { return m_monitor->generation(); }
    std::optional<CorrectionEvent> try_recv() override { return m_monitor->try_recv(); }

private:
    std::shared_ptr<FakeCorrectionMonitor> m_monitor;
};

} // namespace

Config ready_config() {
    Config config;
    config.onboarded = true;
    config.language = "en";
    return config;
}

// Shortens the waits so that retries happen within a test's patience. The model retry delays
// double with each step: 40 << 0 is 40 ms, then 80 ms, then 160 ms for as many steps as the array
// has.
EngineWorkerTimings fast_timings() {
    EngineWorkerTimings timings;
    timings.tick = std::chrono::milliseconds(20);
    timings.onboarding_poll = std::chrono::milliseconds(5);
    timings.microphone_retry = std::chrono::milliseconds(60);
    for (std::size_t i = 0; i < timings.model_retry.size(); ++i)
        timings.model_retry[i] = std::chrono::milliseconds(40 << i);
    return timings;
}

// The lambdas hold shared pointers to the probe and the monitor, so the fakes stay valid for as
// long as the worker keeps its services, even if the rig has gone.
EngineWorkerServices probe_services(const std::shared_ptr<Probe> &probe,
                                    const std::shared_ptr<FakeCorrectionMonitor> &monitor,
                                    const std::shared_ptr<FakeSelectionCopier> &selection) {
    EngineWorkerServices services;
    services.open_microphone =
        [probe](
            const std::optional<std::string> &selector,
            std::shared_ptr<std::atomic<std::uint16_t>>) -> QResult<std::unique_ptr<AudioCapture>> {
        probe->record("microphone.open " + selector.value_or("default"));
        // The attempt is already in the log at this point, so a test can count retries that were
        // scripted to fail.
        if (auto opened = probe->next_microphone(); !opened)
            return fail(std::move(opened).error());
        return std::make_unique<ProbeCapture>(probe);
    };
    services.make_injector = [probe](InjectMode mode) -> std::unique_ptr<TextInjector> {
        probe->record(mode == InjectMode::Paste ? "injector.paste" : "injector.type");
        return std::make_unique<ProbeInjector>(probe);
    };
    services.make_correction_monitor = [monitor]() -> std::unique_ptr<CorrectionMonitor> {
        return std::make_unique<SharedMonitor>(monitor);
    };
    services.play_cue = [probe](cue::Cue cue) {
        probe->record(cue == cue::Cue::Start ? "cue.start" : "cue.stop");
    };
    services.prepare_model = [probe](const Config &config, const std::filesystem::path &,
                                     std::uint32_t, const CancelSignal &cancel, AppShared &,
                                     std::uint64_t) -> ModelResult<PreparedModel> {
        // Cancellation is looked at before the script, so a preparation cancelled at its gate
        // leaves the next scripted result for the one that follows. The gate's name holds the
        // language: with "en" it is "prepare en".
        if (!probe->pass_gate_unless("prepare " + config.language,
                                     [&] { return cancel.is_cancelled(); }))
            return fail(ModelPrepareError::cancelled());
        if (auto scripted = probe->next_model(); !scripted)
            return fail(std::move(scripted).error());
        PreparedModel prepared;
        prepared.asr = std::make_unique<ProbeAsr>(probe);
        prepared.display_name = "Fake model";
        return prepared;
    };
    services.detect_hardware = [] { return HardwareProfile{}; };
    services.selection = selection;
    return services;
}

namespace {

// Sends the settings through the file and back, so the rig starts from what the startup loader
// makes of them and the file exists for later saves. If loading fails, the given settings are used
// as they are.
Config load_from_file(const TempDir &dir, const Config &config) {
    write_file(settings_path_in(dir.path()),
               serialize_settings(config, SettingsRendering::File).value());
    auto loaded = load_startup_settings(dir.path());
    return loaded ? *loaded : config;
}

} // namespace

WorkerRig::WorkerRig(Config config, EngineWorkerTimings timings) {
    config = load_from_file(dir, config);
    shared = std::make_shared<AppShared>(config);
    settings = std::make_shared<SharedSettings>(config);
    bindings->replace({config.talk, config.send, config.teach});
    auto [bus_sender, bus_receiver] = trigger_channel();
    sender = std::move(bus_sender);
    // Taken here because the receiver is moved into the worker's arguments further down; advance()
    // needs the waker afterwards.
    waker = bus_receiver.waker();
    // The probe outlives a worker left behind, so the hook never counts into freed memory.
    trigger_bus_testing::BusAccess::set_before_wait(
        bus_receiver, [](void *counter) { static_cast<Probe *>(counter)->note_wait(); },
        probe.get());
    args.shared = shared;
    args.settings = settings;
    args.bindings = bindings;
    args.listener_ready = listener_ready;
    args.launch_at_login = launch_at_login;
    args.triggers = std::move(bus_receiver);
    args.startup = config;
    args.data_root = dir.path();
    args.services = probe_services(probe, monitor, selection);
    args.timings = timings;
}

// Asks the worker to quit and waits for a bounded time. If it does not end, its work is told to
// stop and the thread is detached, so a stuck worker cannot block the remaining tests. Nothing is
// left to do when the worker was not started or has been joined by ended().
WorkerRig::~WorkerRig() {
    if (!worker.joinable())
        return;
    (void)sender.try_send(TriggerEvent::quit());
    if (!worker.wait_for(rig_deadline)) {
        stop_engine_work(*shared);
        worker.detach();
        return;
    }
    (void)worker.join();
}

// Call it before start(), which moves the arguments away; a clock set later would not reach the
// worker. The lambda keeps its own shared pointer to the clock.
void WorkerRig::use_manual_clock() {
    clock = std::make_shared<ManualClock>();
    args.services.now = [clock = clock] { return clock->now(); };
}

// Moves the manual clock and returns once the worker has gone through a pass that saw the new
// time. It needs use_manual_clock() first, as it works on that clock. With 7 waits counted
// beforehand, it wakes the worker, waits for 8, wakes it again and waits for 9.
bool WorkerRig::advance(std::chrono::nanoseconds by) {
    clock->advance(by);
    // The first wait counted after the wake-up may belong to a pass that read the clock before
    // it moved; the second one cannot. At rest nothing else ends the worker's wait, so it is
    // woken for each of them.
    const std::uint64_t seen = probe->waits();
    waker.wake();
    if (!eventually([&] { return probe->waits() >= seen + 1; }))
        return false;
    waker.wake();
    return eventually([&] { return probe->waits() >= seen + 2; });
}

void WorkerRig::start() {
    // The arguments are moved out, so a rig starts one worker. If spawning fails, the worker stays
    // unset and the test notices through a condition that does not come true.
    auto spawned = spawn_engine_worker(std::move(args));
    if (spawned)
        worker = std::move(*spawned);
}

bool WorkerRig::start_ready() {
    start();
    return eventually([&] { return shared->ready->load(); });
}

bool WorkerRig::dictate() {
    // Read before the press, so a dictation that finishes quickly still counts as new. Waiting for
    // ready as well means the model is available again before the next call.
    const std::uint64_t before =
        shared->totals.with_lock([](const Totals &t) { return t.dictations; });
    return press_and_release() && eventually([&] {
               return shared->totals.with_lock([](const Totals &t) { return t.dictations; }) >
                          before &&
                      shared->ready->load();
           });
}

bool WorkerRig::press_and_release() {
    return send(TriggerEvent::talk_pressed(rig_key)) &&
           eventually([&] { return shared->recording.load(); }) &&
           send(TriggerEvent::talk_released(rig_key));
}

bool WorkerRig::send(TriggerEvent event) {
    // The bus refuses a press while its lock is busy (the worker may be looking at it); a user
    // would press again, and so does the test.
    return eventually([&] {
        auto sent = sender.try_send(event);
        // A busy bus is worth another try, but a disconnected one will not come back, so this
        // throws at once instead of polling until the deadline.
        if (!sent && sent.error().kind == TrySendErrorKind::Disconnected)
            throw std::runtime_error("the trigger bus is gone");
        return sent.has_value();
    });
}

bool WorkerRig::ended(std::chrono::milliseconds timeout) {
    if (!worker.joinable() || !worker.wait_for(timeout))
        return false;
    (void)worker.join();
    return true;
}

// Polls on the calling thread about once a millisecond. The condition is tested before the
// deadline, so it runs at least once even with a zero timeout. It may run many times, so its side
// effects must bear repeating.
bool WorkerRig::eventually(const std::function<bool()> &condition,
                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Posts count samples at 16000 Hz, so 16000 asks for one second of sound. The result of posting is
// dropped; the caller learns the outcome from the returned receiver.
ReplyReceiver<MeetingSegmentReply> WorkerRig::request_segment(std::size_t count) {
    auto [reply, answer] = reply_channel<MeetingSegmentReply>();
    (void)shared->engine_inbox.post_segment(
        MeetingSegmentRequest{std::vector<float>(count, 0.1f), 16000, std::move(reply)});
    return std::move(answer);
}

// Handles the save on the test's own thread, against the same shared state the worker uses. An
// error is recorded as a test failure without ending the test; pass the same request id to
// reply_to() to fetch the answer.
void WorkerRig::save(nlohmann::json value, std::uint64_t request_id) {
    const ConfigSaveContext context{dir.path(), *shared, *settings, *launch_at_login};
    auto handled =
        handle_config_save_request(context, ConfigSaveRequest{std::move(value), request_id});
    if (!handled)
        ADD_FAILURE() << handled.error();
}

// Looks without removing, so the same reply can be read again. If several results carry the id,
// the last in the queue wins; on timeout the result is empty.
std::optional<ConfigResult> WorkerRig::reply_to(std::uint64_t request_id,
                                                std::chrono::milliseconds timeout) {
    std::optional<ConfigResult> found;
    (void)eventually(
        [&] {
            shared->config_results.with_lock([&](const std::deque<ConfigResult> &results) {
                for (const ConfigResult &result : results)
                    if (result.request_id == request_id)
                        found = result;
            });
            return found.has_value();
        },
        timeout);
    return found;
}

std::string WorkerRig::status() const {
    return shared->status.with_lock([](const std::string &s) { return s; });
}

// Reading empties the slot, so a second call returns nothing until another notice is set.
std::optional<std::string> WorkerRig::take_notice() {
    return shared->runtime_error.with_lock(
        [](std::optional<std::string> &slot) { return std::exchange(slot, std::nullopt); });
}

std::optional<std::string> WorkerRig::wait_notice() {
    std::optional<std::string> notice;
    (void)eventually([&] { return (notice = take_notice()).has_value(); });
    return notice;
}

std::string WorkerRig::last_transcript() const {
    return shared->last_transcript.with_lock([](const std::string &s) { return s; });
}

std::uint8_t WorkerRig::phase() const {
    return shared->indicator_phase.load();
}

} // namespace quillsong::testing
