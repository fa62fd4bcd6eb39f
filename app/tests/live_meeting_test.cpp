#include "app/meetings/live_meeting.h"
#include "app/meetings/meeting_service_handle.h"
#include "core/thread.h"
#include "meeting/store.h"
#include "testing/eventually.h"
#include "testing/fake_audio_host.h"
#include "testing/meeting_fixture.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

using namespace quillsong;
using namespace quillsong::meetings;
using namespace std::chrono_literals;
using meeting::Meeting;
using meeting::MeetingStatus;
using meeting::MeetingStore;
using meeting::SpeakerSource;
using quillsong::testing::FakeAudioHost;
using quillsong::testing::only_meeting;
using quillsong::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto deadline = 20s;

// 20 ms blocks at 48 kHz mono: a voice burst of the given length, then silence.
std::vector<std::vector<float>> burst_blocks(double hz, double speech_s, double silence_s) {
    std::vector<std::vector<float>> blocks;
    const std::size_t per_block = 960;
    const auto speech = static_cast<std::size_t>(speech_s * 48000);
    const auto total = speech + static_cast<std::size_t>(silence_s * 48000);
    for (std::size_t at = 0; at < total; at += per_block) {
        std::vector<float> block(per_block, 0.0f);
        for (std::size_t i = 0; i < per_block && at + i < speech; ++i)
            block[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                          static_cast<double>(at + i) / 48000.0));
        blocks.push_back(std::move(block));
    }
    return blocks;
}

class LiveMeetingThreads : public ::testing::Test {
protected:
    void SetUp() override {
        m_host.add({.id = "mic", .name = "Mic"});
        m_host.add({.id = "spk",
                    .name = "Speakers",
                    .input_capable = false,
                    .output_config = audio::StreamConfig{48000, 1, audio::SampleFormat::F32}});
        m_host.default_input_index = 0;
        m_host.default_output_index = 1;
        auto opened = MeetingStore::open(m_dir / "meetings");
        ASSERT_TRUE(opened) << opened.error().display();
        m_store.emplace(std::move(*opened));
        m_handle->catalogue().reload(*m_store);
    }

    void TearDown() override {
        if (m_worker.joinable()) {
            m_flag->store(true);
            (void)m_worker.join();
        }
    }

    SegmentPoster engine() {
        return [this](MeetingSegmentRequest request)
                   -> std::expected<void, TrySendError<MeetingSegmentRequest>> {
            ++m_served;
            if (m_hold_replies) {
                std::lock_guard lock(m_held_mutex);
                m_held.push_back(std::move(request.reply));
                return {};
            }
            request.reply.send(m_reply);
            return {};
        };
    }

    // Starts the worker's thread body and waits until it records.
    bool start(StartLive request) {
        request.cancel = m_flag;
        m_handle->busy() = true;
        m_handle->set_cancel_flag(m_flag);
        MeetingWorkerContext context{m_store->root(), m_handle, engine(), m_flag};
        auto thread = spawn_thread("live-test", [this, request = std::move(request),
                                                 context = std::move(context)]() mutable {
            run_live_meeting(std::move(request), std::move(context), m_host,
                             audio::MeetingTimings{1000ms, 20ms});
        });
        if (!thread)
            return false;
        m_worker = std::move(*thread);
        return eventually([&] {
            const auto page = m_handle->page_object();
            return (page.is_object() && page.value("phase", "") == "recording") ||
                   m_worker.is_finished();
        });
    }

    bool eventually(const std::function<bool()> &cond) {
        return quillsong::testing::eventually(cond, deadline, 2ms);
    }

    void play(std::size_t stream, const std::vector<std::vector<float>> &blocks) {
        for (const auto &block : blocks)
            m_host.streams.at(stream)->deliver<float>(std::span<const float>(block));
    }

    // Stops the meeting and waits for the worker to end.
    void stop() {
        m_flag->store(true);
        ASSERT_TRUE(
            m_worker.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)));
        EXPECT_FALSE(m_worker.join());
    }

    TempDir m_dir;
    FakeAudioHost m_host;
    std::optional<MeetingStore> m_store;
    std::shared_ptr<MeetingServiceHandle> m_handle = std::make_shared<MeetingServiceHandle>();
    CancelFlag m_flag = make_cancel_flag();
    std::atomic<std::size_t> m_served{0};
    MeetingSegmentReply m_reply = std::string("We ship on Friday.");
    // While set, the engine keeps every reply until the test answers it, like an engine busy
    // with a long dictation.
    std::atomic<bool> m_hold_replies{false};
    std::mutex m_held_mutex;
    std::vector<ReplySender<MeetingSegmentReply>> m_held;
    WorkerThread m_worker;
};

