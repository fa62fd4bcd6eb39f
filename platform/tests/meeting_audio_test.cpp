/*
 * Checks meeting recording from start to release against a fake audio host. start_meeting_audio
 * opens a microphone stream, a system audio stream or both, and their callbacks send sample
 * blocks, stamped with track and start time, into one channel. The tests play the device side by
 * delivering samples or errors on the fake streams, then read the receiver, the capture's error
 * slot and the host's call log. Most tests run on one thread, so their order is exact; the last
 * one uses two producer threads to exercise the shared channel.
 */
#include "platform/meeting_audio.h"

#include "testing/fake_audio_host.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace quillsong::audio {
namespace {

using testing::FakeAudioHost;
using testing::FakeStream;

// Gives each test a host with one microphone, one output without an input of its own, and two
// inputs that share a name. The capture is a local of the test body, so it is destroyed before the
// host and receiver held here.
struct MeetingTest : ::testing::Test {
    MeetingTest() {
        // The order of these additions matters: the default indexes below and the device_list[0]
        // and device_list[1] accesses in the tests rely on mic being first and spk second.
        host.add({.id = "mic",
                  .name = "Mic",
                  .input_config = StreamConfig{48000, 1, SampleFormat::I16}});
        host.add({.id = "spk",
                  .name = "Speakers",
                  .input_capable = false,
                  .output_config = StreamConfig{44100, 2, SampleFormat::F32}});
        // The shared name exists for the ambiguous selection case; choosing by "Twin" cannot tell
        // these two apart.
        host.add({.id = "twin1", .name = "Twin"});
        host.add({.id = "twin2", .name = "Twin"});
        host.default_input_index = 0;
        host.default_output_index = 1;
    }

    // Keeps the receiving end in the fixture and hands the only sender to start_meeting_audio. A
    // failed start therefore leaves no sender behind, which the tests observe as a disconnected
    // receiver.
    QResult<MeetingAudioCapture> start(bool microphone, bool system_audio,
                                       std::optional<std::string> selection = std::nullopt,
                                       std::size_t capacity = meeting_channel_capacity) {
        auto [tx, rx] = channel<MeetingAudioBlock>(capacity);
        receiver = std::move(rx);
        return start_meeting_audio(host, std::move(selection), microphone, system_audio,
                                   std::move(tx), timings);
    }

    // Reduces a start to comparable text. The capture is local, so a start that unexpectedly
    // succeeds is reported as "ok" and released on return.
    std::string start_error(bool microphone, bool system_audio,
                            std::optional<std::string> selection = std::nullopt) {
        auto capture = start(microphone, system_audio, std::move(selection));
        return capture ? "ok" : capture.error().message();
    }

    // Streams are indexed in build order, not by device: with both sources the microphone is 0 and
    // system audio is 1, but with system audio alone its stream is 0. A bad index throws instead
    // of reading past the end.
    FakeStream &stream(std::size_t i) { return *host.streams.at(i); }

