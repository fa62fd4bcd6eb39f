/*
 * Pins the validation rules of meeting records and the exact wording of their errors. Most tests
 * walk a table: a row takes a value that passes, applies one small change, validates it and
 * compares the outcome with an expected string. Because the whole message is compared, a row that
 * breaks two rules also fixes which of them is checked first. Reordering checks or rewording a
 * message in the model therefore fails here even when the same values stay refused.
 */
#include "meeting/model.h"

#include "meeting/tests/fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillsong::meeting;
using namespace quillsong::meeting::testing_fixtures;

namespace {

// The display text of a result's error, or "ok".
template <class T> std::string outcome(const MeetingResult<T> &result) {
    // Success and failure are folded into one string, so a table needs a single expected column.
    // The error is read only on the failing branch, where the result holds one.
    return result ? std::string("ok") : result.error().display();
}

// The fill is a one-byte character, so the argument is the length in bytes, the unit in which the
// limits below are counted.
std::string text_of(std::size_t bytes, char fill = 'a') {
    return std::string(bytes, fill);
}

} // namespace

// An identifier later names a directory in the store, so the rule is strict: three groups of ASCII
// digits joined by single hyphens, the first of exactly 13 digits, and a bounded total length.
TEST(MeetingId, AcceptsOnlyThreeDigitGroupsWithAThirteenDigitTime) {
    // This gives 52 nines. With the 13-digit time and two hyphens that makes 67 bytes, so a last
    // group of 13 digits reaches the limit of 80 and one of 14 goes past it at 81.
    const std::string twelve_digits_of_pid = std::string(66 - 14, '9');
    struct Case {
        std::string id;
        bool accepted;
    };
    // The time is checked for length and digits, not for a plausible value, so thirteen zeros pass
    // while 12 or 14 digits fail. The "+7" row matters because common integer parsers accept a
    // leading sign. One row starts with a full-width digit one, which is a digit in Unicode but
    // not in ASCII. The last row would climb out of the store if it were used as a path.
    const std::vector<Case> cases = {
        {"1700000000000-4242-7", true},
        {"0000000000000-1-0", true},
        // 13 + 1 + 52 + 1 + 13 = 80 bytes, the largest accepted.
        {"1700000000000-" + twelve_digits_of_pid + "-" + text_of(13, '1'), true},
        {"1700000000000-" + twelve_digits_of_pid + "-" + text_of(14, '1'), false},
        {"170000000000-4242-7", false},
        {"17000000000000-4242-7", false},
        {"1700000000000-4242", false},
        {"1700000000000-4242-7-1", false},
        {"1700000000000--7", false},
        {"1700000000000-4242-", false},
        {"1700000000000-42a2-7", false},
        {"170000000000a-4242-7", false},
        {"1700000000000-4242-7a", false},
        {"1700000000000-4242-+7", false},
        {"１700000000000-4242-7", false},
        {"", false},
        {"../1700000000000-4242-7", false},
    };
    for (const auto &c : cases) {
        const auto parsed = MeetingId::parse(c.id);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.id;
        if (parsed) {
            // The accepted text comes back byte for byte. Dropping leading zeros, for example,
            // would make the identifier point at another directory.
            EXPECT_EQ(parsed->str(), c.id);
        } else {
            // One message covers the different ways to be malformed, so callers cannot tell from
            // it which part was wrong.
            EXPECT_EQ(parsed.error().display(),
                      "meeting data is invalid: unsafe meeting identifier");
        }
    }
}

