/*
 * Pins the JSON form of a meeting and of a single transcript segment, in both directions. Writing
 * is compared byte for byte, with a golden file for the meeting and with one compact line for the
 * segment. Reading is tested by editing those same known-good texts: harmless edits must still
 * give the same value, and harmful ones must give a Json error with a telling message. The
 * transcript is not part of the meeting's JSON, so expected meetings have theirs cleared before
 * they are compared.
 */
#include "meeting/model_json.h"

#include "meeting/tests/fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace quillsong::meeting;
using namespace quillsong::meeting::testing_fixtures;

namespace {

// Edits the first occurrence in place. It returns nothing because ASSERT_NE needs a void function;
// when the text is not found, the failure is recorded and only this helper stops, so the caller
// goes on with the text unchanged.
void replace_once(std::string &text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// The raw strings hold the JSON escapes literally: tab, quote, backslash and the control character
// 1 are written escaped, while the Chinese character stays as plain UTF-8. Key order and the lack
// of spaces matter too, since the writer's output is compared with this exactly.
const std::string segment_line =
    R"({"id":3,"start_ms":1000,"end_ms":2500,"speaker_id":"sys-1","source":"system",)"
    R"("text":"Tab\there \"quoted\" \\ 好\u0001"})";

// The value that segment_line stands for, with real tab and control bytes in place of the escapes.
// The two must change together.
TranscriptSegment golden_segment() {
    return segment(3, 1000, 2500, "sys-1", "Tab\there \"quoted\" \\ 好\x01", SpeakerSource::System);
}

} // namespace

TEST(MeetingJson, WritesMeetingJsonExactly) {
    auto meeting = rich_meeting();
    const auto written = write_meeting_json(meeting);
    ASSERT_TRUE(written) << written.error().display();
    expect_golden("meeting.json", *written);
    EXPECT_NE(written->back(), '\n');
    // Searching for the quoted key shows that the transcript is left out, even though the meeting
    // passed to the writer has five segments.
    EXPECT_EQ(written->find("\"transcript\""), std::string::npos);

    auto read = read_meeting_json(*written);
    ASSERT_TRUE(read) << read.error().display();
    // The reader cannot restore what was not written. The segment count is left at 5 here, so it
    // has to come back from the JSON itself and not from the empty transcript.
    meeting.transcript.clear();
    EXPECT_EQ(*read, meeting);
}

TEST(MeetingJson, WritesAndReadsATranscriptLineExactly) {
    const auto written = write_segment_json(golden_segment());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, segment_line);
    auto read = read_segment_json(segment_line);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, golden_segment());
}

TEST(MeetingJson, InvalidUtf8IsAWritingError) {
    auto bad = golden_segment();
    // The byte 0xFF cannot occur in UTF-8, so the writer must refuse the text and not replace the
    // byte.
    bad.text = "ok \xff";
    const auto written = write_segment_json(bad);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), MeetingError::Kind::Json);
    EXPECT_TRUE(written.error().display().starts_with("meeting JSON is invalid: "))
        << written.error().display();
}

TEST(MeetingJson, MissingOptionalsReadAsNoneAndWriteAsNull) {
    auto object = nlohmann::ordered_json::parse(golden("meeting.json"));
    // An erase count of 1 proves that the key was in the golden file, so the reader really meets a
    // missing key and not a misspelt one.
    for (const char *key : {"ended_at_ms", "summary", "error"})
        ASSERT_EQ(object.erase(key), 1u) << key;
    const auto text = object.dump(2);
    auto read = read_meeting_json(text);
    ASSERT_TRUE(read) << read.error().display() << "\n" << text;
    EXPECT_FALSE(read->ended_at_ms);
    EXPECT_FALSE(read->summary);
    EXPECT_FALSE(read->error);
    const auto again = write_meeting_json(*read);
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("\"ended_at_ms\": null"), std::string::npos);
    EXPECT_NE(again->find("\"summary\": null"), std::string::npos);
    EXPECT_NE(again->find("\"error\": null"), std::string::npos);
}

