// Capture, device list, meeting capture and cues against a real PulseAudio daemon.

#include "platform/audio.h"
#include "platform/cue.h"
#include "platform/hotkey/input_devices.h"
#include "platform/linux/backends.h"
#include "platform/meeting_audio.h"

#include "core/log.h"
#include "testing/pulse_rig.h"
#include "testing/signal_analysis.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace quillsong::audio {
namespace {

using namespace std::chrono_literals;
using testing::DefaultSinkLock;
using testing::Feeder;
using testing::PulseModule;
using testing::TestMicrophone;
using testing::Tone;
using testing::tone_power;

std::string selector(const std::string &source) {
    return "quillsong-audio-device:pulse:" + source;
}

// Polls until done() or the deadline; false on the deadline.
template <class Fn>
bool wait_until(Fn done, std::chrono::milliseconds timeout = testing::pulse_outcome_deadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Indices of the first and last sample above the threshold, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> loud_region(std::span<const float> samples,
                                                               float threshold) {
    std::optional<std::pair<std::size_t, std::size_t>> region;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) <= threshold)
            continue;
        if (!region)
            region.emplace(i, i);
        region->second = i;
    }
    return region;
}

TEST(MicrophonePulseRig, RecordsAToneAtSixteenKilohertz) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    TestMicrophone mic;
    // Silence keeps the sink running, so the stream's first callback comes at once; the tone is
    // played only once the recording runs, however long starting it took.
    Feeder silence(mic.sink, testing::render_tones({{10.0, 0}}, 44100), 44100);
    auto level = std::make_shared<LevelMeter>(0);
    auto capture = MicrophoneCapture::new_for_with_level(
        make_platform_backends()->make_audio_host(), selector(mic.source), level);
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ((*capture)->config(), (StreamConfig{44100, 1, SampleFormat::F32}));
    auto started = (*capture)->start();
    ASSERT_TRUE(started) << started.error().message();
    // The meter shows the latest block only: watch it from before the tone starts.
    std::atomic<std::uint16_t> loudest{0};
    std::jthread meter_watch([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            loudest = std::max(loudest.load(), level->load());
            std::this_thread::sleep_for(1ms);
        }
    });
    Feeder tone_feeder(mic.sink, testing::render_tones({{0.5, 1000}, {0.5, 0}}, 44100), 44100);

    std::optional<std::pair<std::size_t, std::size_t>> tone;
    const bool heard = wait_until([&] {
        auto so_far = (*capture)->snapshot();
        tone = so_far ? loud_region(so_far->samples, 0.05f) : std::nullopt;
        // Done once 0.2 s of silence followed the tone.
        return tone && so_far->samples.size() > tone->second + 3200;
    });
    ASSERT_TRUE(heard) << "the tone never came through";
    meter_watch = {};
    EXPECT_GT(loudest.load(), 0);

    auto recording = (*capture)->stop();
    ASSERT_TRUE(recording) << recording.error().message();
    EXPECT_EQ(level->load(), 0);
    EXPECT_EQ(recording->sample_rate, 16000u);
    auto region = loud_region(recording->samples, 0.05f);
    ASSERT_TRUE(region);
    const std::span<const float> tone_samples(recording->samples.data() + region->first,
                                              region->second - region->first + 1);
    // The tone's energy tells its length even if the feeder stuttered: a sine of amplitude 0.5
    // carries 0.125 per sample, and 0.5 s is 8,000 samples.
    const double energy = testing::rms(tone_samples) * testing::rms(tone_samples) *
                          static_cast<double>(tone_samples.size());
    EXPECT_NEAR(energy / 0.125, 8000.0, 160.0);
    EXPECT_GT(tone_power(tone_samples, 1000, 16000), 50 * tone_power(tone_samples, 700, 16000));
    EXPECT_GT(tone_power(tone_samples, 1000, 16000), 50 * tone_power(tone_samples, 1400, 16000));
}

