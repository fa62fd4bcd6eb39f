/*
 * Pins how meetings are kept on disk: a directory per meeting, named by its id, with meeting.json,
 * transcript.jsonl and sometimes an audio directory. The tests act through the store, then read or
 * damage the files directly, make chosen system calls fail, or let a child process die halfway.
 * Metadata is replaced as a whole, while transcript lines are appended. A writer appends the line
 * first and saves the new count afterwards, so a crash in between leaves the two out of step.
 * Until recover_interrupted has repaired that, loading the meeting is refused.
 */
#include "meeting/store.h"

#include "meeting/model_json.h"
#include "meeting/tests/fixtures.h"

#include "core/sys.h"

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace quillsong;
using namespace quillsong::meeting;
using namespace quillsong::meeting::testing_fixtures;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Gives each test its own store in a fresh temporary directory, so what one test leaves on disk
// cannot reach another.
class MeetingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither "data" nor "meetings" exists yet, so open has to create the missing directories.
        auto opened = MeetingStore::open(m_temp / "data" / "meetings");
        ASSERT_TRUE(opened) << opened.error().display();
        // A store is obtained through open, which can fail, so the member starts out empty and is
        // filled here. The assertion above ends SetUp before this line on failure, and GoogleTest
        // then skips the test body.
        m_store.emplace(std::move(*opened));
    }

    // Handing out a const reference means that the operations used here, even those that write,
    // are const members: the state they change is on disk.
    const MeetingStore &store() const { return *m_store; }

    NewMeeting new_meeting(std::uint64_t at_ms = 1700000000000) const {
        return NewMeeting{"Standup", "en", LiveSource{true, true}, at_ms,
                          AudioRetention::KeepUntilDeleted};
    }

    // A stored meeting with the two speakers of the fixture and status Recording.
    Meeting created(std::uint64_t at_ms = 1700000000000) const {
        // Uses EXPECT instead of ASSERT because the ASSERT macros return without a value, which
        // does not compile in a function that returns a Meeting.
        auto meeting = store().create(new_meeting(at_ms));
        EXPECT_TRUE(meeting) << meeting.error().display();
        // The tests append segments spoken by "mic" and "sys-1". Loading a transcript that names a
        // speaker missing from the metadata is refused, so the speakers have to be saved first.
        meeting->speakers = valid_meeting().speakers;
        EXPECT_TRUE(store().save(*meeting));
        return *meeting;
    }

    fs::path dir_of(const Meeting &meeting) const { return store().root() / meeting.id; }

    // Names in a directory that look like temporary files of an atomic write.
    static std::vector<std::string> temporaries(const fs::path &dir) {
        // Looks at the directory itself, since the store's own operations do not report leftover
        // temporary files.
        std::vector<std::string> out;
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos)
                out.push_back(entry.path().filename().string());
        return out;
    }

    // Declared before the store, so it is destroyed after it: members go in reverse order, and the
    // directory outlives the store that uses it.
    TempDir m_temp;
    std::optional<MeetingStore> m_store;
};

// The operations return results with different value types. Reducing them to an optional error
// lets one table hold them all.
template <class T> std::optional<MeetingError> error_of(const MeetingResult<T> &result) {
    return result ? std::nullopt : std::optional<MeetingError>(result.error());
}

std::string display(const MeetingError &error) {
    return error.display();
}

// A segment whose transcript line (without its line feed) is exactly line_bytes
// long: control characters are written as six-byte escapes, so long lines fit
// under the text limit.
TranscriptSegment segment_with_line_bytes(std::size_t line_bytes) {
    auto s = segment(1, 0, 10, "mic", "a");
    // Encodes the segment with a text of one byte and takes that byte off again, which leaves the
    // length of everything around the text.
    const auto overhead = write_segment_json(s)->size() - 1;
    const auto text_bytes = line_bytes - overhead;
    // One byte is kept for the leading "a", and the rest is filled with six-byte escapes. For 20
    // text bytes that is 19 / 6 = 3 escapes and one "b" as filler: 1 + 18 + 1 = 20. The text
    // itself is then just 5 bytes long.
    const auto escapes = (text_bytes - 1) / 6;
    s.text = "a" + std::string(escapes, '\x01') + std::string(text_bytes - 1 - escapes * 6, 'b');
    return s;
}

} // namespace