// Speaker ids come from a small ASCII alphabet of letters, digits, underscore and hyphen. Import
// names are freer, but must be one plain file name and not a path.
TEST(MeetingRules, SpeakerIdsAndImportNames) {
    EXPECT_TRUE(is_safe_speaker_id("mic"));
    EXPECT_TRUE(is_safe_speaker_id("A_z-09"));
    // The length may be 1 to 128 bytes: 128 passes, while 129 and the empty id are refused.
    EXPECT_TRUE(is_safe_speaker_id(text_of(128)));
    EXPECT_FALSE(is_safe_speaker_id(text_of(129)));
    EXPECT_FALSE(is_safe_speaker_id(""));
    // The "é" row is a letter, but not an ASCII one. The row ending in a line feed catches a check
    // that stops at the end of the line instead of the end of the string.
    for (const char *bad : {"a b", "a/b", "a.b", "é", "a\n"})
        EXPECT_FALSE(is_safe_speaker_id(bad)) << bad;

    struct Case {
        std::string name;
        bool accepted;
    };
    // Names equal to "." or ".." mean directories and are refused, while "..." and ".hidden" are
    // ordinary names. A slash is refused wherever it stands, even at the end, where path code may
    // drop it. The NUL row passes its length of 3 explicitly, since building it from the bare
    // literal would stop at the NUL and give the accepted name "a".
    const std::vector<Case> names = {
        {"team call 2024.m4a", true},
        {".hidden", true},
        {"...", true},
        {text_of(1024), true},
        {text_of(1025), false},
        {"", false},
        {"   ", false},
        {".", false},
        {"..", false},
        {"./a.wav", false},
        {"dir/a.wav", false},
        {"a.wav/", false},
        {"/a.wav", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto &c : names) {
        const auto result = validate_import_display_name(c.name);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            EXPECT_EQ(
                result.error().display(),
                "meeting data is invalid: import display name is empty, unsafe, or too large");
        }
    }
}

// The order pinned here is times, then speaker, then text. The text is checked for being blank or
// too long and for a NUL.
TEST(MeetingRules, TranscriptSegmentRulesInOrder) {
    const std::string invalid = "meeting data is invalid: ";
    struct Case {
        std::string name;
        std::function<void(TranscriptSegment &)> change;
        std::string expected;
    };
    // Equal start and end times are valid, so a segment may last 0 ms. Blank means Unicode white
    // space as well, as the row with the ideographic space U+3000 shows. A lone NUL does not count
    // as white space, so it gets past the blank check and is caught by the NUL rule with its own
    // message.
    const std::vector<Case> cases = {
        {"valid", [](TranscriptSegment &) {}, "ok"},
        {"zero length", [](TranscriptSegment &s) { s.end_ms = s.start_ms; }, "ok"},
        {"text at the limit", [](TranscriptSegment &s) { s.text = text_of(65536); }, "ok"},
        {"text one byte over", [](TranscriptSegment &s) { s.text = text_of(65537); },
         invalid + "empty or oversized transcript segment"},
        {"ends before it starts", [](TranscriptSegment &s) { s.end_ms = s.start_ms - 1; },
         invalid + "transcript segment ends before it starts"},
        {"order: times before speaker",
         [](TranscriptSegment &s) {
             // The base segment starts at 1000, so an end of 0 breaks the time rule, and the space
             // breaks the speaker rule. The expected message is the one for the times.
             s.end_ms = 0;
             s.speaker_id = "bad id";
         },
         invalid + "transcript segment ends before it starts"},
        {"unsafe speaker", [](TranscriptSegment &s) { s.speaker_id = "a/b"; },
         invalid + "unsafe transcript speaker identifier"},
        {"order: speaker before text",
         [](TranscriptSegment &s) {
             // An empty speaker and an empty text are both refused on their own; together the
             // speaker is reported.
             s.speaker_id = "";
             s.text = "";
         },
         invalid + "unsafe transcript speaker identifier"},
        {"blank text", [](TranscriptSegment &s) { s.text = " \t\u3000\n"; },
         invalid + "empty or oversized transcript segment"},
        {"NUL alone is not blank", [](TranscriptSegment &s) { s.text = std::string(1, '\0'); },
         invalid + "transcript contains a NUL character"},
        {"NUL inside", [](TranscriptSegment &s) { s.text = std::string("a\0b", 3); },
         invalid + "transcript contains a NUL character"},
    };
    for (const auto &c : cases) {
        // A fresh segment is built for each row, so a change made by one row cannot reach the
        // next.
        auto segment_copy = segment(1, 1000, 2000, "mic", "Hello.");
        c.change(segment_copy);
        EXPECT_EQ(outcome(segment_copy.validate()), c.expected) << c.name;
    }
}

