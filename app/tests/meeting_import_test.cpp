/*
 * Runs audio files through the meeting import and checks the meeting left in the store afterwards.
 * Synthetic voices are written as WAV, and some are re-encoded or spoiled with FFmpeg or by
 * editing bytes. Each import then works against a store in a temporary directory and a fake engine
 * that answers every segment with a numbered sentence. The tests compare the returned result with
 * the stored status, error and lines, so a disagreement between the two is caught. Tests that loop
 * over several files empty the store before each one, because they read back a single meeting.
 */
#include "app/meetings/audio_file_decoder.h"
#include "app/meetings/meeting_import.h"
#include "app/meetings/meeting_service_handle.h"
#include "core/command.h"
#include "meeting/store.h"
#include "testing/child_process.h"
#include "testing/meeting_audio.h"
#include "testing/meeting_fixture.h"
#include "testing/rig.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace quillsong;
using namespace quillsong::meetings;
using meeting::Meeting;
using meeting::MeetingStatus;
using meeting::MeetingStore;
using quillsong::testing::add_silence;
using quillsong::testing::add_voice;
using quillsong::testing::only_meeting;
using quillsong::testing::TempDir;
using quillsong::testing::wav_bytes;
using quillsong::testing::wav_header;
using quillsong::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Shared by run_ffmpeg and ffmpeg_missing, so that the presence check looks at the same binary
// that is run.
constexpr std::string_view ffmpeg = "/usr/bin/ffmpeg";

// Two voices taking turns, with pauses long enough to close every segment.
std::vector<std::int16_t> conversation(std::uint32_t rate) {
    // The turns lie at 0.6-2.2, 3.2-4.6, 5.6-6.8 and 7.8-8.8 s, and the last silence ends at 9.8
    // s. Tests below rely on this timeline for the number of turns, the order of speakers, the
    // total duration and the point where a file is cut, so a changed length here has to be carried
    // over to them.
    std::vector<std::int16_t> out;
    add_silence(out, rate, 0.6);
    add_voice(out, rate, 140, 1.6);
    add_silence(out, rate, 1.0);
    add_voice(out, rate, 900, 1.4);
    add_silence(out, rate, 1.0);
    add_voice(out, rate, 140, 1.2);
    add_silence(out, rate, 1.0);
    add_voice(out, rate, 900, 1.0);
    add_silence(out, rate, 1.0);
    return out;
}

// Takes the arguments by value because it puts the common options ahead of them. A failure is
// recorded without ending the test, since ADD_FAILURE is not fatal; callers must check the
// returned bool before they use the output file.
bool run_ffmpeg(std::vector<std::string> args) {
    // With -y an existing output is overwritten instead of prompting, and the error log level
    // keeps stderr down to what is worth printing in the failure message.
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
    auto ran =
        run_command(Command{std::string(ffmpeg), std::move(args), std::nullopt, std::nullopt}, 120);
    if (!ran || !ran->success()) {
        ADD_FAILURE() << "ffmpeg failed: " << (ran ? ran->stderr : ran.error().display());
        return false;
    }
    return true;
}

// The result is the reason for not running: nullopt means FFmpeg is there, a text means it is not.
std::optional<std::string> ffmpeg_missing() {
    if (fs::exists(ffmpeg))
        return std::nullopt;
    return "ffmpeg is not installed (packages.txt)";
}

// What must agree between containers. The line's text is left out because the engine's counter
// runs on from one import to the next: if the first file gives segments 1 to 4, the second starts
// at number 5.
struct Boundaries {
    std::uint64_t start_ms, end_ms;
    std::string speaker;
};