TEST_F(MeetingStoreTest, OpenRequiresARealDirectory) {
    EXPECT_TRUE(fs::is_directory(m_temp / "data" / "meetings"));
    EXPECT_EQ(store().root(), fs::canonical(m_temp / "data" / "meetings"));

    // The link points at a directory that opens without trouble under its own path, so being a
    // link is the sole reason for the refusal.
    fs::create_symlink(m_temp / "data" / "meetings", m_temp / "link");
    const auto linked = MeetingStore::open(m_temp / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(display(linked.error()),
              "meeting data is invalid: meeting store root must be a real directory");
    write_file(m_temp / "file", "x");
    const auto file = MeetingStore::open(m_temp / "file");
    ASSERT_FALSE(file);
    // A plain file in the place of the root counts as a storage error, unlike the link, which is
    // reported as invalid data.
    EXPECT_EQ(file.error().kind(), MeetingError::Kind::Storage);
}

TEST_F(MeetingStoreTest, CreateWritesTheMetadataAndLoadReadsItBack) {
    const auto meeting = store().create(new_meeting(1700000000123));
    ASSERT_TRUE(meeting) << display(meeting.error());
    // The id is the creation time, the process id and a counter. Only the counter cannot be told
    // in advance, so the prefix is what gets checked.
    const auto prefix = fmt::format("1700000000123-{}-", ::getpid());
    EXPECT_TRUE(meeting->id.starts_with(prefix)) << meeting->id;
    EXPECT_EQ(meeting->status, MeetingStatus::Recording);
    EXPECT_EQ(meeting->created_at_ms, 1700000000123u);
    EXPECT_EQ(meeting->updated_at_ms, 1700000000123u);
    EXPECT_EQ(meeting->started_at_ms, 1700000000123u);
    EXPECT_EQ(meeting->duration_ms, 0u);
    EXPECT_FALSE(meeting->ended_at_ms);
    // The file holds exactly what the encoder returns, without a line feed at the end.
    EXPECT_EQ(read_file(dir_of(*meeting) / "meeting.json"), *write_meeting_json(*meeting));
    EXPECT_TRUE(temporaries(dir_of(*meeting)).empty());

    const auto loaded = store().load(meeting->id);
    ASSERT_TRUE(loaded) << display(loaded.error());
    EXPECT_EQ(*loaded, *meeting);

    // Each id takes the next value of the counter that also numbers temporary
    // files.
    const auto next = store().create(new_meeting(1700000000123));
    // The second meeting has the same creation time and process id, so the counter alone keeps the
    // two ids apart.
    ASSERT_TRUE(next);
    const auto counter_of = [&](const std::string &id) {
        return std::stoull(id.substr(prefix.size()));
    };
    // Checks for greater, not for one more, because temporary files written in between take values
    // from the same counter.
    EXPECT_GT(counter_of(next->id), counter_of(meeting->id));
}

TEST_F(MeetingStoreTest, CreateIdTimeBoundaries) {
    // Small times are padded with zeros to the 13 digits that an id requires.
    const auto zero = store().create(new_meeting(0));
    ASSERT_TRUE(zero) << display(zero.error());
    EXPECT_TRUE(zero->id.starts_with("0000000000000-")) << zero->id;
    // This is the largest time with 13 digits. One millisecond more needs 14, which the identifier
    // rule refuses.
    const auto largest = store().create(new_meeting(9999999999999));
    EXPECT_TRUE(largest) << display(largest.error());

    const auto too_late = store().create(new_meeting(10000000000000));
    ASSERT_FALSE(too_late);
    EXPECT_EQ(display(too_late.error()), "meeting data is invalid: unsafe meeting identifier");
    // Still the two meetings from above: the refused time left nothing that the list would show.
    EXPECT_EQ(store().list()->size(), 2u);

    auto bad = new_meeting();
    // A blank title fails the rules for new meetings, and again no meeting appears.
    bad.title = " ";
    ASSERT_FALSE(store().create(bad));
    EXPECT_EQ(store().list()->size(), 2u);
}

TEST_F(MeetingStoreTest, CreateSkipsAnExistingDirectory) {
    // The counter is process-wide, so the next id is predictable from a temporary
    // file's number.
    const auto next = next_meeting_counter() + 1;
    // Occupies the directory that create would pick first. It has to move on to another id and not
    // take over a directory that is already there.
    fs::create_directory(store().root() / fmt::format("1700000000000-{}-{}", ::getpid(), next));
    write_file(store().root() / fmt::format("1700000000000-{}-{}", ::getpid(), next) /
                   "meeting.json",
               "{}");
    const auto meeting = store().create(new_meeting());
    ASSERT_TRUE(meeting) << display(meeting.error());
    EXPECT_NE(meeting->id, fmt::format("1700000000000-{}-{}", ::getpid(), next));
}

TEST_F(MeetingStoreTest, AFailedCreateLeavesNoMeetingBehind) {
    // An earlier meeting shows that the failure below does not disturb what was stored before.
    created();
    {
        sys::ScopedFaultHook hook([](sys::Call call, std::string_view subject) {
            // Fails the last step of writing the metadata, the rename to meeting.json. At that
            // point the meeting's directory has already been made, so create has something to
            // clean up.
            if (call == sys::Call::Rename && subject.ends_with("meeting.json"))
                return std::optional<sys::Fault>(sys::Fault{ENOSPC, {}});
            return std::optional<sys::Fault>();
        });
        const auto failed = store().create(new_meeting(1700000000999));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), MeetingError::Kind::Storage);
        EXPECT_NE(display(failed.error()).find("No space left on device"), std::string::npos);
    }
    // The listing still works and shows only the earlier meeting; nothing is left
    // on disk.
    const auto rows = store().list();
    ASSERT_TRUE(rows) << display(rows.error());
    EXPECT_EQ(rows->size(), 1u);
    // Counts the raw directory entries, because list skips a directory without metadata and would
    // hide one that was left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(store().root()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(MeetingStoreTest, AFailedSaveKeepsThePreviousMetadata) {
    auto meeting = created();
    const auto before = read_file(dir_of(meeting) / "meeting.json");
    meeting.title = "Renamed";
    // These are the steps of an atomic write: fill a temporary file, flush it, then rename it over
    // the old one. The old metadata must survive a failure at any of them.
    for (const auto call : {sys::Call::Write, sys::Call::Fsync, sys::Call::Rename}) {
        sys::ScopedFaultHook hook([call](sys::Call c, std::string_view) {
            return c == call ? std::optional<sys::Fault>(sys::Fault{EIO, {}})
                             : std::optional<sys::Fault>();
        });
        const auto saved = store().save(meeting);
        ASSERT_FALSE(saved) << sys::call_name(call);
        EXPECT_EQ(saved.error().kind(), MeetingError::Kind::Storage);
        // The bytes are compared, not just the loaded meeting, so even a harmless rewrite of the
        // old file would show.
        EXPECT_EQ(read_file(dir_of(meeting) / "meeting.json"), before) << sys::call_name(call);
        // A failed save also removes its temporary file, so repeated failures do not pile up
        // files.
        EXPECT_TRUE(temporaries(dir_of(meeting)).empty()) << sys::call_name(call);
    }
    // An invalid record is refused before anything is written.
    meeting.title = "";
    EXPECT_FALSE(store().save(meeting));
    EXPECT_EQ(read_file(dir_of(meeting) / "meeting.json"), before);
}

