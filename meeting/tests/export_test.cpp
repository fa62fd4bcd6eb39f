/*
 * Checks how one meeting is rendered as plain text, SRT, Markdown and JSON. The shared rich
 * meeting is compared in full with golden files; the other tests take a fresh copy, change a few
 * fields and compare short results inline. Those inline strings show where the formats differ:
 * line breaks, escaping, empty sections and time stamps.
 */
#include "meeting/export.h"

#include "meeting/model_json.h"
#include "meeting/tests/fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace quillsong::meeting;
using namespace quillsong::meeting::testing_fixtures;

TEST(MeetingExport, GoldenDocuments) {
    const auto meeting = rich_meeting();
    expect_golden("export.txt", export_text(meeting));
    expect_golden("export.srt", export_srt(meeting));
    expect_golden("export.md", export_markdown(meeting));
    const auto json = export_json(meeting);
    ASSERT_TRUE(json) << json.error().display();
    expect_golden("export.json", *json);
}

TEST(MeetingExport, JsonExportNestsTheMetadataAndOrdersTheTranscript) {
    const auto meeting = rich_meeting();
    const auto json = export_json(meeting);
    ASSERT_TRUE(json);
    EXPECT_NE(json->back(), '\n');
    const auto document = nlohmann::ordered_json::parse(*json);
    EXPECT_EQ(document.begin().key(), "format");
    EXPECT_EQ(document["meeting"], meeting_metadata_json(meeting));
    std::vector<std::uint64_t> ids;
    for (const auto &segment : document["transcript"])
        ids.push_back(segment["id"].get<std::uint64_t>());
    // The fixture lists the segments as 4, 1, 3, 5, 6. Segments 3 and 4 both start at 61000 ms,
    // and 3 comes first although it ends later, so neither list position nor end time settles the
    // tie.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 3, 4, 5, 6}));

    auto bad = meeting;
    // A lone 0xC3 opens a two-byte UTF-8 sequence that never completes, so the export returns an
    // error instead of a document.
    bad.transcript[0].text = "\xc3";
    const auto refused = export_json(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MeetingError::Kind::Json);
}

TEST(MeetingExport, ClockAndSubtitleTimes) {
    struct Case {
        std::uint64_t ms;
        std::string clock;
    };
    // Milliseconds are cut off, not rounded: 61999 gives 01:01. The hour field appears at 3600000
    // ms and grows past two digits when needed.
    const std::vector<Case> cases = {
        {0, "00:00"},          {999, "00:00"},        {61999, "01:01"},         {3599999, "59:59"},
        {3600000, "01:00:00"}, {3723004, "01:02:03"}, {360000000, "100:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clock_form(c.ms), c.clock) << c.ms;

    Meeting meeting = rich_meeting();
    // The first segment has no length, yet its subtitle ends 1 ms after it starts (004 to 005);
    // the second keeps its own 500 ms.
    meeting.transcript = {segment(1, 3723004, 3723004, "mic", "a"),
                          segment(2, 360000000, 360000500, "mic", "b")};
    EXPECT_EQ(export_srt(meeting), "1\n01:02:03,004 --> 01:02:03,005\nAna *lead*: a\n\n"
                                   "2\n100:00:00,000 --> 100:00:00,500\nAna *lead*: b\n\n");
}

TEST(MeetingExport, LineBreaksAndEscapes) {
    // Each break character becomes one space, so "\r\n" leaves two.
    EXPECT_EQ(single_line_text("a\r\nb\nc\rd"), "a  b c d");
    EXPECT_EQ(escape_markdown("\\*_[]x"), "\\\\\\*\\_\\[\\]x");
    EXPECT_EQ(escape_markdown("a\nb"), "a b");

    Meeting meeting = rich_meeting();
    meeting.title = "Line\none";
    meeting.summary.reset();
    meeting.transcript = {segment(1, 0, 1, "mic", "first\r\nsecond")};
    // Plain text keeps the breaks in title and transcript; SRT and Markdown below flatten them.
    EXPECT_EQ(export_text(meeting), "Line\none\nDuration: 01:00:00\nLanguage: en_US\n"
                                    "Stored locally: yes\n\nTRANSCRIPT\n"
                                    "[00:00] Ana *lead*: first\r\nsecond\n");
    EXPECT_EQ(export_srt(meeting),
              "1\n00:00:00,000 --> 00:00:00,001\nAna *lead*: first  second\n\n");
    EXPECT_EQ(export_markdown(meeting),
              "# Line one\n\n- Duration: 01:00:00\n- Language: en\\_US\n- Stored "
              "locally: yes\n\n"
              "## Transcript\n\n<a id=\"t-0\"></a>**[00:00] Ana \\*lead\\*:** "
              "first  second\n\n");
}

TEST(MeetingExport, EmptyAndPartialMeetings) {
    Meeting meeting = rich_meeting();
    meeting.transcript.clear();
    meeting.summary = MeetingSummary{};
    // No segment 9 exists: the stamp 01:01 and the link target t-61000 follow from the 61000 ms
    // stored in the reference itself. The summary's other lists are empty and get no heading,
    // while the transcript heading stays.
    meeting.summary->open_questions = {{"Why?", {9, 61000, "Why?"}}};
    EXPECT_EQ(export_srt(meeting), "");
    EXPECT_EQ(export_text(meeting),
              "Design *review* [v2] \"Q3\" 设计\nDuration: 01:00:00\nLanguage: en_US\n"
              "Stored locally: yes\n\nOPEN QUESTIONS\n- [01:01] Why?\n\nTRANSCRIPT\n");
    EXPECT_EQ(export_markdown(meeting),
              "# Design \\*review\\* \\[v2\\] \"Q3\" 设计\n\n- Duration: 01:00:00\n"
              "- Language: en\\_US\n- Stored locally: yes\n\n## Open questions\n\n"
              "- [01:01](#t-61000) Why?\n\n## Transcript\n\n");
    const auto json = export_json(meeting);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"transcript\": []"), std::string::npos);
}
