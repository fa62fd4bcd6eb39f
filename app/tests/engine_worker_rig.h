#pragma once

// A running engine worker over scripted platform objects, for the worker's tests and benchmark.
//
// Every scripted object reports to one Probe: an ordered log of what the worker asked of it
// ("audio.start", "asr.transcribe", "inject hello world", "cue.stop", ...), scripts of results,
// and gates a test can close to hold the worker inside a call. The probe is shared with the
// objects, so it outlives a worker that a test leaves behind.

#include "app/app_shared.h"
#include "app/engine/engine_worker.h"
#include "app/settings/config_save_worker.h"
#include "core/trigger_bus.h"
#include "testing/app/fake_launch_at_login.h"
#include "testing/fake_correction_monitor.h"
#include "testing/fake_selection_copier.h"
#include "testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillsong::testing {

inline constexpr std::chrono::seconds rig_deadline{10};

class Probe {
public:
    void record(std::string entry);
    // Records name, then waits while the gate of that name is closed (at most rig_deadline).
    void pass_gate(const std::string &name);
    // As pass_gate, but gives up as soon as cancel is raised; false then.
    bool pass_gate_unless(const std::string &name, const std::function<bool()> &cancelled);
    void close_gate(const std::string &name);
    void open_gate(const std::string &name);

    std::vector<std::string> log() const;
    // When each record of entry was made, in order.
    std::vector<std::chrono::steady_clock::time_point> times_of(const std::string &entry) const;
    int count(const std::string &entry) const;
    // Waits until entry was recorded at least times times; false at the deadline.
    bool wait_for(const std::string &entry, int times = 1);

    // What the objects answer. Read and written under the probe's lock through these.
    void script_microphone(QResult<void> result);
    QResult<void> next_microphone();
    void script_model(ModelResult<void> result);
    ModelResult<void> next_model();
    void fail_next_start(QuillsongError error) { fail_next("audio.start", std::move(error)); }
    std::optional<QuillsongError> take_start_failure() { return take_failure("audio.start"); }
    // The next call of step fails with error: "audio.start", "audio.stop", "audio.snapshot"
    // (every read of the running recording) or "inject".
    void fail_next(const std::string &step, QuillsongError error);
    std::optional<QuillsongError> take_failure(const std::string &step);
    void set_stream_error(std::string error);
    std::optional<std::string> take_stream_error();
    void set_transcript(std::string text);
    std::string transcript() const;

    // Counts the times the worker was about to wait on its trigger bus.
    void note_wait() { m_waits.fetch_add(1); }
    std::uint64_t waits() const { return m_waits.load(); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_log;
    std::vector<std::chrono::steady_clock::time_point> m_times;
    std::set<std::string> m_closed;
    std::deque<QResult<void>> m_microphones;
    std::deque<ModelResult<void>> m_models;
    std::map<std::string, std::deque<QuillsongError>> m_failures;
    std::optional<std::string> m_stream_error;
    std::string m_transcript = "hello world";
    std::atomic<std::uint64_t> m_waits{0};
};

// A clock that stands still until the test moves it. It starts at the steady clock's now, so
// the worker can compare it with the time points the engine takes.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const;
    void advance(std::chrono::nanoseconds by);

private:
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::nanoseconds::rep> m_offset{0};
};

// Settings with which the worker prepares a model straight away.
Config ready_config();
// Short ticks and retries, so tests see several of them quickly.
EngineWorkerTimings fast_timings();

// The scripted services over one probe. Recordings are 8,000 samples (half a second).
EngineWorkerServices probe_services(const std::shared_ptr<Probe> &probe,
                                    const std::shared_ptr<FakeCorrectionMonitor> &monitor,
                                    const std::shared_ptr<FakeSelectionCopier> &selection);

class WorkerRig {
public:
    explicit WorkerRig(Config config = ready_config(),
                       EngineWorkerTimings timings = fast_timings());
    // Sends Quit and waits for the worker (at most rig_deadline).
    ~WorkerRig();

    // Makes the worker read clock instead of the steady clock; call before start.
    void use_manual_clock();
    // Moves the manual clock on, wakes the worker and waits until it has run a whole pass that
    // saw the new time; false at the deadline.
    bool advance(std::chrono::nanoseconds by);
    // Starts the worker; set scripts and gates first.
    void start();
    // Starts the worker and waits until it is ready for dictation; false at the deadline.
    bool start_ready();
    // One hold-mode dictation: press_and_release, then waits until it was recorded and the
    // worker is ready again.
    bool dictate();
    // A press, then its release once the worker is recording on the press; false at the
    // deadline. Sent back to back, the release can find the bus lock busy and be latched, and a
    // latched stop overtakes and drops a press the worker has not taken yet.
    bool press_and_release();
    // Sends an event on the trigger bus, trying a refused press again; false at the deadline.
    bool send(TriggerEvent event);
    // Whether the worker returned within the deadline.
    bool ended(std::chrono::milliseconds timeout = rig_deadline);
    // Polls condition every millisecond until it holds; false at the deadline.
    bool eventually(const std::function<bool()> &condition,
                    std::chrono::milliseconds timeout = rig_deadline);
    // Saves settings from the main page through the settings-save worker's handling, which
    // stages an accepted save for the engine worker.
    void save(nlohmann::json settings, std::uint64_t request_id);
    // The answer to a page request, once it arrives (nothing at the deadline).
    std::optional<ConfigResult> reply_to(std::uint64_t request_id,
                                         std::chrono::milliseconds timeout = rig_deadline);
    // Sends a meeting segment of count samples and returns where its reply arrives.
    ReplyReceiver<MeetingSegmentReply> request_segment(std::size_t count = 16000);

    std::string status() const;
    std::optional<std::string> take_notice();
    // Waits for a runtime error to show and takes it; nothing at the deadline.
    std::optional<std::string> wait_notice();
    std::string last_transcript() const;
    std::uint8_t phase() const;

    TempDir dir;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::shared_ptr<FakeCorrectionMonitor> monitor = std::make_shared<FakeCorrectionMonitor>();
    std::shared_ptr<FakeSelectionCopier> selection = std::make_shared<FakeSelectionCopier>();
    std::shared_ptr<AppShared> shared;
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<TriggerBindings> bindings = std::make_shared<TriggerBindings>();
    std::shared_ptr<std::atomic<bool>> listener_ready = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<FakeLaunchAtLogin> launch_at_login = std::make_shared<FakeLaunchAtLogin>();
    std::shared_ptr<ManualClock> clock;
    TriggerEventSender sender;
    TriggerBusWaker waker;
    EngineWorkerArgs args;
    WorkerThread worker;
};

inline constexpr TriggerId rig_key{TriggerSource::Keyboard, 1, 30};

} // namespace quillsong::testing
