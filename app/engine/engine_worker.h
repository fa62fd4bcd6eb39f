#pragma once

// The engine worker: the one thread that owns the dictation engine, the microphone capture, the
// recogniser and cleaners, the text injector and the correction monitor. It takes trigger events
// from the trigger bus and feeds them to the engine, plays the cues, keeps the recording
// indicator's phase, records every outcome (usage totals, history, last transcript, correction
// watch), reports failures to the main page, keeps the speech model ready, transcribes meeting
// segments when dictation leaves room, applies accepted settings saves between recordings
// (preparing a new model or microphone first, rolling the save back when one cannot be had),
// starts teach copies and learns corrections. While something only the clock can move on is
// running (a recording, a correction watch, a failed microphone, a rollback waiting for a save)
// it runs its maintenance tick every 450 ms (correction reports, microphone health and retry,
// the recording watchdog, live captions, readiness, the model retry); at rest it sleeps until
// its next retry is due or something wakes it.
//
// Other threads reach it through the trigger bus and through its inbox (AppShared's engine_inbox:
// accepted settings, model reloads, meeting segments); posting to the inbox ends the worker's
// wait on the bus at once. Whoever changes a flag readiness reads (a meeting starting or ending,
// the input listener coming up) wakes it the same way, so readiness follows without a tick.
//
// One pass of its loop: take a trigger event and a meeting segment from the inbox without
// waiting; serve the segment only when no event waits, nothing records and the segment has
// waited 30 ms; run the tick when due; commit staged settings; reload a failed model when asked;
// wait on the trigger bus until the next thing due (the tick while one is needed, a retry, the
// segment's 30 ms) or a post to the inbox; handle the event. The steps that keep the
// worker busy end by draining the bus (presses dropped, releases and stops applied), and the
// event taken at the start of the pass goes through that drain first, so no event is ever
// handled after a newer one.
//
// It never calls into the user interface: everything it reports goes into slots of AppShared
// that the pump reads.
//
// The loop and the dictation pass are in engine_worker.cpp; the model's readiness and retry, the
// settings commit, the maintenance tick and teach are steps of their own on the worker's state
// (engine_worker_state.h), on the same thread.
//
// Stopping: the worker returns when it has handled a Quit event, when every sender of the trigger
// bus is gone, or when it sees `quit` during set-up or a model preparation. Whoever ends the
// application sets `quit` (stop_engine_work does that and cancels a running preparation) and
// sends Quit on the bus. Everything the worker touches is owned through the arguments it was
// given (shared pointers included), so a worker left running past the shutdown deadline never
// touches freed state.

#include "app/app_shared.h"
#include "app/desktop/launch_at_login.h"
#include "app/engine/meeting_segment.h"
#include "app/models/models.h"
#include "core/channel.h"
#include "core/config.h"
#include "core/thread.h"
#include "core/traits.h"
#include "core/trigger.h"
#include "core/trigger_bus.h"
#include "platform/audio_facility.h"
#include "platform/correction_monitor.h"
#include "platform/cue.h"
#include "platform/hardware.h"
#include "platform/inject.h"
#include "platform/selection_copy.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillsong {

// The worker's timings; tests shorten them.
struct EngineWorkerTimings {
    // The maintenance tick's rhythm, from the start of one tick to the next, while a tick is
    // needed at all.
    std::chrono::milliseconds tick{450};
    // The longest the worker sleeps at rest, with nothing due and nothing waking it.
    std::chrono::milliseconds idle_check{60000};
    // How long a meeting segment waits before the worker serves it, so that a trigger event
    // arriving meanwhile goes first.
    std::chrono::milliseconds segment_delay{30};
    // The longest set-up sleeps between two looks while the user has not chosen a language; the
    // settings save that completes the choice wakes it through the inbox before then.
    std::chrono::milliseconds onboarding_poll{30000};
    // The least time between two attempts to reopen a failed microphone.
    std::chrono::milliseconds microphone_retry{3000};
    // A recording this long is stopped by the watchdog (its release was never seen).
    std::chrono::milliseconds max_recording{600'000};
    // The delays before the retries of a failed speech model, the last one repeating.
    std::array<std::chrono::milliseconds, 5> model_retry{
        std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120),
        std::chrono::seconds(300), std::chrono::seconds(600)};
};

