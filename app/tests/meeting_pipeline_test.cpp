/*
 * Drives the meeting pipeline from queued speech segments to stored transcript, page and
 * catalogue, and checks each result where it ends up. The fixture opens a store in a temporary
 * directory and gives the pipeline that store, a service handle, a fake engine and a hand-driven
 * clock. A test then queues segments with marker samples, lets the engine answer each marker with
 * text, and compares the pipeline's memory with what is read back from disk or shown on the page.
 * Plain tests without the fixture cover the pieces used on the way: echo removal, speaker
 * assignment and the audio track. The last tests stop the process between two writes and compare
 * the live catalogue with a fresh reload.
 */
#include "app/meetings/meeting_catalogue.h"
#include "app/meetings/meeting_echo.h"
#include "app/meetings/meeting_pipeline.h"
#include "app/meetings/meeting_service_handle.h"
#include "core/sys.h"
#include "meeting/store.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>

using namespace quillsong;
using namespace quillsong::meetings;
using meeting::Meeting;
using meeting::MeetingStatus;
using meeting::MeetingStore;
using meeting::SpeakerSource;
using meeting::SpeechSegment;
using meeting::TranscriptSegment;
using quillsong::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Base for the times in these tests: meetings are created at this moment and the fixture's clock
// starts 1000 ms after it. Segment times are offsets into the meeting instead, so an end at 8000
// gives an ended_at_ms of start_ms + 8000.
constexpr std::uint64_t start_ms = 1760000000000;

// The speaker follows from the source alone: the microphone gives "you", every other source gives
// "speaker-1".
TranscriptSegment line(std::uint64_t id, std::uint64_t start, std::uint64_t end,
                       SpeakerSource source, std::string text) {
    const std::string speaker = source == SpeakerSource::Microphone ? "you" : "speaker-1";
    return {id, start, end, speaker, source, std::move(text)};
}

// Mono samples at 16 kHz. The count is cut to a whole number, so one second gives 16000 samples
// and 1.5 seconds give 24000.
std::vector<float> tone(double hz, double seconds, float amplitude = 0.3f) {
    const auto count = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                         static_cast<double>(i) / 16000.0));
    return out;
}

std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

// The two vectors must be different ones, since inserting a vector's own range into itself is
// undefined.
void append(std::vector<float> &to, const std::vector<float> &more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The 16 equal samples are not audio but a tag: the fake engine reads the first one to tell the
// segments apart. The times are free of the sample count, so a segment of 16 samples can claim to
// last seconds.
PendingSegment pending(std::uint64_t start, std::uint64_t end, std::string speaker,
                       SpeakerSource source, float marker) {
    SpeechSegment segment{std::vector<float>(16, marker), start, end};
    return {std::move(segment), std::move(speaker), source};
}

// An engine that answers each segment at once with what reply gives for its samples; without a
// reply function it drops the request unanswered, and with refuse set it takes none.
struct FakeEngine {
    std::function<MeetingSegmentReply(const std::vector<float> &)> reply;
    bool refuse = false;
    // Counts the requests taken, also those dropped without an answer; a refused request does not
    // count.
    std::size_t served = 0;

    SegmentPoster poster() {
        // The poster keeps a pointer to this engine, so the engine must outlive the pipeline. In
        // return a test can change reply or refuse after the pipeline is made and the next request
        // follows the change.
        return [this](MeetingSegmentRequest request)
                   -> std::expected<void, TrySendError<MeetingSegmentRequest>> {
            // A refused request travels back to the sender inside the error.
            if (refuse)
                return std::unexpected(TrySendError<MeetingSegmentRequest>{
                    TrySendErrorKind::Disconnected, std::move(request)});
            ++served;
            // The answer is sent before the poster returns, so no second thread is needed. With no
            // reply function the request, and the reply end it holds, is destroyed on return,
            // which the waiting side sees as a dropped answer.
            if (reply)
                request.reply.send(reply(request.samples));
            return {};
        };
    }
};

// Answers "line {marker}" for segments made by pending().
MeetingSegmentReply marker_text(const std::vector<float> &samples) {
    return fmt::format("line {}", static_cast<int>(samples.at(0)));
}

class PipelineTest : public ::testing::Test {
protected:
    // The catalogue is loaded once here, while the store is still empty. Rows that appear in it
    // later come from the pipeline's own updates, which some tests rely on.
    void SetUp() override {
        auto opened = MeetingStore::open(m_dir / "meetings");
        ASSERT_TRUE(opened) << opened.error().display();
        m_store.emplace(std::move(*opened));
        m_handle->catalogue().reload(*m_store);
    }

    // The meeting is created on disk first and then handed to the pipeline, so it can be loaded by
    // its id before any segment arrives. The retention is DeleteAfterTranscription, which the
    // capture failure test expects to see changed.
    MeetingPipeline make_pipeline(meeting::LiveSource source = {true, true}) {
        meeting::NewMeeting input{"Planning", "en", source, start_ms,
                                  meeting::AudioRetention::DeleteAfterTranscription};
        auto created = m_store->create(input);
        EXPECT_TRUE(created) << created.error().display();
        // The clock reads the fixture's members at each call, so a test moves time for a running
        // pipeline by setting m_clock. The increment comes before the reading: the first one gives
        // start_ms + 1001 unless the clock stands.
        MeetingPipeline::Options options{*m_store, m_handle, m_engine.poster(),
                                         [this] { return m_clock_stands ? m_clock : ++m_clock; },
                                         m_after_step};
        return MeetingPipeline(std::move(options), std::move(*created));
    }

    // Reads the meeting from disk, not from the pipeline's memory, so a change that was never
    // saved shows up. A failed load is recorded as a test failure and gives an empty meeting,
    // which lets the remaining checks run.
    Meeting stored(const std::string &id) {
        auto loaded = m_store->load(id);
        EXPECT_TRUE(loaded) << loaded.error().display();
        return loaded ? *loaded : Meeting{};
    }

    // Declared first and so destroyed last: the store and the handle are gone before the directory
    // is.
    TempDir m_dir;
    // Optional because a store comes only from open(), which can fail and runs in SetUp.
    std::optional<MeetingStore> m_store;
    std::shared_ptr<MeetingServiceHandle> m_handle = std::make_shared<MeetingServiceHandle>();
    FakeEngine m_engine{marker_text};
    std::function<void(PipelineStep)> m_after_step;
    std::uint64_t m_clock = start_ms + 1000;
    // Each reading of the clock moves it on by a millisecond, unless it stands.
    bool m_clock_stands = false;
};

} // namespace

