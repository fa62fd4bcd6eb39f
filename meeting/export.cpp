/*
 * Renders one meeting in four formats. ordered_segments sorts pointers to the transcript, and each
 * export walks that order; the three text forms resolve names through speaker_label, while the
 * JSON form writes segments as records. The text and Markdown forms also print the summary, which
 * summary_sections flattens into four lists of time and text. These helpers return pointers and
 * views into the meeting instead of copies, so the meeting must stay alive and unchanged until the
 * export returns.
 */
#include "meeting/export.h"

#include "meeting/model_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quillsong::meeting {

namespace {

constexpr std::uint64_t ms_per_hour = 3600000;

std::vector<const TranscriptSegment *> ordered_segments(const Meeting &meeting) {
    std::vector<const TranscriptSegment *> ordered;
    for (const auto &segment : meeting.transcript)
        ordered.push_back(&segment);
    // Start times are compared first and ids only on a tie: starts 2000, 1000, 1000 with ids 1, 3,
    // 2 come out as ids 2, 3, 1. Segments equal in both keep their stored order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto *a, const auto *b) {
        return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->id < b->id;
    });
    return ordered;
}

// The first speaker with a matching id wins. Without one the id itself is shown, so a line never
// loses its attribution.
std::string_view speaker_label(const Meeting &meeting, const TranscriptSegment &segment) {
    for (const auto &speaker : meeting.speakers)
        if (speaker.id == segment.speaker_id)
            return speaker.label;
    return segment.speaker_id;
}

// SubRip puts a comma before the milliseconds: 3723004 gives "01:02:03,004". Two digits is a
// minimum width, so 100 hours prints as three digits rather than wrapping.
std::string srt_time(std::uint64_t ms) {
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / ms_per_hour, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

// The summary's lists in their fixed order, each item as (time, text).
struct SummarySection {
    std::string_view heading;
    std::vector<std::pair<std::uint64_t, std::string_view>> items;
};

// Items keep the order and number they have in the summary, and empty lists keep their place.
// export_markdown depends on both when it uses section 2 and an item's position to find the
// matching action item.
std::vector<SummarySection> summary_sections(const MeetingSummary &summary,
                                             std::string_view overview, std::string_view decisions,
                                             std::string_view actions, std::string_view questions) {
    std::vector<SummarySection> sections(4);
    sections[0].heading = overview;
    for (const auto &note : summary.overview)
        sections[0].items.emplace_back(note.at_ms, note.text);
    sections[1].heading = decisions;
    for (const auto &note : summary.decisions)
        sections[1].items.emplace_back(note.at_ms, note.text);
    sections[2].heading = actions;
    for (const auto &item : summary.action_items)
        sections[2].items.emplace_back(item.source.at_ms, item.text);
    sections[3].heading = questions;
    for (const auto &question : summary.open_questions)
        sections[3].items.emplace_back(question.source.at_ms, question.text);
    return sections;
}

} // namespace