    FakeAudioHost host;
    Receiver<MeetingAudioBlock> receiver;
    // The first value is how long a start waits for audio callbacks, as the "within 100 ms"
    // messages show; it is kept short so the silent cases finish quickly.
    MeetingTimings timings{std::chrono::milliseconds(100), std::chrono::milliseconds(20)};
};

// Time is frames * 1000 / rate, rounded down: 440 frames at 44100 Hz are 9.97 ms and give 9. In
// the last case multiplying by 1000 would exceed 64 bits, so the result stays at the maximum
// instead of wrapping to a small time.
TEST(MeetingStartMs, TruncatesAndSaturates) {
    EXPECT_EQ(meeting_start_ms(0, 48000), 0u);
    EXPECT_EQ(meeting_start_ms(480, 48000), 10u);
    EXPECT_EQ(meeting_start_ms(441, 44100), 10u);
    EXPECT_EQ(meeting_start_ms(440, 44100), 9u);
    EXPECT_EQ(meeting_start_ms(std::numeric_limits<std::uint64_t>::max() / 10, 1),
              std::numeric_limits<std::uint64_t>::max());
}

// Both streams are built before either is played, so a failure to build the second leaves nothing
// recording. Each track counts its own frames from zero, which is why both start at 0 ms.
TEST_F(MeetingTest, StampsBlocksOfBothTracks) {
    auto capture = start(true, true);
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ(*host.log, (testing::CallLog{"build mic", "build spk", "play mic", "play spk"}));
    EXPECT_EQ(stream(0).request.fragment, std::chrono::milliseconds(20));
    // The output has no input: its loopback records in the output configuration.
    EXPECT_EQ(stream(1).request.config, (StreamConfig{44100, 2, SampleFormat::F32}));

    // 480 mono frames at 48000 Hz last 10 ms, so the second block must be stamped 10.
    std::vector<std::int16_t> mic(480, 16384);
    stream(0).deliver<std::int16_t>(mic);
    stream(0).deliver<std::int16_t>(mic);
    // 882 interleaved samples in two channels are 441 frames, again 10 ms at 44100 Hz. Counting
    // samples instead of frames would stamp the second block 20.
    std::vector<float> spk(2 * 441, 0.25f);
    stream(1).deliver<float>(spk);
    stream(1).deliver<float>(spk);

    // Each row holds track, start in ms, sample count, rate and channels. The microphone is track
    // 0 and system audio is track 1.
    std::vector<std::tuple<int, std::uint64_t, std::size_t, std::uint32_t, std::size_t>> got;
    while (auto block = receiver.try_recv())
        got.emplace_back(block->track, block->start_ms, block->samples.size(), block->sample_rate,
                         block->channels);
    using Row = std::tuple<int, std::uint64_t, std::size_t, std::uint32_t, std::size_t>;
    EXPECT_EQ(got, (std::vector<Row>{{0, 0, 480, 48000, 1},
                                     {0, 10, 480, 48000, 1},
                                     {1, 0, 882, 44100, 2},
                                     {1, 10, 882, 44100, 2}}));
    EXPECT_EQ(capture->take_error(), std::nullopt);
}

// Integer samples are divided by 32768: -32768 becomes exactly -1.0 and 16384 becomes 0.5.
TEST_F(MeetingTest, ConvertsSamplesWithoutMixingOrResampling) {
    auto capture = start(true, false);
    ASSERT_TRUE(capture);
    stream(0).deliver<std::int16_t>({-32768, 16384, 0});
    auto block = receiver.try_recv();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->samples, (std::vector<float>{-1.0f, 0.5f, 0.0f}));
}

// A callback whose sample count does not divide by the channel count is dropped whole and adds
// nothing to the frame position, so the following blocks still start at 0 and 10 ms.
TEST_F(MeetingTest, IncompleteFramesBecomeTheFirstErrorAndDoNotShiftPositions) {
    auto capture = start(false, true);
    ASSERT_TRUE(capture);
    // 961 samples in two channels are 480 frames and one sample left over.
    std::vector<float> odd(961, 0.0f);
    stream(0).deliver<float>(odd);
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
    std::vector<float> whole(882, 0.0f);
    stream(0).deliver<float>(whole);
    stream(0).deliver<float>(whole);
    EXPECT_EQ(receiver.try_recv()->start_ms, 0u);
    EXPECT_EQ(receiver.try_recv()->start_ms, 10u);
    // Taking the error also clears it, so the second call finds nothing.
    EXPECT_EQ(capture->take_error(), "audio callback returned incomplete frames");
    EXPECT_EQ(capture->take_error(), std::nullopt);
}