// GoogleTest builds a new fixture for each test, so the store, the counter and the cancel flag
// never carry over between tests, only between the cases looped over inside one.
class ImportTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies may dereference m_store
    // without checking it. The catalogue is loaded from the new store so that the handle and the
    // disk start out in agreement.
    void SetUp() override {
        auto opened = MeetingStore::open(m_dir / "meetings");
        ASSERT_TRUE(opened) << opened.error().display();
        m_store.emplace(std::move(*opened));
        m_handle->catalogue().reload(*m_store);
    }

    // An engine that numbers the segments it hears.
    SegmentPoster engine() {
        // The reply is sent before the poster returns, so no engine thread is involved. The lambda
        // holds a pointer to the fixture and must not outlive it.
        return [this](MeetingSegmentRequest request)
                   -> std::expected<void, TrySendError<MeetingSegmentRequest>> {
            request.reply.send(fmt::format("Segment number {} was heard.", ++m_served));
            return {};
        };
    }

    // The flag is passed by reference, so it can be raised while the import runs. The last nullptr
    // is the step callback, which the crash test fills in to stop at a chosen point.
    TextResult import(const fs::path &file, const std::atomic<bool> &cancel) {
        MeetingPipeline::Options options{*m_store, m_handle, engine(), nullptr, nullptr};
        return import_meeting_audio(std::move(options), {file, "Imported", "en"}, cancel);
    }

    // Deletes the meetings on disk first and reloads the catalogue second; in the other order the
    // catalogue would still list what was just removed. m_served is left alone, so segment numbers
    // go on counting.
    void clear_store() {
        for (const auto &entry : fs::directory_iterator(m_store->root()))
            fs::remove_all(entry.path());
        m_handle->catalogue().reload(*m_store);
    }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the directory must outlast the store opened inside it.
    TempDir m_dir;
    // Optional because a store comes from MeetingStore::open, which can fail and is called in
    // SetUp, after the fixture has been constructed.
    std::optional<MeetingStore> m_store;
    std::shared_ptr<MeetingServiceHandle> m_handle = std::make_shared<MeetingServiceHandle>();
    // Segments the engine has answered in this test. Zero at the end proves that no audio reached
    // transcription.
    std::size_t m_served = 0;
    std::atomic<bool> m_cancel{false};
};

} // namespace

TEST_F(ImportTest, EveryContainerGivesTheSameSegments) {
    QUILLSONG_REQUIRE_RIG(ffmpeg_missing());
    const auto wav = m_dir / "talk.wav";
    write_file(wav, wav_bytes(conversation(44100), 44100));
    struct Case {
        std::string file;
        std::vector<std::string> codec;
    };
    // The plain WAV has to stay first: the first case becomes the reference for all the others. An
    // empty codec list means the file is imported as it is, without a run of FFmpeg.
    const std::vector<Case> cases{
        {"talk.wav", {}},
        {"talk.flac", {"-c:a", "flac"}},
        {"talk.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"talk.m4a", {"-c:a", "aac", "-b:a", "128k"}},
        {"talk.ogg", {"-c:a", "libopus", "-b:a", "96k"}},
        // Stereo at 48 kHz: the decoder's rate and channels are the resampler's to handle.
        {"talk-stereo.flac", {"-ac", "2", "-ar", "48000", "-c:a", "flac"}},
    };
    std::optional<std::vector<Boundaries>> reference;
    for (const auto &c : cases) {
        const auto file = m_dir / c.file;
        if (!c.codec.empty()) {
            std::vector<std::string> args{"-i", wav.string()};
            args.insert(args.end(), c.codec.begin(), c.codec.end());
            args.push_back(file.string());
            ASSERT_TRUE(run_ffmpeg(args));
        }
        clear_store();
        const auto result = import(file, m_cancel);
        ASSERT_TRUE(result) << c.file << ": " << result.error();
        const auto m = only_meeting(*m_store);
        EXPECT_EQ(m.status, MeetingStatus::Completed) << c.file;
        EXPECT_EQ(std::get<meeting::ImportedSource>(m.source).file_name, c.file);
        // Once an import is completed, its meeting folder must hold no entry named audio.
        EXPECT_FALSE(fs::exists(m_store->root() / m.id / "audio")) << c.file;
        // The silent tail counts: 9.8 s of audio.
        EXPECT_NEAR(static_cast<double>(m.duration_ms), 9800, 30) << c.file;
        std::vector<Boundaries> found;
        for (const auto &line : m.transcript)
            found.push_back({line.start_ms, line.end_ms, line.speaker_id});
        // The reference is checked against the known conversation before it is stored. Otherwise a
        // mistake common to all containers would pass, as the later cases are compared with the
        // reference alone.
        if (!reference) {
            // The reference itself: four turns, two speakers found by clustering.
            ASSERT_EQ(found.size(), 4u);
            const std::vector<std::string> speakers{"speaker-1", "speaker-2", "speaker-1",
                                                    "speaker-2"};
            for (std::size_t i = 0; i < found.size(); ++i)
                EXPECT_EQ(found[i].speaker, speakers[i]) << i;
            const std::vector<meeting::Speaker> labels{
                {"speaker-1", "Speaker 1", meeting::SpeakerSource::Imported},
                {"speaker-2", "Speaker 2", meeting::SpeakerSource::Imported}};
            EXPECT_EQ(m.speakers, labels);
            reference = found;
            continue;
        }
        // Fatal, because the loop below indexes both vectors with the same i.
        ASSERT_EQ(found.size(), reference->size()) << c.file;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // One 20 ms frame of the segmenter either way.
            EXPECT_NEAR(static_cast<double>(found[i].start_ms),
                        static_cast<double>((*reference)[i].start_ms), 20)
                << c.file << " segment " << i;
            EXPECT_NEAR(static_cast<double>(found[i].end_ms),
                        static_cast<double>((*reference)[i].end_ms), 20)
                << c.file << " segment " << i;
            EXPECT_EQ(found[i].speaker, (*reference)[i].speaker) << c.file << " segment " << i;
        }
    }
}