TEST(InputDevicesPulseRig, SelectsByNameAndIdAndTellsTwinsApart) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    const std::string name = testing::unique_device_name("QDup");
    const std::string first = testing::unique_device_name("qdup");
    const std::string second = testing::unique_device_name("qdup");
    PulseModule a("module-null-source source_name=" + first + " description=" + name);
    PulseModule b("module-null-source source_name=" + second + " description=" + name);
    auto host = make_platform_backends()->make_audio_host();

    std::vector<InputDeviceChoice> ours;
    bool monitors_listed = false;
    for (auto &choice : list_input_device_choices(*host)) {
        if (choice.name == name)
            ours.push_back(choice);
        monitors_listed |= choice.id.ends_with(".monitor");
    }
    EXPECT_FALSE(monitors_listed);
    EXPECT_EQ(ours, (std::vector<InputDeviceChoice>{{selector(first), name + " · 1/2", name},
                                                    {selector(second), name + " · 2/2", name}}));

    auto level = std::make_shared<LevelMeter>(0);
    auto by_name = MicrophoneCapture::new_for_with_level(host, name, level);
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().message(), "more than one input device is named '" + name +
                                             "'; select the exact microphone again");
    auto unknown = MicrophoneCapture::new_for_with_level(host, selector("qnone"), level);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "selected input device is unavailable");
    auto by_id = MicrophoneCapture::new_for_with_level(host, selector(second), level);
    ASSERT_TRUE(by_id) << by_id.error().message();
    auto started = (*by_id)->start();
    EXPECT_TRUE(started) << started.error().message();
    // The rig's default source, found without a selection and by its unique name.
    for (const char *selection : {"", "TestMic"}) {
        auto found = MicrophoneCapture::new_for_with_level(host, selection, level);
        ASSERT_TRUE(found) << selection << ": " << found.error().message();
        EXPECT_EQ((*found)->config(), (StreamConfig{44100, 1, SampleFormat::F32})) << selection;
    }
}

TEST(MicrophonePulseRig, RecordsEverySampleFormatTheServerOffers) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    struct Case {
        std::string module_format;
        std::uint32_t rate;
        std::uint16_t channels;
        SampleFormat reported;
    };
    const Case cases[] = {
        {"u8", 8000, 1, SampleFormat::U8},
        {"s16le", 48000, 2, SampleFormat::I16},
        {"s24-32le", 96000, 4, SampleFormat::I24},
        {"s32le", 22050, 8, SampleFormat::I32},
        {"float32le", 44100, 1, SampleFormat::F32},
        // Packed 24-bit and A-law are converted to floats by the server.
        {"s24le", 48000, 2, SampleFormat::F32},
        {"alaw", 8000, 1, SampleFormat::F32},
    };
    auto host = make_platform_backends()->make_audio_host();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module_format);
        const std::string source = testing::unique_device_name("qfmt");
        PulseModule module("module-null-source source_name=" + source +
                           " format=" + c.module_format + " rate=" + std::to_string(c.rate) +
                           " channels=" + std::to_string(c.channels));
        auto level = std::make_shared<LevelMeter>(0);
        auto capture = MicrophoneCapture::new_for_with_level(host, selector(source), level);
        ASSERT_TRUE(capture) << capture.error().message();
        EXPECT_EQ((*capture)->config(), (StreamConfig{c.rate, c.channels, c.reported}));
        auto started = (*capture)->start();
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_TRUE(wait_until([&] { return (*capture)->snapshot()->samples.size() >= 800; }));
        auto recording = (*capture)->stop();
        ASSERT_TRUE(recording) << recording.error().message();
        // A null source delivers silence (A-law has no exact zero).
        EXPECT_EQ(loud_region(recording->samples, 0.001f), std::nullopt);
    }
}

// Multichannel interfaces often name their channels aux0, aux1, ... instead of speaker positions.
// A stream that asked for speaker positions would have the server remix them, and aux channels
// have no speaker position to go to: the recording would be silent.
TEST(MicrophonePulseRig, RecordsChannelsThatHaveNoSpeakerPosition) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    const std::string sink = testing::unique_device_name("qauxfeed");
    const std::string source = testing::unique_device_name("qaux");
    PulseModule sink_module("module-null-sink sink_name=" + sink +
                            " format=float32le rate=48000 channels=2");
    PulseModule source_module("module-remap-source source_name=" + source + " master=" + sink +
                              ".monitor channels=2 channel_map=aux0,aux1" +
                              " master_channel_map=front-left,front-right");
    Feeder feeder(sink, testing::render_tones({{5.0, 1000}}, 48000), 48000);
    auto capture =
        MicrophoneCapture::new_for_with_level(make_platform_backends()->make_audio_host(),
                                              selector(source), std::make_shared<LevelMeter>(0));
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ((*capture)->config(), (StreamConfig{48000, 2, SampleFormat::F32}));
    auto started = (*capture)->start();
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(wait_until([&] { return (*capture)->snapshot()->samples.size() >= 8000; }));
    auto recording = (*capture)->stop();
    ASSERT_TRUE(recording) << recording.error().message();
    const auto tail = std::span<const float>(recording->samples).last(4000);
    // Both channels carry the tone at 0.5: their mean does too.
    EXPECT_NEAR(testing::rms(tail), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(MicrophonePulseRig, SuspendedSourceGivesNoCallbackError) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    const std::string source = testing::unique_device_name("qsusp");
    PulseModule module("module-null-source source_name=" + source);
    ASSERT_TRUE(testing::run_command("pactl suspend-source " + source + " 1"));
    auto capture =
        MicrophoneCapture::new_for_with_level(make_platform_backends()->make_audio_host(),
                                              selector(source), std::make_shared<LevelMeter>(0));
    ASSERT_TRUE(capture) << capture.error().message();
    auto started = (*capture)->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "input stream produced no audio callback within 2000 ms");
    EXPECT_FALSE((*capture)->is_active());
}

