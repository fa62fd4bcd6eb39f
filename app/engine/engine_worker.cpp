#include "app/engine/engine_worker.h"

#include "app/dictionary/replacement_rules.h"
#include "app/engine/correction_learning.h"
#include "app/settings/config_save_worker.h"
#include "app/usage_totals.h"
#include "core/engine.h"
#include "core/log.h"
#include "core/model_catalogue.h"
#include "platform/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace quillsong {

namespace {

constexpr std::string_view log_target = "quillsong_app";
constexpr std::string_view thread_name = "quillsong-engine";
constexpr std::string_view teach_thread_name = "quillsong-teach";
constexpr std::string_view choose_language = "Choose a language to begin…";
constexpr std::string_view model_not_ready = "The local speech model is not ready.";
constexpr std::string_view safety_limit_notice =
    "Recording hit the safety limit (the release was never seen). The transcript was saved to "
    "History and was not typed anywhere.";

using Clock = std::chrono::steady_clock;

// Whether the worker goes on after a step, starts its next pass at once, or ends.
enum class Flow { Continue, NextPass, Quit };

// Whether the settings name something a model can be prepared for.
bool language_chosen(const Config &config) {
    return config.onboarded && (!config.model.empty() || find_language(config.language));
}

void set_text(Guarded<std::string> &slot, std::string text) {
    slot.with_lock([&](std::string &value) { value = std::move(text); });
}

void clear_download(AppShared &shared) {
    shared.model_download.with_lock([](std::optional<DownloadProgress> &slot) { slot.reset(); });
}

// The teach thread: copies the selection and offers it as a new dictionary entry.
void teach_copy_selection(const std::shared_ptr<AppShared> &shared,
                          const std::shared_ptr<SelectionCopier> &selection) {
    auto copied = selection->copy_selection();
    if (!copied) {
        log::error(log_target, "teach: selection copy failed: {}", copied.error());
        set_status_notice(
            *shared, fmt::format("Could not copy the selected text: {}", copied.error().display()));
    } else if (!*copied) {
        log::info(log_target, "teach: nothing selected");
    } else {
        log::info(log_target, "teach: {} characters from the selection", count_chars(**copied));
        shared->pending_teach_text.with_lock(
            [&](std::optional<std::string> &slot) { slot = std::move(**copied); });
    }
    shared->teach_running.store(false);
}

struct PendingRequest {
    MeetingSegmentRequest request;
    Clock::time_point arrived;
};

class EngineWorker {
public:
    explicit EngineWorker(EngineWorkerArgs args)
        : m_args(std::move(args)), m_shared(*m_args.shared), m_timings(m_args.timings) {}

    void run() {
        if (set_up())
            serve();
        // The engine goes first (with it the capture, recogniser, injector and cleaners), then
        // the monitor, whose thread is joined; readiness is cleared before the arguments go.
        m_engine.reset();
        m_monitor.reset();
        m_shared.ready->store(false);
        m_shared.engine_inbox.close();
    }

private:
    Clock::time_point clock_now() const { return m_args.services.now(); }

    // ---- set-up ----

    bool set_up() {
        m_shared.engine_inbox.attach(m_args.triggers.waker());
        m_monitor = m_args.services.make_correction_monitor();
        open_startup_microphone();
        if (!language_chosen(m_args.startup)) {
            set_text(m_shared.status, std::string(choose_language));
            while (!m_shared.onboarded.load()) {
                if (m_shared.quit.load())
                    return false;
                std::this_thread::sleep_for(m_timings.onboarding_poll);
            }
        }
        m_hardware = m_args.services.detect_hardware();
        if (!prepare_at_start())
            return false;
        if (m_current_config.input_device != m_args.startup.input_device)
            open_configured_microphone();
        m_injector = m_args.services.make_injector(inject_mode(m_current_config));
        load_dictionary();
        if (m_shared.quit.load())
            return false;
        if (m_model_ok)
            set_text(m_shared.status, m_prepared_name);
        m_engine = std::make_unique<Engine>(
            std::move(m_capture), std::move(m_asr), std::move(m_cleaners), std::move(m_injector),
            m_shared.toggle_mode.load(), m_shared.dictionary, m_current_config.min_record_ms,
            m_current_config.live_caption);
        m_live_caption = m_current_config.live_caption;
        m_shared.model_loaded.store(m_model_ok);
        recompute_readiness();
        m_reload_wanted = false;
        (void)m_shared.engine_inbox.take_model_reload();
        const auto now = clock_now();
        // A microphone that failed at start-up is retried at the first tick.
        m_microphone_retry_clock = now - m_timings.microphone_retry;
        if (!m_model_ok && !m_model_final)
            schedule_model_retry(now, 1);
        m_next_tick = now + m_timings.tick;
        return true;
    }

