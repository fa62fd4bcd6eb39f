/*
 * Checks the start and stop chimes as raw samples, as an encoded WAV and as sounds that a player
 * writes to a directory and registers. Control runs from init, which renders, writes and
 * registers, to play, which sends a registered id to the sound service; before init, play does
 * nothing. The fake service gives out ids from 100 in the order of registration, so an id shows
 * which cues got through. The failure tests put a directory, a symbolic link or a FIFO where a cue
 * file belongs and check that the other cue survives.
 */
#include "platform/cue.h"

#include "core/log.h"
#include "core/thread.h"
#include "testing/fake_backends.h"
#include "testing/fake_system_sounds.h"
#include "testing/signal_analysis.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace quillsong::cue {
namespace {

// Dividing by 32768 maps the 16-bit range to -1.0 up to just under 1.0, the float form that the
// tone measurement takes.
std::vector<float> as_floats(std::span<const std::int16_t> samples) {
    std::vector<float> out;
    for (const auto s : samples)
        out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

// Copies the bytes instead of casting the pointer, so the offset need not be aligned. The value
// comes out in the byte order of the host, which matches the little-endian WAV fields on a
// little-endian machine. The caller must keep at + 4 within the string, as nothing here checks it.
std::uint32_t u32_at(const std::string &bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}
std::uint16_t u16_at(const std::string &bytes, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
}

TEST(CueChime, WavFileHasTheExactLayout) {
    const std::string wav = encode_wav(render_chime(Cue::Start));
    // The sizes hang together: 6174 samples of 2 bytes make 12348 data bytes, the 44-byte header
    // brings the file to 12392, and the RIFF size leaves out its own first 8 bytes, giving 12384.
    ASSERT_EQ(wav.size(), 12392u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 12384u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1);
    EXPECT_EQ(u16_at(wav, 22), 1);
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    EXPECT_EQ(u32_at(wav, 28), 88200u);
    EXPECT_EQ(u16_at(wav, 32), 2);
    EXPECT_EQ(u16_at(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), 12348u);
    const auto samples = render_chime(Cue::Start);
    // Sample 100 starts at byte 44 + 2 * 100 = 244. Comparing one from the middle shows that the
    // data begins right after the header and is not shifted or byte-swapped.
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * 100)), samples[100]);
}

TEST(CueChime, FirstSamplesArePinned) {
    const auto start = render_chime(Cue::Start);
    const auto stop = render_chime(Cue::Stop);
    ASSERT_EQ(start.size(), chime_samples);
    // Exact values, so even a small change to pitch, envelope or rounding fails here, where the
    // comparisons between the two chimes might still agree.
    EXPECT_EQ(std::vector<std::int16_t>(start.begin(), start.begin() + 6),
              (std::vector<std::int16_t>{0, 5, 23, 52, 91, 140}));
    EXPECT_EQ(std::vector<std::int16_t>(stop.begin(), stop.begin() + 6),
              (std::vector<std::int16_t>{0, 8, 34, 76, 131, 197}));
}

TEST(CueChime, NotesSitInTheirRegions) {
    const auto start = render_chime(Cue::Start);
    const auto stop = render_chime(Cue::Stop);
    // The second note of one chime is the first note of the other, 2,646 samples later; where
    // neither overlaps with another note they are identical.
    for (std::size_t k = 882; k < 2646; ++k) {
        // With k from 882 to 2645 the left index runs from 3528 to 5291, past the end of the first
        // note, while the right one stops before the second note enters at 2646.
        ASSERT_EQ(start[2646 + k], stop[k]) << k;
        ASSERT_EQ(stop[2646 + k], start[k]) << k;
    }
    // In the overlap both notes add, so it matches neither alone.
    EXPECT_NE(std::vector<std::int16_t>(start.begin() + 2646, start.begin() + 3528),
              std::vector<std::int16_t>(stop.begin(), stop.begin() + 882));
    // The envelope has almost died away at the end; the peak stays well below full scale.
    EXPECT_LE(std::abs(start.back()), 1);
    EXPECT_LT(*std::max_element(start.begin(), start.end()), 10000);

    const auto f = as_floats(start);
    // The first 2646 samples hold only the first note and those from 3528 on only the second. The
    // 882 samples between are left out because both notes sound there.
    const std::span<const float> head(f.data(), 2646);
    const std::span<const float> tail(f.data() + 3528, f.size() - 3528);
    using testing::tone_power;
    // Start rises from 587.33 Hz to 880 Hz; the factor of 20 leaves room for the leakage between
    // the tones in such short windows.
    EXPECT_GT(tone_power(head, 587.33, 44100), 20 * tone_power(head, 880, 44100));
    EXPECT_GT(tone_power(tail, 880, 44100), 20 * tone_power(tail, 587.33, 44100));
}

// The order of the members matters: cues is built from sounds, so sounds has to be declared first.
// Each test gets fresh directories and a fresh id sequence.
struct CueSoundsTest : ::testing::Test {
    std::shared_ptr<testing::FakeSystemSounds> sounds =
        std::make_shared<testing::FakeSystemSounds>();
    CueSounds cues{sounds};
    testing::TempDir first;
    testing::TempDir second;
    log::CaptureRecords records;
};

TEST_F(CueSoundsTest, PlaysNothingBeforeInit) {
    cues.play(Cue::Start);
    EXPECT_TRUE(sounds->played.empty());
    EXPECT_EQ(cues.directory(), nullptr);
}

