/*
 * Turns the page's calls into requests on the shared handle. Ids and messages are parsed first, so
 * a malformed one is refused without reaching the service. Success means that a request was handed
 * over, not that it was carried out; the outcome shows in a later published page object. Two calls
 * take a longer way: a bookmark made during a recording or import waits in the handle for the
 * worker, and an export is sent only when its file dialog returns a path.
 */
#include "app/meetings/service_meeting_port.h"

#include <fmt/format.h>

namespace quillsong::meetings {

namespace {

QResult<void> to_port(TextResult outcome) {
    if (!outcome)
        return fail(QuillsongError::message(std::move(outcome).error()));
    return {};
}

// Joins the two ways a request can fail, parsing and sending, into one result. After a parse error
// nothing is sent.
template <class Request>
QResult<void> send_parsed(MeetingServiceHandle &handle, Result<Request, std::string> parsed) {
    if (!parsed)
        return fail(QuillsongError::message(std::move(parsed).error()));
    return to_port(handle.send(std::move(*parsed)));
}

} // namespace

QResult<void> ServiceMeetingPort::start_live(const webui::LiveMeetingStart &start) {
    // The last member is the cancel flag, left null here because the handle's start_live puts in a
    // new one.
    return to_port(m_handle->start_live(StartLive{start.title, start.microphone, start.system_audio,
                                                  start.input_device, start.keep_audio,
                                                  start.language, nullptr}));
}

QResult<void> ServiceMeetingPort::stop() {
    return to_port(m_handle->stop());
}

QResult<void> ServiceMeetingPort::import_file(const std::filesystem::path &path, std::string title,
                                              std::string language) {
    return to_port(m_handle->import_file(Import{path, std::move(title), std::move(language), {}}));
}

QResult<void> ServiceMeetingPort::select(std::string_view id) {
    auto parsed = parse_meeting_id_arg(id);
    if (!parsed)
        return fail(QuillsongError::message(std::move(parsed).error()));
    // Goes through send, not submit, so it neither claims busy nor is refused because a meeting is
    // recording.
    return to_port(m_handle->send(Select{std::move(*parsed)}));
}

QResult<void> ServiceMeetingPort::remove(std::string_view id) {
    auto parsed = parse_meeting_id_arg(id);
    if (!parsed)
        return fail(QuillsongError::message(std::move(parsed).error()));
    return to_port(m_handle->send(Delete{std::move(*parsed)}));
}

QResult<void> ServiceMeetingPort::search(std::string query) {
    return to_port(m_handle->send(Search{std::move(query)}));
}

// Handles the request types that have no method of their own in the port. The match is exact, and
// an unknown type is an error of kind other, unlike the refusals, which carry a message for the
// user.
QResult<void> ServiceMeetingPort::page_request(std::string_view type,
                                               const nlohmann::json &message) {
    if (type == "meeting_rename")
        return send_parsed(*m_handle, parse_meeting_rename_args(message));
    if (type == "meeting_rename_speaker")
        return send_parsed(*m_handle, parse_rename_speaker_args(message));
    if (type == "meeting_bookmark")
        return bookmark(message);
    if (type == "meeting_export")
        return export_meeting(message);
    return fail(QuillsongError::other(fmt::format("unknown meeting request {}", type)));
}

QResult<void> ServiceMeetingPort::bookmark(const nlohmann::json &message) {
    auto parsed = parse_bookmark_args(message);
    if (!parsed)
        return fail(QuillsongError::message(std::move(parsed).error()));
    // With no worker active, the service itself saves the bookmark, so it takes the normal way
    // through the channel.
    if (!m_handle->busy().load(std::memory_order_acquire))
        return to_port(m_handle->send(std::move(*parsed)));
    // While a meeting records, its worker adds the bookmark at its next step.
    if (m_handle->active_meeting() != parsed->id)
        return fail(
            QuillsongError::message("The active meeting is still starting or has changed."));
    auto label = pending_bookmark_label(parsed->label);
    if (!label)
        return fail(QuillsongError::message(std::move(label).error()));
    // The limit is checked and the bookmark added under one lock, so the worker cannot change the
    // list in between. With one place left this bookmark fits and the next is refused, until the
    // list is emptied.
    const bool queued =
        m_handle->pending_bookmarks().with_lock([&](std::vector<PendingBookmark> &waiting) {
            if (waiting.size() >= max_pending_bookmarks)
                return false;
            waiting.push_back({std::move(*label), parsed->at_ms});
            return true;
        });
    if (!queued)
        return fail(QuillsongError::message("Too many meeting bookmarks are waiting to save."));
    return {};
}

QResult<void> ServiceMeetingPort::export_meeting(const nlohmann::json &message) {
    auto parsed = meeting_id_member(message);
    if (!parsed)
        return fail(QuillsongError::message(std::move(parsed).error()));
    const auto choice = export_choice(message);
    // The extension has no leading dot, as the name adds it: "md" would give
    // "quillsong-meeting.md".
    ExportDialogRequest dialog{"Export local meeting",
                               fmt::format("quillsong-meeting.{}", choice.extension),
                               choice.filter_name, choice.extension};
    // The callback may run long after this method returned. It shares ownership of the handle but
    // holds AppShared by reference, so AppShared must outlive an open dialog.
    const bool opened = m_export_picker.pick(
        dialog, [handle = m_handle, &shared = m_shared, id = std::move(*parsed),
                 format = choice.format](std::optional<std::filesystem::path> chosen) mutable {
            // A cancelled dialog sends nothing and reports no error.
            if (!chosen)
                return;
            auto sent = handle->send(Export{std::move(id), std::move(*chosen), format});
            // The page's call has already been answered by now, so a failed send is reported
            // through runtime_error, replacing any text waiting there.
            if (!sent)
                shared.runtime_error.with_lock(
                    [&](std::optional<std::string> &slot) { slot = std::move(sent).error(); });
        });
    // The first export waits in its dialog; this one is not lost without a word.
    if (!opened)
        return fail(QuillsongError::message(std::string(export_dialog_open_text)));
    return {};
}

// True from the moment a start claims busy, which is before its worker runs.
bool ServiceMeetingPort::active() const {
    return m_handle->busy().load(std::memory_order_acquire);
}

bool ServiceMeetingPort::transcribing() const {
    return m_handle->transcribing().load(std::memory_order_acquire);
}

} // namespace quillsong::meetings
