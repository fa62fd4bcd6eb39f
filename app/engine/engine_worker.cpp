#include "app/engine/engine_worker.h"

#include "app/dictionary/replacement_rules.h"
#include "app/engine/engine_worker_state.h"
#include "app/engine/maintenance_tick.h"
#include "app/engine/model_readiness.h"
#include "app/engine/settings_commit.h"
#include "app/engine/teach.h"
#include "app/usage_totals.h"
#include "core/log.h"
#include "core/model_catalogue.h"
#include "platform/audio.h"
#include "platform/field_correction_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillsong::engine_worker {

namespace {

constexpr std::string_view model_not_ready = "The local speech model is not ready.";

// Opens the microphone that selection names; when it cannot be opened, a capture that fails
// every recording with the reason takes its place and the reason is returned.
std::optional<std::string> install_microphone(EngineWorkerState &w,
                                              const std::optional<std::string> &selection) {
    auto opened = w.args.services.open_microphone(selection, w.shared.microphone_level);
    w.mic_ok = opened.has_value();
    if (opened) {
        w.capture = std::move(*opened);
        return std::nullopt;
    }
    std::string text = opened.error().display();
    w.capture = std::make_unique<UnavailableAudioCapture>(text);
    return text;
}

void open_startup_microphone(EngineWorkerState &w) {
    const auto failure = install_microphone(w, w.args.startup.input_device);
    if (!failure)
        return;
    log::error(log_target, "audio init failed: {}", *failure);
    set_status(w.shared, fmt::format("Microphone error: {}", *failure));
    set_status_notice(w.shared, fmt::format("Could not open the microphone: {}", *failure));
}

void open_configured_microphone(EngineWorkerState &w) {
    const auto failure = install_microphone(w, w.current_config.input_device);
    if (!failure)
        return;
    log::error(log_target, "startup microphone setting unavailable: {}", *failure);
    set_status_notice(w.shared,
                      fmt::format("Could not open the selected microphone: {}", *failure));
}

void load_dictionary(EngineWorkerState &w) {
    auto loaded = load_user_replacement_rules(w.args.data_root);
    if (!loaded) {
        log::error(log_target, "{}", loaded.error());
        set_status_notice(w.shared, unusable_rules_notice(w.args.data_root));
        return;
    }
    auto effective = build_effective_rules(loaded->rules);
    w.shared.dictionary->with_lock(
        [&](std::vector<ReplacementRule> &rules) { rules = std::move(effective); });
}

bool set_up(EngineWorkerState &w) {
    w.shared.engine_inbox.attach(w.args.triggers.waker());
    w.monitor = w.args.services.make_correction_monitor();
    open_startup_microphone(w);
    if (!language_chosen(w.args.startup)) {
        set_status(w.shared, std::string(choose_language));
        while (!w.shared.onboarded.load()) {
            if (w.shared.quit.load() || !wait_for_settings(w))
                return false;
        }
    }
    w.hardware = w.args.services.detect_hardware();
    if (!prepare_at_start(w))
        return false;
    if (w.current_config.input_device != w.args.startup.input_device)
        open_configured_microphone(w);
    w.injector = w.args.services.make_injector(inject_mode(w.current_config));
    load_dictionary(w);
    if (w.shared.quit.load())
        return false;
    if (w.model_ok)
        set_status(w.shared, w.prepared_name);
    w.engine = std::make_unique<Engine>(
        std::move(w.capture), std::move(w.asr), std::move(w.cleaners), std::move(w.injector),
        w.shared.toggle_mode.load(), w.shared.dictionary, w.current_config.min_record_ms,
        w.current_config.live_caption);
    w.live_caption = w.current_config.live_caption;
    w.shared.model_loaded.store(w.model_ok);
    w.recompute_readiness();
    w.reload_wanted = false;
    (void)w.shared.engine_inbox.take_model_reload();
    const auto now = w.clock_now();
    // A microphone that failed at start-up is retried at the first tick.
    w.microphone_retry_clock = now - w.timings.microphone_retry;
    if (!w.model_ok && !w.model_final)
        schedule_model_retry(w, now, 1);
    w.next_tick = now + w.timings.tick;
    return true;
}

void take_event(EngineWorkerState &w) {
    if (auto event = w.args.triggers.try_recv())
        w.pending_event = *event;
}

// When the worker must look again without being woken. The tick is needed only while something
// runs that nobody wakes the worker for: a recording (watchdog, captions, stream health), a
// correction watch, a rollback waiting for a save to be written, a reload held back. A failed
// microphone is tried again at its retry and a failed model at its own; at rest nothing is due.
Clock::time_point next_due(const EngineWorkerState &w, Clock::time_point now) {
    const bool recording = w.engine->recording();
    auto due = now + w.timings.idle_check;
    if (recording || w.watching_corrections(now) || w.pending_rollback || w.reload_wanted)
        due = std::min(due, w.next_tick);
    if (!w.mic_ok)
        due = std::min(
            due, std::max(w.next_tick, w.microphone_retry_clock + w.timings.microphone_retry));
    if (w.model_retry_at)
        due = std::min(due, *w.model_retry_at);
    if (w.pending_request && !recording)
        due = std::min(due, w.pending_request->arrived + w.timings.segment_delay);
    return due;
}

Result<TriggerEvent, RecvTimeoutError> wait_for_event(EngineWorkerState &w) {
    if (w.pending_event)
        return std::exchange(w.pending_event, std::nullopt).value();
    const auto now = w.clock_now();
    return w.args.triggers.recv_timeout(std::max(Clock::duration::zero(), next_due(w, now) - now));
}

void serve_segment(EngineWorkerState &w) {
    PendingRequest pending = std::move(*w.pending_request);
    w.pending_request.reset();
    MeetingSegmentReply reply = std::unexpected(std::string(model_not_ready));
    if (w.model_ok) {
        auto text = w.engine->transcribe_meeting_segment(pending.request.samples,
                                                         pending.request.sample_rate);
        reply = text ? MeetingSegmentReply(std::move(*text))
                     : MeetingSegmentReply(std::unexpected(text.error().display()));
    }
    // The slot holds one answer, so this never waits; a requester that gave up just loses it.
    (void)pending.request.reply.send(std::move(reply));
}

Flow handle_dictation_event(EngineWorkerState &w, const TriggerEvent &event) {
    const bool finishing = w.engine->will_finish(event);
    const bool starting = !w.engine->recording() && event.kind == TriggerEventKind::TalkPressed;
    if (starting)
        w.end_correction_watch();
    if (w.shared.cue_sounds.load() && (starting || finishing))
        w.args.services.play_cue(starting ? cue::Cue::Start : cue::Cue::Stop);
    if (finishing) {
        w.shared.ready->store(false);
        w.set_phase(OverlayPhase::Transcribing);
    }
    bool quitting = false;
    auto outcome = w.engine->handle(event);
    if (outcome) {
        quitting = w.record_dictation_outcome(*outcome);
        if (!finishing)
            return quitting ? Flow::Quit : Flow::NextPass;
    } else {
        const QuillsongError &error = outcome.error();
        if (error.kind() == QuillsongError::Kind::Audio) {
            w.mic_ok = false;
            w.shared.ready->store(false);
        }
        w.record_history_text();
        if (starting && w.shared.cue_sounds.load())
            w.args.services.play_cue(cue::Cue::Stop);
        w.publish_recording();
        if (error.kind() == QuillsongError::Kind::Message) {
            set_status_notice(w.shared, error.message());
            log::info(log_target, "engine: {}", error);
        } else {
            set_status_notice(w.shared, fmt::format("Quillsong could not complete that "
                                                    "action: {}",
                                                    error.display()));
            log::error(log_target, "engine: {}", error);
        }
        if (!finishing)
            return Flow::NextPass;
    }
    quitting = w.drain_busy("busy-window") || quitting;
    w.shared.ready->store(w.readiness() && !quitting);
    return quitting ? Flow::Quit : Flow::NextPass;
}

Flow pass(EngineWorkerState &w) {
    if (!w.pending_event)
        take_event(w);
    if (!w.pending_request && !w.engine->recording()) {
        if (auto request = w.shared.engine_inbox.take_segment())
            w.pending_request = PendingRequest{std::move(*request), w.clock_now()};
    }
    if (!w.pending_event)
        take_event(w);
    if (w.pending_request && !w.pending_event && !w.engine->recording() &&
        w.clock_now() - w.pending_request->arrived >= w.timings.segment_delay) {
        serve_segment(w);
        return Flow::NextPass;
    }
    const auto now = w.clock_now();
    if (now >= w.next_tick) {
        w.next_tick = now + w.timings.tick;
        if (tick(w) == Flow::Quit)
            return Flow::Quit;
    } else {
        // The flags readiness reads are changed by threads that wake the worker to have them
        // looked at, not only at the tick.
        w.recompute_readiness();
        fire_model_retry(w, now);
    }
    if (const Flow flow = commit_staged_settings(w); flow != Flow::Continue)
        return flow;
    if (const Flow flow = reload_model(w); flow != Flow::Continue)
        return flow;
    auto event = wait_for_event(w);
    if (!event)
        return event.error() == RecvTimeoutError::Disconnected ? Flow::Quit : Flow::NextPass;
    if (event->kind == TriggerEventKind::TeachTapped) {
        start_teach(w);
        return Flow::NextPass;
    }
    return handle_dictation_event(w, *event);
}

void serve(EngineWorkerState &w) {
    for (;;) {
        const Flow flow = pass(w);
        if (flow == Flow::Quit)
            return;
    }
}

} // namespace