TEST_F(MeetingStoreTest, MetadataSizeLimit) {
    const auto meeting = created();
    const auto path = dir_of(meeting) / "meeting.json";
    const auto text = read_file(path);
    // JSON white space after the value keeps the file valid at any size.
    write_file(path, text + std::string(max_metadata_bytes - text.size(), ' '));
    EXPECT_TRUE(store().load(meeting.id));
    EXPECT_TRUE(store().list());

    // One byte more is refused by size, although the JSON would still read.
    write_file(path, text + std::string(max_metadata_bytes + 1 - text.size(), ' '));
    const auto loaded = store().load(meeting.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(
        display(loaded.error()),
        fmt::format("meeting data is too large: {} exceeds its local size limit", path.string()));
    // The list reads the metadata of every meeting, so one oversized file makes the whole list
    // fail.
    EXPECT_FALSE(store().list());
}

TEST_F(MeetingStoreTest, TranscriptLineLimit) {
    const auto meeting = created();
    const auto at_limit = segment_with_line_bytes(max_transcript_line_bytes);
    // Confirms that the helper hits the limit exactly. The limit counts the encoded line without
    // its line feed.
    ASSERT_EQ(write_segment_json(at_limit)->size(), max_transcript_line_bytes);
    // The segment passes its own rules, so what is refused below is the length of the encoded
    // line, which escapes can make far longer than the text.
    ASSERT_TRUE(at_limit.validate());
    EXPECT_TRUE(store().append_segment(meeting.id, at_limit));

    auto over = segment_with_line_bytes(max_transcript_line_bytes + 1);
    // Gives the long segment an id of its own, so that a repeated id plays no part in the
    // replacement below.
    over.id = 2;
    ASSERT_TRUE(over.validate());
    const auto appended = store().append_segment(meeting.id, over);
    ASSERT_FALSE(appended);
    EXPECT_EQ(display(appended.error()),
              "meeting data is too large: encoded transcript segment is too large");
    // The first segment is fine and the second is too long. The whole replacement is refused, not
    // just the second line.
    const auto replaced = store().replace_transcript(meeting.id, {at_limit, over});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(display(replaced.error()),
              "meeting data is too large: encoded transcript segment is too large");
    // The file still holds the one accepted line; the extra byte is its line feed.
    EXPECT_EQ(fs::file_size(dir_of(meeting) / "transcript.jsonl"), max_transcript_line_bytes + 1);
}

TEST_F(MeetingStoreTest, TranscriptFileLimit) {
    const auto meeting = created();
    const auto path = dir_of(meeting) / "transcript.jsonl";
    // The limit on the file counts line feeds, so the line is measured with its own.
    const auto line = *write_segment_json(segment(1, 0, 10, "mic", "Hi.")) + "\n";
    // A sparse file just short of the limit: the next line fits exactly, the one
    // after does not.
    {
        auto fd = sys::open(path.string(), O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(fd);
        // Extending the file leaves zero bytes that are no valid transcript. Appending works all
        // the same, since it looks at the size of the file and does not read the lines before.
        ASSERT_EQ(::ftruncate(fd->get(), max_transcript_bytes - line.size()), 0);
    }
    EXPECT_TRUE(store().append_segment(meeting.id, segment(1, 0, 10, "mic", "Hi.")));
    // The id 2 takes as many bytes as the id 1, so this line is as long as the one that just
    // fitted.
    const auto refused = store().append_segment(meeting.id, segment(2, 0, 10, "mic", "Hi."));
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()),
              "meeting data is too large: meeting transcript exceeds the local limit");
    // The accepted line filled the file to the last byte, and the refused one added nothing.
    EXPECT_EQ(fs::file_size(path), max_transcript_bytes);
}

TEST_F(MeetingStoreTest, TornLastLineRule) {
    auto meeting = created();
    // The saved count has to match the lines that survive. Otherwise the loads below would fail on
    // the count and say nothing about torn lines.
    meeting.segment_count = 1;
    ASSERT_TRUE(store().save(meeting));
    const auto path = dir_of(meeting) / "transcript.jsonl";
    const auto good = *write_segment_json(segment(1, 0, 900, "mic", "First line."));
    const auto second = *write_segment_json(segment(2, 900, 1900, "mic", "Second line."));
    // Half of an encoded segment is not valid JSON.
    const auto torn = second.substr(0, second.size() / 2);

    // An unterminated unreadable last line is what an interrupted append leaves:
    // ignored.
    write_file(path, good + "\n" + torn);
    auto loaded = store().load(meeting.id);
    ASSERT_TRUE(loaded) << display(loaded.error());
    ASSERT_EQ(loaded->transcript.size(), 1u);
    EXPECT_EQ(loaded->transcript[0].text, "First line.");

    // The same line with its line feed was written whole, so it is damage, not a
    // torn append.
    write_file(path, good + "\n" + torn + "\n");
    loaded = store().load(meeting.id);
    ASSERT_FALSE(loaded);
    // The kind of error shows that the line was refused while being parsed, not later by the rules
    // for meetings.
    EXPECT_EQ(loaded.error().kind(), MeetingError::Kind::Json);

    // A damaged line before the last is never ignored.
    write_file(path, torn + "\n" + good);
    EXPECT_FALSE(store().load(meeting.id));

    // Empty lines are skipped; a carriage return around a line is JSON white
    // space.
    meeting.segment_count = 2;
    ASSERT_TRUE(store().save(meeting));
    // The first line ends in a carriage return and a line feed, and two empty lines follow. None
    // of these count as segments, so two remain.
    write_file(path, good + "\r\n\n\n" + second + "\n");
    loaded = store().load(meeting.id);
    ASSERT_TRUE(loaded) << display(loaded.error());
    EXPECT_EQ(loaded->transcript.size(), 2u);

    // An unterminated last line that reads whole is kept.
    write_file(path, good + "\n" + second);
    loaded = store().load(meeting.id);
    ASSERT_TRUE(loaded) << display(loaded.error());
    EXPECT_EQ(loaded->transcript.size(), 2u);
}