TEST(MicrophonePulseRig, LosingTheDeviceFailsTheRecording) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    TestMicrophone mic;
    Feeder feeder(mic.sink, testing::render_tones({{5.0, 440}}, 44100), 44100);
    auto capture = MicrophoneCapture::new_for_with_level(
        make_platform_backends()->make_audio_host(), selector(mic.source),
        std::make_shared<LevelMeter>(0));
    ASSERT_TRUE(capture) << capture.error().message();
    ASSERT_TRUE((*capture)->start());
    mic.source_module.unload();
    std::optional<std::string> error;
    EXPECT_TRUE(wait_until([&] { return (error = (*capture)->take_error()).has_value(); }));
    EXPECT_EQ(error, "Entity killed");

    // A second recording on a device that goes away reports it at stop.
    TestMicrophone other;
    Feeder other_feeder(other.sink, testing::render_tones({{5.0, 440}}, 44100), 44100);
    auto host = make_platform_backends()->make_audio_host();
    auto second = MicrophoneCapture::new_for_with_level(host, selector(other.source),
                                                        std::make_shared<LevelMeter>(0));
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->start());
    other.source_module.unload();
    // The server told the stream it was killed before it answered the unload; a round trip on
    // the capture's own connection is answered after that message, so the failure has arrived
    // when it returns, however slowly this machine runs.
    ASSERT_TRUE(host->devices());
    auto stopped = (*second)->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "input stream failed: Entity killed");
}

// How a feeder's pacat ended decides whether its sound counts as played: only an exit with
// status 0 does.
TEST(BackgroundProcess, TellsHowTheProgramEnded) {
    struct Case {
        const char *script;
        std::optional<int> status;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        testing::BackgroundProcess process({"sh", "-c", c.script});
        EXPECT_FALSE(process.exit_status()) << "not before it was seen to end";
        ASSERT_TRUE(process.wait_for_end(testing::pulse_outcome_deadline));
        EXPECT_EQ(process.exit_status(), c.status);
    }
}

// A daemon of its own with speakers and no microphone: PulseAudio then makes the speakers'
// monitor the default source. Dictation and meetings refuse it instead of recording the
// speakers, and the device list offers nothing.
TEST(MicrophonePulseRig, TheSpeakersMonitorIsNeverTheMicrophone) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    testing::TempDir dir;
    const auto socket = dir / "native";
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    testing::write_file(
        dir / "rig.pa",
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() +
            "\nload-module module-null-sink sink_name=spk "
            "sink_properties=device.description=Speakers\nset-default-sink spk\n");
    const std::string env = "XDG_RUNTIME_DIR=" + (dir / "runtime").string() +
                            " XDG_CONFIG_HOME=" + dir.path().string() +
                            " HOME=" + dir.path().string();
    // Off the session bus, where the rig's own daemon holds the sound server's name.
    testing::BackgroundProcess daemon({"sh", "-c",
                                       "exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY " + env +
                                           " pulseaudio -n --daemonize=no --exit-idle-time=-1 "
                                           "--use-pid-file=no --log-target=stderr -F " +
                                           (dir / "rig.pa").string() + " 2>/dev/null"});
    const std::string server = "unix:" + socket.string();
    std::optional<std::string> default_source;
    ASSERT_TRUE(wait_until([&] {
        default_source = testing::run_command("PULSE_SERVER=" + server +
                                              " pactl get-default-source 2>/dev/null");
        return default_source.has_value();
    }));
    ASSERT_EQ(*default_source, "spk.monitor\n");

    const char *saved = std::getenv("PULSE_SERVER");
    const std::string saved_value = saved != nullptr ? saved : "";
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    auto host = make_platform_backends()->make_audio_host();
    auto capture =
        MicrophoneCapture::new_for_with_level(host, std::nullopt, std::make_shared<LevelMeter>(0));
    const auto choices = list_input_device_choices(*host);
    auto [tx, rx] = channel<MeetingAudioBlock>(4);
    auto meeting = start_meeting_audio(*host, std::nullopt, true, true, std::move(tx));
    auto devices = host->devices();
    if (saved != nullptr)
        ::setenv("PULSE_SERVER", saved_value.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");

    // The server was reached: it lists the monitor, which is not input capable.
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_FALSE(devices->front()->input_capable());
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().message(), "no default input device");
    EXPECT_TRUE(choices.empty());
    ASSERT_FALSE(meeting);
    EXPECT_EQ(meeting.error().message(), "no default microphone");
}