TEST_F(ImportTest, DamagedAndWrongFilesEndWithTheirMessage) {
    QUILLSONG_REQUIRE_RIG(ffmpeg_missing());
    const auto wav = m_dir / "talk.wav";
    write_file(wav, wav_bytes(conversation(16000), 16000));
    // Video first, audio second: the audio is found and imported.
    const auto video = m_dir / "video-first.mp4";
    // The order of the -map options makes the picture stream 0 and the sound stream 1, so an
    // importer that took the first stream would find no audio. The picture is 11 s long, and
    // -shortest ends the file with the 9.8 s of sound.
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=11", "-i",
                            wav.string(), "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a",
                            "aac", "-shortest", video.string()}));
    const auto mp3 = m_dir / "whole.mp3";
    ASSERT_TRUE(run_ffmpeg({"-i", wav.string(), "-c:a", "libmp3lame", mp3.string()}));
    // Cut in the middle of a frame, in the second speaker's first turn.
    auto bytes = quillsong::testing::read_file(mp3);
    const auto truncated = m_dir / "truncated.mp3";
    // At a steady bit rate 45% of 9.8 s is about 4.4 s, inside the second turn at 3.2-4.6 s. That
    // leaves one whole turn and most of another, hence the two lines expected below. Multiplying
    // before dividing keeps the integer arithmetic from rounding down to zero.
    write_file(truncated, bytes.substr(0, bytes.size() * 45 / 100 + 7));
    const auto empty = m_dir / "empty.wav";
    write_file(empty, "");
    const auto text = m_dir / "notes.mp3";
    write_file(text, "These are meeting notes, not audio.\n");
    const auto slow = m_dir / "slow.wav";
    // 5000 samples of value 1000 at 5000 Hz: one second of well-formed WAV in which the sample
    // rate is the thing refused.
    write_file(slow, wav_bytes(std::vector<std::int16_t>(5000, 1000), 5000));
    const auto huge = m_dir / "huge.wav";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to one byte past the limit without writing data, so on a file system
        // with sparse files it takes almost no space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_audio_file_bytes + 1)), 0);
        ::close(fd);
    }
    const auto folder = m_dir / "folder.wav";
    fs::create_directory(folder);
    // Lists that make FFmpeg read other files: the audio they name must not be imported.
    const auto concat = m_dir / "list.mp3";
    // Both this list and the playlist below name talk.wav, which is sound audio. If the list were
    // followed the import would succeed, so the expected error can't come from a bad target. The
    // message names the list format although the extension claims ordinary audio.
    write_file(concat, fmt::format("ffconcat version 1.0\nfile '{}'\n", wav.string()));
    const auto playlist = m_dir / "playlist.m4a";
    write_file(playlist, fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:20\n"
                                     "#EXTINF:20.0,\nfile://{}\n#EXT-X-ENDLIST\n",
                                     wav.string()));

    constexpr std::string_view wrong_file = "meeting data is too large: audio file is empty, not "
                                            "a regular file, or exceeds 64 GiB";
    struct Case {
        fs::path file;
        std::optional<std::string> error; // none: imported
        // Read only for files that import. It is a lower bound, not an exact count.
        std::size_t min_lines = 0;
        // FFmpeg's own text follows the prefix.
        bool prefix_only = false;
    };
    const std::vector<Case> cases{
        {video, std::nullopt, 4},
        {truncated, std::nullopt, 2},
        {empty, std::string(wrong_file)},
        {folder, std::string(wrong_file)},
        {huge, std::string(wrong_file)},
        {text, "unsupported audio: ", 0, true},
        {slow, "unsupported audio: unsupported audio layout: 5000 Hz, 1 channels"},
        {concat, "unsupported audio: concat files are not audio files this program reads"},
        {playlist, "unsupported audio: hls files are not audio files this program reads"},
        {m_dir / "missing.wav", "meeting storage failed at " + (m_dir / "missing.wav").string() +
                                    ": No such file or directory (os error 2)"},
    };
    for (const auto &c : cases) {
        clear_store();
        const auto result = import(c.file, m_cancel);
        // Read before the result is looked at, because every case must leave a meeting behind,
        // even the path that does not exist.
        const auto m = only_meeting(*m_store);
        EXPECT_EQ(m.id.empty(), false);
        if (!c.error) {
            ASSERT_TRUE(result) << c.file << ": " << result.error();
            EXPECT_EQ(m.status, MeetingStatus::Completed) << c.file;
            EXPECT_GE(m.transcript.size(), c.min_lines) << c.file;
            continue;
        }
        ASSERT_FALSE(result) << c.file;
        if (c.prefix_only)
            EXPECT_TRUE(result.error().starts_with(*c.error)) << c.file << ": " << result.error();
        else
            EXPECT_EQ(result.error(), *c.error) << c.file;
        // The meeting is failed whole: its error recorded, no line and no summary.
        EXPECT_EQ(m.status, MeetingStatus::Failed) << c.file;
        // The text handed to the caller and the one kept in the meeting must be the same.
        EXPECT_EQ(m.error, result.error()) << c.file;
        EXPECT_TRUE(m.transcript.empty()) << c.file;
        EXPECT_FALSE(m.summary) << c.file;
    }
}