TEST_F(MeetingStoreTest, LoadChecksTheTranscript) {
    auto meeting = created();
    // The count of 7 matches nothing on disk. It passes because an empty transcript is judged as
    // metadata alone.
    meeting.segment_count = 7;
    ASSERT_TRUE(store().save(meeting));
    // No transcript file: an empty transcript, whatever the count says.
    auto loaded = store().load(meeting.id);
    ASSERT_TRUE(loaded) << display(loaded.error());
    EXPECT_TRUE(loaded->transcript.empty());

    const auto s1 = segment(1, 0, 900, "mic", "First.");
    // Replacing checks each segment by itself and does not compare ids, so the same segment can be
    // written twice. It is the load that finds the repeat.
    ASSERT_TRUE(store().replace_transcript(meeting.id, {s1, s1}));
    // With the count set to 2, the duplicate id is the only thing left to complain about.
    meeting.segment_count = 2;
    ASSERT_TRUE(store().save(meeting));
    loaded = store().load(meeting.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(display(loaded.error()),
              "meeting data is invalid: meeting transcript contains a duplicate "
              "segment id");

    // Each line is validated as it is read.
    const auto path = dir_of(meeting) / "transcript.jsonl";
    // Written directly to the file, since append_segment would refuse a segment that ends at 4 and
    // starts at 5.
    write_file(path,
               R"({"id":1,"start_ms":5,"end_ms":4,"speaker_id":"mic","source":"system","text":"x"})"
               "\n");
    loaded = store().load(meeting.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(display(loaded.error()),
              "meeting data is invalid: transcript segment ends before it starts");

    // The whole meeting is validated with its transcript.
    ASSERT_TRUE(store().replace_transcript(meeting.id, {s1}));
    loaded = store().load(meeting.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(display(loaded.error()), "meeting data is invalid: meeting segment "
                                       "count does not match its transcript");

    // An empty list writes an empty file.
    ASSERT_TRUE(store().replace_transcript(meeting.id, {}));
    // The file stays in place with no content; it is not removed.
    EXPECT_EQ(read_file(path), "");
    EXPECT_TRUE(temporaries(dir_of(meeting)).empty());
}

TEST_F(MeetingStoreTest, AppendAndReplaceWriteExactLines) {
    auto meeting = created();
    const auto s1 = segment(1, 0, 900, "mic", "First.");
    const auto s2 = segment(2, 900, 1800, "sys-1", "Second 好.", SpeakerSource::System);
    ASSERT_TRUE(store().append_segment(meeting.id, s1));
    ASSERT_TRUE(store().append_segment(meeting.id, s2));
    const auto path = dir_of(meeting) / "transcript.jsonl";
    // A transcript is the encoded segments in the order of the appends, each followed by one line
    // feed, with nothing before, between or after them.
    const auto expected = *write_segment_json(s1) + "\n" + *write_segment_json(s2) + "\n";
    EXPECT_EQ(read_file(path), expected);

    // The segment ends at 4 and starts at 5. It is refused before the file is touched.
    const auto refused = store().append_segment(meeting.id, segment(3, 5, 4, "mic", "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(path), expected);

    // The new list takes the place of the old lines and is not added to them.
    ASSERT_TRUE(store().replace_transcript(meeting.id, {s2}));
    EXPECT_EQ(read_file(path), *write_segment_json(s2) + "\n");
    // A refused segment anywhere leaves the old transcript.
    EXPECT_FALSE(store().replace_transcript(meeting.id, {s1, segment(3, 0, 1, "a b", "x")}));
    EXPECT_EQ(read_file(path), *write_segment_json(s2) + "\n");
}

// The save after an append checks the metadata and the new last line, and refuses what a whole
// check would refuse in them, leaving the previous metadata; a good one loads back whole.
TEST_F(MeetingStoreTest, TheSaveAfterAnAppendChecksWhatTheLineAdded) {
    auto meeting = created();
    // The record in memory carries the same two lines that are appended to the file below.
    // save_appended is given this record and judges the last line from it.
    meeting.transcript = {segment(1, 0, 900, "mic", "First."),
                          segment(2, 900, 1800, "sys-1", "Second.", SpeakerSource::System)};
    for (const auto &line : meeting.transcript)
        ASSERT_TRUE(store().append_segment(meeting.id, line));
    // The count and the duration follow the lines: two segments, the last one ending at 1800.
    meeting.segment_count = 2;
    meeting.duration_ms = 1800;
    const auto metadata = dir_of(meeting) / "meeting.json";
    const auto before = read_file(metadata);
    struct Case {
        std::string name;
        std::function<void(Meeting &)> change;
    };
    // Each row changes one thing in the record. The rows about a line alter the last one, since
    // that is the line the append added; the others alter metadata.
    const std::vector<Case> refused = {
        {"count behind the lines", [](Meeting &m) { m.segment_count = 1; }},
        {"line of an unknown speaker", [](Meeting &m) { m.transcript.back().speaker_id = "x"; }},
        {"line ending before it starts", [](Meeting &m) { m.transcript.back().end_ms = 0; }},
        {"blank line", [](Meeting &m) { m.transcript.back().text = " "; }},
        {"empty title", [](Meeting &m) { m.title = ""; }},
        {"bookmark past the end",
         [](Meeting &m) {
             // The duration is 1800, so a bookmark at 5000 lies past the end.
             m.bookmarks.push_back({5000, "Late"});
         }},
        {"summary not backed by a line",
         [](Meeting &m) {
             // Segment 9 does not exist. The note could pass if the metadata were checked alone,
             // so this save has to look at the transcript as well.
             m.summary = MeetingSummary{{{9, 0, "Nowhere."}}, {}, {}, {}, true};
         }},
    };
    for (const auto &c : refused) {
        // Works on a copy, so the unchanged record is still good for the save after the loop.
        auto changed = meeting;
        c.change(changed);
        EXPECT_FALSE(store().save_appended(changed)) << c.name;
        EXPECT_EQ(read_file(metadata), before) << c.name;
    }

    ASSERT_TRUE(store().save_appended(meeting));
    const auto loaded = store().load(meeting.id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // Compares the transcript too, which load reads from the file, so the lines on disk and the
    // record in memory agree.
    EXPECT_EQ(*loaded, meeting);
    EXPECT_TRUE(temporaries(dir_of(meeting)).empty());
}

TEST_F(MeetingStoreTest, NamedOperationsStayInsideTheStore) {
    const auto meeting = created();
    // The directory outside has a valid id as its name and holds real metadata, so nothing but its
    // place and the link to it can cause a refusal.
    const auto outside = m_temp / "outside" / "1700000000000-1-1";
    fs::create_directories(outside);
    write_file(outside / "meeting.json", read_file(dir_of(meeting) / "meeting.json"));
    fs::create_directory_symlink(outside, store().root() / "1700000000000-1-1");

    struct Case {
        std::string id;
        std::string error;
    };
    // Three ways for a name to fail: it leads to a link, it is not an id at all, or it is a good
    // id without a directory. The last one is given as a prefix because the message goes on with
    // the path.
    const std::vector<Case> cases = {
        {"1700000000000-1-1", "meeting data is invalid: meeting path is not a real directory"},
        {"../outside/1700000000000-1-1", "meeting data is invalid: unsafe meeting identifier"},
        {"1700000000000-1-2", "meeting storage failed at "},
    };
    for (const auto &c : cases) {
        // The same three names go through six operations, those that only read and those that
        // write or delete. Even delete_audio fails for a missing meeting, although a missing audio
        // directory in an existing meeting is fine.
        const std::vector<std::pair<std::string, std::optional<MeetingError>>> results = {
            {"load", error_of(store().load(c.id))},
            {"delete", error_of(store().delete_meeting(c.id))},
            {"append", error_of(store().append_segment(c.id, segment(1, 0, 1, "mic", "x")))},
            {"replace", error_of(store().replace_transcript(c.id, {}))},
            {"audio", error_of(store().audio_directory(c.id))},
            {"delete audio", error_of(store().delete_audio(c.id))},
        };
        for (const auto &[name, error] : results) {
            ASSERT_TRUE(error) << c.id << " " << name;
            EXPECT_TRUE(display(*error).starts_with(c.error))
                << c.id << " " << name << ": " << display(*error);
        }
    }
    // Deleting through the link did not remove the target's files, and the writing operations
    // below created nothing there.
    EXPECT_TRUE(fs::exists(outside / "meeting.json"));
    EXPECT_FALSE(fs::exists(outside / "transcript.jsonl"));
    EXPECT_FALSE(fs::exists(outside / "audio"));
}

TEST_F(MeetingStoreTest, MeetingFilesAreReadOnlyAsRegularFilesWithoutFollowingLinks) {
    const auto meeting = created();
    const auto dir = dir_of(meeting);
    const auto transcript = dir / "transcript.jsonl";
    const auto elsewhere = m_temp / "elsewhere.jsonl";
    // The file outside holds a valid line, so the refusal cannot be blamed on its content.
    write_file(elsewhere, *write_segment_json(segment(1, 0, 1, "mic", "x")) + "\n");

    // A transcript that is a link is refused, for reading and for appending.
    fs::create_symlink(elsewhere, transcript);
    auto loaded = store().load(meeting.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), MeetingError::Kind::Storage);
    EXPECT_FALSE(store().append_segment(meeting.id, segment(2, 0, 1, "mic", "y")));
    // The append did not write through the link either.
    EXPECT_EQ(read_file(elsewhere), *write_segment_json(segment(1, 0, 1, "mic", "x")) + "\n");
    fs::remove(transcript);

    // A FIFO would block a reader forever: refused at once.
    ASSERT_EQ(::mkfifo(transcript.c_str(), 0644), 0);
    loaded = store().load(meeting.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(display(loaded.error()),
              fmt::format("meeting storage failed at {}: not a regular file", transcript.string()));
    EXPECT_FALSE(store().append_segment(meeting.id, segment(2, 0, 1, "mic", "y")));
    fs::remove(transcript);

    // A linked meeting.json is refused too.
    const auto metadata = dir / "meeting.json";
    // Moves the metadata out and links back to it, so the content is still right and just the kind
    // of file has changed.
    fs::rename(metadata, m_temp / "meeting.json");
    fs::create_symlink(m_temp / "meeting.json", metadata);
    EXPECT_FALSE(store().load(meeting.id));
    // A linked metadata file is an error for the whole list, whereas a linked meeting directory is
    // skipped, as the next test shows.
    EXPECT_FALSE(store().list());
}

TEST_F(MeetingStoreTest, ListSkipsWhatIsNotAMeetingAndOrdersByLatestChange) {
    const auto older = created(1700000000000);
    auto newer = created(1700000005000);
    // The change time, not the creation time, decides the order, so it is moved further ahead of
    // the other meeting.
    newer.updated_at_ms = 1700000009000;
    ASSERT_TRUE(store().save(newer));
    // Skipped silently: a file named like an id, a link to a meeting directory, a
    // directory whose name is not an id, and one whose name is not UTF-8.
    write_file(store().root() / "1700000000000-9-9", "not a directory");
    // The link leads to a real meeting; following it would list that meeting twice.
    fs::create_directory_symlink(dir_of(older), store().root() / "1700000000000-9-8");
    fs::create_directory(store().root() / "notes");
    // The byte 0xff cannot occur in UTF-8, and Linux allows it in a name, so the listing has to
    // cope with it without failing.
    fs::create_directory(store().root() / "1700000000000-9-\xff");
    write_file(store().root() / ".meeting.json.tmp-1-2", "");

    auto rows = store().list();
    ASSERT_TRUE(rows) << display(rows.error());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, newer.id);
    EXPECT_EQ((*rows)[1].id, older.id);
    EXPECT_EQ((*rows)[0].updated_at_ms, 1700000009000u);
    EXPECT_EQ((*rows)[1].title, "Standup");
    EXPECT_EQ((*rows)[1].status, MeetingStatus::Recording);

    // Equal change times keep the directory's own order.
    std::vector<Meeting> same;
    for (int i = 0; i < 4; ++i) {
        same.push_back(created(1600000000000));
        // This is later than the change times of the two meetings above, so these four fill rows 0
        // to 3.
        same.back().updated_at_ms = 1800000000000;
        ASSERT_TRUE(store().save(same.back()));
    }
    // The file system chooses the order in which a directory is read, so the test reads it the
    // same way instead of assuming one.
    std::vector<std::string> directory_order;
    for (const auto &entry : fs::directory_iterator(store().root()))
        for (const auto &m : same)
            if (entry.path().filename() == m.id)
                directory_order.push_back(m.id);
    rows = store().list();
    ASSERT_TRUE(rows);
    // The two earlier meetings plus these four; the skipped entries still add nothing.
    ASSERT_EQ(rows->size(), 6u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ((*rows)[i].id, directory_order[i]);
}

TEST_F(MeetingStoreTest, ListFailsAsAWholeOnABrokenMeeting) {
    const auto meeting = created();
    const auto other = created();
    auto text = read_file(dir_of(other) / "meeting.json");
    // The metadata stays valid JSON but now names the other meeting. A copied or renamed directory
    // would look like this.
    text.replace(text.find(other.id), other.id.size(), meeting.id);
    write_file(dir_of(other) / "meeting.json", text);
    auto rows = store().list();
    // The list fails instead of leaving the meeting out, so a damaged meeting does not silently
    // vanish from view.
    ASSERT_FALSE(rows);
    EXPECT_EQ(display(rows.error()), "meeting data is invalid: meeting metadata "
                                     "identifier does not match its directory");
    EXPECT_FALSE(store().load(other.id));

    // Metadata that is there but cannot be read still fails the list.
    ASSERT_TRUE(store().delete_meeting(other.id));
    // A directory named meeting.json is there but cannot be read as a file. That is an error,
    // unlike a meeting.json that is simply missing.
    fs::create_directories(store().root() / "1700000000000-77-77" / "meeting.json");
    rows = store().list();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), MeetingError::Kind::Storage);
}

TEST_F(MeetingStoreTest, ADirectoryWithoutMetadataIsSkippedByListAndRecovery) {
    // What a crash inside create leaves: the id-named directory alone, or with a
    // transcript but no metadata.
    const auto meeting = created();
    fs::create_directory(store().root() / "1700000000001-77-77");
    fs::create_directory(store().root() / "1700000000002-77-78");
    write_file(store().root() / "1700000000002-77-78" / "transcript.jsonl", "");

    const auto rows = store().list();
    ASSERT_TRUE(rows) << display(rows.error());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, meeting.id);

    // Recovery passes over the same directories as the list, so the leftovers of a crash do not
    // stop it from marking the real meeting.
    const auto marked = store().recover_interrupted(1700000100000);
    ASSERT_TRUE(marked) << display(marked.error());
    EXPECT_EQ(*marked, std::vector<std::string>{meeting.id});
    EXPECT_EQ(store().load(meeting.id)->status, MeetingStatus::Interrupted);
    // The stray directory can still be removed.
    EXPECT_TRUE(store().delete_meeting("1700000000001-77-77"));
}

TEST_F(MeetingStoreTest, AFailedAppendIsCutBackSoTheNextLineStartsClean) {
    auto meeting = created();
    const auto s1 = segment(1, 0, 900, "mic", "First.");
    const auto s2 = segment(2, 900, 1800, "mic", "Second.");
    const auto s3 = segment(3, 1800, 2700, "mic", "Third.");
    ASSERT_TRUE(store().append_segment(meeting.id, s1));
    const auto path = dir_of(meeting) / "transcript.jsonl";
    const auto before = read_file(path);

    struct Case {
        const char *name;
        sys::Call call;
        // With a limit, the first write stores that many bytes and reports no error. Without one,
        // the call fails at once.
        std::optional<std::size_t> limit;
    };
    // A write torn after a few bytes, a write that fails outright, a failed flush.
    for (const auto &c : {Case{"torn write", sys::Call::Write, 7},
                          Case{"failed write", sys::Call::Write, std::nullopt},
                          Case{"failed flush", sys::Call::Fsync, std::nullopt}}) {
        // Starts again at zero for each row, so the short write happens on the first call of that
        // row.
        int calls = 0;
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            // Only the chosen call on the transcript is disturbed. Other calls go through,
            // including those that cut the file back.
            if (call != c.call || !subject.ends_with("transcript.jsonl"))
                return std::optional<sys::Fault>();
            // The torn case lets the first piece through, then the disk is full.
            if (c.limit && calls++ == 0)
                return std::optional<sys::Fault>(sys::Fault{0, c.limit});
            return std::optional<sys::Fault>(sys::Fault{ENOSPC, {}});
        });
        const auto appended = store().append_segment(meeting.id, s2);
        ASSERT_FALSE(appended) << c.name;
        EXPECT_EQ(appended.error().kind(), MeetingError::Kind::Storage) << c.name;
        // After a failed flush the whole line may already be in the file, and it is removed too,
        // because the caller was told that the append failed. Without the cut, the next line would
        // be joined to the 7 torn bytes and both would be unreadable.
        EXPECT_EQ(read_file(path), before) << c.name;
    }
    // The line after the failures follows the first one directly.
    ASSERT_TRUE(store().append_segment(meeting.id, s3));
    EXPECT_EQ(read_file(path), before + *write_segment_json(s3) + "\n");
    // Only two segments were stored. Their ids are 1 and 3, so gaps between ids are allowed.
    meeting.segment_count = 2;
    ASSERT_TRUE(store().save(meeting));
    const auto loaded = store().load(meeting.id);
    ASSERT_TRUE(loaded) << display(loaded.error());
    EXPECT_EQ(loaded->transcript, (std::vector<TranscriptSegment>{s1, s3}));
}

TEST_F(MeetingStoreTest, DeleteAndAudio) {
    const auto meeting = created();
    const auto dir = dir_of(meeting);
    // No audio directory: nothing to do.
    EXPECT_TRUE(store().delete_audio(meeting.id));

    // Creates the directory on the first call. The second call below finds it there and returns
    // the same path.
    const auto audio = store().audio_directory(meeting.id);
    ASSERT_TRUE(audio) << display(audio.error());
    EXPECT_EQ(*audio, dir / "audio");
    write_file(*audio / "chunk-0.wav", "RIFF");
    EXPECT_EQ(*store().audio_directory(meeting.id), *audio);
    ASSERT_TRUE(store().delete_audio(meeting.id));
    EXPECT_FALSE(fs::exists(dir / "audio"));
    // Only the audio goes; the meeting and its metadata stay.
    EXPECT_TRUE(fs::exists(dir / "meeting.json"));

    // An audio path that is a link is never followed: neither created through nor
    // emptied.
    const auto target = m_temp / "target";
    fs::create_directory(target);
    write_file(target / "keep.wav", "x");
    // The target holds a file, so following the link would do visible harm.
    fs::create_directory_symlink(target, dir / "audio");
    const auto linked = store().audio_directory(meeting.id);
    ASSERT_FALSE(linked);
    EXPECT_EQ(display(linked.error()),
              "meeting data is invalid: meeting audio path is not a real directory");
    const auto deleted = store().delete_audio(meeting.id);
    ASSERT_FALSE(deleted);
    // The message differs from the one above: asking for the directory names the audio path, while
    // deleting reports a meeting path in general.
    EXPECT_EQ(display(deleted.error()),
              "meeting data is invalid: meeting path is not a real directory");
    EXPECT_TRUE(fs::exists(target / "keep.wav"));

    // The link is still inside the meeting's directory. Deleting the meeting removes the link
    // itself and leaves what it points at.
    ASSERT_TRUE(store().delete_meeting(meeting.id));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(target / "keep.wav"));
    EXPECT_FALSE(store().load(meeting.id));
}