TEST(MeetingEcho, DuplicateTextRules) {
    struct Case {
        std::string a, b;
        bool duplicate;
    };
    // Case and punctuation do not count. For containment, 10 of 13 characters is about 77 % and
    // passes, while 8 of 13 is about 62 % and does not. "look fine" and "looked fine" contain
    // neither text in the other, so they match by likeness. The last two rows fix the upper limit:
    // 512 characters are still compared, 513 never match, not even an equal text.
    const std::vector<Case> cases{
        {"Let's ship it on Friday.", "let's ship it on friday", true},
        {"Ship it, Friday!", "SHIP IT FRIDAY", true},
        // Containment needs the shorter at 65 % of the longer: 8 of 13 is not enough.
        {"shipfriday", "shipfridayxyz", true},
        {"abcdefgh", "abcdefghijklm", false},
        // Fewer than 2 letters or digits never match.
        {"a", "a", false},
        {"!!", "!!", false},
        {"Grüße aus Köln", "grüße, aus köln", true},
        {"the quarterly numbers look fine", "the quarterly numbers looked fine", true},
        {"the quarterly numbers look fine", "completely different words here", false},
        {std::string(513, 'a'), std::string(513, 'a'), false},
        {std::string(512, 'a'), std::string(512, 'a'), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_duplicate_text(c.a, c.b), c.duplicate) << c.a << " | " << c.b;
}

TEST(MeetingEcho, MicrophoneCopiesGoAndSystemLinesStay) {
    using S = SpeakerSource;
    struct Case {
        std::string name;
        std::vector<TranscriptSegment> in;
        std::vector<std::uint64_t> kept_ids;
    };
    const std::vector<Case> cases{
        {"mic repeats system 800 ms later",
         {line(1, 1000, 3000, S::System, "We ship on Friday."),
          line(2, 1800, 3800, S::Microphone, "we ship on friday")},
         {1}},
        {"system replaces an earlier mic line in place",
         {line(1, 1000, 3000, S::Microphone, "we ship on friday"),
          line(2, 1200, 3200, S::System, "We ship on Friday."),
          line(3, 5000, 6000, S::Microphone, "Something else entirely")},
         {2, 3}},
        {"two equal mic lines are both kept",
         {line(1, 1000, 2000, S::Microphone, "yes indeed"),
          line(2, 1500, 2500, S::Microphone, "yes indeed")},
         {1, 2}},
        {"far apart lines are kept",
         {line(1, 1000, 2000, S::System, "yes indeed"),
          line(2, 9000, 10000, S::Microphone, "yes indeed")},
         {1, 2}},
        {"overlap with the 350 ms extension counts",
         {line(1, 1000, 8000, S::System, "a long remark about budgets"),
          line(2, 8300, 9000, S::Microphone, "a long remark about budgets")},
         {1}},
        {"the first duplicate candidate decides, newest first",
         {line(1, 1000, 2000, S::System, "hello there"),
          line(2, 1100, 2100, S::System, "something unrelated"),
          line(3, 1200, 2200, S::Microphone, "hello there")},
         {1, 2}},
    };
    // Only the ids are compared here; the check after the loop compares a whole line.
    for (const auto &c : cases) {
        const auto kept = remove_loudspeaker_echo(c.in);
        std::vector<std::uint64_t> ids;
        for (const auto &k : kept)
            ids.push_back(k.id);
        EXPECT_EQ(ids, c.kept_ids) << c.name;
    }
    // A system line that replaces a mic line brings all its own fields.
    const auto replaced =
        remove_loudspeaker_echo({line(1, 1000, 3000, S::Microphone, "we ship on friday"),
                                 line(2, 1200, 3200, S::System, "We ship on Friday.")});
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0], line(2, 1200, 3200, S::System, "We ship on Friday."));
}