// The channel holds one block. The first delivery fills it and the next two are lost; the first
// loss sets the error, and neither the second loss nor the later stream failure replaces it.
TEST_F(MeetingTest, FullChannelIsReportedOnceAndFramesStillCount) {
    auto [tx, rx] = channel<MeetingAudioBlock>(1);
    auto capture = start_meeting_audio(host, std::nullopt, true, false, std::move(tx), timings);
    ASSERT_TRUE(capture);
    std::vector<std::int16_t> block(480, 0);
    for (int i = 0; i < 3; ++i)
        stream(0).deliver<std::int16_t>(block);
    stream(0).fail("late stream error");
    EXPECT_EQ(capture->take_error(), "the local meeting pipeline could not keep up; recording "
                                     "stopped before silently losing audio");
    EXPECT_EQ(capture->take_error(), std::nullopt);
    // Reading the first block frees the only slot, without which the next delivery would be lost
    // too. By then three blocks of 480 frames have been counted, 1440 frames or 30 ms.
    EXPECT_EQ(rx.try_recv()->start_ms, 0u);
    stream(0).deliver<std::int16_t>(block);
    // Two lost blocks still count: the next one sits at 30 ms.
    EXPECT_EQ(rx.try_recv()->start_ms, 30u);
}

// A receiver that has gone away is treated as a normal end, unlike a full channel: the callback
// still succeeds and no error is stored.
TEST_F(MeetingTest, DroppedReceiverDiscardsBlocksSilently) {
    auto capture = start(true, false);
    ASSERT_TRUE(capture);
    receiver = {};
    EXPECT_TRUE(stream(0).deliver<std::int16_t>({1, 2}));
    EXPECT_EQ(capture->take_error(), std::nullopt);
}