StartLive live(bool microphone, bool system_audio, bool keep_audio = false) {
    StartLive request;
    request.title = "Stand-up";
    request.language = "en";
    request.microphone = microphone;
    request.system_audio = system_audio;
    request.keep_audio = keep_audio;
    return request;
}

} // namespace

TEST(LiveMeetingTracks, BlockForADisabledTrackIsRefused) {
    std::vector<MeetingTrackPipeline> tracks(1);
    audio::MeetingAudioBlock block{1, std::vector<float>(320, 0.1f), 16000, 1, 0};
    auto routed = route_track_audio(tracks, block);
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().display(),
              "meeting data is invalid: audio arrived for a disabled meeting track");
}

TEST_F(LiveMeetingThreads, MicrophoneOnlyMeetingIsAllYou) {
    ASSERT_TRUE(start(live(true, false)));
    play(0, burst_blocks(300, 1.0, 0.8));
    // The stop comes during speech: what the segmenter holds is still transcribed.
    play(0, burst_blocks(300, 1.0, 0.0));
    stop();
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Completed);
    ASSERT_EQ(m.transcript.size(), 2u);
    for (const auto &line : m.transcript)
        EXPECT_EQ(line.speaker_id, "you");
    const std::vector<meeting::Speaker> speakers{{"you", "You", SpeakerSource::Microphone}};
    EXPECT_EQ(m.speakers, speakers);
    ASSERT_TRUE(m.summary);
    // Without keep audio the temporary chunks are gone.
    EXPECT_FALSE(fs::exists(m_store->root() / m.id / "audio"));
    const auto page = m_handle->page_object();
    EXPECT_EQ(page["notice"], "Meeting saved locally.");
    EXPECT_FALSE(page["active"].get<bool>());
    EXPECT_FALSE(m_handle->busy().load());
}

TEST_F(LiveMeetingThreads, LoudspeakerEchoOnTheMicrophoneIsDropped) {
    ASSERT_TRUE(start(live(true, true, true)));
    const auto voice = burst_blocks(500, 1.2, 0.8);
    play(1, voice);
    play(0, voice);
    stop();
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Completed);
    ASSERT_EQ(m.transcript.size(), 1u);
    EXPECT_EQ(m.transcript[0].source, SpeakerSource::System);
    EXPECT_EQ(m.transcript[0].speaker_id, "speaker-1");
    // With keep audio the chunks stay.
    EXPECT_TRUE(fs::is_regular_file(m_store->root() / m.id / "audio" / "microphone-000000.wav"));
    EXPECT_TRUE(fs::is_regular_file(m_store->root() / m.id / "audio" / "system-000000.wav"));
}

TEST_F(LiveMeetingThreads, CaptureErrorKeepsPartialNotes) {
    ASSERT_TRUE(start(live(true, false)));
    play(0, burst_blocks(300, 1.0, 0.8));
    ASSERT_TRUE(eventually([&] { return m_served.load() == 1; }));
    m_host.streams.at(0)->fail("the microphone was unplugged");
    ASSERT_TRUE(m_worker.wait_for(20000ms));
    EXPECT_FALSE(m_worker.join());
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Failed);
    EXPECT_EQ(m.audio_retention, meeting::AudioRetention::KeepUntilDeleted);
    EXPECT_EQ(m.transcript.size(), 1u);
    EXPECT_TRUE(m.summary);
    ASSERT_TRUE(m.error);
    EXPECT_TRUE(m.error->starts_with("Meeting capture stopped before audio could be lost: "))
        << *m.error;
    EXPECT_TRUE(fs::is_directory(m_store->root() / m.id / "audio"));
    EXPECT_EQ(m_handle->page_object()["error"], *m.error);
}

