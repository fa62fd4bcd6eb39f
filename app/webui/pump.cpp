#include "app/webui/pump.h"

#include "app/dictionary/replacement_rules.h"
#include "app/webui/dictionary_save.h"
#include "app/webui/page_json.h"
#include "app/webui/page_workers.h"
#include "app/webui/settings_init.h"
#include "core/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <utility>

namespace quillsong::webui {

namespace {

constexpr std::string_view log_target = "quillsong_app::webui";

template <class T> std::optional<T> take(Guarded<std::optional<T>> &slot) {
    return slot.with_lock(
        [](std::optional<T> &value) { return std::exchange(value, std::nullopt); });
}

template <class T> T copy(const Guarded<T> &slot) {
    return slot.with_lock([](const T &value) { return value; });
}

Json finite_or_null(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json download_json(const std::optional<DownloadProgress> &progress) {
    if (!progress)
        return nullptr;
    return {{"label", progress->label.value_or(std::string())},
            {"pct", finite_or_null(progress->percent)},
            {"done", finite_or_null(progress->megabytes_done)},
            {"total", finite_or_null(progress->megabytes_total)}};
}

// The failure with the whole seconds left until the automatic retry, rounded up so that the page
// never says 0 before the retry is due.
Json model_failure_json(const std::optional<ModelFailure> &failure,
                        std::chrono::steady_clock::time_point now) {
    if (!failure)
        return nullptr;
    Json retry_in = nullptr;
    if (failure->retry_at) {
        const auto left = std::max(*failure->retry_at - now, std::chrono::steady_clock::duration{});
        retry_in = std::chrono::ceil<std::chrono::seconds>(left).count();
    }
    return {{"text", failure->text},
            {"retry_in_s", retry_in},
            {"retryable", failure->retryable},
            {"sequence", failure->sequence}};
}

Json offer_json(const std::optional<UpdateOffer> &offer) {
    if (!offer)
        return nullptr;
    return {{"version", offer->version},
            {"url", offer->url},
            {"notes", offer->notes},
            {"sha256", offer->sha256},
            {"size", offer->size}};
}

Json history_json(const std::deque<DictationHistoryEntry> &history) {
    auto array = Json::array();
    for (const auto &entry : history)
        array.push_back({{"at", entry.unix_seconds}, {"text", entry.text}});
    return array;
}

std::string json_text(const Json &value) {
    return to_page_json(value);
}

// {"conflict","msg","ok","request_id","revision","rules"}; "revision" and "rules" are null
// together when the answer carries no rules.
Json dictionary_answer(const DictionaryResult &result) {
    const bool has_rules = !result.revision.empty();
    return {{"conflict", result.conflict},
            {"msg", result.message},
            {"ok", result.ok},
            {"request_id", result.request_id},
            {"revision", has_rules ? Json(result.revision) : Json(nullptr)},
            {"rules", has_rules ? rules_json(result.rules) : Json(nullptr)}};
}

// A member of a page object, or null when it has none.
Json member(const Json &object, const char *key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found != object.end() ? *found : Json(nullptr);
}

std::size_t array_size(const Json &value) {
    return value.is_array() ? value.size() : 0;
}

// What the meetings panel was given, without a title or a line of text: which meetings it lists
// and in which state, what a search found, which meeting is open with how many speakers and
// lines, and what the user was told.
Json meetings_record(const Json &object) {
    Json rows = Json::array();
    if (const Json listed = member(object, "meetings"); listed.is_array())
        for (const auto &row : listed)
            rows.push_back({{"id", member(row, "id")}, {"status", member(row, "status")}});
    Json hits = Json::array();
    if (const Json found = member(object, "search"); found.is_array())
        for (const auto &hit : found)
            hits.push_back(member(hit, "id"));
    Json detail = nullptr;
    if (const Json open = member(object, "detail"); open.is_object())
        detail = {{"id", member(open, "id")},
                  {"status", member(open, "status")},
                  {"speakers", array_size(member(open, "speakers"))},
                  {"lines", array_size(member(open, "segments"))}};
    return {{"active", member(object, "active")}, {"phase", member(object, "phase")},
            {"meetings", std::move(rows)},        {"search", std::move(hits)},
            {"detail", std::move(detail)},        {"notice", member(object, "notice")},
            {"error", member(object, "error")}};
}

} // namespace

Json build_status(AppShared &shared, const MeetingPort &meetings) {
    const auto totals = copy(shared.totals);
    auto download = copy(shared.update_download);
    if (!download)
        download = copy(shared.model_download);
    const auto check = take(shared.update_check_state);
    return {
        {"listening", shared.recording.load()},
        {"model", copy(shared.status)},
        {"update", offer_json(copy(shared.update_offer))},
        {"update_check", check ? Json(*check) : Json(nullptr)},
        {"ready", shared.ready->load()},
        {"meeting_active", meetings.active()},
        {"meeting_transcribing", meetings.transcribing()},
        {"onboarded", shared.onboarded.load()},
        {"permissions_ok", shared.permissions_ok.load()},
        {"sound_server", shared.sound_server_ok.load()},
        {"wayland", shared.wayland_session.load()},
        {"totals",
         {{"dictations", totals.dictations}, {"words", totals.words}, {"chars", totals.chars}}},
        {"history", history_json(copy(shared.history))},
        {"download", download_json(download)},
        {"model_failure",
         model_failure_json(copy(shared.model_failure), std::chrono::steady_clock::now())},
        {"held_triggers", copy(shared.held_triggers)},
    };
}

void PagePump::page_load_started() {
    m_state = PageState::Loading;
    ++m_load;
}

void PagePump::page_released() {
    m_state = PageState::Released;
    ++m_load;
}

void PagePump::correction_learned(std::string result) {
    m_corrections_for_main.push_back(std::move(result));
}

void PagePump::page_reported_ready() {
    m_state = PageState::InitPending;
    ++m_load;
    m_init_attempts = 0;
    m_init_given_up = false;
    m_answers_with_init.clear();
    m_answers_again.clear();
    forget_delivered();
}

// A freshly loaded page, or one whose init threw, knows nothing yet: it gets the status and the
// meetings again.
void PagePump::forget_delivered() {
    m_last_status.clear();
    m_last_download.clear();
    m_meetings_generation = 0;
}

void PagePump::retry_failed_init() {
    const auto failed_load = std::exchange(m_failures->init_load, std::nullopt);
    if (!failed_load || *failed_load != m_load || m_state != PageState::Ready)
        return;
    if (m_init_attempts >= init_attempt_limit) {
        log::error(log_target,
                   "settings page: init failed {} times; the page stays without its settings "
                   "until it reloads; answers given to it dropped: {}",
                   m_init_attempts, m_answers_with_init.size());
        m_init_given_up = true;
        m_answers_with_init.clear();
        return;
    }
    log::warn(log_target, "settings page: init failed; delivering config again");
    m_state = PageState::InitPending;
    m_answers_again = std::exchange(m_answers_with_init, {});
    forget_delivered();
}

void PagePump::call(const std::string &script) {
    // A page that cannot run the script loses only this call; the slot was emptied already.
    (void)m_context.page.evaluate(script);
}

// A one-shot answer leaves its slot for good: the pass that sent an init keeps a copy, to give it
// again should that init turn out to have thrown.
void PagePump::call_one_shot(std::string script) {
    call(script);
    if (m_init_this_pass)
        m_answers_with_init.push_back(std::move(script));
}

bool PagePump::deliver_init() {
    std::optional<Config> config;
    if (!m_context.settings.try_with_lock([&](const Config &current) { config = current; }))
        return false;
    // The init never waits for a read: it carries what was measured last and no rules, and the
    // page gets each new read once it is in.
    take_measures();
    const SettingsInitInputs inputs{
        *config,   m_devices,       std::nullopt,      m_context.hardware,
        m_data_mb, m_context.panel, m_tray_note_given,
    };
    m_devices_fresh = false;
    m_data_fresh = false;
    m_dictionary.reset();
    ++m_inits;
    m_devices_read.wanted = true;
    m_data_read.wanted = true;
    m_dictionary_read.wanted = true;
    log::info(log_target, "settings page ready; delivering config");
    ++m_init_attempts;
    (void)m_context.page.evaluate(
        fmt::format("window.quillsongInit({})", settings_init_json(inputs)),
        [failures = std::weak_ptr(m_failures), load = m_load,
         &shared = m_context.shared](std::string) {
            // The retry is the next pass's, and the loop may be at rest by now.
            if (auto live = failures.lock()) {
                live->init_load = load;
                wake_ui(shared);
            }
        });
    return true;
}

// Takes what the workers read; a measure the page was not given yet is marked fresh.
void PagePump::take_measures() {
    auto measures =
        m_measures->with_lock([](Measures &slot) { return std::exchange(slot, Measures{}); });
    if (measures.devices_done)
        m_devices_read.running = false;
    if (measures.devices) {
        m_devices_fresh = m_devices_fresh || *measures.devices != m_devices;
        m_devices = std::move(*measures.devices);
    }
    if (measures.data_done)
        m_data_read.running = false;
    if (measures.data_mb) {
        m_data_fresh = m_data_fresh || *measures.data_mb != m_data_mb;
        m_data_mb = *measures.data_mb;
    }
    if (measures.dictionary_done) {
        m_dictionary_read.running = false;
        // A read started before the last init may be older than what the page saved since.
        if (m_dictionary_read_for == m_inits)
            m_dictionary = std::move(measures.dictionary);
    }
}

// Starts one kind of read on a page worker, when wanted and none of its kind runs.
void PagePump::start_read(Read &read, std::string_view what, std::move_only_function<void()> body) {
    if (!read.wanted || read.running)
        return;
    auto started =
        spawn_ipc_worker(m_context.shared, std::string(ipc_thread_name), std::move(body));
    if (!started) {
        if (!std::exchange(read.refusal_said, true))
            log::warn(log_target, "settings page: {} waits for a page worker: {}", what,
                      started.error());
        return;
    }
    read.wanted = false;
    read.running = true;
    read.refusal_said = false;
}

void PagePump::start_measures() {
    // A read that throws ends with no value: the page keeps what it has, and the next init reads
    // again.
    const auto caught = [](std::string_view what, auto read) -> std::optional<decltype(read())> {
        try {
            return read();
        } catch (const std::exception &e) {
            log::warn(log_target, "settings page: {} failed: {}", what, e.what());
        }
        return std::nullopt;
    };
    start_read(m_devices_read, "the microphone list",
               [slot = m_measures, &microphones = m_context.microphones, caught] {
                   auto devices = caught("the microphone list", [&] { return microphones.list(); });
                   slot->with_lock([&](Measures &measures) {
                       measures.devices_done = true;
                       measures.devices = std::move(devices);
                   });
               });
    start_read(m_data_read, "the data folder's size",
               [slot = m_measures, measure = m_context.data_megabytes, root = m_context.data_root,
                &quit = m_context.shared.quit, caught] {
                   // A walk cut short by the quit is no size: nobody is shown it.
                   auto megabytes =
                       caught("the data folder's size", [&] { return measure(root, &quit); });
                   if (quit.load())
                       megabytes.reset();
                   slot->with_lock([&](Measures &measures) {
                       measures.data_done = true;
                       measures.data_mb = megabytes;
                   });
               });
    if (m_dictionary_read.wanted && !m_dictionary_read.running)
        m_dictionary_read_for = m_inits;
    start_read(m_dictionary_read, "the dictionary",
               [slot = m_measures, root = m_context.data_root] {
                   // Whatever throws, the read ends: one left running would keep every later page
                   // waiting for its rules.
                   std::optional<Result<RulesDocument, std::string>> dictionary;
                   try {
                       dictionary = load_user_replacement_rules(root);
                       if (!*dictionary) {
                           log::warn(log_target, "settings page: dictionary unavailable: {}",
                                     dictionary->error());
                           dictionary = fail(unusable_rules_notice(root));
                       }
                   } catch (const std::exception &e) {
                       log::warn(log_target, "settings page: the dictionary failed: {}", e.what());
                       try {
                           // Why it failed, rather than what is said of a file found unusable.
                           dictionary =
                               fail(fmt::format("the dictionary could not be read: {}", e.what()));
                       } catch (const std::exception &) {
                           dictionary.reset();
                       }
                   }
                   slot->with_lock([&](Measures &measures) {
                       measures.dictionary_done = true;
                       measures.dictionary = std::move(dictionary);
                   });
               });
}

// A measure equal to what the page holds is not sent again. A page whose init was given up has
// no settings to show them in; its next init carries them.
void PagePump::deliver_measures() {
    take_measures();
    if (m_init_given_up)
        return;
    if (auto dictionary = std::exchange(m_dictionary, std::nullopt)) {
        const Json arguments = dictionary_arguments(*dictionary);
        call(fmt::format("window.quillsongDict({}, {}, {})", json_text(arguments[0]),
                         json_text(arguments[1]), json_text(arguments[2])));
    }
    if (std::exchange(m_devices_fresh, false)) {
        // The stored choice as the page shows it against this list; null while a save holds the
        // settings, and the page keeps what it shows.
        Json shown = nullptr;
        (void)m_context.settings.try_with_lock([&](const Config &config) {
            shown = shown_input_device(config.input_device, m_devices);
        });
        call(fmt::format("window.quillsongDevices({}, {})", json_text(devices_array(m_devices)),
                         json_text(shown)));
    }
    if (std::exchange(m_data_fresh, false))
        call(fmt::format("window.quillsongDataSize({})", m_data_mb));
}

void PagePump::deliver_captures() {
    // Answers the page failed to take go first: they are older than any still queued.
    auto pending = std::exchange(m_failures->captures, {});
    while (auto result = m_context.capture.take_result())
        pending.push_back({std::move(*result), 0});
    for (auto &capture : pending)
        deliver_capture(std::move(capture));
}

void PagePump::deliver_capture(PendingCapture capture) {
    log::info(log_target, "capture: delivering {} -> {} to the page", capture.result.target,
              capture.result.answer);
    ++capture.attempts;
    const auto script =
        fmt::format("window.quillsongCaptured({}, {})", json_text(capture.result.target),
                    json_text(capture.result.answer));
    const auto failed = [failures = std::weak_ptr(m_failures), capture,
                         &shared = m_context.shared](std::string) {
        auto live = failures.lock();
        if (!live)
            return;
        if (capture.attempts >= capture_attempt_limit) {
            log::warn(log_target, "capture: the page failed to take {} {} times; dropped",
                      capture.result.target, capture.attempts);
            return;
        }
        live->captures.push_back(capture);
        wake_ui(shared);
    };
    if (!m_context.page.evaluate(script, failed))
        log::warn(log_target, "capture: evaluate_script failed: {}",
                  "the page could not run the script");
}

void PagePump::deliver_status() {
    Json fields = build_status(m_context.shared, m_context.meetings);
    // A panel may come and go while the application runs; the page says what closing does now.
    fields["tray"] = !m_context.tray_present || m_context.tray_present();
    auto status = json_text(fields);
    if (status == m_last_status)
        return;
    call(fmt::format("window.quillsongStatus({})", status));
    m_last_status = std::move(status);
    // A model download's progress as the page was given it: the debug log shows what the user
    // saw of a slow or stuck download.
    if (auto download = json_text(fields.at("download")); download != m_last_download) {
        log::debug(log_target, "settings page shows download {}", download);
        m_last_download = std::move(download);
    }
    // Likewise the update the page offers, which decides whether it shows its Update button.
    const Json &offer = fields.at("update");
    if (auto offered = offer.is_null() ? std::string("none") : json_text(offer.at("version"));
        offered != m_last_offer) {
        log::debug(log_target, "settings page shows update offer {}", offered);
        m_last_offer = std::move(offered);
    }
}

void PagePump::deliver_meetings() {
    const auto version = m_context.meetings.version();
    if (version == m_meetings_generation)
        return;
    const Json object = m_context.meetings.page_object();
    call(fmt::format("window.quillsongMeetings({})", json_text(object)));
    m_meetings_generation = version;
    log::debug(log_target, "meetings page shows {}", json_text(meetings_record(object)));
}

void PagePump::deliver_one_shot_answers() {
    // Answers the page could not take go first: they are older than any still in their slots.
    for (auto &again : std::exchange(m_answers_again, {}))
        call_one_shot(std::move(again));
    auto &shared = m_context.shared;
    if (auto teach = take(shared.pending_teach_text))
        call_one_shot(fmt::format("window.quillsongTeach({}, true)", json_text(*teach)));
    if (auto update = take(shared.update_result)) {
        call_one_shot(fmt::format("window.quillsongUpdateResult({}, {})", json_text(update->ok),
                                  json_text(update->message)));
        // What the user was told of an update that was tried, in the debug log beside the cause.
        log::debug(log_target, "settings page shows update result {} {}", json_text(update->ok),
                   update->message);
    }
    if (auto settings = take(shared.settings_result))
        call_one_shot(fmt::format("window.quillsongSettingsResult({}, {})", json_text(settings->ok),
                                  json_text(settings->message)));
    if (auto dictionary = take(shared.dictionary_result))
        call_one_shot(fmt::format("window.quillsongDictionaryResult({})",
                                  json_text(dictionary_answer(*dictionary))));
    for (auto &correction : std::exchange(m_corrections_for_main, {}))
        call_one_shot(fmt::format("window.quillsongCorrectionResult({})", correction));
    auto configs = shared.config_results.with_lock(
        [](std::deque<ConfigResult> &queue) { return std::exchange(queue, {}); });
    for (const auto &result : configs)
        call_one_shot(fmt::format("window.quillsongConfigResult({}, {}, {}, {}, {})",
                                  json_text(result.request_id), json_text(result.ok),
                                  json_text(result.generation_bound), json_text(result.message),
                                  json_text(settings_page_object(result.settings))));
    if (auto copied = take(shared.copy_result))
        call_one_shot(fmt::format("window.quillsongCopyResult({}, {}, {})",
                                  json_text(copied->request_id), json_text(copied->ok),
                                  json_text(copied->message)));
    if (auto error = take(shared.runtime_error))
        call_one_shot(fmt::format("window.quillsongRuntimeError({})", json_text(*error)));
    if (auto set_aside = take(shared.settings_set_aside))
        call_one_shot(fmt::format("window.quillsongSettingsSetAside({})", json_text(*set_aside)));
}

// The review page waits for the answer to its own request whatever the main page is doing; the
// main page's list follows what the review saved once it is ready.
void PagePump::deliver_review_answer() {
    auto reviewed = take(m_context.shared.review_dictionary_result);
    if (!reviewed)
        return;
    const Json answer = dictionary_answer(*reviewed);
    correction_learned(json_text({{"changes", Json::array()},
                                  {"msg", answer["msg"]},
                                  {"ok", answer["ok"]},
                                  {"revision", answer["revision"]},
                                  {"rules", answer["rules"]}}));
    if (m_context.review_page)
        (void)m_context.review_page->evaluate(
            fmt::format("window.quillsongReviewSaveResult({})", json_text(answer)));
}

void PagePump::pump_ui() {
    reap_workers(m_context.shared);
    deliver_review_answer();
    if (m_state == PageState::Loading || m_state == PageState::Released)
        return;
    retry_failed_init();
    m_init_this_pass = m_state == PageState::InitPending;
    if (m_init_this_pass) {
        if (!deliver_init())
            return;
        m_state = PageState::Ready;
        m_answers_with_init.clear();
    }
    // What the reads brought goes out first, so that the reads this pass starts reach the page
    // on a later pass whatever their speed.
    deliver_measures();
    start_measures();
    deliver_captures();
    deliver_status();
    deliver_meetings();
    deliver_one_shot_answers();
}

} // namespace quillsong::webui