bool language_chosen(const Config &config) {
    return config.onboarded && (!config.model.empty() || find_language(config.language));
}

void set_text(Guarded<std::string> &slot, std::string text) {
    slot.with_lock([&](std::string &value) { value = std::move(text); });
}

void set_status(AppShared &shared, std::string text) {
    set_text(shared.status, std::move(text));
    wake_ui(shared);
}

bool wait_for_settings(EngineWorkerState &w) {
    auto event = w.args.triggers.recv_timeout(w.timings.onboarding_poll);
    if (!event)
        return event.error() != RecvTimeoutError::Disconnected;
    if (event->kind == TriggerEventKind::Quit)
        return false;
    // Nothing records before set-up ends and no trigger is matched (ready is false), so the
    // stops a restarting input listener sends have nothing to act on. Held for the first pass,
    // such an event would keep the next one in the bus and the wait from sleeping.
    log::debug(log_target, "dropping an input event that came before set-up ended: {}", *event);
    return true;
}

void clear_download(AppShared &shared) {
    shared.model_download.with_lock([](std::optional<DownloadProgress> &slot) { slot.reset(); });
    wake_ui(shared);
}

InjectMode inject_mode(const Config &config) {
    return config.paste_insert ? InjectMode::Paste : InjectMode::Type;
}

