#pragma once

// The engine worker's state, private to app/engine/: everything its one thread owns between the
// steps of its loop, and the helpers those steps share. The loop and the dictation pass live in
// engine_worker.cpp; the speech model's readiness and retry, the settings commit, the
// maintenance tick and teach are free functions on this state in files of their own. Every
// function here runs on the engine worker's thread only.

#include "app/app_shared.h"
#include "app/engine/engine_worker.h"
#include "core/engine.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::engine_worker {

inline constexpr std::string_view log_target = "quillsong_app";
inline constexpr std::string_view choose_language = "Choose a language to begin…";

using Clock = std::chrono::steady_clock;

// Whether the worker goes on after a step, starts its next pass at once, or ends.
enum class Flow { Continue, NextPass, Quit };

// Whether the settings name something a model can be prepared for.
bool language_chosen(const Config &config);
void set_text(Guarded<std::string> &slot, std::string text);
// Replaces the speech-model status line and wakes the event loop to show it.
void set_status(AppShared &shared, std::string text);
void clear_download(AppShared &shared);
InjectMode inject_mode(const Config &config);

struct PendingRequest {
    MeetingSegmentRequest request;
    Clock::time_point arrived;
};

// A rollback of a save the worker could not apply, waiting while a newer save is being written.
struct PendingRollback {
    StagedSettings staged;
    std::string message;
    // Logged once the rollback is done; empty for none.
    std::string log_line;
};

// Plain data of the one thread that owns it, so the steps in their files reach every part.
struct EngineWorkerState {
    explicit EngineWorkerState(EngineWorkerArgs worker_args)
        : args(std::move(worker_args)), shared(*args.shared), timings(args.timings) {}

    Clock::time_point clock_now() const { return args.services.now(); }
    void set_phase(OverlayPhase phase);
    void publish_recording();
    // Ends the running correction watch, if any.
    void end_correction_watch();
    bool watching_corrections(Clock::time_point now) const {
        return correction_watch_until && now < *correction_watch_until;
    }
    // A transcript that was not typed is still counted and becomes the last transcript.
    void record_history_text();
    // Records a handled event's outcome; true for Quit.
    bool record_dictation_outcome(const EngineOutcome &outcome);
    // Applies the events that queued up while the worker was busy: presses are dropped (the
    // user pressed while nothing could start), releases, stops, cancels and device losses go to
    // the engine. The event the current pass already took goes first, by the same rules, so no
    // newer event is ever applied before an older one (a press handled after its own release
    // would start a recording that nobody holds). True when a Quit was among them.
    bool drain_busy(std::string_view label);
    bool readiness() const;
    void recompute_readiness();
    std::uint32_t threads_for(const Config &config) const;

    EngineWorkerArgs args;
    AppShared &shared;
    const EngineWorkerTimings timings;

    // Held until the engine is built from them.
    std::unique_ptr<AudioCapture> capture;
    std::unique_ptr<Asr> asr;
    Engine::Cleaners cleaners;
    std::unique_ptr<TextInjector> injector;
    std::string prepared_name;

    std::unique_ptr<Engine> engine;
    std::unique_ptr<CorrectionMonitor> monitor;
    bool mic_ok = false;
    bool model_ok = false;
    // The installed model failed in a way no retry can change (see retryable).
    bool model_final = false;
    Config current_config;
    bool live_caption = false;
    // Until when the running correction watch may still report: its reports are read at the
    // tick, so the tick runs until then. The monitor reports an end only when the user edited,
    // so the watch's own limits bound it: a watch that found nothing ends without a word.
    std::optional<Clock::time_point> correction_watch_until;
    HardwareProfile hardware;
    Clock::time_point next_tick;
    Clock::time_point microphone_retry_clock;
    std::optional<Clock::time_point> model_retry_at;
    std::uint64_t model_retry_attempts = 0;
    // The sequence number of the last failure published to the page.
    std::uint64_t model_failures_published = 0;
    // A model reload the worker owes itself (a retry that came due, or one that had to wait for
    // a recording); reloads other threads ask for arrive through the inbox.
    bool reload_wanted = false;
    std::optional<TriggerEvent> pending_event;
    std::optional<PendingRequest> pending_request;
    std::optional<PendingRollback> pending_rollback;
};

// Sleeps at most the onboarding poll, until the inbox or the bus wakes the worker (a settings
// save, the Quit at shutdown). False when the run is ending: a Quit arrived, or every sender of
// the bus is gone. Any other event is dropped.
bool wait_for_settings(EngineWorkerState &w);

} // namespace quillsong::engine_worker
