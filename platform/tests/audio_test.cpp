/*
 * Checks how a microphone is chosen, how its label is shown and how a capture lives from
 * construction to stop, all against an in-memory fake host. The selection tests go through one
 * helper that folds a found device or an error into a single string. The capture tests share a
 * fixture: the host is set up first, then a capture is opened and started, and the test itself
 * plays the audio thread by pushing blocks or errors into the newest fake stream. Results come
 * back through snapshots, take_error and stop. The last test delivers from a real second thread
 * while the main thread reads.
 */
#include "platform/audio.h"

#include "testing/fake_audio_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quillsong::audio {
namespace {

using testing::FakeAudioHost;
using testing::FakeDeviceSpec;

// Recordings come out at 16 kHz, so three input samples at this rate make one recorded sample:
// 4800 delivered samples become 1600.
constexpr StreamConfig mono48k{48000, 1, SampleFormat::F32};

// Three microphones: "Desk" (the default), two named "Twin", and a monitor that is not an input.
std::shared_ptr<FakeAudioHost> make_host() {
    // The order of the add calls matters: "Desk" has to stay first, because the default index
    // below and device_list[0] in the fixture tests both refer to it.
    auto host = std::make_shared<FakeAudioHost>();
    host->add({.id = "desk", .name = "Desk", .input_config = mono48k});
    // Shares its name with the two twins but cannot record, so it must be refused even when
    // selected by its exact id.
    host->add({.id = "monitor", .name = "Twin", .input_capable = false});
    host->add({.id = "twin-a", .name = "Twin", .input_config = mono48k});
    host->add({.id = "twin-b", .name = "Twin", .input_config = mono48k});
    // The name is spelled exactly like the selector for "desk", which tells a match by id apart
    // from a match by name.
    host->add({.id = "prefixed", .name = "quillsong-audio-device:fake:desk"});
    host->default_input_index = 0;
    return host;
}

// Gives the id of the resolved device, or "error: " followed by the message, so that a table of
// cases needs one column for both outcomes.
std::string resolved_id(FakeAudioHost &host, std::optional<std::string> selection) {
    auto device = resolve_input_device(host, selection);
    if (!device)
        return "error: " + device.error().message();
    return *(*device)->id_text();
}

TEST(MicrophoneSelection, ResolvesEachKindOfSelector) {
    auto host = make_host();
    struct Case {
        std::optional<std::string> selection;
        std::string expected;
    };
    // With no selection the default device is used. A string without the prefix is compared with
    // names, and case counts: "desk" fails although a device named "Desk" has that very id. A name
    // borne by two microphones is refused instead of taking the first, since the user could not
    // tell which one is recording.
    const std::vector<Case> cases = {
        {std::nullopt, "fake:desk"},
        {"", "fake:desk"},
        {"Desk", "fake:desk"},
        {"quillsong-audio-device:fake:twin-b", "fake:twin-b"},
        {"quillsong-audio-device:fake:twin-a", "fake:twin-a"},
        {"Twin", "error: more than one input device is named 'Twin'; select the exact microphone "
                 "again"},
        {"desk", "error: selected input device is unavailable"},
        // A bare prefix names no device, and an id never falls back to names.
        {"quillsong-audio-device:", "error: selected input device is unavailable"},
        {"quillsong-audio-device:fake:desk-x", "error: selected input device is unavailable"},
        // Monitors are not microphones, even when selected by id.
        {"quillsong-audio-device:fake:monitor", "error: selected input device is unavailable"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolved_id(*host, c.selection), c.expected) << c.selection.value_or("<none>");
}

TEST(MicrophoneSelection, NameWithThePrefixIsMatchedAsAnIdOnly) {
    auto host = make_host();
    // "quillsong-audio-device:fake:desk" is also the name of another device, but the prefix
    // always means identity.
    EXPECT_EQ(resolved_id(*host, "quillsong-audio-device:fake:desk"), "fake:desk");
}

TEST(MicrophoneSelection, AmbiguityMessageQuotesTheLabelOfTheSelection) {
    auto host = std::make_shared<FakeAudioHost>();
    host->add({.id = "a", .name = " Two\twords "});
    host->add({.id = "b", .name = " Two\twords "});
    // The selection has to match the raw name, spaces and tab included. Only the message shows the
    // tidied label.
    EXPECT_EQ(resolved_id(*host, " Two\twords "),
              "error: more than one input device is named 'Two words'; select the exact "
              "microphone again");
}

TEST(MicrophoneSelection, SkipsDevicesWhoseIdentityOrDescriptionCannotBeRead) {
    auto host = std::make_shared<FakeAudioHost>();
    // Two devices share the id "z" and the unreadable one comes first, so the lookup has to skip
    // it and go on instead of stopping at the first failure.
    host->add({.id = "z", .name = "Unreadable id", .id_error = "gone"});
    host->add({.id = "z", .name = "Readable id"});
    // Matches by name as well, but its description cannot be read, so it neither wins nor makes
    // "Mic" ambiguous.
    host->add({.id = "m1", .name = "Mic", .description_error = "gone"});
    host->add({.id = "m2", .name = "Mic"});
    EXPECT_EQ(resolved_id(*host, "quillsong-audio-device:fake:z"), "fake:z");
    // Only one readable "Mic": no ambiguity.
    EXPECT_EQ(resolved_id(*host, "Mic"), "fake:m2");
}

TEST(MicrophoneSelection, ReportsQueryFailures) {
    auto host = make_host();
    host->default_input_index.reset();
    EXPECT_EQ(resolved_id(*host, std::nullopt), "error: no default input device");
    // A default that is the monitor of an output is no microphone.
    auto monitors_only = std::make_shared<FakeAudioHost>();
    monitors_only->add(
        {.id = "spk.monitor", .name = "Monitor of Speakers", .input_capable = false});
    // The index points at a real entry, but that entry cannot record, so the result is the same as
    // having no default at all.
    monitors_only->default_input_index = 0;
    EXPECT_EQ(resolved_id(*monitors_only, std::nullopt), "error: no default input device");
    // Selecting by name needs the device list, so the host's error comes through, prefixed with
    // what was being attempted.
    host->enumerate_error = "connection refused";
    EXPECT_EQ(resolved_id(*host, "Desk"),
              "error: could not enumerate input devices: connection refused");
}

TEST(DeviceLabel, MakesOneDisplayLine) {
    // This is 259 characters long: 255 letters, a space and "bcd". The cut keeps the letters and
    // the space, and the end is not trimmed again afterwards.
    const std::string long_name = std::string(255, 'a') + " bcd";
    struct Case {
        std::string text;
        std::string expected;
    };
    // A run of whitespace or control characters becomes one space, multi-byte ones included, and
    // the ends are trimmed. If nothing is left, the fallback name is used. The limit counts
    // characters, not bytes: a two-byte letter followed by 300 letters keeps that letter and 255
    // more, which is 257 bytes.
    const std::vector<Case> cases = {
        {"  Studio\tMic  ", "Studio Mic"},
        {"USB\x01Mic\xC2\x85Pro", "USB Mic Pro"},
        {" \t\x7F\xC2\x9F\xE3\x80\x80", "Unnamed microphone"},
        {"", "Unnamed microphone"},
        // Cut at 256 characters, which may leave a trailing space.
        {long_name, std::string(255, 'a') + " "},
        {std::string(256, 'e') + "\xC3\xA9", std::string(256, 'e')},
        {"\xC3\xA9" + std::string(300, 'e'), "\xC3\xA9" + std::string(255, 'e')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(device_label(c.text), c.expected) << c.text;
}

struct MicrophoneTest : ::testing::Test {
    void SetUp() override { host = make_host(); }

    // Builds a capture on the current host without starting it. The short deadline keeps the test
    // of a silent stream quick. If construction fails, the test is marked as failed and null is
    // returned.
    std::unique_ptr<MicrophoneCapture> open(std::optional<std::string> selection = std::nullopt) {
        auto capture = MicrophoneCapture::new_for_with_level(
            host, std::move(selection), level,
            CaptureTimings{.first_callback_deadline = std::chrono::milliseconds(100),
                           .fragment = std::chrono::milliseconds(10)});
        // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
        // not called on a good result.
        EXPECT_TRUE(capture.has_value()) << capture.error().message();
        return capture ? std::move(*capture) : nullptr;
    }

    std::string start_error(MicrophoneCapture &capture) {
        auto started = capture.start();
        return started ? "ok" : started.error().message();
    }

    // The newest stream the host has opened. Call it only after a start has opened one, since
    // back() needs a non-empty list.
    testing::FakeStream &stream() { return *host->streams.back(); }

    std::shared_ptr<FakeAudioHost> host;
    // Shared with the capture under test, so the fixture reads the level that the capture writes.
    std::shared_ptr<LevelMeter> level = std::make_shared<LevelMeter>(0);
};

TEST_F(MicrophoneTest, ConstructionReadsTheConfigurationAndOpensNothing) {
    auto capture = open("Desk");
    EXPECT_EQ(capture->config(), mono48k);
    EXPECT_FALSE(capture->is_active());
    // An empty log shows that reading the configuration did not touch a stream.
    EXPECT_TRUE(host->log->empty());

    // The first capture has already been built, so only the second construction meets this error.
    host->device_list[0]->setup.input_config = std::unexpected(std::string("busy"));
    auto failed = MicrophoneCapture::new_for_with_level(host, "Desk", level);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), QuillsongError::audio("default input config: busy"));
}

TEST_F(MicrophoneTest, RecordsAtSixteenKilohertzAndStartingTwiceOpensOneStream) {
    auto capture = open();
    ASSERT_EQ(start_error(*capture), "ok");
    // Starting an active capture succeeds and changes nothing; the stream count below proves that
    // no second stream was opened.
    ASSERT_EQ(start_error(*capture), "ok");
    EXPECT_EQ(host->streams.size(), 1u);
    EXPECT_TRUE(capture->is_active());
    EXPECT_EQ(stream().request.config, mono48k);
    EXPECT_EQ(stream().request.fragment, std::chrono::milliseconds(10));

    std::vector<float> block(4800, 0.1f);
    ASSERT_TRUE(stream().deliver<float>(block));
    EXPECT_EQ(level->load(), 6993);
    EXPECT_EQ(capture->snapshot()->samples.size(), 1600u);
    // Offsets count recorded 16 kHz samples, not input samples: 1600 - 1500 leaves 100.
    EXPECT_EQ(capture->snapshot_since(1500)->samples.size(), 100u);
    // The tail: how much came after the offset and only its last samples.
    const auto tail = capture->tail_since(1000, 64);
    ASSERT_TRUE(tail);
    // The available count is 1600 - 1000 = 600, while the returned samples are limited to the 64
    // asked for.
    EXPECT_EQ(tail->available, 600u);
    EXPECT_EQ(tail->last.size(), 64u);
    // Only 10 samples follow offset 1590, so the tail is shorter than the limit.
    EXPECT_EQ(capture->tail_since(1590, 64)->last.size(), 10u);
    EXPECT_EQ(capture->tail_since(1'000'000, 64)->available, 0u);
    // The second argument is a length, not an end position. From 1500 the same length is clipped
    // to the 100 samples that exist.
    EXPECT_EQ(capture->snapshot_range(1000, 200)->samples.size(), 200u);
    EXPECT_EQ(capture->snapshot_range(1500, 200)->samples.size(), 100u);
    EXPECT_TRUE(capture->snapshot_range(1'000'000, 200)->samples.empty());
    // An offset past the end is no error: the result is empty but still carries its sample rate.
    const auto past_end = capture->snapshot_since(1'000'000);
    ASSERT_TRUE(past_end);
    EXPECT_TRUE(past_end->samples.empty());
    EXPECT_EQ(past_end->sample_rate, 16000u);

    auto recording = capture->stop();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->sample_rate, 16000u);
    EXPECT_EQ(recording->samples.size(), 1600u);
    EXPECT_FALSE(capture->is_active());
    // Stopping resets the meter, so a display does not keep showing the last loudness.
    EXPECT_EQ(level->load(), 0);
    EXPECT_TRUE(stream().closed());
    // A stopped capture hands out an empty recording.
    EXPECT_TRUE(capture->stop()->samples.empty());
}

TEST_F(MicrophoneTest, StopPadsTheTailToTheRoundedInputLength) {
    struct Case {
        std::uint32_t rate;
        std::size_t inputs;
        std::size_t expected;
    };
    // The expected length is inputs * 16000 / rate, rounded: 47999 inputs at 48 kHz give 15999.67,
    // hence 16000, and 2 inputs at 44.1 kHz give 0.73, hence 1.
    const Case cases[] = {{48000, 47999, 16000},
                          {8000, 8000, 16000},
                          {44100, 0, 0},
                          // The first input is stored even where the rounded target is 0.
                          {44100, 1, 1},
                          {44100, 2, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.inputs));
        // Must be set before open(), since construction reads the configuration.
        host->device_list[0]->setup.input_config = StreamConfig{c.rate, 1, SampleFormat::F32};
        auto capture = open();
        ASSERT_EQ(start_error(*capture), "ok");
        std::vector<float> block(c.inputs, 0.0f);
        // Only the last input is non-zero, so padding made from it can be told from silence. The
        // check is needed because back() on an empty vector is undefined.
        if (!block.empty())
            block.back() = 0.5f;
        stream().deliver<float>(block);
        auto recording = capture->stop();
        ASSERT_TRUE(recording);
        ASSERT_EQ(recording->samples.size(), c.expected);
        // At 8 kHz each input spans two outputs. Input 7999 lines up with output 15998, so output
        // 15999 lies beyond the last input and shows what the padding holds.
        if (c.rate == 8000) {
            EXPECT_EQ(recording->samples.back(), 0.5f) << "padding repeats the last input";
        }
    }
}