void EngineWorkerState::set_phase(OverlayPhase phase) {
    shared.indicator_phase.store(static_cast<std::uint8_t>(phase), std::memory_order_relaxed);
    // The indicator follows at once; a dictation's results, published just before its phase
    // goes back to idle, follow with the same pass.
    wake_ui(shared);
}

void EngineWorkerState::end_correction_watch() {
    monitor->arm({}, std::chrono::milliseconds::zero());
    correction_watch_until.reset();
}

void EngineWorkerState::publish_recording() {
    const bool recording = engine->recording();
    shared.recording.store(recording);
    set_phase(recording ? OverlayPhase::Recording : OverlayPhase::Idle);
}

// A transcript that was not typed is still counted and becomes the last transcript.
void EngineWorkerState::record_history_text() {
    auto text = engine->take_history_text();
    if (!text || text->empty())
        return;
    add_to_totals(shared, args.data_root, *text);
    set_text(shared.last_transcript, std::move(*text));
}

// Records a handled event's outcome; true for Quit.
bool EngineWorkerState::record_dictation_outcome(const EngineOutcome &outcome) {
    if (outcome.kind == EngineOutcome::Kind::Finished && !outcome.text.empty()) {
        add_to_totals(shared, args.data_root, outcome.text);
        set_text(shared.last_transcript, outcome.text);
        const std::chrono::milliseconds window(current_config.correction_window_ms);
        monitor->arm(outcome.text, window);
        if (window > std::chrono::milliseconds::zero())
            correction_watch_until =
                clock_now() + CorrectionMonitorSettings{}.find_deadline + window + timings.tick;
        else
            correction_watch_until.reset();
    }
    publish_recording();
    return outcome.kind == EngineOutcome::Kind::Quit;
}