TEST(MeetingSpeakers, IdsAndLabels) {
    // One clusterer serves all the calls below, so their order matters: what a call adds to it
    // decides the ids the later ones get.
    meeting::OnlineSpeakerClusterer clusterer;
    // The microphone is never clustered.
    auto mic = assign_speaker({tone(300, 1.0), 0, 1000}, SpeakerSource::Microphone, clusterer);
    EXPECT_EQ(mic.speaker_id, "you");
    EXPECT_TRUE(clusterer.clusters().empty());
    // Without a usable voiceprint a segment counts as the first speaker, clusterer untouched.
    auto quiet = assign_speaker({silence(1.0), 0, 1000}, SpeakerSource::System, clusterer);
    EXPECT_EQ(quiet.speaker_id, "speaker-1");
    EXPECT_TRUE(clusterer.clusters().empty());
    // The silent segment was called "speaker-1" without adding a cluster, so the first real voice
    // gets that same id. The 3000 Hz tone is far enough from it to open a second cluster, and the
    // longer 200 Hz tone returns to the first.
    auto low = assign_speaker({tone(200, 1.0), 0, 1000}, SpeakerSource::System, clusterer);
    auto high = assign_speaker({tone(3000, 1.0), 0, 1000}, SpeakerSource::Imported, clusterer);
    auto low_again = assign_speaker({tone(200, 1.5), 0, 1500}, SpeakerSource::System, clusterer);
    EXPECT_EQ(low.speaker_id, "speaker-1");
    EXPECT_EQ(high.speaker_id, "speaker-2");
    EXPECT_EQ(high.source, SpeakerSource::Imported);
    EXPECT_EQ(low_again.speaker_id, "speaker-1");

    // The number in a label comes from the speakers the meeting already has, not from the id.
    // "speaker-3" is "Speaker 1" in an empty meeting, and "speaker-1" is then "Speaker 2". "You"
    // takes no number, or that second label would be "Speaker 3".
    Meeting m;
    EXPECT_EQ(new_speaker(m, "speaker-3", SpeakerSource::System).label, "Speaker 1");
    m.speakers.push_back({"you", "You", SpeakerSource::Microphone});
    m.speakers.push_back({"speaker-3", "Speaker 1", SpeakerSource::System});
    EXPECT_EQ(new_speaker(m, "speaker-1", SpeakerSource::System).label, "Speaker 2");
    EXPECT_EQ(new_speaker(m, "you", SpeakerSource::Microphone),
              (meeting::Speaker{"you", "You", SpeakerSource::Microphone}));
}

