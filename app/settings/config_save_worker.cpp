#include "app/settings/config_save_worker.h"

#include "app/settings/settings_store.h"
#include "core/log.h"
#include "core/model_catalogue.h"
#include "core/safe_file.h"
#include "core/trigger_json.h"
#include "core/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quillsong {

namespace {

using Json = nlohmann::json;

constexpr std::string_view log_target = "quillsong_app::webui";

constexpr std::uint64_t min_record_ms_low = 50;
constexpr std::uint64_t min_record_ms_high = 5000;
constexpr std::uint64_t correction_window_ms_low = 2000;
constexpr std::uint64_t correction_window_ms_high = 30000;

const Json *member(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string *string_member(const Json &object, const char *key) {
    const Json *value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string &>()
                                                  : nullptr;
}

// A JSON integer that is not negative; fractions, exponents and negative numbers are not.
std::optional<std::uint64_t> non_negative_integer_member(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::string_view state_word(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

Result<void, std::string> merge_trigger_lists(const Json &object, Config &working) {
    const std::array<std::pair<const char *, std::vector<Trigger> *>, 3> lists = {{
        {"talk", &working.talk},
        {"send", &working.send},
        {"teach", &working.teach},
    }};
    for (const auto &[key, list] : lists) {
        auto parsed = TRY(validate_trigger_actions(member(object, key)));
        if (parsed)
            *list = std::move(*parsed);
    }
    return {};
}

bool is_allowed_model(std::string_view language, std::string_view model) {
    const auto allowed = allowed_models_for(language);
    return allowed && std::find(allowed->begin(), allowed->end(), model) != allowed->end();
}

// A new language clears the model; a model sent with a new language must be one the user may
// pick for it, so that a page holding a stale model for the old language cannot slip it in.
void merge_language_and_model(const Json &object, const Config &current, Config &working) {
    bool language_changed = false;
    if (const auto *language = string_member(object, "language")) {
        working.language = *language;
        if (working.language != current.language) {
            language_changed = true;
            working.model.clear();
        }
    }
    if (const auto *model = string_member(object, "model")) {
        if (!language_changed || model->empty() || is_allowed_model(working.language, *model))
            working.model = *model;
    }
}

void merge_scalars(const Json &object, Config &working) {
    const std::array<std::pair<const char *, bool Config::*>, 6> flags = {{
        {"live_caption", &Config::live_caption},
        {"cue_sounds", &Config::cue_sounds},
        {"paste_insert", &Config::paste_insert},
        {"onboarded", &Config::onboarded},
        {"autostart", &Config::autostart},
        {"smart_meeting_reminders", &Config::smart_meeting_reminders},
    }};
    for (const auto &[key, field] : flags) {
        const Json *value = member(object, key);
        if (value != nullptr && value->is_boolean())
            working.*field = value->get<bool>();
    }
    if (const auto window = non_negative_integer_member(object, "correction_window_ms")) {
        working.correction_window_ms =
            *window == 0 ? 0
                         : static_cast<std::uint32_t>(std::clamp(*window, correction_window_ms_low,
                                                                 correction_window_ms_high));
    }
    if (const auto min_record = non_negative_integer_member(object, "min_record_ms"))
        working.min_record_ms = static_cast<std::uint32_t>(
            std::clamp(*min_record, min_record_ms_low, min_record_ms_high));
    if (const auto *device = string_member(object, "input_device")) {
        if (device->empty())
            working.input_device.reset();
        else
            working.input_device = *device;
    }
    const std::array<std::pair<const char *, std::string Config::*>, 3> texts = {{
        {"ui_lang", &Config::ui_lang},
        {"overlay_style", &Config::overlay_style},
        {"talk_mode", &Config::talk_mode},
    }};
    for (const auto &[key, field] : texts) {
        if (const auto *text = string_member(object, key))
            working.*field = *text;
    }
}

// The page may send identities in any case and with stray spaces; they are stored trimmed, in
// lower case, once each.
Result<void, std::string> merge_ignored_meeting_apps(const Json &object, Config &working) {
    const Json *value = member(object, "ignored_meeting_apps");
    if (value == nullptr)
        return {};
    if (!value->is_array())
        return fail(std::string("ignored meeting applications must be a list"));
    if (value->size() > max_ignored_meeting_apps)
        return fail(fmt::format("at most {} meeting applications can be ignored",
                                max_ignored_meeting_apps));
    std::vector<std::string> taken;
    for (const Json &element : *value) {
        if (!element.is_string())
            return fail(std::string("ignored meeting application identity is invalid"));
        std::string identity(unicode::trim(element.get_ref<const std::string &>()));
        for (char &c : identity) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (identity.size() > max_meeting_app_identity_bytes)
            return fail(std::string("ignored meeting application identity is too long"));
        if (std::find(taken.begin(), taken.end(), identity) == taken.end())
            taken.push_back(std::move(identity));
    }
    working.ignored_meeting_apps = std::move(taken);
    return {};
}

Result<void, std::string> merge_settings_object(const Json &object, const Config &current,
                                                Config &working) {
    TRY(merge_trigger_lists(object, working));
    merge_language_and_model(object, current, working);
    merge_scalars(object, working);
    TRY(merge_ignored_meeting_apps(object, working));
    return {};
}

bool lists_overlap(const std::vector<Trigger> &first, const std::vector<Trigger> &second) {
    for (const auto &a : first) {
        for (const auto &b : second) {
            if (triggers_overlap(a, b))
                return true;
        }
    }
    return false;
}

Result<void, std::string> check_working_copy(const Config &working) {
    TRY(working.validate_bounds());
    if (lists_overlap(working.talk, working.send) || lists_overlap(working.talk, working.teach) ||
        lists_overlap(working.send, working.teach))
        return fail(std::string("one physical control cannot be assigned to more than one action"));
    if (working.talk_mode != "hold" && working.talk_mode != "toggle")
        return fail(std::string("unknown talk-key behaviour"));
    if (working.overlay_style != "off" && working.overlay_style != "mini" &&
        working.overlay_style != "classic")
        return fail(std::string("unknown recording-indicator style"));
    if (!resolve_model_id(working.model, working.language))
        return fail(std::string("that language/model combination is not supported"));
    return {};
}

// The request merged into a copy of the current settings, and checked.
Result<Config, std::string> merged_working_copy(const Config &current,
                                                const ConfigSaveRequest &request) {
    Config working = current;
    if (request.settings.is_object())
        TRY(merge_settings_object(request.settings, current, working));
    TRY(check_working_copy(working));
    return working;
}

void publish(const ConfigSaveContext &context, const std::function<void(Config &)> &change) {
    context.settings.with_lock([&](Config &shared) { change(shared); });
}

// Launch at login follows the working copy, then the file is written, conditional on it still
// holding on_disk; when the write fails the login entry goes back to what it was. A failed change
// leaves the shared autostart showing what the system now does. Runs with the runtime state free,
// so the engine worker never waits for the login entry or the file (and its lock file, which
// another process may hold); the save-in-flight mark keeps the engine worker's rollbacks out
// meanwhile, and no other writer changes the shared settings.
Result<void, std::string> write_accepted(const ConfigSaveContext &context, const Config &on_disk,
                                         const Config &current, const Config &working) {
    const auto reconcile_autostart = [&] {
        const bool system_state = context.launch_at_login.matches_current_exe();
        publish(context, [&](Config &shared) { shared.autostart = system_state; });
        return system_state;
    };
    const bool autostart_changed = working.autostart != current.autostart;
    if (autostart_changed) {
        if (auto changed = context.launch_at_login.set(working.autostart); !changed) {
            const bool system_state = reconcile_autostart();
            return fail(fmt::format("could not change launch at login: {}; the control was "
                                    "reconciled to the operating-system state ({})",
                                    changed.error(), state_word(system_state)));
        }
    }
    if (auto saved = save_settings_in_root(context.data_root, on_disk, working); !saved) {
        if (!autostart_changed)
            return fail(saved.error().message);
        auto restored = context.launch_at_login.set(current.autostart);
        if (restored)
            return fail(saved.error().message);
        const bool system_state = reconcile_autostart();
        return fail(fmt::format("{}; restoring the previous launch-at-login state also failed: "
                                "{}; the control was reconciled to the operating-system state ({})",
                                saved.error().message, restored.error(), state_word(system_state)));
    }
    return {};
}

std::optional<std::uint64_t> request_id_of(std::uint64_t id) {
    if (id == 0)
        return std::nullopt;
    return id;
}

void answer_refusal(const ConfigSaveContext &context, std::optional<std::uint64_t> request_id,
                    std::string text, bool generation_bound, Config settings) {
    if (request_id) {
        push_ipc_reply(context.shared, ConfigResult{*request_id, false, generation_bound,
                                                    std::move(text), std::move(settings)});
        return;
    }
    context.shared.settings_result.with_lock([&](std::optional<SettingsResult> &slot) {
        slot = SettingsResult{false, std::move(text)};
    });
    wake_ui(context.shared);
}

// Hands settings to the engine worker as the next generation. A preparation for a model these
// settings no longer want is wasted work: it is stopped.
void stage_settings(AppShared &shared, RuntimeState &runtime, Config settings,
                    std::optional<std::uint64_t> request_id, bool answer_when_applied) {
    shared.onboarded = settings.onboarded;
    if (auto &pending = runtime.pending_model_preparation) {
        if (resolve_model_id(settings.model, settings.language) !=
            resolve_model_id(pending->model, pending->language)) {
            pending->cancel.cancel();
            pending.reset();
        }
    }
    runtime.config_generation += 1;
    shared.engine_inbox.post_settings(StagedSettings{std::move(settings), runtime.config_generation,
                                                     request_id, answer_when_applied});
}

// The settings file as it is now, when it is valid; nothing when it cannot be read or is
// invalid. Read with no lock held; launch at login is left as the file says.
std::optional<Config> read_settings_file(const ConfigSaveContext &context) {
    const auto path = settings_path_in(context.data_root);
    auto text = read_text_file_limited(path, settings_size_limit);
    if (!text || !check_config_version(path, *text))
        return std::nullopt;
    auto parsed = parse_settings_document(*text);
    if (!parsed)
        return std::nullopt;
    auto disk = check_loaded_config(path, std::move(*parsed));
    if (!disk)
        return std::nullopt;
    return std::move(*disk);
}

// The file as read (disk), when someone changed it outside the application since this process
// last read or wrote it. Such a file cannot be saved over (every save is conditional on the
// record last seen), so it is taken as the settings in force instead: the user's next change
// then saves. An invalid or unreadable file is left alone.
std::optional<Config> settings_changed_outside(std::optional<Config> disk,
                                               const RuntimeState &runtime, bool system_autostart) {
    if (!disk)
        return std::nullopt;
    // Launch at login follows the system, whatever the file says.
    disk->autostart = system_autostart;
    Config last_seen = runtime.settings_on_disk;
    last_seen.autostart = system_autostart;
    auto equal = settings_equal(*disk, last_seen);
    if (!equal || *equal)
        return std::nullopt;
    return disk;
}

// Ends a request whose save failed, with the runtime state held: refused and answered, or, when
// the file was changed outside the application, answered and its settings staged (true then).
bool refuse_locked(const ConfigSaveContext &context, RuntimeState &runtime,
                   const ConfigSaveRequest &request, const std::string &error,
                   std::optional<Config> disk) {
    log::error(log_target, "save config: {}", error);
    Config now = context.settings.with_lock([](const Config &shared) { return shared; });
    auto outside = settings_changed_outside(std::move(disk), runtime, now.autostart);
    if (!outside) {
        answer_refusal(context, request_id_of(request.request_id),
                       fmt::format("Could not save settings: {}", error), false, std::move(now));
        return false;
    }
    log::warn(log_target, "settings at {} changed outside this window; using them as they are",
              settings_path_in(context.data_root).string());
    runtime.settings_on_disk = *outside;
    publish(context, [&](Config &shared) { shared = *outside; });
    answer_refusal(context, request_id_of(request.request_id),
                   fmt::format("Could not save settings: {}; the settings in the file are in use "
                               "now, so make your change again",
                               error),
                   false, *outside);
    stage_settings(context.shared, runtime, std::move(*outside), std::nullopt, false);
    return true;
}

// A request merged into the current settings, and what it is written against, taken under the
// runtime state's lock.
struct SaveSnapshot {
    Config current;
    Config on_disk;
    Result<Config, std::string> working;
};

// Takes back a save's in-flight mark however the request ends, after its outcome is published, so
// that a rollback is kept out until then and never for ever.
class SaveInFlight {
public:
    explicit SaveInFlight(AppShared &shared) : m_shared(shared) {}
    SaveInFlight(const SaveInFlight &) = delete;
    SaveInFlight &operator=(const SaveInFlight &) = delete;
    ~SaveInFlight() {
        m_shared.runtime.with_lock([](RuntimeState &runtime) { runtime.saves_in_flight -= 1; });
    }

private:
    AppShared &m_shared;
};

// Steps a request through: merges and checks it and marks a save in flight under the runtime
// state's lock, writes with no lock held, then publishes the outcome under the lock again, so the
// engine worker never waits for the file. True when settings were staged for the engine worker
// (the request's, or those of a file changed outside). Fails only when the generations are used
// up.
Result<bool, std::string> handle_request(const ConfigSaveContext &context,
                                         const ConfigSaveRequest &request) {
    auto snapshot = context.shared.runtime.with_lock(
        [&](RuntimeState &runtime) -> Result<SaveSnapshot, std::string> {
            const Config current = context.settings.with_lock([](const Config &c) { return c; });
            SaveSnapshot taken{current, runtime.settings_on_disk,
                               merged_working_copy(current, request)};
            if (taken.working) {
                // Checked before anything changes, so that the stopped worker leaves no
                // half-done save.
                if (runtime.config_generation == std::numeric_limits<std::uint64_t>::max())
                    return fail(std::string("config generation exhausted"));
                runtime.saves_in_flight += 1;
            }
            return taken;
        });
    if (!snapshot)
        return fail(snapshot.error());
    Result<Config, std::string> &working = snapshot->working;
    std::optional<SaveInFlight> in_flight;
    if (working) {
        in_flight.emplace(context.shared);
        if (auto written = write_accepted(context, snapshot->on_disk, snapshot->current, *working);
            !written)
            working = fail(std::move(written.error()));
    }
    std::optional<Config> disk;
    if (!working)
        disk = read_settings_file(context);
    return context.shared.runtime.with_lock([&](RuntimeState &runtime) {
        if (!working)
            return refuse_locked(context, runtime, request, working.error(), std::move(disk));
        runtime.settings_on_disk = *working;
        publish(context, [&](Config &shared) { shared = *working; });
        stage_settings(context.shared, runtime, std::move(*working),
                       request_id_of(request.request_id), true);
        return true;
    });
}

} // namespace

Result<void, std::string> handle_config_save_request(const ConfigSaveContext &context,
                                                     const ConfigSaveRequest &request) {
    const bool accepted = TRY(handle_request(context, request));
    if (accepted)
        context.shared.engine_inbox.request_model_reload();
    return {};
}

void run_config_save_worker(Receiver<ConfigSaveRequest> requests, const ConfigSaveContext &context,
                            std::stop_token stop) {
    while (!stop.stop_requested()) {
        auto request = requests.recv(stop);
        if (!request)
            return;
        if (auto handled = handle_config_save_request(context, *request); !handled) {
            log::error(log_target, "settings-save worker stops: {}", handled.error());
            return;
        }
    }
}

IoResult<WorkerThread> spawn_config_save_worker(Receiver<ConfigSaveRequest> requests,
                                                const ConfigSaveContext &context,
                                                std::stop_token stop) {
    return spawn_thread(std::string(config_save_thread_name),
                        [requests = std::move(requests), context, stop]() mutable {
                            run_config_save_worker(std::move(requests), context, stop);
                        });
}

RollbackOutcome rollback_settings_apply(const ConfigSaveContext &context, TriggerBindings &bindings,
                                        std::string_view message, const Config &accepted,
                                        const Config &previous, std::uint64_t generation,
                                        std::optional<std::uint64_t> request_id) {
    const auto path = settings_path_in(context.data_root);
    const bool autostart_differs = previous.autostart != accepted.autostart;
    // What the settings go back to, and what the page is sent with the answer.
    Config restored = previous;
    std::string text;
    const RollbackOutcome outcome = context.shared.runtime.with_lock([&](RuntimeState &runtime) {
        if (runtime.saves_in_flight > 0)
            return RollbackOutcome::Deferred;
        if (runtime.config_generation != generation)
            return RollbackOutcome::Superseded;
        std::optional<std::string> compare_error;
        std::optional<std::string> write_error;
        // Copied, then published below: the file write runs with the shared settings lock free.
        const Config shared = context.settings.with_lock([](const Config &now) { return now; });
        const bool unchanged = [&] {
            // A refused save may have set autostart from the system state since; that is no
            // newer save, so it must not stop the rollback (the save would go unanswered).
            Config current = shared;
            current.autostart = accepted.autostart;
            auto equal = settings_equal(current, accepted);
            if (!equal) {
                compare_error = equal.error();
                restored = shared;
                return true;
            }
            if (!*equal)
                return false;
            // Launch at login is put back below only where the two records differ in it.
            // Otherwise the system state is left alone, and so is the autostart that shows it:
            // the previous record may predate what a refused save found the system doing.
            if (!autostart_differs)
                restored.autostart = shared.autostart;
            if (auto saved = save_settings(path, runtime.settings_on_disk, restored); saved)
                runtime.settings_on_disk = restored;
            else
                write_error = saved.error().message;
            publish(context, [&](Config &now) { now = restored; });
            return true;
        }();
        if (!unchanged)
            return RollbackOutcome::Superseded;
        if (compare_error) {
            text = fmt::format("{} Quillsong also could not restore the accepted settings on "
                               "disk: {}",
                               message, *compare_error);
            return RollbackOutcome::RolledBack;
        }
        bindings.replace({previous.talk, previous.send, previous.teach});
        context.shared.toggle_mode = previous.talk_mode == "toggle";
        context.shared.cue_sounds = previous.cue_sounds;
        context.shared.onboarded = previous.onboarded;
        text = std::string(message);
        if (write_error)
            text += fmt::format(" Quillsong could not restore the accepted settings on disk: {}",
                                *write_error);
        if (autostart_differs) {
            if (auto put_back = context.launch_at_login.set(previous.autostart); !put_back) {
                const bool system_state = context.launch_at_login.matches_current_exe();
                publish(context, [&](Config &now) { now.autostart = system_state; });
                restored.autostart = system_state;
                text += fmt::format(" Quillsong also could not restore the accepted startup "
                                    "setting: {}. The control was reconciled to the "
                                    "operating-system state ({}).",
                                    put_back.error(), state_word(system_state));
            }
        }
        return RollbackOutcome::RolledBack;
    });
    if (outcome == RollbackOutcome::RolledBack)
        answer_refusal(context, request_id, std::move(text), true, std::move(restored));
    return outcome;
}

} // namespace quillsong
