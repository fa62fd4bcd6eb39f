/*
 * Runs the periodic checks on the worker's state: correction reports, audio health, the recording
 * limit, the microphone retry and live captions. The steps communicate through that state: an
 * audio failure clears mic_ok, which lets the microphone retry act, and readiness is worked out
 * again after them. A failing step still records the text the engine holds, then publishes the
 * recording state and shows a notice. Only the watchdog can end the worker from here.
 */
#include "app/engine/maintenance_tick.h"

#include "app/engine/correction_learning.h"
#include "app/engine/model_readiness.h"
#include "core/log.h"
#include "platform/field_correction_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quillsong::engine_worker {

namespace {

constexpr std::string_view safety_limit_notice =
    "Recording hit the safety limit (the release was never seen). The transcript was saved to "
    "History and was not typed anywhere.";

void learn_from_corrections(EngineWorkerState &w) {
    // Read once for the whole batch: while a recording runs, its own phase stays on the indicator
    // and reports change only the watch.
    const bool was_recording = w.engine->recording();
    const std::uint64_t generation = w.monitor->generation();
    while (auto event = w.monitor->try_recv()) {
        // A leftover report from an earlier watch would otherwise cut short or extend the deadline
        // of the present one.
        if (event->generation != generation)
            continue;
        switch (event->kind) {
        // One tick is added to the limit because reports are read only at ticks, so one sent right
        // at the limit is still collected.
        case CorrectionEvent::Kind::Edited:
            // After the first edit the watch waits for the field to be emptied, up to its limit.
            w.correction_watch_until =
                w.clock_now() + CorrectionMonitorSettings{}.edit_limit + w.timings.tick;
            if (!was_recording)
                w.set_phase(OverlayPhase::Learning);
            break;
        case CorrectionEvent::Kind::Learned:
            learn_corrections(w.shared, w.args.data_root, event->pairs);
            w.correction_watch_until.reset();
            if (!was_recording)
                w.set_phase(OverlayPhase::Idle);
            break;
        case CorrectionEvent::Kind::Finished:
            w.correction_watch_until.reset();
            if (!was_recording)
                w.set_phase(OverlayPhase::Idle);
            break;
        }
    }
}

void check_audio_health(EngineWorkerState &w) {
    auto healthy = w.engine->poll_audio_health();
    if (healthy)
        return;
    // Only an audio error marks the microphone as failed; other kinds leave it open, and no
    // reopening is tried.
    if (healthy.error().kind() == QuillsongError::Kind::Audio)
        w.mic_ok = false;
    w.record_history_text();
    w.shared.ready->store(false);
    w.publish_recording();
    set_status_notice(w.shared, fmt::format("Microphone stopped responding: {}", healthy.error()));
    log::error(log_target, "audio health: {}", healthy.error());
}

Flow run_watchdog(EngineWorkerState &w) {
    const auto started = w.engine->started_at();
    if (!w.engine->recording() || !started)
        return Flow::Continue;
    // A start time later than this clock reading counts as age zero. With the default limit,
    // 599,999 ms lets the recording go on and 600,000 ms stops it.
    const auto age = std::max(Clock::duration::zero(), w.clock_now() - *started);
    if (age < w.timings.max_recording)
        return Flow::Continue;
    log::warn(log_target, "maximum recording duration reached; forcing stop");
    w.shared.ready->store(false);
    w.set_phase(OverlayPhase::Transcribing);
    if (w.shared.cue_sounds.load())
        w.args.services.play_cue(cue::Cue::Stop);
    auto stopped = w.engine->force_stop_to_history();
    if (stopped) {
        // Asked before the text is recorded, so the notice that promises a saved transcript
        // appears only if the engine held one.
        const bool kept = w.engine->history_text().has_value();
        w.record_history_text();
        if (kept)
            set_status_notice(w.shared, std::string(safety_limit_notice));
        if (w.record_dictation_outcome(*stopped))
            return Flow::Quit;
    } else {
        if (stopped.error().kind() == QuillsongError::Kind::Audio)
            w.mic_ok = false;
        w.record_history_text();
        w.publish_recording();
        set_status_notice(w.shared, fmt::format("Could not finish the safety-limited "
                                                "recording: {}",
                                                stopped.error()));
        log::error(log_target, "recording watchdog: {}", stopped.error());
    }
    // Stopping can keep the worker busy, so events queued meanwhile are settled here, after
    // failure as well as success.
    return w.drain_busy("watchdog") ? Flow::Quit : Flow::Continue;
}

void retry_microphone(EngineWorkerState &w) {
    const auto now = w.clock_now();
    // With the default 3000 ms, an attempt at 10.0 s blocks a tick at 12.9 s and allows one at
    // 13.0 s.
    if (w.mic_ok || w.engine->recording() || now < w.microphone_retry_clock ||
        now - w.microphone_retry_clock < w.timings.microphone_retry)
        return;
    // Set before opening, so a failed attempt also starts a new wait.
    w.microphone_retry_clock = now;
    auto opened =
        w.args.services.open_microphone(w.current_config.input_device, w.shared.microphone_level);
    if (!opened) {
        log::debug(log_target, "microphone retry: {}", opened.error());
        return;
    }
    // Handed back while recording: dropped, and tried again later.
    if (w.engine->replace_audio(std::move(*opened)))
        return;
    w.mic_ok = true;
    set_status(w.shared, std::string(w.engine->asr_name()));
    log::info(log_target, "microphone recovered");
}

void run_live_captions(EngineWorkerState &w) {
    if (!w.live_caption || !w.engine->recording())
        return;
    auto ticked = w.engine->tick_partial();
    if (ticked)
        return;
    if (ticked.error().kind() == QuillsongError::Kind::Audio)
        w.mic_ok = false;
    w.record_history_text();
    w.publish_recording();
    set_status_notice(w.shared, fmt::format("Live transcription stopped: {}", ticked.error()));
    log::error(log_target, "partial: {}", ticked.error());
}

} // namespace

Flow tick(EngineWorkerState &w) {
    // The order matters: the watchdog comes before the microphone retry and the captions, which
    // both depend on whether a recording is still running.
    learn_from_corrections(w);
    check_audio_health(w);
    if (run_watchdog(w) == Flow::Quit)
        return Flow::Quit;
    retry_microphone(w);
    run_live_captions(w);
    // Follows every step that can change mic_ok, so the ready flag reflects this tick's result.
    w.recompute_readiness();
    // Reads the clock afresh, since the steps above may have taken a while.
    fire_model_retry(w, w.clock_now());
    return Flow::Continue;
}

} // namespace quillsong::engine_worker
