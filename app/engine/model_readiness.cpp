/*
 * Gets a speech model into the engine worker, first in a loop at start-up and later by preparing a
 * failed model again. Both paths register the attempt under the settings generation they read, run
 * the slow prepare_model call without the runtime lock, and install the result under that lock
 * once quit, cancellation and a changed generation are ruled out. A real failure leaves an
 * UnavailableAsr carrying the reason in place of the recogniser. Unless that failure is final, a
 * due model_retry_at turns into reload_wanted, which the next reload_model call consumes.
 */
#include "app/engine/model_readiness.h"

#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace quillsong::engine_worker {

namespace {

// The settings and their generation, read together.
std::pair<Config, std::uint64_t> current_settings(EngineWorkerState &w) {
    // The settings lock is taken inside the runtime lock, so the copy and its generation belong
    // together for whoever changes them under the runtime lock. Nesting the two the other way
    // round elsewhere could deadlock with this.
    return w.shared.runtime.with_lock([&](const RuntimeState &runtime) {
        return std::pair{w.args.settings->with_lock([](const Config &c) { return c; }),
                         runtime.config_generation};
    });
}

void install_prepared(EngineWorkerState &w, PreparedModel prepared) {
    log::info(log_target, "speech model ready: {}", prepared.display_name);
    // The status takes its copy of the name before the next line moves it away.
    set_status(w.shared, prepared.display_name);
    w.prepared_name = std::move(prepared.display_name);
    w.asr = std::move(prepared.asr);
    w.cleaners = std::move(prepared.cleaners);
    w.model_ok = true;
}

void install_failed(EngineWorkerState &w, const ModelPrepareError &error) {
    const std::string message = error.message();
    // Decided before publish_model_failure, which reads it to say whether a retry can follow.
    w.model_final = !retryable(error);
    log::error(log_target, "model prepare failed: {}", message);
    set_status(w.shared, fmt::format("Model error: {}", error.user_text()));
    set_status_notice(w.shared,
                      fmt::format("The speech model is not ready yet: {}", error.user_text()));
    publish_model_failure(w, error);
    w.asr = std::make_unique<UnavailableAsr>(message);
    w.cleaners.clear();
    w.model_ok = false;
}

Flow install_reloaded(EngineWorkerState &w, PreparedModel prepared) {
    // When the engine refuses the swap, the prepared parts are dropped with this call.
    // reload_wanted then makes a later pass prepare them afresh.
    if (!w.engine->swap_asr(std::move(prepared.asr), std::move(prepared.cleaners))) {
        w.reload_wanted = true;
        w.shared.ready->store(false);
        return Flow::NextPass;
    }
    w.shared.model_loaded.store(true);
    // The next failure then starts at the first delay of the schedule again.
    w.model_retry_attempts = 0;
    clear_download(w.shared);
    set_status(w.shared, prepared.display_name);
    log::info(log_target, "speech model recovered -> {}", prepared.display_name);
    w.model_ok = true;
    w.model_final = false;
    w.recompute_readiness();
    w.model_retry_at.reset();
    return Flow::Continue;
}

} // namespace

bool prepare_at_start(EngineWorkerState &w) {
    for (;;) {
        auto [config, generation] = current_settings(w);
        if (!language_chosen(config)) {
            set_status(w.shared, std::string(choose_language));
            if (!wait_for_settings(w) || w.shared.quit.load())
                return false;
            continue;
        }
        auto cancel = begin_model_preparation(w.shared, generation, config);
        // No signal means quitting or settings that changed since they were read; the second case
        // goes round again with the new ones.
        if (!cancel) {
            if (w.shared.quit.load())
                return false;
            continue;
        }
        set_status(w.shared, "Preparing…");
        auto prepared = w.args.services.prepare_model(
            config, w.args.data_root, w.threads_for(config), *cancel, w.shared, generation);
        enum class Next { Done, Again, End };
        // Deregistering, checking and installing share one hold of the lock, so a new generation
        // is seen either before the install or after it, not halfway. The lambda can neither
        // continue the loop nor leave the function, hence the enum.
        const Next next = w.shared.runtime.with_lock([&](RuntimeState &runtime) {
            end_model_preparation(runtime, generation);
            if (w.shared.quit.load())
                return Next::End;
            // Even a successful result is discarded here: a model prepared for generation 4 is not
            // installed once the settings are at 5.
            if (runtime.config_generation != generation || cancel->is_cancelled()) {
                clear_download(w.shared);
                return Next::Again;
            }
            clear_download(w.shared);
            if (prepared) {
                install_prepared(w, std::move(*prepared));
            } else if (prepared.error().kind() == ModelPrepareErrorKind::Cancelled) {
                // A cancelled attempt is no failure of the model, so nothing is published and the
                // settings are read again.
                return Next::Again;
            } else {
                install_failed(w, prepared.error());
            }
            // Set after a failure too, because reload_model prepares whatever current_config
            // names.
            w.current_config = config;
            return Next::Done;
        });
        if (next == Next::End)
            return false;
        // Done covers a failed model as well; the worker then goes on with UnavailableAsr.
        if (next == Next::Done)
            return true;
    }
}