TEST(MeetingJson, ReadsAnyOrderUnknownKeysAndTheArrayForm) {
    // The same segment three ways: shuffled keys with an unknown nested one, a bare array whose
    // positions stand for id, start, end, speaker, source and text, and the usual line with
    // whitespace around it. The trailing "\r" is what a line with a Windows ending leaves once
    // split at "\n".
    const std::vector<std::string> forms = {
        R"({"text":"Tab\there \"quoted\" \\ 好\u0001","source":"system","speaker_id":"sys-1",)"
        R"("end_ms":2500,"start_ms":1000,"id":3,"confidence":{"a":[1,2]}})",
        R"( [3,1000,2500,"sys-1","system","Tab\there \"quoted\" \\ 好\u0001"] )",
        "\r\n\t" + segment_line + "\r",
    };
    for (const auto &form : forms) {
        auto read = read_segment_json(form);
        ASSERT_TRUE(read) << form << ": " << read.error().display();
        EXPECT_EQ(*read, golden_segment()) << form;
    }

    auto meeting_text = golden("meeting.json");
    // Unknown keys are put inside nested records, the source and a speaker, to show that they are
    // skipped there as well as at the top level of a segment.
    replace_once(meeting_text, R"("kind": "imported",)",
                 R"("extra": [1, {"x": null}], "kind": "imported",)");
    replace_once(meeting_text, R"("id": "mic",)", R"("nickname": "A", "id": "mic",)");
    auto meeting = read_meeting_json(meeting_text);
    ASSERT_TRUE(meeting) << meeting.error().display();
    auto expected = rich_meeting();
    expected.transcript.clear();
    EXPECT_EQ(*meeting, expected);

    // A speaker and a note in their array form, inside an object-form meeting.
    replace_once(
        meeting_text,
        "{\n      \"nickname\": \"A\", \"id\": \"mic\",\n      \"label\": \"Ana *lead*\",\n"
        "      \"source\": \"microphone\"\n    }",
        R"(["mic", "Ana *lead*", "microphone"])");
    // The text just replaced included the nickname inserted earlier, so that edit has to come
    // first. The expected meeting is the same as before: the array form changes nothing in the
    // value.
    meeting = read_meeting_json(meeting_text);
    ASSERT_TRUE(meeting) << meeting.error().display();
    EXPECT_EQ(*meeting, expected);
}