std::string clock_form(std::uint64_t ms) {
    const auto seconds = ms / 1000;
    // The form is chosen from the milliseconds before rounding down: 3599999 gives "59:59" and
    // 3600000 gives "01:00:00".
    if (ms >= ms_per_hour)
        return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

std::string single_line_text(std::string_view text) {
    std::string out(text);
    // Bytes are replaced one for one, so the length stays the same and a CR LF pair becomes two
    // blanks.
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

std::string escape_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is fine for UTF-8, because the escaped characters are ASCII and never
    // occur inside a multi-byte sequence. For example, "a_b" becomes "a\_b".
    for (const char c : text) {
        if (c == '\\' || c == '*' || c == '_' || c == '[' || c == ']')
            out.push_back('\\');
        out.push_back(c);
    }
    return single_line_text(out);
}

std::string export_text(const Meeting &meeting) {
    auto out = fmt::format("{}\nDuration: {}\nLanguage: {}\nStored locally: yes\n\n", meeting.title,
                           clock_form(meeting.duration_ms), meeting.language);
    if (meeting.summary)
        for (const auto &section : summary_sections(*meeting.summary, "SUMMARY", "DECISIONS",
                                                    "ACTION ITEMS", "OPEN QUESTIONS")) {
            // A list without items is left out together with its heading.
            if (section.items.empty())
                continue;
            out += fmt::format("{}\n", section.heading);
            for (const auto &[at_ms, text] : section.items)
                out += fmt::format("- [{}] {}\n", clock_form(at_ms), text);
            out += "\n";
        }
    out += "TRANSCRIPT\n";
    for (const auto *segment : ordered_segments(meeting))
        out += fmt::format("[{}] {}: {}\n", clock_form(segment->start_ms),
                           speaker_label(meeting, *segment), segment->text);
    return out;
}

std::string export_srt(const Meeting &meeting) {
    std::string out;
    std::size_t number = 0;
    for (const auto *segment : ordered_segments(meeting)) {
        // A zero-length segment still shows for one millisecond.
        const auto end =
            std::max(segment->end_ms,
                     segment->start_ms == UINT64_MAX ? segment->start_ms : segment->start_ms + 1);
        // Numbering starts at 1 because the counter is raised before use. A blank line ends a
        // subtitle, so line breaks inside the label or text must be flattened first.
        out += fmt::format("{}\n{} --> {}\n{}: {}\n\n", ++number, srt_time(segment->start_ms),
                           srt_time(end), single_line_text(speaker_label(meeting, *segment)),
                           single_line_text(segment->text));
    }
    return out;
}

std::string export_markdown(const Meeting &meeting) {
    auto out = fmt::format("# {}\n\n- Duration: {}\n- Language: {}\n- Stored locally: yes\n\n",
                           escape_markdown(meeting.title), clock_form(meeting.duration_ms),
                           escape_markdown(meeting.language));
    if (meeting.summary) {
        const auto sections = summary_sections(*meeting.summary, "Summary", "Decisions",
                                               "Action items", "Open questions");
        for (std::size_t i = 0; i < sections.size(); ++i) {
            if (sections[i].items.empty())
                continue;
            out += fmt::format("## {}\n\n", sections[i].heading);
            for (std::size_t j = 0; j < sections[i].items.size(); ++j) {
                const auto &[at_ms, text] = sections[i].items[j];
                // The link target uses the raw milliseconds, as the transcript anchors below do: a
                // note at 61000 shows "01:01" and points to "t-61000". The clock form would not
                // do, since segments starting within the same second share it.
                out += fmt::format("- [{}](#t-{}) {}", clock_form(at_ms), at_ms,
                                   escape_markdown(text));
                // Section 2 holds the action items, whose owner and due date are not part of the
                // flattened pairs. Index j is valid in both lists because summary_sections copies
                // every item in order.
                if (i == 2) {
                    const auto &item = meeting.summary->action_items[j];
                    if (item.owner)
                        out += fmt::format(" _(owner: {})_", escape_markdown(*item.owner));
                    if (item.due)
                        out += fmt::format(" _(due: {})_", escape_markdown(*item.due));
                }
                out += "\n";
            }
            out += "\n";
        }
    }
    out += "## Transcript\n\n";
    // The anchor must keep the same "t-" form as the summary links above, or they would lead
    // nowhere.
    for (const auto *segment : ordered_segments(meeting))
        out += fmt::format("<a id=\"t-{}\"></a>**[{}] {}:** {}\n\n", segment->start_ms,
                           clock_form(segment->start_ms),
                           escape_markdown(speaker_label(meeting, *segment)),
                           escape_markdown(segment->text));
    return out;
}

MeetingResult<std::string> export_json(const Meeting &meeting) {
    // Starting from an explicit array makes an empty transcript come out as [] instead of null.
    nlohmann::ordered_json transcript = nlohmann::ordered_json::array();
    for (const auto *segment : ordered_segments(meeting))
        transcript.push_back(segment_json(*segment));
    // The ordered variant keeps keys in insertion order, so the format name comes first in the
    // document.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["format"] = "quillsong-meeting-v1";
    document["meeting"] = meeting_metadata_json(meeting);
    document["transcript"] = std::move(transcript);
    return dump_meeting_json(document, 2);
}

} // namespace quillsong::meeting