// Past the duration limit decoding stops with the limit's text and the meeting fails, keeping
// the line already transcribed from the voice at the start. A limit of three seconds on a file of
// five stands in for the twelve hours imports are given by default.
TEST_F(ImportTest, AudioLongerThanTheLimitIsRefused) {
    std::vector<std::int16_t> samples;
    // The voice ends at 1.0 s and the silence after it closes the segment well before the
    // three-second limit, which is why exactly one line is expected at the end.
    add_voice(samples, 16000, 140, 1.0);
    add_silence(samples, 16000, 4.0);
    const auto wav = m_dir / "long.wav";
    write_file(wav, wav_bytes(samples, 16000));
    MeetingPipeline::Options options{*m_store, m_handle, engine(), nullptr, nullptr};
    // The default is checked before it is replaced, since the rest of the test runs with the
    // shorter limit.
    EXPECT_EQ(options.max_import_duration, std::chrono::hours(12));
    options.max_import_duration = std::chrono::seconds(3);
    const auto result = import_meeting_audio(std::move(options), {wav, "Imported", "en"}, m_cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "meeting data is too large: audio duration exceeds the 12-hour safety limit");
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Failed);
    EXPECT_EQ(m.error, result.error());
    EXPECT_EQ(m.transcript.size(), 1u);
    EXPECT_EQ(m_served, 1u);
}