TEST_F(MicrophoneTest, RefusesConfigurationsItCannotRecord) {
    struct Case {
        StreamConfig config;
        std::string expected;
    };
    const Case cases[] = {
        {{48000, 0, SampleFormat::F32}, "input device reported zero channels"},
        {{48000, 1, SampleFormat::DsdU16}, "unsupported sample format DsdU16"},
        // A stream at 0 Hz would drop every sample and then blame the 605-second cap.
        {{0, 1, SampleFormat::F32}, "input device reported a sample rate of 0 Hz"},
    };
    for (const auto &c : cases) {
        host->device_list[0]->setup.input_config = c.config;
        // Construction accepts these configurations; the refusal comes from start(), before a
        // stream is built.
        auto capture = open();
        EXPECT_EQ(start_error(*capture), c.expected);
        EXPECT_FALSE(capture->is_active());
    }
    EXPECT_TRUE(host->streams.empty());
}

TEST_F(MicrophoneTest, StartFailuresLeaveNoStreamOpen) {
    struct Case {
        std::function<void()> arm;
        std::string expected;
    };
    // Each entry arms one failure: building, playing, silence until the deadline, or a stream
    // error during the start. Replacing on_play with an empty function produces the silence.
    const std::vector<Case> cases = {
        {[&] {
             host->build_error = {{"", "no such entity"}};
         },
         "build input stream: no such entity"},
        {[&] {
             host->play_error = {{"", "cork failed"}};
         },
         "play stream: cork failed"},
        {[&] { host->on_play = [](testing::FakeStream &) {}; },
         "input stream produced no audio callback within 100 ms"},
        {[&] { host->on_play = [](testing::FakeStream &s) { s.fail("Entity killed"); }; },
         "input stream failed while starting: Entity killed"},
        // An error that arrives together with the first callback still fails the start.
        {[&] {
             host->on_play = [](testing::FakeStream &s) {
                 s.fail("Broken pipe");
                 s.deliver_raw(nullptr, 0);
             };
         },
         "input stream failed while starting: Broken pipe"},
    };
    for (const auto &c : cases) {
        // A fresh host drops the failures armed by the previous case. The lambdas reach the host
        // through the fixture, so they arm this new one.
        host = make_host();
        auto capture = open();
        c.arm();
        EXPECT_EQ(start_error(*capture), c.expected);
        EXPECT_FALSE(capture->is_active());
        for (const auto &s : host->streams)
            EXPECT_TRUE(s->closed()) << c.expected;
        // The start consumed the error.
        EXPECT_EQ(capture->take_error(), std::nullopt) << c.expected;
    }
}