// A dictation longer than the capture channel holds: the blocks captured meanwhile overflow it,
// and once the engine answers, the meeting ends as failed with that line and its audio kept.
TEST_F(LiveMeetingThreads, AnEngineHeldPastTheChannelFailsTheMeetingWithItsNotes) {
    m_hold_replies = true;
    ASSERT_TRUE(start(live(true, false)));
    play(0, burst_blocks(300, 1.0, 0.8));
    ASSERT_TRUE(eventually([&] { return m_served.load() == 1; }));
    // Silence beyond the channel's capacity arrives while the segment waits for its text.
    play(0, burst_blocks(300, 0.0, 0.02 * (audio::meeting_channel_capacity + 10)));
    {
        std::lock_guard lock(m_held_mutex);
        ASSERT_EQ(m_held.size(), 1u);
        m_held[0].send(m_reply);
    }
    ASSERT_TRUE(m_worker.wait_for(20000ms));
    EXPECT_FALSE(m_worker.join());
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Failed);
    ASSERT_EQ(m.transcript.size(), 1u);
    EXPECT_EQ(m.transcript[0].text, "We ship on Friday.");
    EXPECT_TRUE(m.summary);
    EXPECT_TRUE(fs::is_directory(m_store->root() / m.id / "audio"));
    const std::string text =
        "Meeting capture stopped before audio could be lost: the local meeting pipeline could not "
        "keep up; recording stopped before silently losing audio. The partial transcript and "
        "temporary audio were retained locally; delete this meeting to remove them.";
    EXPECT_EQ(m.error, text);
    EXPECT_EQ(m_handle->page_object()["error"], text);
}

TEST_F(LiveMeetingThreads, CaptureThatCannotStartFailsTheMeeting) {
    m_host.build_error = std::pair<std::string, std::string>{"", "no such device"};
    ASSERT_TRUE(start(live(true, false)));
    ASSERT_TRUE(m_worker.wait_for(20000ms));
    EXPECT_FALSE(m_worker.join());
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Failed);
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m_handle->page_object()["error"], *m.error);
}

TEST_F(LiveMeetingThreads, EngineFailureLeavesAnInterruptedMeeting) {
    m_reply = std::unexpected(std::string("The local speech model is not ready."));
    ASSERT_TRUE(start(live(true, false)));
    play(0, burst_blocks(300, 1.0, 0.8));
    ASSERT_TRUE(m_worker.wait_for(20000ms));
    EXPECT_FALSE(m_worker.join());
    EXPECT_EQ(only_meeting(*m_store).status, MeetingStatus::Interrupted);
    EXPECT_EQ(m_handle->page_object()["error"], "The local speech model is not ready.");
}

// The meeting completes, but its temporary audio cannot be removed (its folder was swapped for a
// link once the tracks were closed): the meeting is failed with a text that says the notes were
// saved and why the audio stayed.
TEST_F(LiveMeetingThreads, AudioThatCannotBeDeletedFailsTheSavedMeeting) {
    const auto swap_audio_for_link = [this](PipelineStep step) {
        if (step != PipelineStep::TranscriptReplaced)
            return;
        for (const auto &dir : fs::directory_iterator(m_store->root())) {
            if (!fs::is_directory(dir.path() / "audio"))
                continue;
            fs::rename(dir.path() / "audio", dir.path() / "audio-kept");
            fs::create_directory_symlink("audio-kept", dir.path() / "audio");
        }
    };
    MeetingPipeline::Options options{*m_store, m_handle, engine(), nullptr, swap_audio_for_link};
    std::optional<TextResult> outcome;
    auto thread = spawn_thread("live-test", [&] {
        outcome = record_live_meeting(live(true, true), std::move(options), m_host, *m_flag,
                                      audio::MeetingTimings{1000ms, 20ms});
    });
    ASSERT_TRUE(thread);
    m_worker = std::move(*thread);
    ASSERT_TRUE(eventually([&] {
        const auto page = m_handle->page_object();
        return page.is_object() && page.value("phase", "") == "recording";
    }));
    // The same voice on both tracks: the microphone's line is the loudspeaker's echo, and its
    // removal rewrites the transcript after the tracks have closed.
    const auto voice = burst_blocks(500, 1.2, 0.8);
    play(1, voice);
    play(0, voice);
    stop();
    ASSERT_TRUE(outcome);
    const std::string text = "The transcript and notes were saved, but Quillsong could not delete "
                             "the temporary meeting audio: meeting data is invalid: meeting path "
                             "is not a real directory";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), text);
    const auto m = only_meeting(*m_store);
    EXPECT_EQ(m.status, MeetingStatus::Failed);
    EXPECT_EQ(m.error, text);
    EXPECT_EQ(m.transcript.size(), 1u);
    EXPECT_TRUE(m.summary);
    EXPECT_TRUE(fs::is_directory(m_store->root() / m.id / "audio-kept"));
}