    static InjectMode inject_mode(const Config &config) {
        return config.paste_insert ? InjectMode::Paste : InjectMode::Type;
    }

    // Opens the microphone that selection names; when it cannot be opened, a capture that fails
    // every recording with the reason takes its place and the reason is returned.
    std::optional<std::string> install_microphone(const std::optional<std::string> &selection) {
        auto opened = m_args.services.open_microphone(selection, m_shared.microphone_level);
        m_mic_ok = opened.has_value();
        if (opened) {
            m_capture = std::move(*opened);
            return std::nullopt;
        }
        std::string text = opened.error().display();
        m_capture = std::make_unique<UnavailableAudioCapture>(text);
        return text;
    }

    void open_startup_microphone() {
        const auto failure = install_microphone(m_args.startup.input_device);
        if (!failure)
            return;
        log::error(log_target, "audio init failed: {}", *failure);
        set_text(m_shared.status, fmt::format("Microphone error: {}", *failure));
        set_status_notice(m_shared, fmt::format("Could not open the microphone: {}", *failure));
    }

    void open_configured_microphone() {
        const auto failure = install_microphone(m_current_config.input_device);
        if (!failure)
            return;
        log::error(log_target, "startup microphone setting unavailable: {}", *failure);
        set_status_notice(m_shared,
                          fmt::format("Could not open the selected microphone: {}", *failure));
    }

    void load_dictionary() {
        auto loaded = load_user_replacement_rules(m_args.data_root);
        if (!loaded) {
            log::error(log_target, "{}", loaded.error());
            set_status_notice(m_shared, loaded.error());
            return;
        }
        auto effective = build_effective_rules(loaded->rules);
        m_shared.dictionary->with_lock(
            [&](std::vector<ReplacementRule> &rules) { rules = std::move(effective); });
    }

    // The settings and their generation, read together.
    std::pair<Config, std::uint64_t> current_settings() {
        return m_shared.runtime.with_lock([&](const RuntimeState &runtime) {
            return std::pair{m_args.settings->with_lock([](const Config &c) { return c; }),
                             runtime.config_generation};
        });
    }

    std::uint32_t threads_for(const Config &config) const {
        return recognizer_threads(config.model, config.language, m_hardware);
    }

    // Prepares the model of the current settings until one is installed (prepared or failed);
    // false when the application is quitting.
    bool prepare_at_start() {
        for (;;) {
            auto [config, generation] = current_settings();
            if (!language_chosen(config)) {
                set_text(m_shared.status, std::string(choose_language));
                std::this_thread::sleep_for(m_timings.onboarding_poll);
                if (m_shared.quit.load())
                    return false;
                continue;
            }
            auto cancel = begin_model_preparation(m_shared, generation, config);
            if (!cancel) {
                if (m_shared.quit.load())
                    return false;
                continue;
            }
            set_text(m_shared.status, "Preparing…");
            auto prepared = m_args.services.prepare_model(
                config, m_args.data_root, threads_for(config), *cancel, m_shared, generation);
            enum class Next { Done, Again, End };
            const Next next = m_shared.runtime.with_lock([&](RuntimeState &runtime) {
                end_model_preparation(runtime, generation);
                if (m_shared.quit.load())
                    return Next::End;
                if (runtime.config_generation != generation || cancel->is_cancelled()) {
                    clear_download(m_shared);
                    return Next::Again;
                }
                clear_download(m_shared);
                if (prepared) {
                    install_prepared(std::move(*prepared));
                } else if (prepared.error().kind() == ModelPrepareErrorKind::Cancelled) {
                    return Next::Again;
                } else {
                    install_failed(prepared.error());
                }
                m_current_config = config;
                return Next::Done;
            });
            if (next == Next::End)
                return false;
            if (next == Next::Done)
                return true;
        }
    }

    void install_prepared(PreparedModel prepared) {
        log::info(log_target, "speech model ready: {}", prepared.display_name);
        set_text(m_shared.status, prepared.display_name);
        m_prepared_name = std::move(prepared.display_name);
        m_asr = std::move(prepared.asr);
        m_cleaners = std::move(prepared.cleaners);
        m_model_ok = true;
    }