// Each case arms one fault, starts a capture and compares the complete message. Whatever stage
// fails, the streams built so far must be closed and the channel must have no sender left.
TEST_F(MeetingTest, StartFailures) {
    struct Case {
        const char *what;
        // Runs against the fixture's host just before the start, so it sets only what differs from
        // the working setup.
        std::function<void()> arm;
        bool microphone;
        bool system_audio;
        std::optional<std::string> selection;
        std::string expected;
    };
    // The selection cases cover two forms. Text with the "quillsong-audio-device:" prefix is
    // matched as an id only, so "Mic" after it finds nothing although a device has that name. Bare
    // text is matched by name and must fit exactly one device.
    const std::vector<Case> cases = {
        {"nothing requested", [] {}, false, false, {}, "select microphone, system audio, or both"},
        {"no default microphone",
         [&] { host.default_input_index.reset(); },
         true,
         false,
         {},
         "no default microphone"},
        {"unknown id never matches names", [] {}, true, false, "quillsong-audio-device:Mic",
         "selected microphone is unavailable"},
        {"ambiguous name", [] {}, true, false, "Twin",
         "more than one microphone has that name; select the exact device again"},
        {"enumeration", [&] { host.enumerate_error = "refused"; }, true, false, "Mic",
         "could not enumerate microphones: refused"},
        {"microphone format",
         [&] { host.device_list[0]->setup.input_config = std::unexpected(std::string("gone")); },
         true,
         false,
         {},
         "microphone format: gone"},
        {"no default output",
         [&] { host.default_output_index.reset(); },
         false,
         true,
         {},
         "no default system output device"},
        {"no loopback",
         [&] { host.device_list[1]->setup.loopback = false; },
         false,
         true,
         {},
         "system audio capture needs a sound server that can record the default output; "
         "microphone recording and file import remain available"},
        {"output format",
         [&] { host.device_list[1]->setup.output_config = std::unexpected(std::string("gone")); },
         false,
         true,
         {},
         "system output format: gone"},
        {"33 channels",
         [&] {
             host.device_list[1]->setup.output_config = StreamConfig{48000, 33, SampleFormat::F32};
         },
         false,
         true,
         {},
         "unsupported meeting audio layout: 48000 Hz, 33 channels"},
        {"rate 0",
         [&] {
             host.device_list[0]->setup.input_config = StreamConfig{0, 1, SampleFormat::F32};
         },
         true,
         false,
         {},
         "unsupported meeting audio layout: 0 Hz, 1 channels"},
        {"DSD",
         [&] {
             // Both the channel count and the format are unusable here, and the expected message
             // names the layout, so the layout check comes before the format check.
             host.device_list[0]->setup.input_config = StreamConfig{48000, 0, SampleFormat::DsdU8};
         },
         true,
         false,
         {},
         "unsupported meeting audio layout: 48000 Hz, 0 channels"},
        {"DSD with a valid layout",
         [&] {
             // A valid rate and channel count let the start get past the layout check and reach
             // the format error.
             host.device_list[0]->setup.input_config = StreamConfig{48000, 2, SampleFormat::DsdU8};
         },
         true,
         false,
         {},
         "unsupported meeting sample format DsdU8"},
        {"build",
         [&] {
             // The fault is on the second device, so the microphone stream already exists and has
             // to be closed on the way out.
             host.build_error = {{"spk", "refused"}};
         },
         true,
         true,
         {},
         "build meeting stream: refused"},
        {"play",
         [&] {
             host.play_error = {{"spk", "cork failed"}};
         },
         true,
         true,
         {},
         "start meeting audio: cork failed"},
        {"error before the first callback",
         [&] { host.on_play = [](FakeStream &s) { s.fail("Entity killed"); }; },
         true,
         false,
         {},
         "meeting audio failed while starting: Entity killed"},
        {"both silent",
         [&] { host.on_play = [](FakeStream &) {}; },
         true,
         true,
         {},
         "microphone and system audio produced no audio callback within 100 ms"},
        {"system audio silent",
         [&] {
             // Only the microphone calls back, so the message must name system audio alone. The
             // callback carries no samples, which shows that any callback counts as a sign of
             // life, even an empty one.
             host.on_play = [](FakeStream &s) {
                 if (s.device_id == "mic")
                     s.deliver_raw(nullptr, 0);
             };
         },
         true,
         true,
         {},
         "system audio produced no audio callback within 100 ms"},
    };
    // All cases share one host, so everything an earlier case may have changed is put back first.
    for (const auto &c : cases) {
        host.enumerate_error.reset();
        host.default_input_index = 0;
        host.default_output_index = 1;
        host.build_error.reset();
        host.play_error.reset();
        // Gives every played stream an immediate empty callback, so a case fails for silence only
        // if it replaces this handler.
        host.on_play = [](FakeStream &s) { s.deliver_raw(nullptr, 0); };
        host.device_list[0]->setup.input_config = StreamConfig{48000, 1, SampleFormat::I16};
        // Replaces the whole setup rather than just the format, because one case also switches
        // loopback off.
        host.device_list[1]->setup = {.id = "spk",
                                      .name = "Speakers",
                                      .input_capable = false,
                                      .output_config = StreamConfig{44100, 2, SampleFormat::F32}};
        // Drops the streams of the previous case so that the closed() check below looks only at
        // those built by this one.
        host.streams.clear();
        host.log->clear();
        // Must come after the resets, which would otherwise undo the fault.
        c.arm();
        EXPECT_EQ(start_error(c.microphone, c.system_audio, c.selection), c.expected) << c.what;
        for (const auto &s : host.streams)
            EXPECT_TRUE(s->closed()) << c.what;
        // Every sender is gone: the receiver sees the channel closed.
        EXPECT_EQ(receiver.try_recv().error(), RecvError::Disconnected) << c.what;
    }
}

// The output is looked up only after the microphone stream is built. The log has no "play mic", so
// the microphone never starts recording when the other half cannot be set up.
TEST_F(MeetingTest, SystemAudioFailureClosesTheMicrophoneWithoutPlayingIt) {
    host.default_output_index.reset();
    EXPECT_EQ(start_error(true, true), "no default system output device");
    EXPECT_EQ(*host.log, (testing::CallLog{"build mic", "close mic"}));
}