TEST_F(MeetingStoreTest, RecoverInterruptedMarksOnlyRunningMeetings) {
    struct Case {
        MeetingStatus status;
        std::optional<std::uint64_t> ended_at_ms;
        bool marked;
        std::uint64_t duration_ms;
    };
    const std::uint64_t started = 1700000000000;
    const std::uint64_t now = 1700000100000;
    // The duration runs from the start to the recorded end, or to the time of recovery if there is
    // none: 100000 ms in the first row, 40000 in the second. An end 5 ms before the start gives 0,
    // where unsigned subtraction would wrap to a huge number. Meetings that are neither recording
    // nor processing keep their 7.
    const std::vector<Case> cases = {
        {MeetingStatus::Recording, std::nullopt, true, 100000},
        {MeetingStatus::Processing, started + 40000, true, 40000},
        {MeetingStatus::Recording, started - 5, true, 0},
        {MeetingStatus::Completed, std::nullopt, false, 7},
        {MeetingStatus::Failed, std::nullopt, false, 7},
        {MeetingStatus::Interrupted, std::nullopt, false, 7},
    };
    std::vector<Meeting> meetings;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto meeting = created(started);
        meeting.status = cases[i].status;
        meeting.ended_at_ms = cases[i].ended_at_ms;
        // None of the recovered durations is 7, so a value left as it was can be told from a
        // computed one.
        meeting.duration_ms = 7;
        meeting.error = "earlier error";
        // Later rows get earlier change times, so the order by latest change equals the order of
        // the table. The expected list of marked ids relies on that.
        meeting.updated_at_ms = started + 10 - i;
        ASSERT_TRUE(store().save(meeting));
        meetings.push_back(meeting);
    }
    const auto marked = store().recover_interrupted(now);
    ASSERT_TRUE(marked) << display(marked.error());
    EXPECT_EQ(*marked, (std::vector<std::string>{meetings[0].id, meetings[1].id, meetings[2].id}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto loaded = store().load(meetings[i].id);
        ASSERT_TRUE(loaded) << display(loaded.error());
        EXPECT_EQ(loaded->duration_ms, cases[i].duration_ms) << i;
        if (!cases[i].marked) {
            // Meetings that were not running stay the same in every field, including their old
            // error text.
            EXPECT_EQ(*loaded, meetings[i]) << i;
            continue;
        }
        EXPECT_EQ(loaded->status, MeetingStatus::Interrupted) << i;
        EXPECT_EQ(loaded->updated_at_ms, now) << i;
        // A recorded end is kept, even the one before the start. The time of recovery is used only
        // when there is none.
        EXPECT_EQ(loaded->ended_at_ms, cases[i].ended_at_ms.value_or(now)) << i;
        EXPECT_EQ(loaded->error, std::string(interrupted_meeting_error)) << i;
    }
    // A second run finds no running meeting and changes nothing, so recovery can be repeated.
    EXPECT_TRUE(store().recover_interrupted(now)->empty());
}