// The order pinned here is title, then language, then the name of an imported source.
TEST(MeetingRules, NewMeetingRulesInOrder) {
    const std::string invalid = "meeting data is invalid: ";
    const std::string title_error = invalid + "meeting title is empty or too large";
    const std::string language_error = invalid + "meeting language is empty or too large";
    struct Case {
        std::string name;
        std::function<void(NewMeeting &)> change;
        std::string expected;
    };
    // The limits count bytes: 511 letters plus "é" are 512 characters but 513 bytes, one over the
    // title limit. Title and language differ on white space: a blank title is refused, while a
    // language of a single blank passes because it is merely required not to be empty. A NUL in
    // the title shares the message for empty or too large.
    const std::vector<Case> cases = {
        {"valid", [](NewMeeting &) {}, "ok"},
        {"title at the limit", [](NewMeeting &n) { n.title = text_of(512); }, "ok"},
        {"title one byte over", [](NewMeeting &n) { n.title = text_of(513); }, title_error},
        {"title of multibyte characters over", [](NewMeeting &n) { n.title = text_of(511) + "é"; },
         title_error},
        {"blank title", [](NewMeeting &n) { n.title = "  "; }, title_error},
        {"title with NUL", [](NewMeeting &n) { n.title = std::string("a\0", 2); }, title_error},
        {"language at the limit", [](NewMeeting &n) { n.language = text_of(64); }, "ok"},
        {"language one byte over", [](NewMeeting &n) { n.language = text_of(65); }, language_error},
        {"language of one blank", [](NewMeeting &n) { n.language = " "; }, "ok"},
        {"empty language", [](NewMeeting &n) { n.language = ""; }, language_error},
        {"order: title before language",
         [](NewMeeting &n) {
             // Both fields are empty, and the title is the one reported.
             n.title = "";
             n.language = "";
         },
         title_error},
        {"unsafe import name", [](NewMeeting &n) { n.source = ImportedSource{"a/b.wav"}; },
         invalid + "import display name is empty, unsafe, or too large"},
        {"order: language before import name",
         [](NewMeeting &n) {
             // The source named ".." would be refused too, but the language is checked before it.
             n.language = "";
             n.source = ImportedSource{".."};
         },
         language_error},
    };
    for (const auto &c : cases) {
        // The values are given by position, so a field added or moved in the middle of NewMeeting
        // changes what this line sets. The base has a live source, and rows that test the import
        // rule replace it.
        NewMeeting input{"Standup", "en", LiveSource{true, false}, 1700000000000,
                         AudioRetention::DeleteAfterTranscription};
        c.change(input);
        EXPECT_EQ(outcome(input.validate()), c.expected) << c.name;
    }
}