TEST_F(MeetingTest, ReleasingTheCaptureClosesStreamsInOrderAndTheChannel) {
    auto capture = start(true, true);
    ASSERT_TRUE(capture);
    // Removes the build and play entries so the log holds only what the release does. Moving the
    // capture into an inner scope ends it there, while the moved-from object is still alive when
    // the log is compared.
    host.log->clear();
    { auto released = std::move(*capture); }
    EXPECT_EQ(*host.log, (testing::CallLog{"close mic", "close spk"}));
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Disconnected);
}

// An output that can itself be opened as an input uses its input configuration: the request is
// 16000 Hz mono, not the 44100 Hz stereo of its output side.
TEST_F(MeetingTest, AnOutputWithItsOwnInputIsRecordedThroughIt) {
    host.device_list[1]->setup.input_capable = true;
    host.device_list[1]->setup.input_config = StreamConfig{16000, 1, SampleFormat::I16};
    auto capture = start(false, true);
    ASSERT_TRUE(capture);
    EXPECT_EQ(stream(0).request.config, (StreamConfig{16000, 1, SampleFormat::I16}));
}

} // namespace
} // namespace quillsong::audio

namespace quillsong::audio {
namespace {

// Two real threads deliver at once while the test thread drains the channel. The order between
// tracks is left open; what must hold is that no block is lost and each track's times rise without
// gaps.
TEST(MeetingThreads, TwoAudioThreadsSendIntoOneChannel) {
    testing::FakeAudioHost host;
    host.add(
        {.id = "mic", .name = "Mic", .input_config = StreamConfig{48000, 1, SampleFormat::F32}});
    host.add({.id = "spk",
              .name = "Speakers",
              .input_capable = false,
              .output_config = StreamConfig{48000, 2, SampleFormat::F32}});
    host.default_output_index = 1;
    auto [tx, rx] = channel<MeetingAudioBlock>(meeting_channel_capacity);
    auto capture = start_meeting_audio(host, std::nullopt, true, true, std::move(tx));
    ASSERT_TRUE(capture);
    constexpr int block_count = 500;
    // Delivers blocks of 480 frames, 10 ms at 48000 Hz, sized by the channel count so that both
    // tracks advance equally in time.
    auto produce = [](testing::FakeStream &stream, std::size_t channels) {
        std::vector<float> block(480 * channels, 0.1f);
        for (int i = 0; i < block_count; ++i)
            stream.deliver<float>(block);
    };
    // std::thread copies its arguments, so the stream has to be wrapped in std::ref to reach the
    // original.
    std::thread mic(produce, std::ref(*host.streams[0]), 1);
    std::thread spk(produce, std::ref(*host.streams[1]), 2);
    // The start time expected next, indexed by track, so interleaving between the two does not
    // matter.
    std::uint64_t next_ms[2] = {0, 0};
    int received = 0;
    bool in_order = true;
    while (received < 2 * block_count) {
        // The timeout keeps a lost block from hanging the test, since the loop otherwise waits for
        // exactly 1000 blocks.
        auto block = rx.recv_timeout(std::chrono::seconds(5));
        // Leaving the test here would destroy the joinable audio threads and abort the binary.
        if (!block) {
            ADD_FAILURE() << "only " << received << " blocks arrived";
            break;
        }
        // Collects the result in one flag instead of checking each block, so a single slip does
        // not print hundreds of failures.
        in_order &= block->start_ms == next_ms[block->track];
        next_ms[block->track] += 10;
        ++received;
    }
    // Both threads must finish before the capture and host they use are destroyed. This also holds
    // after the early break: a full channel drops blocks instead of blocking, so the producers
    // still run to their end.
    mic.join();
    spk.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(capture->take_error(), std::nullopt);
}

} // namespace
} // namespace quillsong::audio