TEST_F(MeetingStoreTest, CrashMatrixRecoversWhatTheTranscriptHolds) {
    // Each child process does a worker's steps and dies at the named point,
    // without any clean-up, as a crash or a kill would leave it.
    const auto s1 = segment(1, 0, 900, "mic", "We decided to ship.");
    const auto s2 = segment(2, 900, 1800, "sys-1", "Who owns the notes?", SpeakerSource::System);
    const auto s3 = segment(3, 1800, 2700, "mic", "I will write them.");
    enum class CrashAfter { Append, ReplaceTranscript };
    struct Case {
        std::string name;
        CrashAfter crash;
        std::size_t expected_segments;
    };
    const std::vector<Case> cases = {
        {"after append_segment", CrashAfter::Append, 3},
        {"after replace_transcript", CrashAfter::ReplaceTranscript, 1},
    };
    std::vector<std::string> ids;
    for (const auto &c : cases) {
        // The child works in the same directory on disk, so the parent sees what it wrote. Ending
        // with _exit runs no destructors, so the temporary directory survives the child. The other
        // return codes tell which step failed before the planned end.
        const auto child = quillsong::testing::run_in_child([&]() -> int {
            auto meeting = created();
            for (const auto &s : {s1, s2}) {
                if (!store().append_segment(meeting.id, s))
                    return 2;
                // The count is raised after the line is stored, and then saved. Dying between the
                // two leaves a line too many, not a count without its line.
                ++meeting.segment_count;
                if (!store().save(meeting))
                    return 3;
            }
            if (c.crash == CrashAfter::Append) {
                // The third line is appended but its count is not saved, so the metadata says 2
                // while the transcript holds 3.
                if (!store().append_segment(meeting.id, s3))
                    return 4;
                ::_exit(0);
            }
            meeting.status = MeetingStatus::Processing;
            // The open question quotes the second segment, which is still there at this point, so
            // the save is accepted.
            meeting.summary = MeetingSummary{{}, {}, {}, {{s2.text, {2, 900, s2.text}}}, true};
            if (!store().save(meeting))
                return 5;
            // The final pass keeps only the first segment; the summary still points
            // at the second when the process dies before the final save.
            if (!store().replace_transcript(meeting.id, {s1}))
                return 6;
            ::_exit(0);
        });
        ASSERT_TRUE(child.exited_with(0)) << c.name << ": " << child.stderr_text;
    }
    // The list works on both meetings because it reads the metadata alone, which is valid in each
    // of them.
    auto rows = store().list();
    ASSERT_TRUE(rows) << display(rows.error());
    ASSERT_EQ(rows->size(), 2u);
    // A later, healthy meeting must not be held up by the broken ones.
    auto healthy = created(1500000000000);
    for (const auto &row : *rows) {
        const auto before = store().load(row.id);
        ASSERT_FALSE(before);
        EXPECT_EQ(display(before.error()),
                  "meeting data is invalid: meeting segment count does not match "
                  "its transcript");
    }

    const auto marked = store().recover_interrupted(1700000500000);
    ASSERT_TRUE(marked) << display(marked.error());
    // The two crashed meetings and the healthy one, which still has the status Recording.
    EXPECT_EQ(marked->size(), 3u);
    for (const auto &row : *rows) {
        const auto loaded = store().load(row.id);
        ASSERT_TRUE(loaded) << display(loaded.error());
        EXPECT_EQ(loaded->status, MeetingStatus::Interrupted);
        // The rows do not say which crash they came from, so the number of lines tells them apart:
        // three after the append, one after the replacement.
        const bool appended = loaded->transcript.size() == 3;
        // Recovery trusts the transcript and sets the count from it, which makes the meeting load
        // again.
        EXPECT_EQ(loaded->segment_count, loaded->transcript.size());
        EXPECT_EQ(appended ? 3u : 1u, loaded->transcript.size());
        // The summary pointed at a segment that the replaced transcript no longer
        // holds.
        EXPECT_FALSE(loaded->summary);
    }
    const auto healthy_loaded = store().load(healthy.id);
    ASSERT_TRUE(healthy_loaded);
    EXPECT_EQ(healthy_loaded->status, MeetingStatus::Interrupted);
}