TEST(PulseWithoutServer, ReportsTheMissingServer) {
    const char *saved = std::getenv("PULSE_SERVER");
    const std::string saved_value = saved != nullptr ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quillsong-test", 1);
    auto host = make_platform_backends()->make_audio_host();
    auto level = std::make_shared<LevelMeter>(0);
    auto by_default = MicrophoneCapture::new_for_with_level(host, std::nullopt, level);
    auto by_name = MicrophoneCapture::new_for_with_level(host, "TestMic", level);
    const auto choices = list_input_device_choices(*host);
    auto [tx, rx] = channel<MeetingAudioBlock>(4);
    auto meeting = start_meeting_audio(*host, std::nullopt, true, true, std::move(tx));

    log::CaptureRecords records;
    cue::CueSounds cues(make_platform_backends()->make_system_sounds());
    testing::TempDir dir;
    cues.init(dir.path());
    cues.play(cue::Cue::Start);
    if (saved != nullptr)
        ::setenv("PULSE_SERVER", saved_value.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");

    ASSERT_FALSE(by_default);
    EXPECT_EQ(by_default.error().message(), "no default input device");
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().message(), "could not enumerate input devices: Connection refused");
    EXPECT_TRUE(choices.empty());
    ASSERT_FALSE(meeting);
    EXPECT_EQ(meeting.error().message(), "no default microphone");
    // The cue files are written even when they cannot be registered.
    EXPECT_EQ(testing::read_file(dir / "cue-start.wav").size(), 12392u);
    EXPECT_TRUE(records.contains(log::Level::Warn, "cue: could not register the rendered sounds"));
    EXPECT_EQ(cues.sound_id(cue::Cue::Start), std::nullopt);
}

// Blocks of one track, with the frames before each.
struct TrackLog {
    std::vector<float> mono;
    std::uint64_t frames = 0;
    std::uint32_t rate = 0;
    std::size_t channels = 0;
    int misplaced = 0;

    void add(const MeetingAudioBlock &block) {
        if (block.start_ms != meeting_start_ms(frames, block.sample_rate))
            ++misplaced;
        rate = block.sample_rate;
        channels = block.channels;
        for (std::size_t i = 0; i < block.samples.size(); i += block.channels)
            mono.push_back(block.samples[i]);
        frames += block.samples.size() / block.channels;
    }
};

TEST(MeetingPulseRig, RecordsMicrophoneAndSystemAudioAsStampedBlocks) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    DefaultSinkLock sink_lock;
    TestMicrophone mic;
    Feeder mic_feeder(mic.sink, testing::render_tones({{6.0, 1000}}, 44100), 44100);
    Feeder speaker_feeder("spk", testing::render_tones({{6.0, 500}}, 48000), 48000);
    auto host = make_platform_backends()->make_audio_host();
    auto [tx, rx] = channel<MeetingAudioBlock>(meeting_channel_capacity);
    auto capture = start_meeting_audio(*host, selector(mic.source), true, true, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().message();

    TrackLog tracks[2];
    const bool enough = wait_until([&] {
        while (auto block = rx.try_recv())
            tracks[block->track].add(*block);
        return tracks[0].frames > 44100 && tracks[1].frames > 48000;
    });
    ASSERT_TRUE(enough) << tracks[0].frames << " and " << tracks[1].frames << " frames";
    EXPECT_EQ(capture->take_error(), std::nullopt);
    EXPECT_EQ(tracks[0].rate, 44100u);
    EXPECT_EQ(tracks[0].channels, 1u);
    EXPECT_EQ(tracks[1].rate, 48000u);
    EXPECT_EQ(tracks[1].channels, 2u);
    EXPECT_EQ(tracks[0].misplaced, 0);
    EXPECT_EQ(tracks[1].misplaced, 0);
    // The last half second of each track carries its own tone.
    const std::span<const float> mic_tail(tracks[0].mono.end() - 22050, tracks[0].mono.end());
    const std::span<const float> spk_tail(tracks[1].mono.end() - 24000, tracks[1].mono.end());
    EXPECT_GT(tone_power(mic_tail, 1000, 44100), 50 * tone_power(mic_tail, 500, 44100));
    EXPECT_GT(tone_power(spk_tail, 500, 48000), 50 * tone_power(spk_tail, 1000, 48000));

    { auto released = std::move(*capture); }
    // The streams held the last senders: the channel closes once drained.
    EXPECT_TRUE(wait_until([&] {
        auto block = rx.try_recv();
        return !block && block.error() == RecvError::Disconnected;
    }));
}