// Files whose audio changes its rate or its channels partway, made by joining two encodings of
// the same voice, and a WAV with no sample at all: each fails the meeting with its message.
TEST_F(ImportTest, AudioThatChangesMidFileOrHoldsNothingFails) {
    QUILLSONG_REQUIRE_RIG(ffmpeg_missing());
    std::vector<std::int16_t> voice;
    add_voice(voice, 16000, 140, 0.6);
    add_silence(voice, 16000, 0.6);
    const auto wav = m_dir / "voice.wav";
    write_file(wav, wav_bytes(voice, 16000));
    // Raw MP3 frames, with no tag or index ahead of them, so that the two halves join as one
    // stream.
    const auto mp3 = [&](const std::string &name, std::vector<std::string> layout) {
        const auto out = m_dir / name;
        std::vector<std::string> args{"-i", wav.string()};
        args.insert(args.end(), layout.begin(), layout.end());
        args.insert(args.end(), {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0",
                                 out.string()});
        return run_ffmpeg(args) ? std::optional(quillsong::testing::read_file(out)) : std::nullopt;
    };
    const auto joined = [&](const std::string &name, const std::string &first,
                            const std::string &second) {
        write_file(m_dir / name, first + second);
        return m_dir / name;
    };
    const auto at_44k = mp3("44k.mp3", {"-ar", "44100", "-ac", "1"});
    const auto at_22k = mp3("22k.mp3", {"-ar", "22050", "-ac", "1"});
    const auto stereo = mp3("stereo.mp3", {"-ar", "44100", "-ac", "2"});
    // Must come before the cases are built, as they dereference all three optionals.
    ASSERT_TRUE(at_44k && at_22k && stereo);
    const auto no_samples = m_dir / "no-samples.wav";
    // A header that announces zero samples, with nothing after it: the file isn't empty, so it
    // gets past the size check and fails in decoding.
    write_file(no_samples, wav_header(0, 16000));

    constexpr std::string_view changed =
        "audio decode failed: audio sample rate or channel count changed mid-file";
    struct Case {
        fs::path file;
        std::string error;
    };
    // Both joined files start with the same 44.1 kHz mono half. One then drops to 22.05 kHz and
    // stays mono, the other keeps its rate and turns to stereo, so each case changes one property.
    const std::vector<Case> cases{
        {joined("rate.mp3", *at_44k, *at_22k), std::string(changed)},
        {joined("channels.mp3", *at_44k, *stereo), std::string(changed)},
        {no_samples, "audio decode failed: audio decoder produced no samples"},
    };
    for (const auto &c : cases) {
        clear_store();
        const auto result = import(c.file, m_cancel);
        ASSERT_FALSE(result) << c.file;
        EXPECT_EQ(result.error(), c.error) << c.file;
        const auto m = only_meeting(*m_store);
        EXPECT_EQ(m.status, MeetingStatus::Failed) << c.file;
        EXPECT_EQ(m.error, result.error()) << c.file;
        EXPECT_FALSE(m.summary) << c.file;
    }
}

// A file name the store refuses as a display name ends the import before any meeting is made.
TEST_F(ImportTest, AFileNameTheStoreRefusesCreatesNoMeeting) {
    // Three spaces. import_display_name passes them through unchanged, as the last test shows, so
    // the refusal falls to the store. The audio itself is good, which leaves the name as the
    // cause.
    const auto blank = m_dir / "   ";
    write_file(blank, wav_bytes(conversation(16000), 16000));
    const auto result = import(blank, m_cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "meeting data is invalid: import display name is empty, unsafe, or too large");
    auto list = m_store->list();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(m_served, 0u);
}