TEST_F(CueSoundsTest, FirstInitWinsButEveryInitWritesItsFiles) {
    cues.init(first.path());
    EXPECT_EQ(testing::read_file(first / "cue-start.wav"), encode_wav(render_chime(Cue::Start)));
    EXPECT_EQ(testing::read_file(first / "cue-stop.wav"), encode_wav(render_chime(Cue::Stop)));
    EXPECT_EQ(sounds->registered, (std::vector<std::filesystem::path>{first / "cue-start.wav",
                                                                      first / "cue-stop.wav"}));
    cues.play(Cue::Stop);
    cues.play(Cue::Start);
    // Start was registered first and holds 100, stop holds 101, so playing stop and then start
    // gives 101, 100.
    EXPECT_EQ(sounds->played, (std::vector<std::uint32_t>{101, 100}));

    cues.init(second.path());
    // The second init still writes its files, but the directory and both ids stay those of the
    // first.
    EXPECT_EQ(testing::read_file(second / "cue-stop.wav").size(), 12392u);
    ASSERT_NE(cues.directory(), nullptr);
    EXPECT_EQ(*cues.directory(), first.path());
    EXPECT_EQ(cues.sound_id(Cue::Start), 100u);
    EXPECT_EQ(cues.sound_id(Cue::Stop), 101u);
    EXPECT_FALSE(records.contains(log::Level::Warn, "cue:"));
}

TEST_F(CueSoundsTest, WriteFailureWarnsAndTheOtherCueStillWorks) {
    // A directory under the name of the cue file makes the write fail even when the tests run as
    // root, which file permissions would not.
    std::filesystem::create_directory(first / "cue-start.wav");
    cues.init(first.path());
    EXPECT_TRUE(records.contains(log::Level::Warn, "cue: could not write " +
                                                       (first / "cue-start.wav").string() + ": "));
    EXPECT_EQ(testing::read_file(first / "cue-stop.wav").size(), 12392u);
    EXPECT_EQ(cues.sound_id(Cue::Start), std::nullopt);
    // Stop takes 100, not 101, because the failed start cue was never registered and used up no
    // id.
    EXPECT_EQ(cues.sound_id(Cue::Stop), 100u);
    const auto all = records.records();
    // Counted rather than searched for, so that a repeated warning fails the test too.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const log::Record &r) {
                                return r.target == "quillsong_platform::cue::imp" &&
                                       r.message == "cue: could not register the rendered "
                                                    "sounds; recording will be silent";
                            }),
              1);
    cues.play(Cue::Start);
    cues.play(Cue::Stop);
    EXPECT_EQ(sounds->played, std::vector<std::uint32_t>{100});
}

TEST_F(CueSoundsTest, DoesNotWriteThroughASymbolicLink) {
    testing::write_file(second / "victim", "keep");
    std::filesystem::create_symlink(second / "victim", first / "cue-stop.wav");
    cues.init(first.path());
    EXPECT_EQ(testing::read_file(second / "victim"), "keep");
    EXPECT_TRUE(records.contains(log::Level::Warn, "cue: could not write"));
}

// A FIFO where a cue file goes must not hang start-up: nothing waits for a reader of it, the cue
// is refused with a warning and the other cue still works.
TEST_F(CueSoundsTest, AFifoInPlaceOfACueFileIsRefusedWithoutWaiting) {
    const auto fifo = first / "cue-start.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing normally blocks until a reader opens it. Running init on its own
    // thread turns such a hang into a failed wait after 60 seconds instead of a stuck test run.
    auto init = spawn_thread("quillsong-test-cue-init", [&] { cues.init(first.path()); });
    ASSERT_TRUE(init.has_value());
    const bool ended = init->wait_for(std::chrono::seconds(60));
    // This has to come before the assertion below, which returns from the test at once: the thread
    // uses cues and first by reference and must have ended before they are destroyed. The
    // non-blocking open succeeds without a writer.
    if (!ended) {
        // Let the blocked writer through, so that the test can end.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        (void)init->join();
        ::close(reader);
    }
    ASSERT_TRUE(ended) << "the cue write waited for a reader of the FIFO";
    EXPECT_FALSE(init->join().has_value());
    EXPECT_TRUE(records.contains(log::Level::Warn, "cue: could not write " + fifo.string() + ": "));
    EXPECT_EQ(testing::read_file(first / "cue-stop.wav").size(), 12392u);
    EXPECT_EQ(cues.sound_id(Cue::Start), std::nullopt);
    EXPECT_EQ(cues.sound_id(Cue::Stop), 100u);
}

// The owner gets its cue player from the platform factory: it plays through a sound service
// connection of its own, which the factory made for it.
TEST(CuePlayer, ComesFromTheFactoryOverItsOwnSoundService) {
    testing::FakeBackends backends;
    testing::TempDir dir;
    auto player = backends.make_cue_player();
    ASSERT_NE(player, nullptr);
    player->init(dir.path());
    player->play(Cue::Stop);
    const auto services = backends.system_sounds();
    // Exactly one connection exists, so the player neither shares one nor opens a second.
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0]->registered,
              (std::vector<std::filesystem::path>{dir / "cue-start.wav", dir / "cue-stop.wav"}));
    EXPECT_EQ(services[0]->played, std::vector<std::uint32_t>{101});
}

} // namespace
} // namespace quillsong::cue