// Checks the rules that tie the parts of a meeting together: unique speakers, bookmarks within the
// duration, transcript lines by known speakers, and a summary whose notes can be found in the
// transcript.
TEST(MeetingRules, MeetingRulesInOrder) {
    const std::string invalid = "meeting data is invalid: ";
    const std::string too_large = "meeting data is too large: ";
    const std::string speaker_error = invalid + "meeting has an unsafe or duplicate speaker";
    const std::string bookmark_error = invalid + "meeting has an invalid bookmark";
    const std::string unbacked = invalid + "meeting summary is not backed by its transcript";
    // Returns n + 2 speakers: n numbered ones, then "mic" and "sys-1". So speakers(62) gives 64,
    // the largest accepted number, and speakers(63) gives 65.
    const auto speakers = [](std::size_t n) {
        std::vector<Speaker> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({"s" + std::to_string(i), "Speaker", SpeakerSource::System});
        // These two keep the fixture's transcript valid. Without them a row that replaces the
        // speakers could fail on an unknown speaker instead of on the count.
        out.push_back({"mic", "Ana", SpeakerSource::Microphone});
        out.push_back({"sys-1", "Remote", SpeakerSource::System});
        return out;
    };
    // Gives the meeting a new summary with one decision and nothing else, so the outcome depends
    // on this note alone.
    const auto with_summary = [](Meeting &m, NoteRef note) {
        m.summary = MeetingSummary{};
        m.summary->decisions = {std::move(note)};
    };
    struct Case {
        std::string name;
        std::function<void(Meeting &)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"valid", [](Meeting &) {}, "ok"},
        {"schema 2", [](Meeting &m) { m.schema_version = 2; },
         invalid + "unsupported meeting schema 2"},
        {"order: schema before id",
         [](Meeting &m) {
             // Both the version and the id are wrong, and the version wins. An unknown schema is
             // thus reported as such before other fields are judged. The message carries the
             // number found.
             m.schema_version = 0;
             m.id = "x";
         },
         invalid + "unsupported meeting schema 0"},
        {"bad id", [](Meeting &m) { m.id = "1-2-3"; }, invalid + "unsafe meeting identifier"},
        {"bad title", [](Meeting &m) { m.title = ""; },
         invalid + "meeting title is empty or too large"},
        {"bad language", [](Meeting &m) { m.language = text_of(65); },
         invalid + "meeting language is empty or too large"},
        {"64 speakers", [&](Meeting &m) { m.speakers = speakers(62); }, "ok"},
        {"65 speakers checked before any speaker",
         [&](Meeting &m) {
             // The list holds 65 speakers and the first has a bad id. Getting the size error shows
             // that the count is checked before the entries are looked at.
             m.speakers = speakers(63);
             m.speakers[0].id = "bad id";
         },
         too_large + "meeting has too many speakers or bookmarks"},
        {"10,000 bookmarks",
         [](Meeting &m) {
             // The 10,000 bookmarks are identical and still pass, so repeats are allowed here,
             // unlike repeated speaker ids.
             m.bookmarks.assign(10000, Bookmark{5, "b"});
         },
         "ok"},
        {"10,001 bookmarks",
         [](Meeting &m) {
             // One more than the limit falls under the "too large" kind of error, not under
             // "invalid".
             m.bookmarks.assign(10001, Bookmark{5, "b"});
         },
         too_large + "meeting has too many speakers or bookmarks"},
        {"order: sizes before import name",
         [](Meeting &m) {
             // The empty import name is wrong as well, but the sizes come first.
             m.source = ImportedSource{""};
             m.bookmarks.assign(10001, Bookmark{5, "b"});
         },
         too_large + "meeting has too many speakers or bookmarks"},
        {"unsafe import name", [](Meeting &m) { m.source = ImportedSource{"a/"}; },
         invalid + "import display name is empty, unsafe, or too large"},
        {"unsafe speaker id", [](Meeting &m) { m.speakers[0].id = "a b"; }, speaker_error},
        {"blank speaker label", [](Meeting &m) { m.speakers[0].label = " "; }, speaker_error},
        {"speaker label at the limit", [](Meeting &m) { m.speakers[0].label = text_of(128); },
         "ok"},
        {"speaker label one byte over", [](Meeting &m) { m.speakers[0].label = text_of(129); },
         speaker_error},
        {"duplicate speaker", [](Meeting &m) { m.speakers[1].id = "mic"; }, speaker_error},
        {"bookmark at the duration", [](Meeting &m) { m.bookmarks[0].at_ms = m.duration_ms; },
         "ok"},
        {"bookmark one ms past the duration",
         [](Meeting &m) { m.bookmarks[0].at_ms = m.duration_ms + 1; }, bookmark_error},
        {"bookmark label at the limit", [](Meeting &m) { m.bookmarks[0].label = text_of(256); },
         "ok"},
        {"bookmark label one byte over", [](Meeting &m) { m.bookmarks[0].label = text_of(257); },
         bookmark_error},
        {"bookmark label with NUL",
         [](Meeting &m) { m.bookmarks[0].label = std::string("a\0", 2); }, bookmark_error},
        {"order: speakers before bookmarks",
         [](Meeting &m) {
             // The bookmark label is emptied in the same row, yet the duplicate speaker id is what
             // gets reported.
             m.bookmarks[0].label = "";
             m.speakers[1].id = "mic";
         },
         speaker_error},
        {"segment rule", [](Meeting &m) { m.transcript[1].text = ""; },
         invalid + "empty or oversized transcript segment"},
        {"unknown speaker", [](Meeting &m) { m.transcript[1].speaker_id = "nobody"; },
         invalid + "transcript references an unknown speaker"},
        {"count mismatch", [](Meeting &m) { m.segment_count = 3; },
         invalid + "meeting segment count does not match its transcript"},
        {"metadata alone skips the transcript rules",
         [&](Meeting &m) {
             // An empty transcript means that only the metadata is at hand. The count of 9 and the
             // note about segment 77 match nothing, but they pass because the rules that compare
             // with the transcript are skipped. This lets metadata be checked without reading the
             // transcript.
             m.transcript.clear();
             m.segment_count = 9;
             with_summary(m, NoteRef{77, 0, "nothing backs this"});
         },
         "ok"},
        {"backed note (substring)",
         [&](Meeting &m) {
             // A note is backed when its id and start time match a segment and its text occurs
             // somewhere in that segment's text. It need not quote the whole segment.
             with_summary(m, NoteRef{2, 1500, "ship on Friday"});
         },
         "ok"},
        {"empty note text is backed",
         [&](Meeting &m) {
             // The empty string is contained in every text, so the id and start time alone decide
             // here.
             with_summary(m, NoteRef{2, 1500, ""});
         },
         "ok"},
        {"note with another start time",
         [&](Meeting &m) {
             // A start time of 1501 instead of 1500 is enough to refuse the note, although its id
             // and text match.
             with_summary(m, NoteRef{2, 1501, "ship on Friday"});
         },
         unbacked},
        {"note with another id",
         [&](Meeting &m) {
             with_summary(m, NoteRef{1, 1500, "ship"});
         },
         unbacked},
        {"note text not in the segment",
         [&](Meeting &m) {
             with_summary(m, NoteRef{2, 1500, "ship on Monday"});
         },
         unbacked},
        {"action item text differs from its source",
         [](Meeting &m) {
             // The source quotes segment 2 correctly, and "We decided" is a part of that quote. It
             // is still refused, because an action item's own text must equal its source text and
             // not merely occur in it.
             m.summary = MeetingSummary{};
             m.summary->action_items = {
                 {"We decided", std::nullopt, std::nullopt, {2, 1500, "We decided to ship"}}};
         },
         invalid + "meeting summary contains unreferenced text"},
        {"open question text differs from its source",
         [](Meeting &m) {
             // The extra question mark alone makes the text differ from its source.
             m.summary = MeetingSummary{};
             m.summary->open_questions = {{"Hello?", {1, 0, "Hello"}}};
         },
         invalid + "meeting summary contains unreferenced text"},
        {"order: backing before unreferenced text",
         [](Meeting &m) {
             m.summary = MeetingSummary{};
             // The first question differs from its source text, and the second points at a segment
             // that does not exist. The second error is reported, so the sources are checked for
             // the whole summary before texts are compared.
             m.summary->open_questions = {{"x", {1, 0, "Hello"}}, {"y", {9, 0, "y"}}};
         },
         unbacked},
    };
    for (const auto &c : cases) {
        auto meeting = valid_meeting();
        c.change(meeting);
        // The copy is taken after the change and before validation, so the comparison below shows
        // that validating does not repair or alter the record.
        const auto before = meeting;
        EXPECT_EQ(outcome(meeting.validate()), c.expected) << c.name;
        EXPECT_EQ(meeting, before) << c.name << ": validation changed the record";
    }
}

// The prefix comes from the kind of error and the rest from the caller. A storage error also
// carries the path and the system's own text for the error number, here 2.
TEST(MeetingError, DisplayForms) {
    EXPECT_EQ(MeetingError::invalid("x").display(), "meeting data is invalid: x");
    EXPECT_EQ(MeetingError::too_large("x").display(), "meeting data is too large: x");
    EXPECT_EQ(MeetingError::unsupported_audio("x").display(), "unsupported audio: x");
    EXPECT_EQ(MeetingError::decode("x").display(), "audio decode failed: x");
    EXPECT_EQ(MeetingError::json("x").display(), "meeting JSON is invalid: x");
    EXPECT_EQ(MeetingError::wav("x").display(), "meeting WAV operation failed: x");
    EXPECT_EQ(MeetingError::storage("/m/a", quillsong::IoError::from_errno(2)).display(),
              "meeting storage failed at /m/a: No such file or directory (os error 2)");
}