TEST_F(MeetingStoreTest, RecoveryGoesOnPastAMeetingItCannotRepair) {
    auto broken = created(1700000000000);
    // The later change time puts the broken meeting first in the list, so the other one is reached
    // only if recovery goes on after the failure.
    broken.updated_at_ms = 1700000009000;
    ASSERT_TRUE(store().save(broken));
    // The line feed matters: an unreadable last line without one would be dropped as a torn
    // append, and the meeting would not be broken.
    write_file(dir_of(broken) / "transcript.jsonl", "garbage\n");
    const auto fine = created(1700000000000);

    const auto marked = store().recover_interrupted(1700000500000);
    // The run as a whole succeeds, and a meeting that could not be repaired is missing from the
    // returned ids.
    ASSERT_TRUE(marked) << display(marked.error());
    EXPECT_EQ(*marked, std::vector<std::string>{fine.id});
    const auto still_broken = store().load(broken.id);
    ASSERT_FALSE(still_broken);
    // The damaged transcript is still there and still refused; recovery did not replace it with
    // something that loads.
    EXPECT_EQ(still_broken.error().kind(), MeetingError::Kind::Json);
    const auto rows = store().list();
    // The broken meeting can still be listed because its metadata is intact. Its status stays
    // Recording, so a later recovery would try it again.
    ASSERT_TRUE(rows);
    for (const auto &row : *rows)
        EXPECT_EQ(row.status,
                  row.id == broken.id ? MeetingStatus::Recording : MeetingStatus::Interrupted);
}