TEST(MeetingPulseRig, FullChannelGivesThePipelineError) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    TestMicrophone mic;
    Feeder feeder(mic.sink, testing::render_tones({{5.0, 300}}, 44100), 44100);
    auto host = make_platform_backends()->make_audio_host();
    auto [tx, rx] = channel<MeetingAudioBlock>(1);
    auto capture = start_meeting_audio(*host, selector(mic.source), true, false, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().message();
    std::optional<std::string> error;
    EXPECT_TRUE(wait_until([&] { return (error = capture->take_error()).has_value(); }));
    EXPECT_EQ(error, "the local meeting pipeline could not keep up; recording stopped before "
                     "silently losing audio");
    EXPECT_EQ(rx.size(), 1u);
}

TEST(CuePulseRig, PlaysTheChimeOnTheDefaultSink) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    DefaultSinkLock sink_lock;
    // Silence keeps the monitor running, so recording starts at once.
    Feeder silence("spk", testing::render_tones({{6.0, 0}}, 48000), 48000);
    testing::TempDir dir;
    cue::CueSounds cues(make_platform_backends()->make_system_sounds());
    cues.init(dir.path());
    EXPECT_EQ(testing::read_file(dir / "cue-start.wav").size(), 12392u);
    EXPECT_EQ(testing::read_file(dir / "cue-stop.wav").size(), 12392u);
    ASSERT_TRUE(cues.sound_id(cue::Cue::Start));
    ASSERT_TRUE(cues.sound_id(cue::Cue::Stop));

    auto host = make_platform_backends()->make_audio_host();
    auto [tx, rx] = channel<MeetingAudioBlock>(meeting_channel_capacity);
    auto capture = start_meeting_audio(*host, std::nullopt, false, true, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().message();
    TrackLog recorded;
    cues.play(cue::Cue::Start);
    // The chime lasts 140 ms; record well past it.
    ASSERT_TRUE(wait_until([&] {
        while (auto block = rx.try_recv())
            recorded.add(*block);
        return recorded.frames > 48000;
    }));
    auto region = loud_region(recorded.mono, 0.01f);
    ASSERT_TRUE(region) << "nothing was heard";
    const auto length = region->second - region->first + 1;
    // The chime lasts 140 ms. A sound that starts on a sink that has already mixed ahead
    // reaches the sink's monitor without its first 10-40 ms (the server rewinds the sink, but
    // what the monitor delivered stays delivered), so only the end of the chime is where it
    // should be: the analysis is anchored there.
    ASSERT_GT(length, 48u * 95);
    EXPECT_LT(length, 48u * 150);
    // The rising chime: the low note alone until 80 ms before the end, the high note alone in
    // the last 60 ms.
    const std::span<const float> chime(recorded.mono.data() + region->first, length);
    const auto head = chime.first(length - 48 * 85);
    const auto tail = chime.last(48 * 50);
    EXPECT_GT(tone_power(head, 587.33, 48000), 3 * tone_power(head, 880, 48000)) << length;
    EXPECT_GT(tone_power(tail, 880, 48000), 3 * tone_power(tail, 587.33, 48000)) << length;
}

// The test's own daemon, or the test fails (under CI) or skips.
#define QUILLSONG_REQUIRE_DAEMON(daemon)                                                           \
    do {                                                                                           \
        if (const auto &why = (daemon).missing()) {                                                \
            if (testing::running_under_ci())                                                       \
                FAIL() << *why;                                                                    \
            GTEST_SKIP() << *why;                                                                  \
        }                                                                                          \
    } while (0)