TEST_F(MicrophoneTest, StartResolvesAgainAndKeepsWhatItRead) {
    auto capture = open("Desk");
    // The device changes after construction. The start reads it again, and config() then reports
    // the new values, not those read by open().
    host->device_list[0]->setup.input_config = StreamConfig{44100, 2, SampleFormat::I16};
    ASSERT_EQ(start_error(*capture), "ok");
    EXPECT_EQ(capture->config(), (StreamConfig{44100, 2, SampleFormat::I16}));
    (void)capture->stop();
    // The capture keeps the name it was given and looks it up on each start, so a renamed device
    // is no longer found.
    host->device_list[0]->setup.name = "Renamed";
    EXPECT_EQ(start_error(*capture), "selected input device is unavailable");
}

TEST_F(MicrophoneTest, StreamErrorIsReportedOnceAndBeatsOverflow) {
    host->device_list[0]->setup.input_config = StreamConfig{16000, 1, SampleFormat::F32};
    auto capture = open();
    ASSERT_EQ(start_error(*capture), "ok");
    stream().fail("Entity killed");
    // The first error is kept and this one is dropped; it does not surface even after the first
    // has been taken.
    stream().fail("second error");
    EXPECT_EQ(capture->take_error(), "Entity killed");
    EXPECT_EQ(capture->take_error(), std::nullopt);

    // Taking the earlier error made room for a new one, so this one is recorded and left pending
    // for stop().
    stream().fail("Connection terminated");
    // Overflow too.
    std::vector<float> block(capture_cap + 1, 0.0f);
    stream().deliver<float>(block);
    auto recording = capture->stop();
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(),
              QuillsongError::audio("input stream failed: Connection terminated"));
}