TEST(MeetingTrackPipeline, SegmentsCarryTheirSpeakerAndAudioIsChunked) {
    TempDir dir;
    MeetingTrackPipeline mic;
    mic.tag = 0;
    mic.source = SpeakerSource::Microphone;
    // Chunks of 16000 samples hold one second each, which keeps the number of files small enough
    // to name them all below.
    auto writer = meeting::ChunkedPcmWriter::with_chunk_samples(
        dir / "audio", meeting::MeetingTrack::Microphone, 16000);
    ASSERT_TRUE(writer);
    mic.writer.emplace(std::move(*writer));
    // Stereo 48 kHz: a burst, a pause long enough to close it, and a burst cut by the end.
    std::vector<float> mono;
    append(mono, silence(0.5));
    append(mono, tone(440, 1.0));
    append(mono, silence(1.0));
    append(mono, tone(440, 1.0));
    std::vector<float> stereo48;
    // Each 16 kHz sample is repeated three times to reach 48 kHz and written twice per frame for
    // the two channels. The 56000 mono samples become 336000 interleaved floats.
    for (std::size_t i = 0; i < mono.size(); ++i)
        for (int repeat = 0; repeat < 3; ++repeat)
            stereo48.insert(stereo48.end(), {mono[i], mono[i]});
    std::vector<PendingSegment> all;
    // 1920 floats are 960 stereo frames, or 20 ms, so the track gets its audio in small blocks as
    // from a live device. Segments can come out of any block and are collected over the whole run.
    for (std::size_t at = 0; at < stereo48.size(); at += 1920) {
        const auto count = std::min<std::size_t>(1920, stereo48.size() - at);
        auto out = push_track_audio(mic, std::span(stereo48).subspan(at, count), 2, 48000);
        ASSERT_TRUE(out) << out.error().display();
        all.insert(all.end(), out->begin(), out->end());
    }
    // Only the first burst is out so far, closed by the one second pause. The second runs up to
    // the end of the input and stays open until close_track ends it.
    ASSERT_EQ(all.size(), 1u);
    auto last = close_track(mic);
    ASSERT_TRUE(last) << last.error().display();
    all.insert(all.end(), last->begin(), last->end());
    ASSERT_EQ(all.size(), 2u);
    for (const auto &segment : all) {
        EXPECT_EQ(segment.speaker_id, "you");
        EXPECT_EQ(segment.source, SpeakerSource::Microphone);
    }
    // The burst begins at 500 ms and the segment 120 ms before it, so that the onset of speech is
    // not cut off. The second segment ends with the input: 0.5 + 1 + 1 + 1 seconds.
    EXPECT_EQ(all[0].segment.start_ms, 380u);
    EXPECT_EQ(all[1].segment.end_ms, 3500u);
    // 3.5 s at 16 kHz: three whole chunks and the last partial one written at the close.
    for (const char *name : {"microphone-000000.wav", "microphone-000001.wav",
                             "microphone-000002.wav", "microphone-000003.wav"})
        EXPECT_TRUE(fs::is_regular_file(dir / "audio" / name)) << name;

    // A format change mid-stream is the resampler's error.
    auto changed = push_track_audio(mic, tone(440, 0.1), 1, 16000);
    EXPECT_FALSE(changed);
}

TEST_F(PipelineTest, SegmentsAreStoredAsTheirTextArrives) {
    auto pipeline = make_pipeline();
    const auto id = pipeline.meeting().id;
    // Marker 3 is answered with white space only, which must leave no line in the transcript
    // although the engine served it.
    m_engine.reply = [](const std::vector<float> &samples) -> MeetingSegmentReply {
        if (samples.at(0) == 3.0f)
            return std::string(" \n\t ");
        return marker_text(samples);
    };
    std::vector<PendingSegment> queue{pending(500, 1500, "speaker-4", SpeakerSource::System, 1),
                                      pending(900, 2500, "you", SpeakerSource::Microphone, 2),
                                      pending(3000, 4000, "you", SpeakerSource::Microphone, 3),
                                      pending(4200, 6100, "speaker-2", SpeakerSource::System, 4)};
    ASSERT_TRUE(pipeline.drain_segment_queue(queue));
    EXPECT_EQ(m_engine.served, 4u);
    EXPECT_FALSE(m_handle->transcribing().load());

    const auto on_disk = stored(id);
    // After the queue is drained, memory and disk must agree in every field, not just in the
    // transcript.
    EXPECT_EQ(on_disk, pipeline.meeting());
    ASSERT_EQ(on_disk.transcript.size(), 3u);
    EXPECT_EQ(on_disk.transcript[0],
              (TranscriptSegment{1, 500, 1500, "speaker-4", SpeakerSource::System, "line 1"}));
    EXPECT_EQ(on_disk.transcript[2].id, 3u);
    EXPECT_EQ(on_disk.transcript[2].text, "line 4");
    EXPECT_EQ(on_disk.segment_count, 3u);
    // The duration is the latest segment end, here that of the fourth segment.
    EXPECT_EQ(on_disk.duration_ms, 6100u);
    // Speakers are listed in the order they first spoke, and their labels count in that order too:
    // "speaker-4" came first and is "Speaker 1".
    const std::vector<meeting::Speaker> speakers{{"speaker-4", "Speaker 1", SpeakerSource::System},
                                                 {"you", "You", SpeakerSource::Microphone},
                                                 {"speaker-2", "Speaker 2", SpeakerSource::System}};
    EXPECT_EQ(on_disk.speakers, speakers);

    // Once the publish interval has passed, the page shows the meeting as it is in memory, and
    // the catalogue's row followed.
    m_clock += progress_publish_interval_ms;
    pipeline.publish_if_due();
    const auto page = m_handle->page_object();
    EXPECT_EQ(page["phase"], "recording");
    EXPECT_EQ(page["elapsed_ms"], 6100);
    EXPECT_EQ(page["detail"]["id"], id);
    const auto rows = m_handle->catalogue().rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].segment_count, 3u);
}

