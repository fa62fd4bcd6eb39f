/*
 * Publishes results from worker threads to the pages and wakes the event loop to collect them.
 * Each publisher fills its slot first and calls wake_ui after, since a pass that ran before the
 * slot was filled would find nothing and the loop could sleep on.
 */
#include "app/app_shared.h"

#include "core/log.h"
#include "core/model_catalogue.h"

#include <utility>

namespace quillsong {

AppShared::AppShared(const Config &loaded)
    : runtime(RuntimeState{std::nullopt, 0, loaded}), toggle_mode(loaded.talk_mode == "toggle"),
      cue_sounds(loaded.cue_sounds), onboarded(onboarded_at_startup(loaded)) {}

bool onboarded_at_startup(const Config &config) {
    // A chosen model is enough whatever the language; with onboarded set, an empty model and a
    // language missing from the table, the result is false.
    return config.onboarded && (!config.model.empty() || find_language(config.language));
}

void set_status_notice(AppShared &shared, std::string text) {
    shared.runtime_error.with_lock(
        [&](std::optional<std::string> &slot) { slot = std::move(text); });
    wake_ui(shared);
}

void wake_ui(AppShared &shared) {
    shared.ui_waker.with_lock([](const std::function<void()> &waker) {
        // Called under the lock, so the waker cannot be replaced mid-call; with none installed,
        // the wake is dropped.
        if (waker)
            waker();
    });
}

void join_worker(WorkerThread &worker, std::string_view pool_name) {
    if (auto failure = worker.join()) {
        log::error("quillsong_app", "{} worker panicked", pool_name);
        log::error("quillsong_app", "{} worker failure: {}", pool_name, *failure);
    }
}

void push_ipc_reply(AppShared &shared, ConfigResult reply) {
    shared.config_results.with_lock(
        [&](std::deque<ConfigResult> &results) { results.push_back(std::move(reply)); });
    wake_ui(shared);
}

void post_settings_saved_notice(AppShared &shared, std::optional<std::uint64_t> request_id,
                                const Config &applied) {
    // Only a reply to a request carries the applied settings and is queued; the other notice
    // overwrites an unread one.
    if (request_id) {
        push_ipc_reply(shared, ConfigResult{*request_id, true, true, "Saved", applied});
        return;
    }
    shared.settings_result.with_lock([](std::optional<SettingsResult> &slot) {
        slot = SettingsResult{true, "Saved"};
    });
    wake_ui(shared);
}

} // namespace quillsong
