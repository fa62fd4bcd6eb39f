#include "app/app_shared.h"

#include <utility>

namespace quillsong {

AppShared::AppShared(const Config &loaded)
    : runtime(RuntimeState{std::nullopt, std::nullopt, 0, loaded}),
      onboarded_flag(loaded.onboarded), toggle_mode(loaded.talk_mode == "toggle"),
      cue_sounds_on(loaded.cue_sounds) {}

void push_ipc_reply(AppShared &shared, ConfigResult reply) {
    shared.config_results.with_lock(
        [&](std::deque<ConfigResult> &results) { results.push_back(std::move(reply)); });
}

void post_settings_saved_notice(AppShared &shared, std::optional<std::uint64_t> request_id,
                                const Config &applied) {
    if (request_id) {
        push_ipc_reply(shared, ConfigResult{*request_id, true, true, "Saved", applied});
        return;
    }
    shared.settings_result.with_lock([](std::optional<SettingsResult> &slot) {
        slot = SettingsResult{true, "Saved"};
    });
}

} // namespace quillsong