// How the injector delivers: typing or a guarded paste.
using InjectMode = InsertMode;

// The platform objects the worker builds and uses. The application fills it from the backend
// factory; tests put in fakes. Every member is called on the worker thread only, except
// selection, which teach workers use.
struct EngineWorkerServices {
    using MicrophoneOpener = std::function<QResult<std::unique_ptr<AudioCapture>>(
        const std::optional<std::string> &selection,
        std::shared_ptr<std::atomic<std::uint16_t>> level)>;
    using ModelPreparer = std::function<ModelResult<PreparedModel>(
        const Config &config, const std::filesystem::path &data_root, std::uint32_t threads,
        const CancelSignal &cancel, AppShared &shared, std::uint64_t generation)>;

    // Opens the dictation microphone named by a settings selector, feeding the level meter.
    MicrophoneOpener open_microphone;
    std::function<std::unique_ptr<TextInjector>(InjectMode)> make_injector;
    std::function<std::unique_ptr<CorrectionMonitor>()> make_correction_monitor;
    // Starts a cue and returns at once.
    std::function<void(cue::Cue)> play_cue;
    ModelPreparer prepare_model;
    std::function<HardwareProfile()> detect_hardware;
    std::shared_ptr<SelectionCopier> selection;
    // The clock behind the tick, the retries, the watchdog and the meeting-segment delay; its
    // time points are on the steady clock's scale (the watchdog compares them with the engine's).
    // Tests put in a clock they move by hand; the worker's waits still end on the real clock, so
    // such a test wakes the worker through the trigger bus's waker after moving it.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// The microphone opener over an audio host: a dictation MicrophoneCapture.
EngineWorkerServices::MicrophoneOpener microphone_opener(std::shared_ptr<audio::AudioHost> host);
// The model preparer over the given sources (by default the real server, manifest and library).
EngineWorkerServices::ModelPreparer model_preparer(ModelSources sources = {});

struct EngineWorkerArgs {
    std::shared_ptr<AppShared> shared;
    // The settings as last accepted by the settings-save worker.
    std::shared_ptr<SharedSettings> settings;
    // The trigger lists the input listener matches; replaced when settings are applied.
    std::shared_ptr<TriggerBindings> bindings;
    // Put back when applying settings fails and the save is rolled back.
    std::shared_ptr<LaunchAtLogin> launch_at_login;
    // Set by the input listener while it is installed and matching.
    std::shared_ptr<const std::atomic<bool>> listener_ready;
    TriggerEventReceiver triggers;
    // The settings as loaded at start-up.
    Config startup;
    std::filesystem::path data_root;
    EngineWorkerServices services;
    EngineWorkerTimings timings;
};

// The thread body. Returns as described in the file comment; reports nothing on return. It
// closes the inbox then: a meeting request still waiting is dropped unanswered and later ones
// are refused.
void run_engine_worker(EngineWorkerArgs args);

// Starts run_engine_worker on its own thread. The owner waits for it with WorkerThread::wait_for
// and detaches it when it does not end in time.
IoResult<WorkerThread> spawn_engine_worker(EngineWorkerArgs args);

// Asks a running engine worker to end its set-up or its model preparation: sets `quit`, clears
// `ready` and cancels the running preparation. The caller then sends Quit on the trigger bus.
void stop_engine_work(AppShared &shared);

// Registers a model preparation for the settings generation: cancels the one running, if any,
// and returns the new one's cancel signal; nothing when quitting or when generation is no longer
// the current one.
std::optional<CancelSignal> begin_model_preparation(AppShared &shared, std::uint64_t generation,
                                                    const Config &config);
// Forgets the registration of generation's preparation, if it is still the registered one. The
// caller holds the runtime state's lock (runtime is that locked state).
void end_model_preparation(RuntimeState &runtime, std::uint64_t generation);

} // namespace quillsong