// Applies the events that queued up while the worker was busy: presses are dropped (the
// user pressed while nothing could start), releases, stops, cancels and device losses go to
// the engine. The event the current pass already took goes first, by the same rules, so no
// newer event is ever applied before an older one (a press handled after its own release
// would start a recording that nobody holds). True when a Quit was among them.
bool EngineWorkerState::drain_busy(std::string_view label) {
    bool quit = false;
    auto apply = [&](const TriggerEvent &event) {
        switch (event.kind) {
        case TriggerEventKind::TalkPressed:
        case TriggerEventKind::SendTapped:
        case TriggerEventKind::TeachTapped:
            log::debug(log_target, "discarding action queued while runtime was busy: {}", event);
            return;
        case TriggerEventKind::Quit:
            quit = true;
            return;
        case TriggerEventKind::TalkReleased:
        case TriggerEventKind::DeviceDisconnected:
        case TriggerEventKind::ForceStop:
        case TriggerEventKind::Cancel:
            break;
        }
        if (auto handled = engine->handle(event); !handled) {
            if (handled.error().kind() == QuillsongError::Kind::Audio)
                mic_ok = false;
            record_history_text();
            log::warn(log_target, "{} input cleanup failed: {}", label, handled.error());
        }
    };
    if (pending_event)
        apply(*std::exchange(pending_event, std::nullopt));
    while (auto event = args.triggers.try_recv())
        apply(*event);
    return quit;
}

// Never ready once quit is set: shutdown clears readiness before it stops the worker, and a pass
// in between must not arm trigger matching again.
bool EngineWorkerState::readiness() const {
    return !shared.quit.load() && mic_ok && model_ok && args.listener_ready->load() &&
           !shared.meeting_active.load();
}

void EngineWorkerState::recompute_readiness() {
    // The page shows readiness, and the loop may be at rest when it changes.
    const bool ready = readiness();
    if (shared.ready->exchange(ready) != ready)
        wake_ui(shared);
}

std::uint32_t EngineWorkerState::threads_for(const Config &config) const {
    return recognizer_threads(config.model, config.language, hardware);
}

namespace {

void run(EngineWorkerState &w) {
    if (set_up(w))
        serve(w);
    // The engine goes first (with it the capture, recogniser, injector and cleaners), then
    // the monitor, whose thread is joined; readiness is cleared before the arguments go.
    w.engine.reset();
    w.monitor.reset();
    w.shared.ready->store(false);
    w.shared.engine_inbox.close();
}

} // namespace

} // namespace quillsong::engine_worker

namespace quillsong {

namespace {

constexpr std::string_view thread_name = "quillsong-engine";

} // namespace

EngineWorkerServices::MicrophoneOpener microphone_opener(std::shared_ptr<audio::AudioHost> host) {
    return [host = std::move(host)](const std::optional<std::string> &selection,
                                    std::shared_ptr<std::atomic<std::uint16_t>> level)
               -> QResult<std::unique_ptr<AudioCapture>> {
        auto capture = audio::MicrophoneCapture::new_for_with_level(host, selection, level);
        if (!capture)
            return fail(std::move(capture).error());
        return std::unique_ptr<AudioCapture>(std::move(*capture));
    };
}

EngineWorkerServices::ModelPreparer model_preparer(ModelSources sources) {
    return [sources = std::move(sources)](
               const Config &config, const std::filesystem::path &data_root, std::uint32_t threads,
               const CancelSignal &cancel, AppShared &shared, std::uint64_t generation) {
        return prepare_model(config, data_root, threads, cancel, shared, generation, sources);
    };
}

void run_engine_worker(EngineWorkerArgs args) {
    engine_worker::EngineWorkerState worker(std::move(args));
    engine_worker::run(worker);
}

IoResult<WorkerThread> spawn_engine_worker(EngineWorkerArgs args) {
    return spawn_thread(std::string(thread_name),
                        [args = std::move(args)]() mutable { run_engine_worker(std::move(args)); });
}

void stop_engine_work(AppShared &shared) {
    shared.quit.store(true);
    shared.ready->store(false);
    shared.runtime.with_lock([](RuntimeState &runtime) {
        if (runtime.pending_model_preparation)
            runtime.pending_model_preparation->cancel.cancel();
    });
}

} // namespace quillsong