bool retryable(const ModelPrepareError &error) {
    return error.kind() != ModelPrepareErrorKind::Unavailable;
}

void publish_model_failure(EngineWorkerState &w, const ModelPrepareError &error) {
    // The counter gives each published failure its own number, so a repeat with the same text can
    // still be told from the one before.
    ModelFailure failure{error.user_text(), std::nullopt, !w.model_final,
                         ++w.model_failures_published};
    // Rounded up, so a retry 1.2 s away is logged as 2 s and one still ahead is not logged as 0 s.
    if (!w.model_final && w.model_retry_at) {
        failure.retry_at = w.model_retry_at;
        log::info(
            log_target, "speech model retry in {} s",
            std::chrono::ceil<std::chrono::seconds>(*w.model_retry_at - w.clock_now()).count());
    }
    w.shared.model_failure.with_lock(
        [&](std::optional<ModelFailure> &slot) { slot = std::move(failure); });
}

void schedule_model_retry(EngineWorkerState &w, Clock::time_point now, std::uint64_t attempts) {
    w.model_retry_at = now + w.timings.model_retry[0];
    // This is the index of the delay after the next failed retry: with attempts at 1, this retry
    // uses entry 0 and the following one entry 1, if the schedule has it.
    w.model_retry_attempts = attempts;
    const bool shown = w.shared.model_failure.with_lock([&](std::optional<ModelFailure> &slot) {
        // A failure published before its retry was planned gets the time added here. With an empty
        // slot nothing is logged, as publish_model_failure logs the delay itself.
        if (slot)
            slot->retry_at = w.model_retry_at;
        return slot.has_value();
    });
    if (shown)
        log::info(log_target, "speech model retry in {} s",
                  std::chrono::ceil<std::chrono::seconds>(w.timings.model_retry[0]).count());
}

void fire_model_retry(EngineWorkerState &w, Clock::time_point now) {
    if (w.model_retry_at && now >= *w.model_retry_at) {
        w.reload_wanted = true;
        // Clearing the time makes the retry fire once. It also tells reload_model that this
        // attempt is the planned one, so its failure moves the schedule on.
        w.model_retry_at.reset();
    }
}