TEST_F(PipelineTest, SegmentWorkDoesNotListTheStore) {
    auto pipeline = make_pipeline();
    // A meeting that appears on disk behind the catalogue's back stays unseen: nothing per
    // segment reads the store's list again.
    auto other = m_store->create({"Other", "en", meeting::LiveSource{true, false}, start_ms, {}});
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        pipeline.transcribe_pending_segment(pending(0, 1000, "you", SpeakerSource::Microphone, 1)));
    const auto rows = m_handle->catalogue().rows();
    // The store now holds two meetings, but the one row is the pipeline's own, which it added
    // itself after the reload in SetUp.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, pipeline.meeting().id);
}

TEST_F(PipelineTest, ASegmentCostsOneFlushedLineAndOneFlushedSave) {
    auto pipeline = make_pipeline();
    // The first segment is stored before the counting starts, so the count holds only what a
    // segment costs in a recording that is already under way.
    ASSERT_TRUE(
        pipeline.transcribe_pending_segment(pending(0, 1000, "you", SpeakerSource::Microphone, 1)));
    std::atomic<int> fsyncs{0};
    {
        // The hook only watches: it returns no fault, so each call goes on as usual. Its scope
        // ends before the meeting is loaded again, which keeps that load out of the count.
        sys::ScopedFaultHook counting([&](sys::Call call, std::string_view) {
            if (call == sys::Call::Fsync)
                ++fsyncs;
            return std::optional<sys::Fault>();
        });
        ASSERT_TRUE(pipeline.transcribe_pending_segment(
            pending(2000, 3000, "you", SpeakerSource::Microphone, 2)));
    }
    // One flush for the appended transcript line and one for the saved metadata. A higher number
    // would slow down each segment; a lower one would mean that a write could be lost.
    EXPECT_EQ(fsyncs.load(), 2);
    EXPECT_EQ(stored(pipeline.meeting().id).segment_count, 2u);
}

// The page carries the whole transcript, so segments must not each publish it: while the clock
// stands still a long run of segments publishes once, the progress shows once the interval has
// passed, and the end of the meeting is published at once.
TEST_F(PipelineTest, SegmentsPublishThePageAtMostOncePerInterval) {
    m_clock_stands = true;
    auto still = make_pipeline();
    still.set_phase("recording");
    const auto standing = m_clock;
    // Read after set_phase, so that what the phase change publishes is not counted against the
    // segments.
    const auto before = m_handle->generation();
    for (std::uint64_t i = 0; i < 40; ++i)
        ASSERT_TRUE(still.transcribe_pending_segment(
            pending(i * 1000, i * 1000 + 900, "you", SpeakerSource::Microphone, 1)));
    EXPECT_EQ(m_handle->generation(), before) << "nothing is due while the clock stands";
    EXPECT_EQ(m_handle->page_object()["detail"]["segments"].size(), 0u);

    still.publish_if_due();
    EXPECT_EQ(m_handle->generation(), before);
    // One millisecond short of the interval is still too early; the exact interval, three lines
    // further, is enough.
    m_clock = standing + progress_publish_interval_ms - 1;
    still.publish_if_due();
    EXPECT_EQ(m_handle->generation(), before);
    m_clock = standing + progress_publish_interval_ms;
    still.publish_if_due();
    EXPECT_EQ(m_handle->generation(), before + 1);
    EXPECT_EQ(m_handle->page_object()["detail"]["segments"].size(), 40u);
    EXPECT_EQ(m_handle->page_object()["phase"], "recording");
    still.publish_if_due();
    EXPECT_EQ(m_handle->generation(), before + 1) << "nothing new to publish";

    // A clock set back does not hold the page still.
    ASSERT_TRUE(still.transcribe_pending_segment(
        pending(50000, 50900, "you", SpeakerSource::Microphone, 1)));
    // The new segment came at the moment of the last publish, so it waits like the others.
    EXPECT_EQ(m_handle->generation(), before + 1);
    // The reading now lies before the last publish. That counts as due; otherwise the page would
    // stand still until the clock had caught up.
    m_clock = standing - 5000;
    still.publish_if_due();
    EXPECT_EQ(m_handle->generation(), before + 2);

    // The clock has not moved since the last publish, yet the end goes out at once, without
    // waiting for the interval.
    ASSERT_TRUE(still.finish_meeting());
    EXPECT_EQ(m_handle->generation(), before + 3);
    EXPECT_EQ(m_handle->page_object()["phase"], "completed");
    // 40 segments and the later one. They all carry the same text, but they all come from the
    // microphone, and echo removal keeps equal microphone lines.
    EXPECT_EQ(stored(still.meeting().id).segment_count, 41u);
}