TEST_F(MicrophoneTest, OverflowIsReportedOnceThenOnlyIfMoreIsDropped) {
    // Input and recording rates are equal here, so each delivered sample is stored as one sample
    // and a block of capture_cap + 1 overflows by exactly one.
    host->device_list[0]->setup.input_config = StreamConfig{16000, 1, SampleFormat::F32};
    auto capture = open();
    ASSERT_EQ(start_error(*capture), "ok");
    std::vector<float> block(capture_cap + 1, 0.25f);
    stream().deliver<float>(block);
    EXPECT_EQ(capture->take_error(), "recording exceeded the 605-second safety buffer");
    EXPECT_EQ(capture->take_error(), std::nullopt);
    // The overflow has already been reported, so stop() hands over the full buffer instead of
    // failing and losing the recording.
    auto recording = capture->stop();
    ASSERT_TRUE(recording) << recording.error().message();
    EXPECT_EQ(recording->samples.size(), capture_cap);

    // Restarting the same capture begins with an empty buffer. This time nobody asks for the error
    // before the stop, so stop() itself has to report the overflow.
    ASSERT_EQ(start_error(*capture), "ok");
    stream().deliver<float>(block);
    recording = capture->stop();
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(),
              QuillsongError::audio("recording exceeded the 605-second safety buffer"));
}

