#include "app/engine/settings_commit.h"

#include "app/engine/model_readiness.h"
#include "app/settings/config_save_worker.h"
#include "core/log.h"
#include "core/model_catalogue.h"

#include <fmt/format.h>

#include <utility>

namespace quillsong::engine_worker {

namespace {

void park(EngineWorkerState &w, StagedSettings staged) {
    w.shared.engine_inbox.put_back_settings(std::move(staged));
}

// Tries the waiting rollback: puts the settings before its save back and answers the save, or
// drops it when a newer save made it moot. False while a save is still being written.
bool finish_pending_rollback(EngineWorkerState &w) {
    if (!w.pending_rollback)
        return true;
    const PendingRollback &pending = *w.pending_rollback;
    const ConfigSaveContext context{w.args.data_root, w.shared, *w.args.settings,
                                    *w.args.launch_at_login};
    const RollbackOutcome outcome = rollback_settings_apply(
        context, *w.args.bindings, pending.message, pending.staged.config, w.current_config,
        pending.staged.config_generation, pending.staged.request_id);
    if (outcome == RollbackOutcome::Deferred)
        return false;
    if (outcome == RollbackOutcome::RolledBack && !pending.log_line.empty())
        log::error(log_target, "{}", pending.log_line);
    w.pending_rollback.reset();
    return true;
}

// Puts the settings before the save back and answers it with message, or, while a newer save
// is being written, as soon as that one is done (when it fails; its success makes this moot).
// The worker never waits for the file meanwhile.
void roll_back(EngineWorkerState &w, const StagedSettings &staged, std::string message,
               std::string log_line = {}) {
    w.pending_rollback = PendingRollback{staged, std::move(message), std::move(log_line)};
    (void)finish_pending_rollback(w);
}

// Why a model change was refused: in words where the user can act on them, else the error.
std::string refusal_text(const ModelPrepareError &error) {
    switch (error.kind()) {
    case ModelPrepareErrorKind::Unavailable:
        return "This build of Quillsong cannot install the speech model for that choice, so the "
               "settings were left as they were.";
    case ModelPrepareErrorKind::Unreachable:
        return error.user_text();
    case ModelPrepareErrorKind::Cancelled:
    case ModelPrepareErrorKind::NoProgress:
    case ModelPrepareErrorKind::Fatal:
        break;
    }
    return fmt::format("Could not load that model: {}", error.message());
}

// After a preparation or a rollback that leaves the installed parts in place.
void show_installed_model(EngineWorkerState &w) {
    clear_download(w.shared);
    set_status(w.shared, std::string(w.engine->asr_name()));
}

// Everything at once, under the runtime state's lock, so the engine never holds parts of two
// different saves.
void apply(EngineWorkerState &w, const StagedSettings &staged,
           std::unique_ptr<AudioCapture> capture, std::optional<PreparedModel> prepared,
           const std::optional<ModelPrepareError> &model_error) {
    const Config &next = staged.config;
    if (capture)
        w.mic_ok = w.engine->replace_audio(std::move(capture)) == nullptr;
    if (prepared) {
        std::string name = std::move(prepared->display_name);
        if (w.engine->swap_asr(std::move(prepared->asr), std::move(prepared->cleaners))) {
            w.shared.model_loaded.store(true);
            w.model_retry_attempts = 0;
            clear_download(w.shared);
            set_status(w.shared, std::move(name));
            w.model_ok = true;
            w.model_final = false;
            w.model_retry_at.reset();
        }
    }
    if (next.paste_insert != w.current_config.paste_insert)
        (void)w.engine->replace_injector(w.args.services.make_injector(inject_mode(next)));
    if (!w.engine->recording()) {
        w.engine->set_min_record_ms(next.min_record_ms);
        w.engine->set_live_caption(next.live_caption);
        w.engine->clear_live_progress();
    }
    if (next.correction_window_ms != w.current_config.correction_window_ms) {
        w.end_correction_watch();
        w.set_phase(OverlayPhase::Idle);
    }
    w.live_caption = next.live_caption;
    w.args.bindings->replace({next.talk, next.send, next.teach});
    const bool toggle = next.talk_mode == "toggle";
    w.shared.toggle_mode.store(toggle);
    w.engine->set_toggle_mode(toggle);
    w.shared.cue_sounds.store(next.cue_sounds);
    w.shared.onboarded.store(next.onboarded);
    w.current_config = next;
    if (!model_error) {
        if (w.model_ok) {
            w.recompute_readiness();
        } else {
            if (!w.model_retry_at && !w.model_final)
                w.reload_wanted = true;
            w.shared.ready->store(false);
        }
    } else {
        const std::string message = model_error->message();
        const std::string text = model_error->user_text();
        log::error(log_target, "initial model setting unavailable: {}", message);
        w.shared.model_loaded.store(false);
        w.model_final = !retryable(*model_error);
        if (w.model_final)
            w.model_retry_at.reset();
        else
            schedule_model_retry(w, w.clock_now(), 1);
        publish_model_failure(w, *model_error);
        clear_download(w.shared);
        set_status(w.shared, fmt::format("Model error: {}", text));
        // Dictation then fails with the new model's reason rather than the old one's.
        (void)w.engine->swap_asr(std::make_unique<UnavailableAsr>(message), {});
        set_status_notice(w.shared, fmt::format("The setting was saved, but the speech model "
                                                "is not ready yet: {}",
                                                text));
        w.shared.ready->store(false);
        w.model_ok = false;
    }
    // Settings taken over from a file edited outside the application were answered already.
    if (staged.answer_when_applied)
        post_settings_saved_notice(w.shared, staged.request_id, next);
}

// Sets applied when the settings were applied; any other end leaves it alone.
Flow commit(EngineWorkerState &w, StagedSettings staged, bool &applied) {
    const Config &next = staged.config;
    const std::uint64_t generation = staged.config_generation;
    w.reload_wanted = false;
    (void)w.shared.engine_inbox.take_model_reload();
    if (w.engine->recording() || w.shared.meeting_active.load()) {
        park(w, std::move(staged));
        return Flow::Continue;
    }
    w.shared.ready->store(false);

    std::optional<PreparedModel> prepared;
    std::optional<ModelPrepareError> model_error;
    if (resolve_model_id(next.model, next.language) !=
        resolve_model_id(w.current_config.model, w.current_config.language)) {
        if (next.model.empty() && !find_language(next.language)) {
            roll_back(w, staged, "Choose a supported language before saving.");
            w.recompute_readiness();
            return Flow::NextPass;
        }
        if (w.drain_busy("config-stage"))
            return Flow::Quit;
        auto cancel = begin_model_preparation(w.shared, generation, next);
        if (!cancel)
            return Flow::NextPass;
        auto result = w.args.services.prepare_model(next, w.args.data_root, w.threads_for(next),
                                                    *cancel, w.shared, generation);
        w.shared.runtime.with_lock(
            [&](RuntimeState &runtime) { end_model_preparation(runtime, generation); });
        if (result) {
            prepared = std::move(*result);
        } else if (result.error().kind() == ModelPrepareErrorKind::Cancelled) {
            show_installed_model(w);
            w.recompute_readiness();
            return w.shared.quit.load() ? Flow::Quit : Flow::NextPass;
        } else if (!w.model_ok) {
            model_error = result.error();
        } else {
            const std::string message = result.error().message();
            roll_back(w, staged, refusal_text(result.error()),
                      fmt::format("prepare model setting: {}", message));
            // The finished preparation's download line goes whatever the rollback did.
            show_installed_model(w);
            w.recompute_readiness();
            return Flow::NextPass;
        }
    }

    std::unique_ptr<AudioCapture> capture;
    if (next.input_device != w.current_config.input_device) {
        auto opened = w.args.services.open_microphone(next.input_device, w.shared.microphone_level);
        if (!opened) {
            const std::string text = opened.error().display();
            roll_back(w, staged, fmt::format("Could not open that microphone: {}", text),
                      fmt::format("prepare microphone setting: {}", text));
            show_installed_model(w);
            w.recompute_readiness();
            return Flow::NextPass;
        }
        capture = std::move(*opened);
    }

    if (w.drain_busy("config-commit"))
        return Flow::Quit;
    if (w.engine->recording()) {
        park(w, std::move(staged));
        return Flow::Continue;
    }
    return w.shared.runtime.with_lock([&](const RuntimeState &runtime) {
        if (w.shared.quit.load())
            return Flow::Quit;
        if (runtime.config_generation != generation) {
            show_installed_model(w);
            return Flow::NextPass;
        }
        apply(w, staged, std::move(capture), std::move(prepared), model_error);
        applied = true;
        return Flow::Continue;
    });
}

} // namespace

Flow commit_staged_settings(EngineWorkerState &w) {
    // A newer save waits until the rollback before it is done.
    if (!finish_pending_rollback(w))
        return Flow::Continue;
    auto staged = w.shared.engine_inbox.take_settings();
    if (!staged)
        return Flow::Continue;
    bool applied = false;
    const Flow flow = commit(w, std::move(*staged), applied);
    // The commit took the model reload that was due; one that was not applied (parked, rolled
    // back, cancelled or overtaken) owes it back while the model is failing, or a failed model
    // whose retry came due in this pass would never be tried again.
    if (!applied && !w.model_ok && !w.model_final && !w.model_retry_at)
        w.reload_wanted = true;
    return flow;
}

} // namespace quillsong::engine_worker