TEST_F(ImportTest, CancelledImportIsInterrupted) {
    const auto wav = m_dir / "talk.wav";
    write_file(wav, wav_bytes(conversation(16000), 16000));
    // Raised before the import starts: a meeting is still created, but it ends as interrupted and
    // not a single segment reaches the engine.
    m_cancel = true;
    const auto result = import(wav, m_cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "meeting data is invalid: import cancelled");
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Interrupted);
    EXPECT_EQ(m_served, 0u);
}

// A cancel reaches the decoder itself, so a file whose packets it skips or a slow probe cannot
// keep the import, or the program's quit, waiting.
TEST_F(ImportTest, CancelStopsTheDecoderAtItsNextRead) {
    const auto wav = m_dir / "talk.wav";
    write_file(wav, wav_bytes(conversation(16000), 16000));
    // Declared before the decoder, which is given its address, so that the flag is still alive
    // when the decoder is destroyed.
    std::atomic<bool> cancel{false};
    auto decoder = AudioFileDecoder::open(wav, &cancel);
    ASSERT_TRUE(decoder) << decoder.error().display();
    auto first = decoder->next();
    // The outer value tells that the read worked, the inner one that it brought something. The
    // check after the cancel looks at the outer value, so it demands an error and would not accept
    // an empty read.
    ASSERT_TRUE(first && *first);
    cancel = true;
    EXPECT_FALSE(decoder->next());
    // Opening must fail too when the flag is already up.
    EXPECT_FALSE(AudioFileDecoder::open(wav, &cancel));
}

// A stop that comes once lines are stored keeps them: the meeting is interrupted with its lines
// counted, and nothing after the stop is transcribed.
TEST_F(ImportTest, AStopAfterSomeLinesKeepsThemInAnInterruptedMeeting) {
    const auto wav = m_dir / "talk.wav";
    write_file(wav, wav_bytes(conversation(16000), 16000));
    // Replies first and raises the flag afterwards, so the second segment has its text by the time
    // the import can notice the stop. The conversation has four turns, so two are still to come,
    // and the counter staying at 2 shows that they were not sent.
    SegmentPoster stopping = [this](MeetingSegmentRequest request)
        -> std::expected<void, TrySendError<MeetingSegmentRequest>> {
        request.reply.send(fmt::format("Segment number {} was heard.", ++m_served));
        if (m_served == 2)
            m_cancel = true;
        return {};
    };
    MeetingPipeline::Options options{*m_store, m_handle, stopping, nullptr, nullptr};
    const auto result = import_meeting_audio(std::move(options), {wav, "Imported", "en"}, m_cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "meeting data is invalid: import cancelled");
    EXPECT_EQ(m_served, 2u);
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Interrupted);
    EXPECT_EQ(m.error, result.error());
    ASSERT_EQ(m.transcript.size(), 2u);
    // The saved count and the lines themselves are checked separately, since the two could drift
    // apart if the stop skipped a save.
    EXPECT_EQ(m.segment_count, 2u);
    EXPECT_EQ(m.transcript[1].text, "Segment number 2 was heard.");
}