TEST_F(MicrophoneTest, DestroyingTheCaptureClosesItsStream) {
    auto capture = open();
    ASSERT_EQ(start_error(*capture), "ok");
    // The host still holds the stream, which lets the test inspect it after the capture is gone.
    capture.reset();
    EXPECT_TRUE(stream().closed());
    EXPECT_FALSE(stream().deliver<float>({0.5f}));
}

TEST(MicrophoneThreads, AudioThreadFillsTheBufferWhileTheEngineReadsIt) {
    auto host = make_host();
    auto level = std::make_shared<LevelMeter>(0);
    auto capture = MicrophoneCapture::new_for_with_level(host, std::nullopt, level);
    ASSERT_TRUE(capture);
    ASSERT_TRUE((*capture)->start());
    // A separate shared pointer keeps the thread away from the host's stream list.
    auto stream = host->streams.back();
    std::atomic<bool> done{false};
    std::thread audio_thread([&] {
        // Each block of 480 samples becomes 160 recorded ones, so 300 blocks make 48000.
        std::vector<float> block(480, 0.2f);
        for (int i = 0; i < 300; ++i)
            stream->deliver<float>(block);
        done = true;
    });
    std::size_t last = 0;
    while (!done) {
        auto snapshot = (*capture)->snapshot_since(0);
        // Leaving the test here would destroy the joinable audio thread and abort the binary.
        if (!snapshot) {
            ADD_FAILURE() << snapshot.error().message();
            break;
        }
        // Every snapshot starts at offset 0, so while recording goes on the length may stay the
        // same or grow but must not shrink.
        EXPECT_GE(snapshot->samples.size(), last);
        last = snapshot->samples.size();
        (void)(*capture)->take_error();
        (void)level->load();
    }
    // Join before stopping: blocks delivered after a stop would be missing from the count below.
    audio_thread.join();
    auto recording = (*capture)->stop();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->samples.size(), 300u * 160u);
}

} // namespace
} // namespace quillsong::audio