Flow reload_model(EngineWorkerState &w) {
    // Taken before the test below, whose short circuit would otherwise leave it posted. Two
    // requests in one pass thus lead to one attempt.
    const bool posted = w.shared.engine_inbox.take_model_reload();
    if (!std::exchange(w.reload_wanted, false) && !posted)
        return Flow::Continue;
    if (w.engine->recording() || w.shared.meeting_active.load()) {
        // Both requests have been consumed by now, so the wish is kept here until the recording or
        // meeting is over.
        w.reload_wanted = true;
        return Flow::Continue;
    }
    if (w.model_ok)
        return Flow::Continue;
    w.shared.ready->store(false);
    if (w.drain_busy("model-load"))
        return Flow::Quit;
    const std::uint64_t generation = w.shared.runtime.with_lock(
        [](const RuntimeState &runtime) { return runtime.config_generation; });
    auto cancel = begin_model_preparation(w.shared, generation, w.current_config);
    if (!cancel)
        return Flow::NextPass;
    auto prepared = w.args.services.prepare_model(w.current_config, w.args.data_root,
                                                  w.threads_for(w.current_config), *cancel,
                                                  w.shared, generation);
    w.shared.runtime.with_lock(
        [&](RuntimeState &runtime) { end_model_preparation(runtime, generation); });
    // Cancellation counts as no attempt: the retry schedule stays as it is and no failure is
    // published.
    if (!prepared && prepared.error().kind() == ModelPrepareErrorKind::Cancelled) {
        clear_download(w.shared);
        set_status(w.shared, std::string(w.engine->asr_name()));
        w.shared.ready->store(false);
        return w.shared.quit.load() ? Flow::Quit : Flow::NextPass;
    }
    if (w.drain_busy("model-load"))
        return Flow::Quit;
    // A recording may have begun during the long preparation. The recogniser is not swapped under
    // it; the result is dropped and prepared again later.
    if (w.engine->recording()) {
        w.reload_wanted = true;
        return Flow::NextPass;
    }
    return w.shared.runtime.with_lock([&](const RuntimeState &runtime) {
        if (w.shared.quit.load())
            return Flow::Quit;
        // Checked again because the lock was free since the preparation ended; it is now held
        // until the swap is done.
        if (runtime.config_generation != generation || cancel->is_cancelled()) {
            clear_download(w.shared);
            set_status(w.shared, std::string(w.engine->asr_name()));
            return Flow::NextPass;
        }
        if (prepared)
            return install_reloaded(w, std::move(*prepared));
        const std::string message = prepared.error().message();
        const std::string text = prepared.error().user_text();
        log::error(log_target, "model reload failed: {}", message);
        clear_download(w.shared);
        set_status(w.shared, fmt::format("Model error: {}", text));
        // Dictation then fails with this attempt's reason, not an older one's.
        (void)w.engine->swap_asr(std::make_unique<UnavailableAsr>(message), {});
        w.model_final = !retryable(prepared.error());
        // An attempt before the planned retry came (the user's Retry) leaves the automatic
        // schedule where it was: it neither counts as one of its attempts nor moves the retry
        // already planned, so asking again never makes the wait longer.
        const bool before_planned_retry = w.model_retry_at && *w.model_retry_at > w.clock_now();
        if (w.model_final) {
            w.model_retry_at.reset();
        } else if (!before_planned_retry) {
            // The last delay repeats once the schedule is used up: with four entries, attempts 0
            // to 5 give indexes 0, 1, 2, 3, 3, 3. The schedule must hold at least one delay.
            const auto index =
                std::min<std::uint64_t>(w.model_retry_attempts, w.timings.model_retry.size() - 1);
            w.model_retry_at = w.clock_now() + w.timings.model_retry[index];
            // The counter stops at its maximum, since wrapping to 0 would return to the first
            // delay.
            if (w.model_retry_attempts != std::numeric_limits<std::uint64_t>::max())
                ++w.model_retry_attempts;
        }
        set_status_notice(w.shared, fmt::format("Could not load the speech model: {}", text));
        publish_model_failure(w, prepared.error());
        w.shared.ready->store(false);
        return Flow::Continue;
    });
}

} // namespace quillsong::engine_worker

namespace quillsong {

// Returns nothing when quitting or when generation is out of date, and the caller must then not
// prepare. A caller that gets a signal calls end_model_preparation with the same generation
// afterwards.
std::optional<CancelSignal> begin_model_preparation(AppShared &shared, std::uint64_t generation,
                                                    const Config &config) {
    return shared.runtime.with_lock([&](RuntimeState &runtime) -> std::optional<CancelSignal> {
        // Read under the lock: stop_engine_work sets the flag before it takes the lock to cancel,
        // so either it cancels this registration or this sees the flag.
        if (shared.quit.load() || runtime.config_generation != generation)
            return std::nullopt;
        if (runtime.pending_model_preparation)
            runtime.pending_model_preparation->cancel.cancel();
        // A new attempt is under way: the page shows it instead of the last failure.
        shared.model_failure.with_lock([](std::optional<ModelFailure> &slot) { slot.reset(); });
        CancelSignal cancel;
        // Others cancel through the registered copy while the worker watches the returned one, so
        // the two must share their state.
        runtime.pending_model_preparation =
            PendingModelPreparation{config.model, config.language, cancel, generation};
        return cancel;
    });
}

// The caller holds the runtime lock. The generation test keeps a late attempt for generation 4
// from removing the registration of generation 5.
void end_model_preparation(RuntimeState &runtime, std::uint64_t generation) {
    if (runtime.pending_model_preparation &&
        runtime.pending_model_preparation->owner_generation == generation)
        runtime.pending_model_preparation.reset();
}

} // namespace quillsong
