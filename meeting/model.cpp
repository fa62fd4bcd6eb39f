/*
 * Decides whether meeting data is acceptable and reports the first broken rule as a MeetingError.
 * Small text predicates carry the shared rules on blanks, NUL and byte length; the validators for
 * titles, sources, speakers and segments build on them. Meeting::validate goes from metadata to
 * transcript lines to the segment count and then the summary, so the summary is compared only with
 * segments that have passed. The validators change nothing: no text is trimmed or repaired on the
 * way.
 */
#include "meeting/model.h"

#include "core/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quillsong::meeting {

namespace {

// An empty text passes, so callers that need at least one digit must test for emptiness
// themselves.
bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trimmed non-empty, within max bytes and without NUL: the rule of every user-given label.
bool is_acceptable_label(std::string_view text, std::size_t max_bytes) {
    // Blanks around the text are allowed, since trimming serves only the emptiness test. The size
    // limit counts the untrimmed bytes, not characters.
    return is_trimmed_non_empty(text) && text.size() <= max_bytes && !contains_nul(text);
}

MeetingResult<void> validate_title(std::string_view title) {
    if (!is_acceptable_label(title, max_title_bytes))
        return fail(MeetingError::invalid("meeting title is empty or too large"));
    return {};
}

// The language is kept exactly as given: a blank is a language name like any other.
MeetingResult<void> validate_language(std::string_view language) {
    if (language.empty() || language.size() > max_language_bytes || contains_nul(language))
        return fail(MeetingError::invalid("meeting language is empty or too large"));
    return {};
}

MeetingResult<void> validate_source(const MeetingSource &source) {
    // get_if gives null for the other kinds of source, which carry no file name to check here and
    // are accepted.
    if (const auto *imported = std::get_if<ImportedSource>(&source))
        return validate_import_display_name(imported->file_name);
    return {};
}

bool note_is_backed(const NoteRef &note, const std::vector<TranscriptSegment> &transcript) {
    return std::any_of(transcript.begin(), transcript.end(), [&](const TranscriptSegment &s) {
        // All three conditions must hold for the same segment. If it starts at 61000 and says "We
        // ship on Friday", a note "ship on Friday" at 61000 passes; the same note at 61001 fails,
        // as does a reworded one.
        return s.id == note.segment_id && s.start_ms == note.at_ms &&
               s.text.find(note.text) != std::string::npos;
    });
}

MeetingResult<void> validate_summary(const MeetingSummary &summary,
                                     const std::vector<TranscriptSegment> &transcript) {
    // Pointers to the notes of all four lists are gathered so that one loop applies the same test;
    // they refer into the summary and are used only during this call.
    std::vector<const NoteRef *> notes;
    for (const auto &note : summary.overview)
        notes.push_back(&note);
    for (const auto &note : summary.decisions)
        notes.push_back(&note);
    for (const auto &item : summary.action_items)
        notes.push_back(&item.source);
    for (const auto &question : summary.open_questions)
        notes.push_back(&question.source);
    for (const auto *note : notes)
        if (!note_is_backed(*note, transcript))
            return fail(MeetingError::invalid("meeting summary is not backed by its transcript"));
    const auto unreferenced = MeetingError::invalid("meeting summary contains unreferenced text");
    // Backing was proved only for the source note, so the item's own text must equal it exactly.
    // Otherwise an item could cite a real segment and still say something else.
    for (const auto &item : summary.action_items)
        if (item.text != item.source.text)
            return fail(unreferenced);
    for (const auto &question : summary.open_questions)
        if (question.text != question.source.text)
            return fail(unreferenced);
    return {};
}

} // namespace

MeetingResult<MeetingId> MeetingId::parse(std::string text) {
    const auto unsafe = MeetingError::invalid("unsafe meeting identifier");
    if (text.size() > max_meeting_id_bytes)
        return fail(unsafe);
    const std::string_view view(text);
    const auto first_dash = view.find('-');
    if (first_dash == std::string_view::npos)
        return fail(unsafe);
    const auto second_dash = view.find('-', first_dash + 1);
    if (second_dash == std::string_view::npos)
        return fail(unsafe);
    // For "1700000000000-42-7" the dashes are at 13 and 16, so the middle group starts at 14 with
    // length 16 - 13 - 1 = 2, giving "42", and the rest is "7".
    const auto time = view.substr(0, first_dash);
    const auto pid = view.substr(first_dash + 1, second_dash - first_dash - 1);
    const auto counter = view.substr(second_dash + 1);
    // A fourth group would leave a "-" in the counter, which the digit check refuses.
    if (time.size() != 13 || !all_ascii_digits(time) || pid.empty() || !all_ascii_digits(pid) ||
        counter.empty() || !all_ascii_digits(counter))
        return fail(unsafe);
    // The text is moved only now, because the views used in the checks point into it.
    return MeetingId(std::move(text));
}