TEST_F(PipelineTest, EngineFailuresEndTheQueue) {
    struct Case {
        std::string name;
        FakeEngine engine;
        std::string text;
        bool transcribing_after;
    };
    // The engine's two values are its reply function and whether it refuses. In each case the
    // transcribing flag is still set after the failure, while a queue that succeeds clears it.
    std::vector<Case> cases{
        {"refused", {marker_text, true}, std::string(engine_stopped_text), true},
        {"dropped", {nullptr, false}, std::string(engine_dropped_text), true},
        {"error reply",
         {[](const std::vector<float> &) -> MeetingSegmentReply {
              return std::unexpected(std::string("model failed"));
          },
          false},
         "model failed",
         true},
    };
    for (auto &c : cases) {
        // The engine is replaced in place, which also sets served back to 0 for this case. The
        // pipeline made next posts to the same object.
        m_engine = c.engine;
        auto pipeline = make_pipeline();
        const auto result = pipeline.drain_segment_queue(
            {pending(0, 1000, "you", SpeakerSource::Microphone, 1),
             pending(2000, 3000, "you", SpeakerSource::Microphone, 2)});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.text) << c.name;
        EXPECT_EQ(m_handle->transcribing().load(), c.transcribing_after) << c.name;
        // The first failure drops the rest.
        EXPECT_LE(m_engine.served, 1u) << c.name;
        // A segment without text must leave nothing on disk, neither an empty line nor the second
        // segment of the queue.
        EXPECT_TRUE(stored(pipeline.meeting().id).transcript.empty()) << c.name;
    }
}

TEST_F(PipelineTest, TooManyQueuedSegmentsStoreNothing) {
    auto pipeline = make_pipeline();
    std::vector<PendingSegment> queue;
    // The loop includes the limit itself, so the queue holds one segment too many.
    for (std::uint64_t i = 0; i <= max_queued_segments; ++i)
        queue.push_back(pending(i * 1000, i * 1000 + 500, "you", SpeakerSource::Microphone, 1));
    const auto result = pipeline.drain_segment_queue(queue);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), too_many_segments_text);
    // The length is checked before the first segment is sent, so an oversized queue fails as a
    // whole instead of being stored in part.
    EXPECT_EQ(m_engine.served, 0u);
    // With one segment less the queue is exactly at the limit and is stored completely.
    queue.pop_back();
    EXPECT_TRUE(pipeline.drain_segment_queue(queue));
    EXPECT_EQ(stored(pipeline.meeting().id).transcript.size(), max_queued_segments);
}

TEST_F(PipelineTest, QueuedBookmarksAreClampedToTheMeeting) {
    auto pipeline = make_pipeline();
    // An empty list of waiting bookmarks is a success.
    EXPECT_TRUE(pipeline.apply_pending_bookmarks());
    ASSERT_TRUE(
        pipeline.transcribe_pending_segment(pending(0, 4000, "you", SpeakerSource::Microphone, 1)));
    m_handle->pending_bookmarks().with_lock([](auto &waiting) {
        waiting.push_back({"early", 1000});
        waiting.push_back({"future", 90000});
    });
    ASSERT_TRUE(pipeline.apply_pending_bookmarks());
    // The meeting is 4000 ms long after its one segment, so the bookmark at 90000 moves back to
    // 4000 and the one at 1000 stays. Note the order of the values: a waiting bookmark has its
    // text first, a stored one its time.
    const std::vector<meeting::Bookmark> expected{{1000, "early"}, {4000, "future"}};
    EXPECT_EQ(stored(pipeline.meeting().id).bookmarks, expected);
    EXPECT_TRUE(m_handle->pending_bookmarks().with_lock([](auto &w) { return w.empty(); }));
    EXPECT_EQ(m_handle->page_object()["notice"], "Bookmark saved.");
}

