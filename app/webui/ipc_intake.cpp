/*
 * Takes one JSON text posted by a page, checks its size and form, and carries it out according to
 * its "type" member. handle_ipc_message parses the text once and passes it to the dispatcher of
 * the main page or of the review page, which accepts far fewer types. The handlers return nothing
 * to the page: results and refusals go into slots of the shared state or into the log. Work that
 * may wait for a file lock or the clipboard moves to a page-request worker, so a handler must copy
 * what such work needs before the parsed message goes away.
 */
#include "app/webui/ipc_intake.h"

#include "app/webui/dictionary_save.h"
#include "app/webui/page_json.h"
#include "app/webui/page_workers.h"
#include "app/webui/small_actions.h"
#include "core/log.h"
#include "core/unicode.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

namespace quillsong::webui {

namespace {

constexpr std::string_view log_target = "quillsong_app::webui";
constexpr std::size_t key_code_limit = 16384;
constexpr std::size_t ack_which_limit = 128;
constexpr std::size_t page_source_log_limit = 200;

// The debug form of a message's type (or other text member) for logs: quoted with escapes, so a
// page cannot forge log lines; "absent" when the member is missing or not a text.
std::string debug_form(const std::string *text) {
    return text != nullptr ? utf8::debug_quoted(*text) : std::string("absent");
}

// The slot holds one text; a newer error replaces one that has not been picked up yet.
void set_runtime_error(AppShared &shared, std::string text) {
    shared.runtime_error.with_lock(
        [&](std::optional<std::string> &slot) { slot = std::move(text); });
}

void set_update_result(AppShared &shared, bool ok, std::string text) {
    shared.update_result.with_lock([&](std::optional<UpdateResult> &slot) {
        slot = UpdateResult{ok, std::move(text)};
    });
}

void set_settings_result(AppShared &shared, bool ok, std::string text) {
    shared.settings_result.with_lock([&](std::optional<SettingsResult> &slot) {
        slot = SettingsResult{ok, std::move(text)};
    });
}

bool post(IpcContext &context, UiEvent event) {
    return context.ports.events.post(event);
}

// Answers a settings save that could not be queued: a failed entry of the save answers for a
// request id, else the settings-result slot.
void post_settings_busy_notice(IpcContext &context, std::uint64_t request_id) {
    constexpr std::string_view busy =
        "Could not save settings: the settings queue is busy or unavailable";
    // Zero stands for a save without a request id, as change_language queues it, so there is no
    // request to answer by id.
    if (request_id == 0) {
        set_settings_result(context.shared, false, std::string(busy));
        return;
    }
    // Copied under the lock, so the failed reply carries the settings still in force and not the
    // ones that were refused.
    Config current = context.settings.with_lock([](const Config &settings) { return settings; });
    push_ipc_reply(context.shared,
                   ConfigResult{request_id, false, false, std::string(busy), std::move(current)});
}

void save_settings(IpcContext &context, const Json &message) {
    const Json *config = member(message, "config");
    if (config == nullptr)
        return;
    const auto request_id = request_id_member(message, "request_id");
    // The request takes a copy of the member, because the message ends with this call while the
    // queue is emptied later.
    if (context.config_save.try_send(ConfigSaveRequest{*config, request_id}))
        return;
    post_settings_busy_notice(context, request_id);
}

void change_language(IpcContext &context, const Json &message) {
    const auto *language = string_member(message, "lang");
    if (language == nullptr)
        return;
    // Choosing a language also marks the user as onboarded; both go into one patch, so they are
    // queued or refused together.
    Json patch = {{"language", *language}, {"onboarded", true}};
    if (!context.config_save.try_send(ConfigSaveRequest{std::move(patch), 0}))
        set_settings_result(context.shared, false,
                            "Could not save language: the settings queue is busy or unavailable");
}

// The oldest save waiting, or none, and then the worker is no longer counted as running.
std::optional<std::move_only_function<void()>> take_next_save(Guarded<DictionarySaveQueue> &queue) {
    return queue.with_lock(
        [](DictionarySaveQueue &q) -> std::optional<std::move_only_function<void()>> {
            // The test for an empty queue and the clearing of the flag share one lock. Otherwise a
            // save queued between the two would see a running worker and then wait with nobody to
            // run it.
            if (q.saves.empty()) {
                q.worker_running = false;
                return std::nullopt;
            }
            // Taken out of the queue and run by the caller after the lock is released, so new
            // saves can be queued while a file is being synced.
            auto next = std::move(q.saves.front());
            q.saves.pop_front();
            return next;
        });
}

void save_dictionary(IpcContext &context, const Json &message, PageOrigin origin) {
    const auto request_id = request_id_member(message, "request_id");
    // Ids of the review page start at 8000000000000000, so 8000000000000001 passes and 7 does not.
    // A lower id is logged and gets no answer, since the id could belong to the main page.
    if (origin == PageOrigin::Review && request_id < review_request_id_base) {
        log::warn(log_target, "correction-review ipc: rejected an unscoped dictionary request");
        return;
    }
    // Each page has its own slot, so an answer reaches the page that asked.
    auto &slot = origin == PageOrigin::Review ? context.shared.review_dictionary_result
                                              : context.shared.dictionary_result;
    const Json *rules = member(message, "rules");
    // A message without "rules" is checked as a JSON null, which is not an array and is therefore
    // refused with a text for the page.
    auto lines = validate_page_rules(rules != nullptr ? *rules : Json());
    if (!lines) {
        store_dictionary_result(slot, request_id, std::move(lines.error()));
        return;
    }
    const auto *revision = string_member(message, "revision");
    // The save waits for the rules file's lock and syncs the file, so it runs on a page-request
    // worker and answers through the page's dictionary slot.
    AppShared &shared = context.shared;
    // The slot and the shared state are held by reference and have to outlive the worker.
    // Everything from the message is copied or moved in. A missing revision becomes an empty
    // string, which save_dictionary_from_page refuses.
    auto save = [&shared, &slot, root = context.data_root, request_id,
                 revision = revision != nullptr ? *revision : std::string(),
                 lines = std::move(*lines)] {
        auto result = save_dictionary_from_page(root, request_id, revision, lines);
        // The engine gets the rules before the answer is stored, so by the time the page sees the
        // result they are already in use. The next step moves the result away, so the order cannot
        // be turned round.
        adopt_saved_rules(shared, result);
        slot.with_lock(
            [&](std::optional<DictionaryResult> &stored) { stored = std::move(result); });
    };
    // The outcome is decided under the queue's lock and acted on after it is released, so no
    // thread is started and no slot is locked while the queue is held.
    enum class Queued { Refused, Waiting, StartWorker };
    const auto queued = context.dictionary_saves->with_lock([&](DictionarySaveQueue &queue) {
        // A full queue refuses the new save and keeps the older ones.
        if (queue.saves.size() >= dictionary_save_queue_capacity)
            return Queued::Refused;
        queue.saves.push_back(std::move(save));
        // Sets the flag and reads its old value in one step. Of three saves in quick succession
        // the first finds false and starts the worker; the other two find true and wait for it, so
        // one thread runs them in the order they came.
        return std::exchange(queue.worker_running, true) ? Queued::Waiting : Queued::StartWorker;
    });
    if (queued == Queued::Refused)
        store_dictionary_result(slot, request_id, std::string(dictionary_save_busy_text));
    // Ends both other cases: a refused save was answered just above, and a waiting one is answered
    // by the running worker.
    if (queued != Queued::StartWorker)
        return;
    auto started =
        spawn_ipc_worker(shared, std::string(ipc_thread_name), [queue = context.dictionary_saves] {
            // Runs until the queue is empty. take_next_save has cleared the flag by then, so the
            // next save starts a new worker.
            while (auto next = take_next_save(*queue))
                (*next)();
        });
    if (started)
        return;
    // Only this save waited: a worker would have been running for any other.
    context.dictionary_saves->with_lock([](DictionarySaveQueue &queue) {
        // The flag has to go back together with the queue, or later saves would wait for a worker
        // that never started.
        queue.saves.clear();
        queue.worker_running = false;
    });
    store_dictionary_result(slot, request_id,
                            fmt::format("Could not save the dictionary: {}", started.error()));
}

// The clipboard may be held for a while by a paste in progress, so the copy runs on a
// page-request worker and answers through the copy slot.
void copy_text(IpcContext &context, const Json &message) {
    const auto *text = string_member(message, "text");
    if (text == nullptr)
        return;
    // The id is only handed back with the result, so the page can match it to its request; a
    // missing one is returned as an empty text.
    const auto *id_member = string_member(message, "id");
    std::string id = id_member != nullptr ? *id_member : std::string();
    AppShared &shared = context.shared;
    ClipboardWriter &clipboard = context.ports.clipboard;
    // Used in two places: by the worker when the copy is done, and below when no worker could be
    // started. An empty error means success.
    auto store = [&shared](std::string request, std::optional<std::string> error) {
        CopyResult result{std::move(request), !error,
                          error ? fmt::format("Copy failed: {}", *error) : std::string("Copied")};
        shared.copy_result.with_lock(
            [&](std::optional<CopyResult> &slot) { slot = std::move(result); });
    };
    // The worker gets its own copies of text and id. The id is still needed here when the start
    // fails, so it is not moved into the closure.
    auto started = spawn_ipc_worker(
        shared, std::string(ipc_thread_name), [&clipboard, store, text = *text, id]() mutable {
            store(std::move(id), copy_text_to_clipboard(clipboard, text));
        });
    if (!started)
        store(std::move(id), std::move(started.error()));
}

void answer_capture_key(IpcContext &context, const Json &message) {
    const auto *code = string_member(message, "code");
    if (code == nullptr || code->empty()) {
        log::warn(log_target, "capture: page sent a key with no code");
        return;
    }
    // Only the size is logged, which keeps an oversized code out of the log as well.
    if (code->size() > key_code_limit) {
        log::warn(log_target, "capture: page sent an oversized key code ({} bytes)", code->size());
        return;
    }
    context.ports.capture.answer_from_page(*code);
}

// Has no effect beyond the log line. A missing field is shown as "?", while fields above their
// limits are reported by size alone.
void acknowledge_capture(const Json &message) {
    const auto *which_member = string_member(message, "which");
    const auto *code_member = string_member(message, "code");
    const std::string_view which =
        which_member != nullptr ? std::string_view(*which_member) : std::string_view("?");
    const std::string_view code =
        code_member != nullptr ? std::string_view(*code_member) : std::string_view("?");
    if (which.size() > ack_which_limit || code.size() > key_code_limit) {
        log::warn(log_target,
                  "capture: page acknowledged oversized fields (which {} bytes, code {} bytes)",
                  which.size(), code.size());
        return;
    }
    log::info(log_target, "capture: page acknowledged {}:{}", which, code);
}

// The microphone has a call of its own that asks for access; the other two open a privacy pane. A
// missing pane ends in the warning at the bottom as "absent".
void open_permission(IpcContext &context, const Json &message) {
    const auto *pane = string_member(message, "pane");
    if (pane != nullptr && *pane == "microphone") {
        context.ports.permissions.ensure_microphone_access();
        return;
    }
    if (pane != nullptr && *pane == "input_monitoring") {
        context.ports.permissions.open_privacy_pane(PrivacyPane::InputMonitoring);
        return;
    }
    if (pane != nullptr && *pane == "accessibility") {
        context.ports.permissions.open_privacy_pane(PrivacyPane::Accessibility);
        return;
    }
    log::warn(log_target, "ipc: unknown permission pane {}", debug_form(pane));
}

void check_for_update(IpcContext &context) {
    auto started = context.ports.updates.start_manual_check();
    // A failed start is only logged here, whereas install_update reports its failures to the page
    // through the update-result slot.
    if (!started) {
        log::warn(log_target, "update check could not start: {}", started.error());
        return;
    }
    if (*started == StartOutcome::AlreadyRunning)
        log::info(log_target, "manual update check is already in progress");
}

void install_update(IpcContext &context) {
    // The offer is copied and its lock released before anything else; the slot keeps it.
    auto offer = context.shared.update_offer.with_lock(
        [](const std::optional<UpdateOffer> &slot) { return slot; });
    if (!offer) {
        set_update_result(context.shared, false, "No verified update is available.");
        return;
    }
    // The strings are moved out of the local copy, not out of the slot, so a later attempt still
    // finds the complete offer.
    auto started = context.ports.updates.start_install(UpdateInstallJob{
        std::move(offer->version), std::move(offer->url), std::move(offer->sha256), offer->size});
    if (!started) {
        set_update_result(context.shared, false,
                          fmt::format("Update could not start: {}", started.error()));
        return;
    }
    if (*started == StartOutcome::AlreadyRunning)
        log::debug(log_target, "update: install already in progress");
}

void remove_app_data(IpcContext &context) {
    // Refused while an installation runs, with a text that tells the user to wait.
    if (context.shared.update_install_running.load(std::memory_order_acquire)) {
        set_update_result(context.shared, false,
                          "Wait for the update to finish before removing app data.");
        return;
    }
    log::info(log_target, "data removal requested; shutting down runtime first");
    // Only requests the removal; nothing is deleted in this function.
    context.ports.shutdown.request_data_removal();
}

void open_info(IpcContext &context, const Json &message) {
    const auto *target = string_member(message, "target");
    // The page sends a name, never an address. What can be opened is fixed by this switch, and a
    // missing name is treated like an unknown one.
    switch (target != nullptr ? parse_info_target(*target) : InfoTarget::Unknown) {
    case InfoTarget::Privacy:
        (void)open_https_url(context.ports.opener, privacy_policy_url);
        return;
    case InfoTarget::Support:
        open_support_mail(context.ports.opener);
        return;
    case InfoTarget::Unknown:
        log::warn(log_target, "ipc: rejected missing or unknown info target");
        return;
    }
}

// Only a JSON boolean counts: the number 1 or the text "true" gives the fallback, just as a
// missing member does.
bool flag_member(const Json &message, const char *name, bool fallback) {
    const Json *value = member(message, name);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// A gate shared by starting and importing a meeting: the text that refuses it, if any.
std::optional<std::string> meeting_gate(const AppShared &shared, std::string_view busy_text) {
    // Tested first, so while the model is still loading its message wins over the one about a
    // running dictation.
    if (!shared.model_loaded.load(std::memory_order_acquire))
        return std::string("Wait for the local speech model to finish loading.");
    if (shared.recording.load(std::memory_order_acquire))
        return std::string(busy_text);
    return std::nullopt;
}

void start_meeting(IpcContext &context, const Json &message) {
    const auto *title_member = string_member(message, "title");
    std::string title(unicode::trim(title_member != nullptr ? *title_member : std::string()));
    // Measured in bytes after trimming. A typed title that is too long is refused, whereas
    // imported_title shortens the one it takes from a file name.
    if (title.size() > meeting_title_limit) {
        set_runtime_error(context.shared, "Meeting title is too long.");
        return;
    }
    if (title.empty())
        title = "Meeting";
    if (auto refused = meeting_gate(context.shared,
                                    "Finish the current dictation before starting a meeting.")) {
        set_runtime_error(context.shared, std::move(*refused));
        return;
    }
    // Without flags from the page both sound sources are on and the audio is not kept. The empty
    // device and language are filled in just below.
    LiveMeetingStart start{std::move(title),
                           flag_member(message, "microphone", true),
                           flag_member(message, "system_audio", true),
                           std::nullopt,
                           flag_member(message, "keep_audio", false),
                           std::string()};
    // Both values are read under one lock, so they come from the same state of the settings.
    context.settings.with_lock([&](const Config &settings) {
        start.input_device = settings.input_device;
        start.language = settings.language;
    });
    auto started = context.ports.meetings.start_live(start);
    // A refused start leaves the readiness flag as it was; it is cleared only once the meeting has
    // been accepted.
    if (!started) {
        set_runtime_error(context.shared, started.error().display());
        return;
    }
    *context.shared.ready = false;
    // The engine worker owns readiness: told to look, it sees the meeting busy, or already
    // over when it failed at once, instead of this store outliving its end.
    context.shared.engine_inbox.wake();
}

std::string imported_title(const std::filesystem::path &path) {
    // For a file called " Standup .wav" the stem is " Standup " and the title "Standup". A name
    // that is not valid UTF-8, or is blank after trimming, gets the fixed title.
    const std::string stem = path.stem().string();
    if (!utf8::is_valid(stem))
        return "Imported meeting";
    const auto trimmed = unicode::trim(stem);
    if (trimmed.empty())
        return "Imported meeting";
    // The limit is in bytes and may fall inside a character; that character is then left out
    // whole, so the title stays valid UTF-8.
    return std::string(utf8::truncate_to_boundary(trimmed, meeting_title_limit));
}

void import_meeting(IpcContext &context) {
    if (auto refused = meeting_gate(context.shared,
                                    "Finish the current dictation before importing a meeting.")) {
        set_runtime_error(context.shared, std::move(*refused));
        return;
    }
    // The callback may run after this function has returned, so it refers to these long-lived
    // objects directly and not to the context parameter.
    AppShared &shared = context.shared;
    SharedSettings &settings = context.settings;
    MeetingPort &meetings = context.ports.meetings;
    context.ports.file_picker.pick([&shared, &settings,
                                    &meetings](std::optional<std::filesystem::path> chosen) {
        // No file was chosen. That is not an error, so nothing is shown and readiness is
        // unchanged.
        if (!chosen)
            return;
        // Read when the file has been chosen, so a change of language made while the picker was
        // open counts.
        std::string language =
            settings.with_lock([](const Config &current) { return current.language; });
        auto imported = meetings.import_file(*chosen, imported_title(*chosen), std::move(language));
        if (!imported) {
            set_runtime_error(shared, imported.error().display());
            return;
        }
        *shared.ready = false;
        // Woken after the flag is cleared, so the engine worker can set readiness again by what it
        // finds, as when a meeting is started.
        shared.engine_inbox.wake();
    });
}

// The first count characters of text (a character cut short by bad UTF-8 counts as one).
std::string first_characters(std::string_view text, std::size_t count) {
    // A byte offset that moves on by one decoded character at a time. For "añb" and a count of 2
    // it goes from 0 to 1 to 3, which gives the three bytes of "añ".
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < text.size(); ++taken)
        end += unicode::decode(text, end).length;
    return std::string(text.substr(0, end));
}

// Success needs no text here, so only a refusal touches the error slot.
void report_meeting_refusal(IpcContext &context, QResult<void> outcome) {
    if (!outcome)
        set_runtime_error(context.shared, outcome.error().display());
}

void meeting_message(IpcContext &context, std::string_view type, const Json &message) {
    auto &meetings = context.ports.meetings;
    if (type == "meeting_start")
        return start_meeting(context, message);
    if (type == "meeting_stop")
        return report_meeting_refusal(context, meetings.stop());
    if (type == "meeting_import")
        return import_meeting(context);
    if (type == "meeting_select") {
        const auto *id = string_member(message, "id");
        // Selecting demands an id and reports a missing one here, while deleting passes an empty
        // id on and leaves the answer to the meeting port.
        if (id == nullptr)
            return set_runtime_error(context.shared, "Missing meeting identifier.");
        return report_meeting_refusal(context, meetings.select(*id));
    }
    if (type == "meeting_delete") {
        const auto *id = string_member(message, "id");
        return report_meeting_refusal(context, meetings.remove(id != nullptr ? *id : ""));
    }
    if (type == "meeting_search") {
        const auto *query = string_member(message, "query");
        // A long query is shortened, not refused. The limit counts characters, not bytes.
        return report_meeting_refusal(
            context, meetings.search(first_characters(query != nullptr ? *query : "",
                                                      meeting_search_characters)));
    }
    // Reached by the types that is_meeting_type admits and no branch above takes: rename,
    // bookmark, export and rename_speaker. They go on with the whole message.
    report_meeting_refusal(context, meetings.page_request(type, message));
}

// A new meeting type has to be added here too; otherwise main_page_message never passes it on and
// it is logged as unknown.
bool is_meeting_type(std::string_view type) {
    return type == "meeting_start" || type == "meeting_stop" || type == "meeting_import" ||
           type == "meeting_select" || type == "meeting_search" || type == "meeting_delete" ||
           type == "meeting_rename" || type == "meeting_bookmark" || type == "meeting_export" ||
           type == "meeting_rename_speaker";
}

// What a page's own scripts did not catch: logged for whoever looks into a fault, never shown.
// The texts are cut and the lines counted, so a page failing in a loop cannot flood the log.
void log_page_error(IpcContext &context, const Json &message, PageOrigin origin) {
    const auto page = origin == PageOrigin::Main ? "settings" : "correction-review";
    // Each page has its own limit, so one that fails in a loop does not use up the lines of the
    // other.
    auto &limit =
        origin == PageOrigin::Main ? context.main_page_errors : context.review_page_errors;
    const auto admission = limit.admit(PageLogLimit::Clock::now());
    // Reported before the decision about the present error, so the count of skipped lines is not
    // lost when this one is skipped as well.
    if (admission.suppressed > 0)
        log::warn(log_target, "{} page: {} more page errors were not logged", page,
                  admission.suppressed);
    if (!admission.log)
        return;
    const auto cut = [&](const char *key, std::size_t limit_bytes) -> std::string {
        const auto *text = string_member(message, key);
        if (text == nullptr)
            return "absent";
        return utf8::debug_quoted(cut_page_log_text(*text, limit_bytes));
    };
    // The script engine quotes the failing expression after the error's own words ("(In '…'",
    // "(near '…'"), and that expression may carry what the user dictated: keep the words only.
    std::string text = cut("message", page_log_text_limit);
    // The text is already in its quoted form, so cutting it loses the closing quotation mark,
    // which is put back with the ellipsis. The form "bad value (In 'a.b')" becomes "bad value
    // (…)".
    for (const std::string_view quote : {" (In '", " (near '"})
        if (const auto at = text.find(quote); at != std::string::npos)
            text = text.substr(0, at) + " (…)\"";
    // A missing line number, or one that is not an unsigned integer, is logged as 0.
    const Json *line = member(message, "line");
    log::warn(log_target, "{} page error: {} at {}:{}", page, text,
              cut("source", page_source_log_limit),
              line != nullptr && line->is_number_unsigned() ? line->get<std::uint64_t>() : 0);
}

// Types that need nothing but their name. This table serves the main page; the review page maps
// its own "ready" to a different event.
std::optional<UiEvent> plain_event(std::string_view type) {
    if (type == "ready")
        return UiEvent::SettingsReady;
    if (type == "drag")
        return UiEvent::Drag;
    if (type == "minimize")
        return UiEvent::Minimize;
    if (type == "close")
        return UiEvent::Close;
    if (type == "zoom")
        return UiEvent::Zoom;
    if (type == "teach_popup_open")
        return UiEvent::TeachPopupOpen;
    if (type == "teach_popup_close")
        return UiEvent::TeachPopupClose;
    if (type == "correction_popup_close")
        return UiEvent::ReviewClose;
    return std::nullopt;
}

// One message of the main page; false when its type is not one the page may send.
bool main_page_message(IpcContext &context, std::string_view type, const Json &message) {
    if (const auto event = plain_event(type)) {
        // The outcome of posting is not looked at: true tells the caller that the type is known,
        // not that the action succeeded.
        post(context, *event);
        return true;
    }
    if (type == "save")
        save_settings(context, message);
    else if (type == "save_dict")
        save_dictionary(context, message, PageOrigin::Main);
    else if (type == "setlang")
        change_language(context, message);
    else if (type == "copy")
        copy_text(context, message);
    else if (type == "capture") {
        // A capture request without "which" does nothing, but still counts as a known type.
        if (const auto *which = string_member(message, "which"))
            context.ports.capture.start_for(*which, capture_timeout);
    } else if (type == "capture_key")
        answer_capture_key(context, message);
    else if (type == "captured_ack")
        acknowledge_capture(message);
    else if (type == "permission")
        open_permission(context, message);
    else if (type == "checkupdate")
        check_for_update(context);
    else if (type == "model_retry")
        context.shared.engine_inbox.request_model_reload();
    else if (type == "update")
        install_update(context);
    else if (type == "purge_data")
        remove_app_data(context);
    else if (type == "reveal_data")
        reveal_in_finder(context.ports.opener, context.data_root);
    else if (type == "open_info")
        open_info(context, message);
    else if (type == "page_error")
        log_page_error(context, message, PageOrigin::Main);
    else if (is_meeting_type(type))
        meeting_message(context, type, message);
    else
        return false;
    return true;
}

void review_page_message(IpcContext &context, const std::string *type, const Json &message) {
    // The type may be absent. It then skips the whole block and is refused at the end, logged as
    // "absent".
    if (type != nullptr) {
        if (*type == "ready") {
            post(context, UiEvent::ReviewReady);
            return;
        }
        if (*type == "correction_popup_close") {
            post(context, UiEvent::ReviewClose);
            return;
        }
        if (*type == "save_dict") {
            save_dictionary(context, message, PageOrigin::Review);
            return;
        }
        if (*type == "open_info") {
            open_info(context, message);
            return;
        }
        if (*type == "page_error") {
            log_page_error(context, message, PageOrigin::Review);
            return;
        }
        // A nine-byte type is logged as unknown; the review page is refused either way.
        if (type->size() == 9) {
            log::warn(log_target, "ipc: unknown message type {}", debug_form(type));
            return;
        }
    }
    log::warn(log_target, "correction-review ipc: rejected unavailable message type {}",
              debug_form(type));
}

} // namespace

void handle_ipc_message(std::string text, IpcContext &context, PageOrigin origin) {
    // Checked before parsing, so an oversized text costs no parsing. The user is told as well,
    // since a very large entry can be the cause.
    if (text.size() > page_message_limit) {
        log::warn(log_target, "ipc: rejected oversized message ({} bytes; limit {})", text.size(),
                  page_message_limit);
        set_runtime_error(context.shared, "A Settings request was too large and was refused. "
                                          "Reduce the entry and try again.");
        return;
    }
    const auto message = parse_page_json(text);
    if (!message) {
        // The log gets the size only, because the text may hold what the user typed.
        log::warn(log_target, "ipc: rejected malformed json ({} bytes)", text.size());
        return;
    }
    // Points into the parsed message, which therefore has to live until the dispatcher returns.
    const auto *type = string_member(*message, "type");
    if (origin == PageOrigin::Review) {
        review_page_message(context, type, *message);
        return;
    }
    // The null test comes first, so the main page's dispatcher can rely on having a type. Both
    // failures end in the same warning.
    if (type == nullptr || !main_page_message(context, *type, *message))
        log::warn(log_target, "ipc: unknown message type {}", debug_form(type));
}

} // namespace quillsong::webui