    void install_failed(const ModelPrepareError &error) {
        const std::string message = error.message();
        m_model_final = !retryable(error);
        log::error(log_target, "model prepare failed: {}", message);
        set_text(m_shared.status, fmt::format("Model error: {}", message));
        set_status_notice(m_shared, fmt::format("The speech model is not ready yet: {}", message));
        m_asr = std::make_unique<UnavailableAsr>(message);
        m_cleaners.clear();
        m_model_ok = false;
    }

    // ---- serving ----

    void serve() {
        for (;;) {
            const Flow flow = pass();
            if (flow == Flow::Quit)
                return;
        }
    }

    Flow pass() {
        if (!m_pending_event)
            take_event();
        if (!m_pending_request && !m_engine->recording()) {
            if (auto request = m_shared.engine_inbox.take_segment())
                m_pending_request = PendingRequest{std::move(*request), clock_now()};
        }
        if (!m_pending_event)
            take_event();
        if (m_pending_request && !m_pending_event && !m_engine->recording() &&
            clock_now() - m_pending_request->arrived >= m_timings.segment_delay) {
            serve_segment();
            return Flow::NextPass;
        }
        const auto now = clock_now();
        if (now >= m_next_tick) {
            m_next_tick = now + m_timings.tick;
            if (tick() == Flow::Quit)
                return Flow::Quit;
        } else {
            fire_model_retry(now);
        }
        if (const Flow flow = commit_staged_settings(); flow != Flow::Continue)
            return flow;
        if (const Flow flow = reload_model(); flow != Flow::Continue)
            return flow;
        auto event = wait_for_event();
        if (!event)
            return event.error() == RecvTimeoutError::Disconnected ? Flow::Quit : Flow::NextPass;
        if (event->kind == TriggerEventKind::TeachTapped) {
            start_teach();
            return Flow::NextPass;
        }
        return handle_dictation_event(*event);
    }

    void take_event() {
        if (auto event = m_args.triggers.try_recv())
            m_pending_event = *event;
    }

    Result<TriggerEvent, RecvTimeoutError> wait_for_event() {
        if (m_pending_event)
            return std::exchange(m_pending_event, std::nullopt).value();
        const auto now = clock_now();
        auto timeout = std::max(Clock::duration::zero(), m_next_tick - now);
        if (m_pending_request && !m_engine->recording()) {
            const auto left = m_timings.segment_delay - (now - m_pending_request->arrived);
            timeout = std::min(timeout, std::max(Clock::duration::zero(), left));
        }
        return m_args.triggers.recv_timeout(timeout);
    }

    void serve_segment() {
        PendingRequest pending = std::move(*m_pending_request);
        m_pending_request.reset();
        MeetingSegmentReply reply = std::unexpected(std::string(model_not_ready));
        if (m_model_ok) {
            auto text = m_engine->transcribe_meeting_segment(pending.request.samples,
                                                             pending.request.sample_rate);
            reply = text ? MeetingSegmentReply(std::move(*text))
                         : MeetingSegmentReply(std::unexpected(text.error().display()));
        }
        // The slot holds one answer, so this never waits; a requester that gave up just loses it.
        (void)pending.request.reply.send(std::move(reply));
    }

    // ---- dictation events ----

    Flow handle_dictation_event(const TriggerEvent &event) {
        const bool finishing = m_engine->will_finish(event);
        const bool starting = !m_engine->recording() && event.kind == TriggerEventKind::TalkPressed;
        if (starting)
            m_monitor->arm({}, std::chrono::milliseconds::zero());
        if (m_shared.cue_sounds.load() && (starting || finishing))
            m_args.services.play_cue(starting ? cue::Cue::Start : cue::Cue::Stop);
        if (finishing) {
            m_shared.ready->store(false);
            set_phase(OverlayPhase::Transcribing);
        }
        bool quitting = false;
        auto outcome = m_engine->handle(event);
        if (outcome) {
            quitting = record_dictation_outcome(*outcome);
            if (!finishing)
                return quitting ? Flow::Quit : Flow::NextPass;
        } else {
            const QuillsongError &error = outcome.error();
            if (error.kind() == QuillsongError::Kind::Audio) {
                m_mic_ok = false;
                m_shared.ready->store(false);
            }
            record_history_text();
            if (starting && m_shared.cue_sounds.load())
                m_args.services.play_cue(cue::Cue::Stop);
            publish_recording();
            if (error.kind() == QuillsongError::Kind::Message) {
                set_status_notice(m_shared, error.message());
                log::info(log_target, "engine: {}", error);
            } else {
                set_status_notice(m_shared, fmt::format("Quillsong could not complete that "
                                                        "action: {}",
                                                        error.display()));
                log::error(log_target, "engine: {}", error);
            }
            if (!finishing)
                return Flow::NextPass;
        }
        quitting = drain_busy("busy-window") || quitting;
        m_shared.ready->store(readiness() && !quitting);
        return quitting ? Flow::Quit : Flow::NextPass;
    }