TEST_F(PipelineTest, FinishingRemovesEchoAndCompletes) {
    auto pipeline = make_pipeline();
    const auto id = pipeline.meeting().id;
    // Markers 1 and 2 give the same sentence but for a capital and the full stop, as when the
    // microphone picks up the loudspeaker. Marker 3 is a remark of its own.
    m_engine.reply = [](const std::vector<float> &samples) -> MeetingSegmentReply {
        if (samples.at(0) == 2.0f)
            return std::string("we decided to ship on friday");
        if (samples.at(0) == 1.0f)
            return std::string("We decided to ship on Friday.");
        return std::string("Who owns the release notes?");
    };
    ASSERT_TRUE(
        pipeline.drain_segment_queue({pending(1000, 3000, "speaker-1", SpeakerSource::System, 1),
                                      pending(1800, 3900, "you", SpeakerSource::Microphone, 2),
                                      pending(6000, 8000, "you", SpeakerSource::Microphone, 3)}));
    ASSERT_TRUE(pipeline.finish_meeting());
    const auto m = stored(id);
    EXPECT_EQ(m, pipeline.meeting());
    EXPECT_EQ(m.status, MeetingStatus::Completed);
    ASSERT_EQ(m.transcript.size(), 2u);
    EXPECT_EQ(m.transcript[0].source, SpeakerSource::System);
    EXPECT_EQ(m.transcript[1].id, 3u);
    EXPECT_EQ(m.segment_count, 2u);
    // The end is derived from the meeting's start and its duration of 8000 ms, not from the clock,
    // which stands only a little past start_ms + 1000 here.
    EXPECT_EQ(m.ended_at_ms, start_ms + 8000);
    ASSERT_TRUE(m.summary);
    EXPECT_TRUE(m.summary->generated_locally);
    EXPECT_FALSE(m.summary->decisions.empty());
    EXPECT_EQ(m_handle->page_object()["phase"], "completed");
}

TEST_F(PipelineTest, CaptureFailureKeepsPartialNotes) {
    auto pipeline = make_pipeline();
    ASSERT_TRUE(
        pipeline.transcribe_pending_segment(pending(0, 2000, "you", SpeakerSource::Microphone, 1)));
    // The returned text is the same one that is saved as the meeting's error, so a caller can show
    // it without loading the meeting.
    const auto text = pipeline.fail_meeting_capture("the microphone was unplugged");
    EXPECT_EQ(text, "Meeting capture stopped before audio could be lost: the microphone was "
                    "unplugged. The partial transcript and temporary audio were retained "
                    "locally; delete this meeting to remove them.");
    const auto m = stored(pipeline.meeting().id);
    EXPECT_EQ(m.status, MeetingStatus::Failed);
    // The meeting was created with DeleteAfterTranscription. After a failed capture the audio may
    // hold speech the transcript lacks, so the retention changes to keep it.
    EXPECT_EQ(m.audio_retention, meeting::AudioRetention::KeepUntilDeleted);
    EXPECT_EQ(m.error, text);
    EXPECT_EQ(m.transcript.size(), 1u);
    EXPECT_TRUE(m.summary);
    EXPECT_EQ(m_handle->page_object()["phase"], "failed");
}

TEST_F(PipelineTest, WorkerEndRecoversWhatFailureLeftRunning) {
    auto pipeline = make_pipeline();
    const auto id = pipeline.meeting().id;
    // These lines put the handle in the state of a running worker: a cancel flag, busy, an active
    // meeting and a bookmark nobody has applied yet.
    auto flag = make_cancel_flag();
    m_handle->set_cancel_flag(flag);
    m_handle->busy() = true;
    m_handle->set_active_meeting(id);
    m_handle->pending_bookmarks().with_lock([](auto &w) { w.push_back({"late", 5}); });
    // The meeting was neither finished nor failed, so it is still open on disk, and ending the
    // worker must recover it as interrupted. As the result is a failure, its text becomes the
    // page's error and the message "unused" does not appear.
    end_meeting_worker(*m_handle, &*m_store, flag, fail(std::string("The speech engine stopped.")),
                       "unused", "live meeting", start_ms + 9000);
    EXPECT_FALSE(m_handle->busy().load());
    EXPECT_FALSE(m_handle->cancel_flag());
    EXPECT_FALSE(m_handle->active_meeting());
    // The bookmark that came too late is discarded, so it cannot end up in the next meeting.
    EXPECT_TRUE(m_handle->pending_bookmarks().with_lock([](auto &w) { return w.empty(); }));
    EXPECT_EQ(stored(id).status, MeetingStatus::Interrupted);
    const auto page = m_handle->page_object();
    EXPECT_EQ(page["error"], "The speech engine stopped.");
    EXPECT_EQ(page["meetings"].at(0)["status"], "interrupted");
}

