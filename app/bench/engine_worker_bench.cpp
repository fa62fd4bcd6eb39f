// The engine worker's own latency on the road of one dictation: from the key release (the
// TalkReleased send on the trigger bus) to the injector's inject_text, with a recogniser and a
// capture that cost nothing, against a bare hop in the same run: a thread blocked on the trigger
// bus (and, second baseline, on a plain channel) that signals the sender the moment it receives.
// Both sides signal back the same way (an atomic counter with wait and notify), so the difference
// is what the worker adds: waking on the event, finishing the recording and the bookkeeping
// before delivery (argument 0, with no replacement rules), and with the built-in dictionary's
// pass over the text (argument 1).

#include "app/engine/engine_worker.h"

#include "core/channel.h"
#include "core/log.h"
#include "core/trigger_bus.h"
#include "testing/fake_correction_monitor.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace quillsong;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr TriggerId key{TriggerSource::Keyboard, 1, 30};

// Counts deliveries; the benchmark thread waits on it.
struct Signal {
    std::atomic<std::uint64_t> count{0};

    void raise() {
        count.fetch_add(1, std::memory_order_release);
        count.notify_one();
    }
    void wait_past(std::uint64_t seen) const {
        while (count.load(std::memory_order_acquire) == seen)
            count.wait(seen, std::memory_order_acquire);
    }
};

class FreeCapture final : public AudioCapture {
public:
    QResult<void> start() override { return {}; }
    QResult<AudioRecording> stop() override {
        return AudioRecording{std::vector<float>(16, 0.0f), 16000};
    }
    bool is_active() const override { return false; }
    QResult<AudioRecording> snapshot() override { return AudioRecording{}; }
    QResult<AudioRecording> snapshot_since(std::uint64_t) override { return AudioRecording{}; }
    std::optional<std::string> take_error() override { return std::nullopt; }
};

class FreeAsr final : public Asr {
public:
    QResult<std::string> transcribe(std::span<const float>, std::uint32_t) override {
        return std::string("hello world");
    }
    std::string_view name() const override { return "free"; }
};

class SignallingInjector final : public TextInjector {
public:
    explicit SignallingInjector(std::shared_ptr<Signal> signal) : m_signal(std::move(signal)) {}
    QResult<void> begin_utterance() override { return {}; }
    void end_utterance() override {}
    QResult<void> inject_text(std::string_view, Separator) override {
        m_signal->raise();
        return {};
    }
    QResult<void> send_enter() override { return {}; }
    QResult<void> backspace(std::size_t) override { return {}; }

private:
    std::shared_ptr<Signal> m_signal;
};

template <class Fn> void spin_until(Fn done) {
    while (!done())
        std::this_thread::yield();
}

void BM_ReleaseToInjectThroughEngineWorker(benchmark::State &state) {
    log::set_filter(log::LevelFilter::parse("warn"));
    quillsong::testing::TempDir dir;
    Config config;
    config.onboarded = true;
    config.language = "en";
    // A millisecond of audio is long enough, so the capture hands over just 16 samples.
    config.min_record_ms = 1;
    auto signal = std::make_shared<Signal>();
    auto shared = std::make_shared<AppShared>(config);
    auto [sender, receiver] = trigger_channel();

    EngineWorkerArgs args;
    args.shared = shared;
    args.settings = std::make_shared<SharedSettings>(config);
    args.bindings = std::make_shared<TriggerBindings>();
    args.listener_ready = std::make_shared<std::atomic<bool>>(true);
    args.triggers = std::move(receiver);
    args.startup = config;
    args.data_root = dir.path();
    args.services.open_microphone =
        [](const std::optional<std::string> &,
           std::shared_ptr<std::atomic<std::uint16_t>>) -> QResult<std::unique_ptr<AudioCapture>> {
        return std::make_unique<FreeCapture>();
    };
    args.services.make_injector = [signal](InjectMode) -> std::unique_ptr<TextInjector> {
        return std::make_unique<SignallingInjector>(signal);
    };
    args.services.make_correction_monitor = []() -> std::unique_ptr<CorrectionMonitor> {
        return std::make_unique<quillsong::testing::FakeCorrectionMonitor>();
    };
    args.services.play_cue = [](cue::Cue) {};
    args.services.prepare_model = [](const Config &, const std::filesystem::path &, std::uint32_t,
                                     const CancelSignal &, AppShared &,
                                     std::uint64_t) -> ModelResult<PreparedModel> {
        PreparedModel prepared;
        prepared.asr = std::make_unique<FreeAsr>();
        prepared.display_name = "free";
        return prepared;
    };
    args.services.detect_hardware = [] { return HardwareProfile{}; };
    auto worker = spawn_engine_worker(std::move(args));
    if (!worker) {
        state.SkipWithError("could not start the engine worker");
        return;
    }
    spin_until([&] { return shared->ready->load(); });
    // Argument 0 measures the worker alone; 1 includes the pass of the built-in dictionary.
    if (state.range(0) == 0)
        shared->dictionary->with_lock([](std::vector<ReplacementRule> &rules) { rules.clear(); });

    for (auto _ : state) {
        // The bus refuses a press while the worker holds its lock; press again.
        spin_until([&] { return sender.try_send(TriggerEvent::talk_pressed(key)).has_value(); });
        spin_until([&] { return shared->recording.load(); });
        const std::uint64_t seen = signal->count.load();
        const auto start = Clock::now();
        (void)sender.try_send(TriggerEvent::talk_released(key));
        signal->wait_past(seen);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The worker is done with this dictation once it is ready for the next.
        spin_until([&] { return !shared->recording.load() && shared->ready->load(); });
    }
    (void)sender.try_send(TriggerEvent::quit());
    (void)worker->join();
}
BENCHMARK(BM_ReleaseToInjectThroughEngineWorker)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareTriggerBusHop(benchmark::State &state) {
    auto [sender, receiver] = trigger_channel();
    Signal signal;
    std::thread hop([&, rx = std::move(receiver)]() mutable {
        for (;;) {
            auto event = rx.recv_timeout(450ms);
            if (!event) {
                if (event.error() == RecvTimeoutError::Disconnected)
                    return;
                continue;
            }
            if (event->kind == TriggerEventKind::Quit)
                return;
            signal.raise();
        }
    });
    for (auto _ : state) {
        const std::uint64_t seen = signal.count.load();
        const auto start = Clock::now();
        (void)sender.try_send(TriggerEvent::talk_released(key));
        signal.wait_past(seen);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    (void)sender.try_send(TriggerEvent::quit());
    hop.join();
}
BENCHMARK(BM_BareTriggerBusHop)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareChannelHop(benchmark::State &state) {
    auto [sender, receiver] = channel<int>(16);
    Signal signal;
    std::thread hop([&, rx = std::move(receiver)]() mutable {
        for (;;) {
            auto value = rx.recv_timeout(450ms);
            if (!value) {
                if (value.error() == RecvError::Disconnected)
                    return;
                continue;
            }
            if (*value < 0)
                return;
            signal.raise();
        }
    });
    for (auto _ : state) {
        const std::uint64_t seen = signal.count.load();
        const auto start = Clock::now();
        (void)sender.try_send(1);
        signal.wait_past(seen);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    (void)sender.try_send(-1);
    hop.join();
}
BENCHMARK(BM_BareChannelHop)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