    // Records a handled event's outcome; true for Quit.
    bool record_dictation_outcome(const EngineOutcome &outcome) {
        if (outcome.kind == EngineOutcome::Kind::Finished && !outcome.text.empty()) {
            add_to_totals(m_shared, m_args.data_root, outcome.text);
            set_text(m_shared.last_transcript, outcome.text);
            m_monitor->arm(outcome.text,
                           std::chrono::milliseconds(m_current_config.correction_window_ms));
        }
        publish_recording();
        return outcome.kind == EngineOutcome::Kind::Quit;
    }

    // A transcript that was not typed is still counted and becomes the last transcript.
    void record_history_text() {
        auto text = m_engine->take_history_text();
        if (!text || text->empty())
            return;
        add_to_totals(m_shared, m_args.data_root, *text);
        set_text(m_shared.last_transcript, std::move(*text));
    }

    void publish_recording() {
        const bool recording = m_engine->recording();
        m_shared.recording.store(recording);
        set_phase(recording ? OverlayPhase::Recording : OverlayPhase::Idle);
    }

    void set_phase(OverlayPhase phase) {
        m_shared.indicator_phase.store(static_cast<std::uint8_t>(phase), std::memory_order_relaxed);
    }

    // Applies the events that queued up while the worker was busy: presses are dropped (the
    // user pressed while nothing could start), releases, stops, cancels and device losses go to
    // the engine. The event the current pass already took goes first, by the same rules, so no
    // newer event is ever applied before an older one (a press handled after its own release
    // would start a recording that nobody holds). True when a Quit was among them.
    bool drain_busy(std::string_view label) {
        bool quit = false;
        auto apply = [&](const TriggerEvent &event) {
            switch (event.kind) {
            case TriggerEventKind::TalkPressed:
            case TriggerEventKind::SendTapped:
            case TriggerEventKind::TeachTapped:
                log::debug(log_target, "discarding action queued while runtime was busy: {}",
                           event);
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
            if (auto handled = m_engine->handle(event); !handled) {
                if (handled.error().kind() == QuillsongError::Kind::Audio)
                    m_mic_ok = false;
                record_history_text();
                log::warn(log_target, "{} input cleanup failed: {}", label, handled.error());
            }
        };
        if (m_pending_event)
            apply(*std::exchange(m_pending_event, std::nullopt));
        while (auto event = m_args.triggers.try_recv())
            apply(*event);
        return quit;
    }

    // ---- teach ----

    void start_teach() {
        bool expected = false;
        if (!m_shared.teach_running.compare_exchange_strong(expected, true)) {
            log::debug(log_target, "teach: selection copy already in progress");
            return;
        }
        std::vector<WorkerThread> finished;
        auto started = m_shared.teach_workers.with_lock(
            [&](std::vector<WorkerThread> &workers) -> Result<void, std::string> {
                auto done =
                    std::stable_partition(workers.begin(), workers.end(),
                                          [](const WorkerThread &w) { return !w.is_finished(); });
                std::move(done, workers.end(), std::back_inserter(finished));
                workers.erase(done, workers.end());
                if (m_shared.quit.load())
                    return fail(std::string("Quillsong is shutting down"));
                if (workers.size() >= WorkerPools::teach_pool_limit)
                    return fail(fmt::format("{} worker limit ({}) is busy", "Teach",
                                            WorkerPools::teach_pool_limit));
                auto thread =
                    spawn_thread(std::string(teach_thread_name),
                                 [shared = m_args.shared, selection = m_args.services.selection] {
                                     teach_copy_selection(shared, selection);
                                 });
                if (!thread)
                    return fail(thread.error().display());
                workers.push_back(std::move(*thread));
                return {};
            });
        for (WorkerThread &worker : finished)
            join_worker(worker, "Teach");
        if (!started) {
            m_shared.teach_running.store(false);
            set_status_notice(
                m_shared, fmt::format("Could not start selection capture: {}", started.error()));
            log::error(log_target, "teach: start worker: {}", started.error());
        }
    }

    // ---- maintenance tick ----

    Flow tick() {
        learn_from_corrections();
        check_audio_health();
        if (run_watchdog() == Flow::Quit)
            return Flow::Quit;
        retry_microphone();
        run_live_captions();
        recompute_readiness();
        fire_model_retry(clock_now());
        return Flow::Continue;
    }

    void learn_from_corrections() {
        const bool was_recording = m_engine->recording();
        const std::uint64_t generation = m_monitor->generation();
        while (auto event = m_monitor->try_recv()) {
            if (event->generation != generation)
                continue;
            switch (event->kind) {
            case CorrectionEvent::Kind::Edited:
                if (!was_recording)
                    set_phase(OverlayPhase::Learning);
                break;
            case CorrectionEvent::Kind::Learned:
                learn_corrections(m_shared, m_args.data_root, event->pairs);
                if (!was_recording)
                    set_phase(OverlayPhase::Idle);
                break;
            case CorrectionEvent::Kind::Finished:
                if (!was_recording)
                    set_phase(OverlayPhase::Idle);
                break;
            }
        }
    }

    void check_audio_health() {
        auto healthy = m_engine->poll_audio_health();
        if (healthy)
            return;
        if (healthy.error().kind() == QuillsongError::Kind::Audio)
            m_mic_ok = false;
        record_history_text();
        m_shared.ready->store(false);
        publish_recording();
        set_status_notice(m_shared,
                          fmt::format("Microphone stopped responding: {}", healthy.error()));
        log::error(log_target, "audio health: {}", healthy.error());
    }

    Flow run_watchdog() {
        const auto started = m_engine->started_at();
        if (!m_engine->recording() || !started)
            return Flow::Continue;
        const auto age = std::max(Clock::duration::zero(), clock_now() - *started);
        if (age < m_timings.max_recording)
            return Flow::Continue;
        log::warn(log_target, "maximum recording duration reached; forcing stop");
        m_shared.ready->store(false);
        set_phase(OverlayPhase::Transcribing);
        if (m_shared.cue_sounds.load())
            m_args.services.play_cue(cue::Cue::Stop);
        auto stopped = m_engine->force_stop_to_history();
        if (stopped) {
            const bool kept = m_engine->history_text().has_value();
            record_history_text();
            if (kept)
                set_status_notice(m_shared, std::string(safety_limit_notice));
            if (record_dictation_outcome(*stopped))
                return Flow::Quit;
        } else {
            if (stopped.error().kind() == QuillsongError::Kind::Audio)
                m_mic_ok = false;
            record_history_text();
            publish_recording();
            set_status_notice(m_shared, fmt::format("Could not finish the safety-limited "
                                                    "recording: {}",
                                                    stopped.error()));
            log::error(log_target, "recording watchdog: {}", stopped.error());
        }
        return drain_busy("watchdog") ? Flow::Quit : Flow::Continue;
    }

    void retry_microphone() {
        const auto now = clock_now();
        if (m_mic_ok || m_engine->recording() || now < m_microphone_retry_clock ||
            now - m_microphone_retry_clock < m_timings.microphone_retry)
            return;
        m_microphone_retry_clock = now;
        auto opened = m_args.services.open_microphone(m_current_config.input_device,
                                                      m_shared.microphone_level);
        if (!opened) {
            log::debug(log_target, "microphone retry: {}", opened.error());
            return;
        }
        // Handed back while recording: dropped, and tried again later.
        if (m_engine->replace_audio(std::move(*opened)))
            return;
        m_mic_ok = true;
        set_text(m_shared.status, std::string(m_engine->asr_name()));
        log::info(log_target, "microphone recovered");
    }

    void run_live_captions() {
        if (!m_live_caption || !m_engine->recording())
            return;
        auto ticked = m_engine->tick_partial();
        if (ticked)
            return;
        if (ticked.error().kind() == QuillsongError::Kind::Audio)
            m_mic_ok = false;
        record_history_text();
        publish_recording();
        set_status_notice(m_shared, fmt::format("Live transcription stopped: {}", ticked.error()));
        log::error(log_target, "partial: {}", ticked.error());
    }

    bool readiness() const {
        return m_mic_ok && m_model_ok && m_args.listener_ready->load() &&
               !m_shared.meeting_active.load();
    }

    void recompute_readiness() { m_shared.ready->store(readiness()); }

    // ---- settings commit ----

    Flow commit_staged_settings() {
        auto staged = m_shared.engine_inbox.take_settings();
        if (!staged)
            return Flow::Continue;
        return commit(std::move(*staged));
    }

    void park(StagedSettings staged) { m_shared.engine_inbox.put_back_settings(std::move(staged)); }

    // Puts the settings before the save back and answers it with message; false when a newer
    // save made this one moot.
    bool roll_back(const StagedSettings &staged, const std::string &message) {
        const ConfigSaveContext context{m_args.data_root, m_shared, *m_args.settings,
                                        *m_args.launch_at_login};
        return rollback_settings_apply(context, *m_args.bindings, message, staged.config,
                                       m_current_config, staged.config_generation,
                                       staged.request_id);
    }

    // After a preparation or a rollback that leaves the installed parts in place.
    void show_installed_model() {
        clear_download(m_shared);
        set_text(m_shared.status, std::string(m_engine->asr_name()));
    }

    Flow commit(StagedSettings staged) {
        const Config &next = staged.config;
        const std::uint64_t generation = staged.config_generation;
        m_reload_wanted = false;
        (void)m_shared.engine_inbox.take_model_reload();
        if (m_engine->recording() || m_shared.meeting_active.load()) {
            park(std::move(staged));
            return Flow::Continue;
        }
        m_shared.ready->store(false);

        std::optional<PreparedModel> prepared;
        std::optional<ModelPrepareError> model_error;
        if (resolve_model_id(next.model, next.language) !=
            resolve_model_id(m_current_config.model, m_current_config.language)) {
            if (next.model.empty() && !find_language(next.language)) {
                (void)roll_back(staged, "Choose a supported language before saving.");
                recompute_readiness();
                return Flow::NextPass;
            }
            if (drain_busy("config-stage"))
                return Flow::Quit;
            auto cancel = begin_model_preparation(m_shared, generation, next);
            if (!cancel)
                return Flow::NextPass;
            auto result = m_args.services.prepare_model(next, m_args.data_root, threads_for(next),
                                                        *cancel, m_shared, generation);
            m_shared.runtime.with_lock(
                [&](RuntimeState &runtime) { end_model_preparation(runtime, generation); });
            if (result) {
                prepared = std::move(*result);
            } else if (result.error().kind() == ModelPrepareErrorKind::Cancelled) {
                show_installed_model();
                recompute_readiness();
                return m_shared.quit.load() ? Flow::Quit : Flow::NextPass;
            } else if (!m_model_ok) {
                model_error = result.error();
            } else {
                const std::string message = result.error().message();
                if (roll_back(staged, fmt::format("Could not load that model: {}", message)))
                    log::error(log_target, "prepare model setting: {}", message);
                // The finished preparation's download line goes whatever the rollback did.
                show_installed_model();
                recompute_readiness();
                return Flow::NextPass;
            }
        }

        std::unique_ptr<AudioCapture> capture;
        if (next.input_device != m_current_config.input_device) {
            auto opened =
                m_args.services.open_microphone(next.input_device, m_shared.microphone_level);
            if (!opened) {
                const std::string text = opened.error().display();
                if (roll_back(staged, fmt::format("Could not open that microphone: {}", text)))
                    log::error(log_target, "prepare microphone setting: {}", text);
                show_installed_model();
                recompute_readiness();
                return Flow::NextPass;
            }
            capture = std::move(*opened);
        }

        if (drain_busy("config-commit"))
            return Flow::Quit;
        if (m_engine->recording()) {
            park(std::move(staged));
            return Flow::Continue;
        }
        return m_shared.runtime.with_lock([&](const RuntimeState &runtime) {
            if (m_shared.quit.load())
                return Flow::Quit;
            if (runtime.config_generation != generation) {
                show_installed_model();
                return Flow::NextPass;
            }
            apply(staged, std::move(capture), std::move(prepared), model_error);
            return Flow::Continue;
        });
    }

    // Everything at once, under the runtime state's lock, so the engine never holds parts of two
    // different saves.
    void apply(const StagedSettings &staged, std::unique_ptr<AudioCapture> capture,
               std::optional<PreparedModel> prepared,
               const std::optional<ModelPrepareError> &model_error) {
        const Config &next = staged.config;
        if (capture)
            m_mic_ok = m_engine->replace_audio(std::move(capture)) == nullptr;
        if (prepared) {
            std::string name = std::move(prepared->display_name);
            if (m_engine->swap_asr(std::move(prepared->asr), std::move(prepared->cleaners))) {
                m_shared.model_loaded.store(true);
                m_model_retry_attempts = 0;
                clear_download(m_shared);
                set_text(m_shared.status, std::move(name));
                m_model_ok = true;
                m_model_final = false;
                m_model_retry_at.reset();
            }
        }
        if (next.paste_insert != m_current_config.paste_insert)
            (void)m_engine->replace_injector(m_args.services.make_injector(inject_mode(next)));
        if (!m_engine->recording()) {
            m_engine->set_min_record_ms(next.min_record_ms);
            m_engine->set_live_caption(next.live_caption);
            m_engine->clear_live_progress();
        }
        if (next.correction_window_ms != m_current_config.correction_window_ms) {
            m_monitor->arm({}, std::chrono::milliseconds::zero());
            set_phase(OverlayPhase::Idle);
        }
        m_live_caption = next.live_caption;
        m_args.bindings->replace({next.talk, next.send, next.teach});
        const bool toggle = next.talk_mode == "toggle";
        m_shared.toggle_mode.store(toggle);
        m_engine->set_toggle_mode(toggle);
        m_shared.cue_sounds.store(next.cue_sounds);
        m_shared.onboarded.store(next.onboarded);
        m_current_config = next;
        if (!model_error) {
            if (m_model_ok) {
                recompute_readiness();
            } else {
                if (!m_model_retry_at && !m_model_final)
                    m_reload_wanted = true;
                m_shared.ready->store(false);
            }
        } else {
            const std::string message = model_error->message();
            log::error(log_target, "initial model setting unavailable: {}", message);
            m_shared.model_loaded.store(false);
            m_model_final = !retryable(*model_error);
            if (m_model_final)
                m_model_retry_at.reset();
            else
                schedule_model_retry(clock_now(), 1);
            clear_download(m_shared);
            set_text(m_shared.status, fmt::format("Model error: {}", message));
            // Dictation then fails with the new model's reason rather than the old one's.
            (void)m_engine->swap_asr(std::make_unique<UnavailableAsr>(message), {});
            set_status_notice(m_shared, fmt::format("The setting was saved, but the speech model "
                                                    "is not ready yet: {}",
                                                    message));
            m_shared.ready->store(false);
            m_model_ok = false;
        }
        // Settings taken over from a file edited outside the application were answered already.
        if (staged.answer_when_applied)
            post_settings_saved_notice(m_shared, staged.request_id, next);
    }

    // ---- speech-model readiness ----

    // A model this build cannot install at all is not tried again until the settings name
    // another one: every attempt would fail the same way and show the same notice again.
    static bool retryable(const ModelPrepareError &error) {
        return error.kind() != ModelPrepareErrorKind::Unavailable;
    }

    void schedule_model_retry(Clock::time_point now, std::uint64_t attempts) {
        m_model_retry_at = now + m_timings.model_retry[0];
        m_model_retry_attempts = attempts;
    }

    void fire_model_retry(Clock::time_point now) {
        if (m_model_retry_at && now >= *m_model_retry_at) {
            m_reload_wanted = true;
            m_model_retry_at.reset();
        }
    }

    Flow reload_model() {
        const bool posted = m_shared.engine_inbox.take_model_reload();
        if (!std::exchange(m_reload_wanted, false) && !posted)
            return Flow::Continue;
        if (m_engine->recording() || m_shared.meeting_active.load()) {
            m_reload_wanted = true;
            return Flow::Continue;
        }
        if (m_model_ok)
            return Flow::Continue;
        m_shared.ready->store(false);
        if (drain_busy("model-load"))
            return Flow::Quit;
        const std::uint64_t generation = m_shared.runtime.with_lock(
            [](const RuntimeState &runtime) { return runtime.config_generation; });
        auto cancel = begin_model_preparation(m_shared, generation, m_current_config);
        if (!cancel)
            return Flow::NextPass;
        auto prepared = m_args.services.prepare_model(m_current_config, m_args.data_root,
                                                      threads_for(m_current_config), *cancel,
                                                      m_shared, generation);
        m_shared.runtime.with_lock(
            [&](RuntimeState &runtime) { end_model_preparation(runtime, generation); });
        if (!prepared && prepared.error().kind() == ModelPrepareErrorKind::Cancelled) {
            clear_download(m_shared);
            set_text(m_shared.status, std::string(m_engine->asr_name()));
            m_shared.ready->store(false);
            return m_shared.quit.load() ? Flow::Quit : Flow::NextPass;
        }
        if (drain_busy("model-load"))
            return Flow::Quit;
        if (m_engine->recording()) {
            m_reload_wanted = true;
            return Flow::NextPass;
        }
        return m_shared.runtime.with_lock([&](const RuntimeState &runtime) {
            if (m_shared.quit.load())
                return Flow::Quit;
            if (runtime.config_generation != generation || cancel->is_cancelled()) {
                clear_download(m_shared);
                set_text(m_shared.status, std::string(m_engine->asr_name()));
                return Flow::NextPass;
            }
            if (prepared)
                return install_reloaded(std::move(*prepared));
            const std::string message = prepared.error().message();
            log::error(log_target, "model reload failed: {}", message);
            clear_download(m_shared);
            set_text(m_shared.status, fmt::format("Model error: {}", message));
            // Dictation then fails with this attempt's reason, not an older one's.
            (void)m_engine->swap_asr(std::make_unique<UnavailableAsr>(message), {});
            m_model_final = !retryable(prepared.error());
            if (m_model_final) {
                m_model_retry_at.reset();
            } else {
                const auto index = std::min<std::uint64_t>(m_model_retry_attempts,
                                                           m_timings.model_retry.size() - 1);
                m_model_retry_at = clock_now() + m_timings.model_retry[index];
                if (m_model_retry_attempts != std::numeric_limits<std::uint64_t>::max())
                    ++m_model_retry_attempts;
            }
            set_status_notice(m_shared,
                              fmt::format("Could not load the speech model: {}", message));
            m_shared.ready->store(false);
            return Flow::Continue;
        });
    }

    Flow install_reloaded(PreparedModel prepared) {
        if (!m_engine->swap_asr(std::move(prepared.asr), std::move(prepared.cleaners))) {
            m_reload_wanted = true;
            m_shared.ready->store(false);
            return Flow::NextPass;
        }
        m_shared.model_loaded.store(true);
        m_model_retry_attempts = 0;
        clear_download(m_shared);
        set_text(m_shared.status, prepared.display_name);
        log::info(log_target, "speech model recovered -> {}", prepared.display_name);
        m_model_ok = true;
        m_model_final = false;
        recompute_readiness();
        m_model_retry_at.reset();
        return Flow::Continue;
    }

    EngineWorkerArgs m_args;
    AppShared &m_shared;
    const EngineWorkerTimings m_timings;

    // Held until the engine is built from them.
    std::unique_ptr<AudioCapture> m_capture;
    std::unique_ptr<Asr> m_asr;
    Engine::Cleaners m_cleaners;
    std::unique_ptr<TextInjector> m_injector;
    std::string m_prepared_name;

    std::unique_ptr<Engine> m_engine;
    std::unique_ptr<CorrectionMonitor> m_monitor;
    bool m_mic_ok = false;
    bool m_model_ok = false;
    // The installed model failed in a way no retry can change (see retryable).
    bool m_model_final = false;
    Config m_current_config;
    bool m_live_caption = false;
    HardwareProfile m_hardware;
    Clock::time_point m_next_tick;
    Clock::time_point m_microphone_retry_clock;
    std::optional<Clock::time_point> m_model_retry_at;
    std::uint64_t m_model_retry_attempts = 0;
    // A model reload the worker owes itself (a retry that came due, or one that had to wait for
    // a recording); reloads other threads ask for arrive through the inbox.
    bool m_reload_wanted = false;
    std::optional<TriggerEvent> m_pending_event;
    std::optional<PendingRequest> m_pending_request;
};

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
    EngineWorker worker(std::move(args));
    worker.run();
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

std::optional<CancelSignal> begin_model_preparation(AppShared &shared, std::uint64_t generation,
                                                    const Config &config) {
    return shared.runtime.with_lock([&](RuntimeState &runtime) -> std::optional<CancelSignal> {
        // Read under the lock: stop_engine_work sets the flag before it takes the lock to cancel,
        // so either it cancels this registration or this sees the flag.
        if (shared.quit.load() || runtime.config_generation != generation)
            return std::nullopt;
        if (runtime.pending_model_preparation)
            runtime.pending_model_preparation->cancel.cancel();
        CancelSignal cancel;
        runtime.pending_model_preparation =
            PendingModelPreparation{config.model, config.language, cancel, generation};
        return cancel;
    });
}

void end_model_preparation(RuntimeState &runtime, std::uint64_t generation) {
    if (runtime.pending_model_preparation &&
        runtime.pending_model_preparation->owner_generation == generation)
        runtime.pending_model_preparation.reset();
}

} // namespace quillsong