TEST(MeetingJson, ReaderStrictness) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Each case starts from a new copy of the valid line, so its one edit is the only reason for
    // the refusal.
    const auto with = [](const std::string &from, const std::string &to) {
        auto text = segment_line;
        replace_once(text, from, to);
        return text;
    };
    // The message depends on how the number was parsed: -1 is an integer out of range, while 1.0
    // is a floating point even though it is shown as `1`. 18446744073709551616 is 2^64, one past
    // the largest u64, and is also reported as floating point. Duplicate keys are refused even
    // inside a value that is otherwise skipped. The NUL is added through std::string(1, '\0')
    // because appending the literal "\0" would add nothing.
    const std::vector<Case> cases = {
        {"duplicate key", with(R"("id":3,)", R"("id":3,"id":4,)"), "duplicate field `id`"},
        {"duplicate unknown key", with(R"("id":3,)", R"("x":1,"x":1,"id":3,)"),
         "duplicate field `x`"},
        {"duplicate key in a skipped value", with(R"("id":3,)", R"("x":{"a":1,"a":2},"id":3,)"),
         "duplicate field `a`"},
        {"missing field", with(R"("id":3,)", ""), "missing field `id`"},
        {"negative", with(R"("id":3)", R"("id":-1)"), "invalid value: integer `-1`, expected u64"},
        {"float for an integer", with(R"("id":3)", R"("id":1.0)"),
         "invalid type: floating point `1`, expected u64"},
        {"beyond 64 bits", with(R"("id":3)", R"("id":18446744073709551616)"),
         "invalid type: floating point"},
        {"string for an integer", with(R"("id":3)", R"("id":"3")"),
         "invalid type: string \"3\", expected u64"},
        {"null for a required text", with(R"("speaker_id":"sys-1")", R"("speaker_id":null)"),
         "invalid type: null, expected a string"},
        {"capitalised enumeration", with(R"("source":"system")", R"("source":"System")"),
         "unknown variant `System`"},
        {"trailing data", segment_line + " {}", "parse error"},
        {"two lines", segment_line + "\n" + segment_line, "parse error"},
        {"byte-order mark", "\xEF\xBB\xBF" + segment_line, "byte-order mark"},
        {"NUL after the value", segment_line + std::string(1, '\0'), "NUL byte"},
        {"short array", R"([3,1000,2500,"sys-1","system"])",
         "invalid length 5, expected struct TranscriptSegment with 6 elements"},
        {"not a record", "42", "invalid type: integer `42`, expected struct TranscriptSegment"},
        {"deep nesting",
         with(R"("id":3,)", R"("x":)" + std::string(200, '[') + std::string(200, ']') + ","),
         "recursion limit exceeded"},
        {"empty", "", "parse error"},
    };
    for (const auto &c : cases) {
        const auto read = read_segment_json(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind(), MeetingError::Kind::Json) << c.name;
        const auto display = read.error().display();
        EXPECT_TRUE(display.starts_with("meeting JSON is invalid: ")) << c.name;
        // Only a part of the message is compared, so positions and other details of a parse error
        // are free to change.
        EXPECT_NE(display.find(c.error), std::string::npos) << c.name << ": " << display;
    }
}

TEST(MeetingJson, MeetingReaderStrictness) {
    struct Case {
        std::string name;
        std::string from;
        std::string to;
        std::string error;
    };
    // The golden file is indented, so these search texts need the space after each colon that
    // segment_line lacks. 4294967296 is 2^32, one past the largest u32. The kind decides which
    // keys a source must have: under "imported", the live keys count as unknown and file_name is
    // still missing. The last case opens an object that is never closed, hence a parse error and
    // not a type error.
    const std::vector<Case> cases = {
        {"schema beyond 32 bits", R"("schema_version": 1)", R"("schema_version": 4294967296)",
         "invalid value: integer `4294967296`, expected u32"},
        {"capitalised status", R"("status": "completed")", R"("status": "Completed")",
         "unknown variant `Completed`"},
        {"unknown retention", R"("audio_retention": "delete_after_transcription")",
         R"("audio_retention": "keep")", "unknown variant `keep`"},
        {"duplicate key in the source", R"("kind": "imported",)",
         R"("kind": "imported", "kind": "imported",)", "duplicate field `kind`"},
        {"source without kind", R"("kind": "imported",)", "", "missing field `kind`"},
        {"unknown source kind", R"("kind": "imported")", R"("kind": "remote")",
         "unknown variant `remote`"},
        {"source missing its own key", R"("file_name": "design review.m4a")", R"("x": 1)",
         "missing field `file_name`"},
        {"live source keys under imported", R"("file_name": "design review.m4a")",
         R"("microphone": true, "system_audio": false)", "missing field `file_name`"},
        {"owner of the wrong type", R"("owner": "I")", R"("owner": 5)",
         "invalid type: integer `5`, expected a string"},
        {"speakers not a list", R"("speakers": [)", R"("speakers": {"a": [)", "parse error"},
    };
    for (const auto &c : cases) {
        // The golden text is read again for each case, so edits do not pile up.
        auto text = golden("meeting.json");
        replace_once(text, c.from, c.to);
        const auto read = read_meeting_json(text);
        ASSERT_FALSE(read) << c.name;
        const auto display = read.error().display();
        EXPECT_TRUE(display.starts_with("meeting JSON is invalid: ")) << c.name;
        EXPECT_NE(display.find(c.error), std::string::npos) << c.name << ": " << display;
    }
}