bool contains_nul(std::string_view text) {
    // The NUL is passed as a character; as a string literal it would count as an empty string,
    // which is found in every text.
    return text.find('\0') != std::string_view::npos;
}

bool is_trimmed_non_empty(std::string_view text) {
    return !unicode::trim(text).empty();
}

bool is_safe_speaker_id(std::string_view id) {
    if (id.empty() || id.size() > max_speaker_id_bytes)
        return false;
    // The ranges are spelled out, so the result does not depend on the locale, and bytes of
    // non-ASCII letters are refused along with dots, slashes and blanks.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

MeetingResult<void> validate_import_display_name(std::string_view name) {
    // The name must be exactly one normal path component: a "/" anywhere (also at the end)
    // makes the last component differ from the whole name, and "." and ".." are not normal.
    if (!is_acceptable_label(name, max_import_name_bytes) ||
        name.find('/') != std::string_view::npos || name == "." || name == "..")
        return fail(MeetingError::invalid("import display name is empty, unsafe, or too large"));
    return {};
}

MeetingResult<void> TranscriptSegment::validate() const {
    // Equal times are accepted, so a segment may have zero length.
    if (end_ms < start_ms)
        return fail(MeetingError::invalid("transcript segment ends before it starts"));
    if (!is_safe_speaker_id(speaker_id))
        return fail(MeetingError::invalid("unsafe transcript speaker identifier"));
    if (!is_trimmed_non_empty(text) || text.size() > max_segment_text_bytes)
        return fail(MeetingError::invalid("empty or oversized transcript segment"));
    if (contains_nul(text))
        return fail(MeetingError::invalid("transcript contains a NUL character"));
    return {};
}

MeetingResult<void> NewMeeting::validate() const {
    TRY(validate_title(title));
    TRY(validate_language(language));
    return validate_source(source);
}

MeetingResult<void> Meeting::validate_metadata() const {
    if (schema_version != meeting_schema_version)
        return fail(
            MeetingError::invalid(fmt::format("unsupported meeting schema {}", schema_version)));
    // The parsed result is dropped; parsing serves here only to check the form of the id.
    TRY(MeetingId::parse(id));
    TRY(validate_title(title));
    TRY(validate_language(language));
    // The limits are checked before the loops below, which bounds their work.
    if (speakers.size() > max_speakers || bookmarks.size() > max_bookmarks)
        return fail(MeetingError::too_large("meeting has too many speakers or bookmarks"));
    TRY(validate_source(source));
    // The set holds views into the speakers' ids, which stay put during the call. Inserting an id
    // a second time reports false, and that is how a duplicate is found; labels may repeat.
    std::set<std::string_view> speaker_ids;
    for (const auto &speaker : speakers)
        if (!is_safe_speaker_id(speaker.id) ||
            !is_acceptable_label(speaker.label, max_speaker_label_bytes) ||
            !speaker_ids.insert(speaker.id).second)
            return fail(MeetingError::invalid("meeting has an unsafe or duplicate speaker"));
    for (const auto &bookmark : bookmarks)
        if (bookmark.at_ms > duration_ms ||
            !is_acceptable_label(bookmark.label, max_bookmark_label_bytes))
            return fail(MeetingError::invalid("meeting has an invalid bookmark"));
    return {};
}

// Needs only the speaker list and the one segment, so a line can be checked without the rest of
// the transcript. The segment's own rules come first, so a malformed speaker id is reported as
// unsafe rather than unknown.
MeetingResult<void> Meeting::validate_line(const TranscriptSegment &segment) const {
    TRY(segment.validate());
    const bool known = std::any_of(speakers.begin(), speakers.end(),
                                   [&](const Speaker &s) { return s.id == segment.speaker_id; });
    if (!known)
        return fail(MeetingError::invalid("transcript references an unknown speaker"));
    return {};
}

MeetingResult<void> Meeting::validate() const {
    TRY(validate_metadata());
    // With no transcript lines only the metadata is checked; the segment count and the summary are
    // not compared with anything.
    if (transcript.empty())
        return {};
    for (const auto &segment : transcript)
        TRY(validate_line(segment));
    // The count is compared after the lines, so a bad line is reported before a mismatch.
    if (transcript.size() != segment_count)
        return fail(MeetingError::invalid("meeting segment count does not match its transcript"));
    if (summary)
        return validate_summary(*summary, transcript);
    return {};
}

} // namespace quillsong::meeting