// Whether the cue, played now, is heard on the monitor of the default sink "spk" of the server
// PULSE_SERVER names.
bool cue_heard(const cue::CueSounds &cues, cue::Cue which) {
    // Silence keeps the monitor running, so recording starts at once.
    Feeder silence("spk", testing::render_tones({{4.0, 0}}, 48000), 48000);
    auto host = make_platform_backends()->make_audio_host();
    auto [tx, rx] = channel<MeetingAudioBlock>(meeting_channel_capacity);
    auto capture = start_meeting_audio(*host, std::nullopt, false, true, std::move(tx));
    if (!capture) {
        ADD_FAILURE() << capture.error().message();
        return false;
    }
    TrackLog recorded;
    cues.play(which);
    (void)wait_until([&] {
        while (auto block = rx.try_recv())
            recorded.add(*block);
        return recorded.frames > 48000;
    });
    return loud_region(recorded.mono, 0.01f).has_value();
}

// The sample names in the server's cache.
std::vector<std::string> cached_samples(const testing::PrivatePulseDaemon &daemon) {
    std::vector<std::string> names;
    std::istringstream listing(
        testing::run_command(daemon.pactl() + "list short samples").value_or(""));
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string index;
        std::string name;
        if (fields >> index >> name)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A desktop's sound server restarts (and forgets its sample cache): the next cue connects again,
// uploads the sounds again under the same ids, and is heard; the loss is logged once.
TEST(CuePulseRig, CuesAreHeardAgainAfterTheSoundServerRestarts) {
    testing::PrivatePulseDaemon daemon;
    QUILLSONG_REQUIRE_DAEMON(daemon);
    testing::TempDir dir;
    log::CaptureRecords records;
    cue::CueSounds cues(make_platform_backends()->make_system_sounds());
    cues.init(dir.path());
    const auto start_id = cues.sound_id(cue::Cue::Start);
    ASSERT_TRUE(start_id);
    EXPECT_TRUE(cue_heard(cues, cue::Cue::Start)) << "before the restart";

    daemon.restart();
    QUILLSONG_REQUIRE_DAEMON(daemon);
    // The first play may still find the old connection looking open, and fail on the server;
    // the next one mends that.
    bool heard = false;
    for (int attempt = 0; attempt < 3 && !heard; ++attempt)
        heard = cue_heard(cues, cue::Cue::Start);
    EXPECT_TRUE(heard) << "after the restart";
    EXPECT_EQ(cues.sound_id(cue::Cue::Start), start_id);
    const auto all = records.records();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const log::Record &r) {
                                return r.message.starts_with(
                                    "cue: the sound server lost the cue sounds");
                            }),
              1);
    EXPECT_TRUE(cue_heard(cues, cue::Cue::Stop));
}

// Uploaded cues leave the server with their owner; a start removes the cues of our naming whose
// process has ended, and leaves those of running processes alone.
TEST(CuePulseRig, CueSamplesLeaveTheServerWithTheirOwner) {
    testing::PrivatePulseDaemon daemon;
    QUILLSONG_REQUIRE_DAEMON(daemon);
    testing::TempDir dir;
    const auto wav = dir / "leftover.wav";
    testing::write_file(wav, cue::encode_wav(cue::render_chime(cue::Cue::Start)));
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string ended_sample = fmt::format("quillsong-cue-{}-0", ended);
    // Process 1 always runs.
    const std::string running_sample = "quillsong-cue-1-0";
    for (const auto &name : {ended_sample, running_sample})
        ASSERT_TRUE(
            testing::run_command(daemon.pactl() + "upload-sample " + wav.string() + " " + name));
    ASSERT_EQ(cached_samples(daemon),
              (std::vector<std::string>{std::min(ended_sample, running_sample),
                                        std::max(ended_sample, running_sample)}));

    const std::string ours = fmt::format("quillsong-cue-{}-", ::getpid());
    {
        cue::CueSounds cues(make_platform_backends()->make_system_sounds());
        cues.init(dir.path());
        ASSERT_TRUE(cues.sound_id(cue::Cue::Stop));
        std::vector<std::string> expected = {ours + "0", ours + "1", running_sample};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cached_samples(daemon), expected);
    }
    EXPECT_EQ(cached_samples(daemon), std::vector<std::string>{running_sample});
}

} // namespace
} // namespace quillsong::audio