// The process ends between a transcript write and the metadata save that follows it; the next
// start's recovery must still load the meeting with every line written.
TEST_F(PipelineTest, CrashBetweenWritesLeavesARecoverableMeeting) {
    for (const auto step : {PipelineStep::SegmentAppended, PipelineStep::TranscriptReplaced}) {
        // _exit ends the process on the spot, without destructors or flushed buffers, so only what
        // was already written survives, as in a crash. The hook is set before make_pipeline, which
        // passes it on.
        m_after_step = [step](PipelineStep reached) {
            if (reached == step)
                ::_exit(42);
        };
        m_engine.reply = [](const std::vector<float> &samples) -> MeetingSegmentReply {
            return samples.at(0) == 3.0f ? "good morning all" : "Good morning, all.";
        };
        auto pipeline = make_pipeline();
        const auto id = pipeline.meeting().id;
        // The hook ends only the child; the parent goes on with the files the child left. The
        // codes 0, 1 and 2 stand for other ways out, so 42 proves that the wanted step was
        // reached.
        const auto child = quillsong::testing::run_in_child([&] {
            auto done = pipeline.drain_segment_queue(
                {pending(0, 1000, "speaker-1", SpeakerSource::System, 1),
                 pending(1500, 2500, "speaker-1", SpeakerSource::System, 2)});
            if (!done)
                return 1;
            (void)pipeline.transcribe_pending_segment(
                pending(1700, 2700, "you", SpeakerSource::Microphone, 3));
            return pipeline.finish_meeting() ? 0 : 2;
        });
        ASSERT_TRUE(child.exited_with(42)) << child.stderr_text;
        auto recovered = m_store->recover_interrupted(start_ms + 60000);
        ASSERT_TRUE(recovered) << recovered.error().display();
        EXPECT_NE(std::find(recovered->begin(), recovered->end(), id), recovered->end());
        const auto m = stored(id);
        EXPECT_EQ(m.status, MeetingStatus::Interrupted);
        // The crash came before the metadata save, so the stored count may lag behind the lines;
        // recovery must bring the two together.
        EXPECT_EQ(m.segment_count, m.transcript.size());
        if (step == PipelineStep::SegmentAppended) {
            // The child stopped right after its first line was appended, so the other segments
            // were never sent.
            ASSERT_EQ(m.transcript.size(), 1u);
            EXPECT_EQ(m.transcript[0].text, "Good morning, all.");
        } else {
            // The echo was removed on disk before the crash: the two system lines stay.
            ASSERT_EQ(m.transcript.size(), 2u);
            EXPECT_EQ(m.transcript[1].source, SpeakerSource::System);
        }
    }
}

// The catalogue follows a recording line by line; what it finds must be what a full reload of
// the store finds, also after the lines stop growing and the meeting is completed.
TEST_F(PipelineTest, CatalogueFollowsARecordingLikeAFullReload) {
    auto pipeline = make_pipeline();
    const std::vector<std::string> texts{"We ship the beta on Friday.", "Budget looks fine.",
                                         "Who writes the release notes?", "Friday it is."};
    // The engine ignores the samples and hands out the texts in turn, so each of the four segments
    // gets a different one.
    std::size_t next = 0;
    m_engine.reply = [&](const std::vector<float> &) -> MeetingSegmentReply {
        return texts[next++ % texts.size()];
    };
    // Builds a second catalogue from disk at each stage and compares search results and rows.
    // "planning" occurs in none of the texts, only in the title, so the title's part of the search
    // is covered too.
    const auto compare = [&](const char *when) {
        MeetingCatalogue fresh;
        fresh.reload(*m_store);
        for (const char *query : {"friday", "budget", "release notes", "beta", "planning"})
            EXPECT_EQ(m_handle->catalogue().search(query), fresh.search(query))
                << when << ": " << query;
        EXPECT_EQ(m_handle->catalogue().rows(), fresh.rows()) << when;
    };
    // Microphone and system lines alternate, so the catalogue also has to follow new speakers as
    // they join.
    for (std::uint64_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(pipeline.transcribe_pending_segment(
            pending(i * 2000, i * 2000 + 1000, i % 2 ? "speaker-1" : "you",
                    i % 2 ? SpeakerSource::System : SpeakerSource::Microphone, 1)));
        compare("recording");
    }
    m_handle->pending_bookmarks().with_lock([](auto &w) { w.push_back({"mark", 10}); });
    ASSERT_TRUE(pipeline.apply_pending_bookmarks());
    compare("bookmarked");
    ASSERT_TRUE(pipeline.finish_meeting());
    compare("completed");
}
