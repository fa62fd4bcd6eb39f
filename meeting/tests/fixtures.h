#pragma once

// Meetings shared by the tests of the meeting library, and access to the golden files.

#include "meeting/model.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillsong::meeting::testing_fixtures {

inline std::filesystem::path golden_path(const std::string &name) {
    return std::filesystem::path(QUILLSONG_SOURCE_DIR) / "meeting" / "tests" / "golden" / name;
}

inline std::string golden(const std::string &name) {
    return quillsong::testing::read_file(golden_path(name));
}

// Compares a document with its golden file. With QUILLSONG_UPDATE_GOLDEN=1 the file is written
// instead, for a deliberate change of format; the new file is then reviewed like code.
inline void expect_golden(const std::string &name, const std::string &actual) {
    const char *update = std::getenv("QUILLSONG_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        quillsong::testing::write_file(golden_path(name), actual);
        return;
    }
    EXPECT_EQ(actual, golden(name)) << "golden file " << name;
}

inline TranscriptSegment segment(std::uint64_t id, std::uint64_t start_ms, std::uint64_t end_ms,
                                 std::string speaker_id, std::string text,
                                 SpeakerSource source = SpeakerSource::Microphone) {
    return TranscriptSegment{id, start_ms, end_ms, std::move(speaker_id), source, std::move(text)};
}

// A meeting that passes every rule, transcript included: two speakers, one bookmark, no summary.
inline Meeting valid_meeting() {
    Meeting m;
    m.id = "1700000000000-4242-7";
    m.title = "Weekly sync";
    m.created_at_ms = 1700000000000;
    m.updated_at_ms = 1700000360000;
    m.started_at_ms = 1700000000000;
    m.ended_at_ms = 1700000360000;
    m.duration_ms = 360000;
    m.status = MeetingStatus::Completed;
    m.source = LiveSource{true, true};
    m.language = "en";
    m.audio_retention = AudioRetention::KeepUntilDeleted;
    m.speakers = {{"mic", "Ana", SpeakerSource::Microphone},
                  {"sys-1", "Remote 1", SpeakerSource::System}};
    m.bookmarks = {{1000, "start"}};
    m.transcript = {
        segment(1, 0, 1500, "mic", "Hello everyone."),
        segment(2, 1500, 4000, "sys-1", "We decided to ship on Friday.", SpeakerSource::System)};
    m.segment_count = 2;
    return m;
}

// A meeting that exercises every export rule: all four summary lists (an action item with owner
// and due), a text with line breaks, Markdown's special characters in a label and a text, a
// segment past the first hour, two segments starting together (listed out of order), a segment
// whose speaker is not in the list, a zero-length segment, and a duration of exactly one hour.
inline Meeting rich_meeting() {
    Meeting m;
    m.id = "1700000000000-4242-8";
    m.title = "Design *review* [v2] \"Q3\" 设计";
    m.created_at_ms = 1700000000000;
    m.updated_at_ms = 1700003600000;
    m.started_at_ms = 1700000000000;
    m.ended_at_ms = std::nullopt;
    m.duration_ms = 3600000;
    m.status = MeetingStatus::Completed;
    m.source = ImportedSource{"design review.m4a"};
    m.language = "en_US";
    m.audio_retention = AudioRetention::DeleteAfterTranscription;
    m.speakers = {{"mic", "Ana *lead*", SpeakerSource::Microphone},
                  {"sys-1", "Bo_b \\ [remote]", SpeakerSource::System}};
    m.bookmarks = {{61000, "demo"}, {3600000, "end"}};
    m.transcript = {
        segment(4, 61000, 61000, "sys-1", "Ok.", SpeakerSource::System),
        segment(1, 0, 2500, "mic", "Welcome to the design review.\nLine two."),
        segment(3, 61000, 65999, "mic", "We decided to use *bold* names."),
        segment(5, 3723004, 3725000, "ghost", "I'll send the notes by Friday.",
                SpeakerSource::Imported),
        segment(6, 3800000, 3801000, "mic", "What about the budget?"),
    };
    m.segment_count = 5;
    MeetingSummary s;
    s.overview = {{1, 0, "Welcome to the design review."}};
    s.decisions = {{3, 61000, "We decided to use *bold* names."}};
    s.action_items = {{"I'll send the notes by Friday.",
                       "I",
                       "Friday",
                       {5, 3723004, "I'll send the notes by Friday."}}};
    s.open_questions = {{"What about the budget?", {6, 3800000, "What about the budget?"}}};
    s.generated_locally = true;
    m.summary = s;
    return m;
}

} // namespace quillsong::meeting::testing_fixtures
