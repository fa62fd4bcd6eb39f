/*
 * Turns meetings, list rows and search hits into the JSON the page draws, and turns the page's
 * messages into typed requests or a text to show. Output is built from the inside out:
 * meeting_page_json takes its rows from list_object and its detail from meeting_object, which rely
 * on the small helpers for sources, notes and summaries. On the input side the rename and bookmark
 * parsers first pass through meeting_id_member, so a bad identifier is reported before any other
 * field is looked at. No state is kept between calls, and the results hold copies of the text they
 * are given.
 */
#include "app/meetings/meeting_page.h"

#include "app/webui/page_json.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "meeting/model_json.h"
#include "meeting/text.h"

namespace quillsong::meetings {

namespace {

using Json = nlohmann::json;

// An absent value becomes an explicit null, so the key is still present in the object.
Json optional_text(const std::optional<std::string> &text) {
    return text ? Json(*text) : Json(nullptr);
}

// The frame of both pages published without a store. It has no "phase", "elapsed_ms" or "privacy"
// key, unlike meeting_page_json, so a reader of the page must cope without them.
Json fixed_object(Json error, Json notice) {
    return Json{{"ready", false},
                {"active", false},
                {"transcribing", false},
                {"meetings", Json::array()},
                {"detail", nullptr},
                {"search", Json::array()},
                {"error", std::move(error)},
                {"notice", std::move(notice)}};
}

Json source_object(const meeting::MeetingSource &source) {
    if (const auto *live = std::get_if<meeting::LiveSource>(&source))
        return Json{{"kind", "live"},
                    {"microphone", live->microphone},
                    {"system_audio", live->system_audio}};
    // std::get throws when the variant holds another alternative, so a further kind of source
    // needs its own branch above this line.
    return Json{{"kind", "imported"},
                {"file_name", std::get<meeting::ImportedSource>(source).file_name}};
}

Json note_object(const meeting::NoteRef &note) {
    return Json{{"segment_id", note.segment_id}, {"at_ms", note.at_ms}, {"text", note.text}};
}

Json notes_array(const std::vector<meeting::NoteRef> &notes) {
    // Json::array() matters for an empty list: a default Json would be sent as null instead of [].
    Json out = Json::array();
    for (const auto &note : notes)
        out.push_back(note_object(note));
    return out;
}

// No summary gives null, while a summary that found nothing gives an object with empty arrays, so
// the page can tell the two apart.
Json summary_object(const std::optional<meeting::MeetingSummary> &summary) {
    if (!summary)
        return nullptr;
    Json actions = Json::array();
    for (const auto &item : summary->action_items)
        actions.push_back(Json{{"text", item.text},
                               {"owner", optional_text(item.owner)},
                               {"due", optional_text(item.due)},
                               {"source", note_object(item.source)}});
    Json questions = Json::array();
    for (const auto &question : summary->open_questions)
        questions.push_back(
            Json{{"text", question.text}, {"source", note_object(question.source)}});
    return Json{{"overview", notes_array(summary->overview)},
                {"decisions", notes_array(summary->decisions)},
                {"action_items", std::move(actions)},
                {"open_questions", std::move(questions)},
                {"generated_locally", summary->generated_locally}};
}

using webui::string_member;

} // namespace

Result<std::string, std::string> meeting_id_member(const Json &message) {
    const auto *id = string_member(message, "id");
    // A missing "id" gets no text of its own here; it is parsed as an empty identifier and the
    // parser's answer is passed on.
    return parse_meeting_id_arg(id != nullptr ? *id : std::string_view());
}

Json not_ready_page_object() {
    return fixed_object(nullptr, "Preparing local meetings\u2026");
}

Json store_unavailable_page_object(std::string_view cause) {
    return fixed_object(fmt::format("Could not open local meetings: {}", cause), nullptr);
}

// A row carries segment_count and no transcript, which keeps the list small; meeting_object does
// the reverse and sends the segments without a count.
Json list_object(const meeting::MeetingListEntry &row) {
    return Json{{"id", row.id},
                {"title", row.title},
                {"created_at_ms", row.created_at_ms},
                {"updated_at_ms", row.updated_at_ms},
                {"duration_ms", row.duration_ms},
                {"status", meeting::status_name(row.status)},
                {"source", source_object(row.source)},
                {"language", row.language},
                {"segment_count", row.segment_count}};
}

// The whole transcript is copied into the result under the key "segments", so the cost grows with
// the length of the meeting. The arrays are built first and then moved in, which avoids a second
// copy.
Json meeting_object(const meeting::Meeting &m) {
    Json speakers = Json::array();
    for (const auto &speaker : m.speakers)
        speakers.push_back(Json{{"id", speaker.id},
                                {"label", speaker.label},
                                {"source", meeting::speaker_source_name(speaker.source)}});
    Json bookmarks = Json::array();
    for (const auto &bookmark : m.bookmarks)
        bookmarks.push_back(Json{{"at_ms", bookmark.at_ms}, {"label", bookmark.label}});
    Json segments = Json::array();
    for (const auto &segment : m.transcript)
        segments.push_back(Json{{"id", segment.id},
                                {"start_ms", segment.start_ms},
                                {"end_ms", segment.end_ms},
                                {"speaker_id", segment.speaker_id},
                                {"source", meeting::speaker_source_name(segment.source)},
                                {"text", segment.text}});
    return Json{{"schema_version", m.schema_version},
                {"id", m.id},
                {"title", m.title},
                {"language", m.language},
                {"created_at_ms", m.created_at_ms},
                {"updated_at_ms", m.updated_at_ms},
                {"started_at_ms", m.started_at_ms},
                {"duration_ms", m.duration_ms},
                {"ended_at_ms", m.ended_at_ms ? Json(*m.ended_at_ms) : Json(nullptr)},
                {"status", meeting::status_name(m.status)},
                {"source", source_object(m.source)},
                {"audio_retention", meeting::retention_name(m.audio_retention)},
                {"speakers", std::move(speakers)},
                {"bookmarks", std::move(bookmarks)},
                {"summary", summary_object(m.summary)},
                {"error", optional_text(m.error)},
                {"segments", std::move(segments)}};
}

// A hit without a segment or a time keeps both keys with null, so zero remains a real position in
// the meeting.
Json search_hits_json(const std::vector<meeting::SearchHit> &hits) {
    Json out = Json::array();
    for (const auto &hit : hits)
        out.push_back(Json{{"id", hit.id},
                           {"title", hit.title},
                           {"score", hit.score},
                           {"segment_id", hit.segment_id ? Json(*hit.segment_id) : Json(nullptr)},
                           {"at_ms", hit.at_ms ? Json(*hit.at_ms) : Json(nullptr)},
                           {"excerpt", hit.excerpt}});
    return out;
}

// detail is borrowed for the call and may be null, which gives a null "detail" and an elapsed time
// of 0. A search value that is not an array is replaced by an empty one, so the page can loop over
// "search" without checking it.
Json meeting_page_json(const std::vector<meeting::MeetingListEntry> &rows,
                       const meeting::Meeting *detail, const Json &search,
                       const std::optional<std::string> &error,
                       const std::optional<std::string> &notice) {
    Json meetings = Json::array();
    for (const auto &row : rows)
        meetings.push_back(list_object(row));
    return Json{{"ready", true},
                {"active", false},
                {"transcribing", false},
                {"phase", "idle"},
                {"elapsed_ms", detail != nullptr ? detail->duration_ms : 0},
                {"meetings", std::move(meetings)},
                {"detail", detail != nullptr ? meeting_object(*detail) : Json(nullptr)},
                {"search", search.is_array() ? search : Json::array()},
                {"error", optional_text(error)},
                {"notice", optional_text(notice)},
                {"privacy", meetings_privacy_text}};
}

Result<std::string, std::string> parse_meeting_id_arg(std::string_view text) {
    auto id = meeting::MeetingId::parse(std::string(text));
    if (!id)
        return fail(id.error().display());
    return id->str();
}

Result<Rename, std::string> parse_meeting_rename_args(const Json &message) {
    auto id = TRY(meeting_id_member(message));
    const auto *title = string_member(message, "title");
    // trimmed is a view into message, valid while message lives; the request returned below takes
    // its own copy. The size limit is in bytes and is checked after trimming, so blanks around the
    // title do not count. A title over the limit is refused, not cut.
    const auto trimmed = title != nullptr ? unicode::trim(*title) : std::string_view();
    if (trimmed.empty() || trimmed.size() > meeting::max_title_bytes)
        return fail(std::string("Enter a meeting title."));
    return Rename{std::move(id), std::string(trimmed)};
}

Result<RenameSpeaker, std::string> parse_rename_speaker_args(const Json &message) {
    auto id = TRY(meeting_id_member(message));
    const auto *speaker = string_member(message, "speaker_id");
    // The speaker identifier is compared as sent, without trimming. Whether the meeting has such a
    // speaker is not checked here.
    if (speaker == nullptr || speaker->empty() || speaker->size() > meeting::max_speaker_id_bytes)
        return fail(std::string("Missing speaker identifier."));
    const auto *label = string_member(message, "label");
    const auto trimmed = label != nullptr ? unicode::trim(*label) : std::string_view();
    if (trimmed.empty() || trimmed.size() > meeting::max_speaker_label_bytes)
        return fail(std::string("Enter a speaker name up to 128 bytes."));
    return RenameSpeaker{std::move(id), *speaker, std::string(trimmed)};
}

Result<AddBookmark, std::string> parse_bookmark_args(const Json &message) {
    auto id = TRY(meeting_id_member(message));
    // Anything but a non-negative whole number leaves the bookmark at the start: 1500 stays 1500,
    // while -5, 2.5, text or a missing key give 0. The unsigned test comes first because a value
    // above the signed 64-bit range would turn negative in the int64_t conversion and be lost.
    std::uint64_t at_ms = 0;
    if (const auto found = message.find("at_ms");
        found != message.end() && found->is_number_integer() &&
        (found->is_number_unsigned() || found->get<std::int64_t>() >= 0))
        at_ms = found->get<std::uint64_t>();
    const auto *label = string_member(message, "label");
    // A missing label becomes "Bookmark", but an empty one sent by the page stays empty. The cut
    // counts characters, whereas pending_bookmark_label later limits bytes.
    std::string text = label != nullptr
                           ? std::string(meeting::first_chars(*label, bookmark_label_chars))
                           : std::string("Bookmark");
    return AddBookmark{std::move(id), at_ms, std::move(text)};
}

Result<std::string, std::string> pending_bookmark_label(std::string_view label) {
    // Trimming comes before cutting, so leading blanks do not use up the allowance. The cut falls
    // on a UTF-8 boundary: with 256 bytes allowed, a three-byte character starting at offset 254
    // is dropped whole and 254 bytes remain. A label that is too long is thus shortened, while an
    // empty one or one with a NUL is refused.
    const auto cut =
        utf8::truncate_to_boundary(unicode::trim(label), meeting::max_bookmark_label_bytes);
    if (cut.empty() || meeting::contains_nul(cut))
        return fail(std::string("Enter a bookmark label."));
    return std::string(cut);
}

// The comparison is exact, and Markdown is the fallback: a missing "format", an unknown one or
// "JSON" in capitals all give the "md" row. A new format therefore needs a branch here, or it is
// exported as Markdown without an error.
ExportChoice export_choice(const Json &message) {
    const auto *format = string_member(message, "format");
    const std::string_view value = format != nullptr ? std::string_view(*format) : "";
    if (value == "json")
        return {"json", "JSON", ExportFormat::Json};
    if (value == "txt")
        return {"txt", "Text", ExportFormat::Text};
    if (value == "srt")
        return {"srt", "SubRip subtitles", ExportFormat::Srt};
    return {"md", "Markdown", ExportFormat::Markdown};
}

} // namespace quillsong::meetings