// The process ends right after a line is appended, before the save that counts it; the next
// start's recovery loads the import with every line written.
TEST_F(ImportTest, ACrashBetweenALineAndItsSaveLeavesARecoverableImport) {
    const auto wav = m_dir / "talk.wav";
    write_file(wav, wav_bytes(conversation(16000), 16000));
    // One crash at the very first line and one with earlier lines already behind it.
    for (const std::size_t crash_at : {1u, 3u}) {
        clear_store();
        std::size_t appended = 0;
        MeetingPipeline::Options options{
            *m_store, m_handle, engine(), nullptr, [&](PipelineStep step) {
                // The step is tested first, so appended counts appended segments and no other
                // steps. _exit ends the process without destructors or exit handlers, so nothing
                // gets a last chance to save.
                if (step == PipelineStep::SegmentAppended && ++appended == crash_at)
                    ::_exit(42);
            }};
        // The import runs in a child so that the test outlives the crash. Its increments of
        // m_served stay in the child, so the second round counts from 1 again and its third line
        // reads number 3. An import that returns gives 0 or 1, never 42, so a crash that did not
        // happen is noticed.
        const auto child = quillsong::testing::run_in_child([&] {
            return import_meeting_audio(std::move(options), {wav, "Imported", "en"}, m_cancel) ? 0
                                                                                               : 1;
        });
        ASSERT_TRUE(child.exited_with(42)) << crash_at << child.stderr_text;
        // Run in the parent on the files the child left behind, as a fresh start of the program
        // would do.
        ASSERT_TRUE(m_store->recover_interrupted(1800000000000));
        const auto m = only_meeting(*m_store);
        EXPECT_EQ(m.status, MeetingStatus::Interrupted) << crash_at;
        // Fatal, because back() on an empty transcript would be undefined.
        ASSERT_EQ(m.transcript.size(), crash_at);
        EXPECT_EQ(m.segment_count, crash_at);
        EXPECT_EQ(m.transcript.back().text, fmt::format("Segment number {} was heard.", crash_at));
    }
}

TEST_F(ImportTest, ThreadBodyPublishesTheOutcome) {
    const auto wav = m_dir / "talk.wav";
    write_file(wav, wav_bytes(conversation(16000), 16000));
    struct Case {
        fs::path file;
        std::optional<std::string> error;
        std::optional<std::string> notice;
    };
    // A success sets the notice and leaves the error null; a failure does the reverse.
    const std::vector<Case> cases{
        {wav, std::nullopt, "Imported meeting saved locally."},
        {m_dir / "none.wav",
         "meeting storage failed at " + (m_dir / "none.wav").string() +
             ": No such file or directory (os error 2)",
         std::nullopt},
    };
    for (const auto &c : cases) {
        clear_store();
        auto flag = make_cancel_flag();
        // Puts the handle in the state of a running import. Without this the checks that busy and
        // the cancel flag are cleared would pass even if the thread body did nothing.
        m_handle->busy() = true;
        m_handle->set_cancel_flag(flag);
        // Called directly on this thread, so everything is settled when it returns. It gets the
        // root path of the store, not the fixture's store object, and its outcome is read back
        // through the handle.
        run_meeting_import(Import{c.file, "Imported", "en", flag},
                           MeetingWorkerContext{m_store->root(), m_handle, engine(), flag});
        EXPECT_FALSE(m_handle->busy().load());
        EXPECT_FALSE(m_handle->cancel_flag());
        EXPECT_FALSE(m_handle->active_meeting());
        const auto page = m_handle->page_object();
        EXPECT_EQ(page["error"], c.error ? nlohmann::json(*c.error) : nlohmann::json(nullptr));
        EXPECT_EQ(page["notice"], c.notice ? nlohmann::json(*c.notice) : nlohmann::json(nullptr));
        // One meeting is listed in both cases: a failed import stays visible on the page.
        EXPECT_EQ(page["meetings"].size(), 1u);
    }
}

TEST(ImportNames, DisplayNameOfThePath) {
    EXPECT_EQ(import_display_name("/home/ana/standup.m4a"), "standup.m4a");
    // The byte 0xff can't occur in UTF-8, so this name can't be shown as text and the fallback is
    // used.
    EXPECT_EQ(import_display_name(fs::path("/tmp/bad\xff.wav")), "Imported audio");
    // A path ending in a slash has an empty file name, which also leads to the fallback.
    EXPECT_EQ(import_display_name("/tmp/"), "Imported audio");
    EXPECT_EQ(import_display_name("/tmp/.."), "Imported audio");
    // Blanks are kept as they are here; refusing them is left to the store.
    EXPECT_EQ(import_display_name("/tmp/   "), "   ");
}
