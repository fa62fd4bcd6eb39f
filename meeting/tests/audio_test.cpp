/*
 * These tests pin three stages of meeting audio to exact values: conversion to 16 kHz mono,
 * cutting speech into segments, and writing 16-bit WAV chunks. Inputs are generated in code, and
 * expected results are worked out from sample positions rather than recorded. Several tests feed
 * one stream in uneven blocks, because state carried from one push to the next must not show in
 * the output. The writer tests also read files back with an external tool and make chosen system
 * calls fail.
 */
#include "meeting/audio.h"

#include "core/sys.h"

#include "meeting/tests/audio_tools.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace quillsong::meeting {
namespace {

namespace fs = std::filesystem;
using testing_fixtures::run_tool;

// 320 samples, 20 ms at 16 kHz. The segment positions below are written as multiples of it.
constexpr std::size_t frame = SpeechSegmenter::frame_samples;

// ---------------------------------------------------------------------------------------------
// Resampler

std::vector<float> push_ok(LinearMonoResampler &resampler, const std::vector<float> &samples,
                           std::uint32_t channels, std::uint32_t rate) {
    // A failed push is reported and then replaced by an empty vector, so the calling test runs on
    // and its own comparison fails too.
    auto out = resampler.push(samples, channels, rate);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    return out.value_or(std::vector<float>{});
}

TEST(LinearMonoResampler, OutputFollowsTheInputFrameThatCompletesIt) {
    // 48 kHz stereo: output sample 1 sits exactly on the fourth input frame, so nothing comes
    // out for frames two and three.
    LinearMonoResampler resampler;
    // The first output coincides with the first input frame, so it appears at once as the mean of
    // 0.2 and 0.4.
    EXPECT_EQ(push_ok(resampler, {0.2f, 0.4f}, 2, 48000), std::vector<float>{0.3f});
    // Frames two and three carry large values on purpose: if they leaked into the next output, it
    // would no longer be exactly 0.125, the mean of 0.5 and -0.25.
    EXPECT_TRUE(push_ok(resampler, {0.9f, 0.9f}, 2, 48000).empty());
    EXPECT_TRUE(push_ok(resampler, {-0.9f, -0.9f}, 2, 48000).empty());
    EXPECT_EQ(push_ok(resampler, {0.5f, -0.25f}, 2, 48000), std::vector<float>{0.125f});
    // Four frames round to one sample at 16 kHz, but the fourth already reached the second: the
    // end pads nothing, and the stream is one sample longer than the rounded length.
    EXPECT_TRUE(resampler.finish().empty());
}

TEST(LinearMonoResampler, ExactFractionsUpsampleAndPadAtTheEnd) {
    // 8 kHz to 16 kHz: every odd output lies halfway between two inputs.
    LinearMonoResampler resampler;
    const auto out = push_ok(resampler, {0.0f, 1.0f, 0.5f, -0.5f}, 1, 8000);
    // Four inputs cover output positions 0 to 6. The value 0.75 lies between 1.0 and 0.5, and 0.0
    // between 0.5 and -0.5. These fractions are exact in binary, so the floats can be compared for
    // equality.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.0f, -0.5f}));
    // Four frames at 8 kHz are 8 samples at 16 kHz: the last value is repeated once.
    EXPECT_EQ(resampler.finish(), std::vector<float>{-0.5f});
}

TEST(LinearMonoResampler, MonoIsTheClampedChannelMean) {
    LinearMonoResampler resampler;
    const auto out =
        push_ok(resampler, {1.0f, 0.5f, 2.0f, 1.5f, -3.0f, -1.0f, 0.25f, -0.75f}, 2, 16000);
    // The four frame means are 0.75, 1.75, -2.0 and -0.25; the middle two are clamped to 1.0 and
    // -1.0.
    EXPECT_EQ(out, (std::vector<float>{0.75f, 1.0f, -1.0f, -0.25f}));
}

TEST(LinearMonoResampler, SixteenKilohertzMonoPassesThroughUnchanged) {
    // Neighbours far apart in magnitude are where interpolating at ratio one would round.
    std::vector<float> input{0.5f, 1e-30f, -1.0f, 1e-8f, 0.3f, -0.7000001f, 0.0f, 0.9999999f};
    // A fixed seed with unsigned wrap-around gives the same pseudo-random samples on every run.
    std::uint32_t bits = 12345;
    for (int i = 0; i < 2000; ++i) {
        bits = bits * 1103515245u + 12345u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives a value
        // from 0 up to but not including 2, and subtracting 1 moves it into [-1, 1).
        input.push_back(static_cast<float>(bits >> 8) / static_cast<float>(1u << 23) - 1.0f);
    }
    LinearMonoResampler resampler;
    std::vector<float> out;
    // Block sizes run 1, 8, 57, 87 and so on, between 1 and 313, so block edges fall at irregular
    // places in the stream.
    for (std::size_t at = 0, block = 1; at < input.size();
         at += block, block = block * 7 % 313 + 1) {
        const std::size_t n = std::min(block, input.size() - at);
        const auto part =
            push_ok(resampler, {input.begin() + at, input.begin() + at + n}, 1, 16000);
        out.insert(out.end(), part.begin(), part.end());
    }
    // At equal rates an output is complete as soon as its input arrives, so nothing is left to
    // pad.
    EXPECT_TRUE(resampler.finish().empty());
    ASSERT_EQ(out.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ(out[i], input[i]) << "sample " << i;
}

TEST(LinearMonoResampler, DownsamplesASineWithinInterpolationError) {
    // One second at 44.1 kHz, delivered in uneven blocks, yields exactly one second at 16 kHz
    // that follows the sine as closely as linear interpolation can.
    constexpr double hz = 220.0;
    std::vector<float> input(44100);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * hz * i / 44100.0));
    LinearMonoResampler resampler;
    std::vector<float> out;
    // Block sizes run 1, 4, 13, 40 and so on, up to 997 at most. The step between outputs is
    // 2.75625 input frames, so the fractional position has to survive from block to block.
    for (std::size_t at = 0, block = 1; at < input.size();
         at += block, block = block * 3 % 997 + 1) {
        const std::size_t n = std::min(block, input.size() - at);
        const auto part =
            push_ok(resampler, {input.begin() + at, input.begin() + at + n}, 1, 44100);
        out.insert(out.end(), part.begin(), part.end());
    }
    // The length check covers the pushes and the tail together, since the promise is about the
    // whole stream.
    const auto tail = resampler.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), 16000u);
    for (std::size_t v = 0; v + 1 < out.size(); ++v) {
        const double expected = 0.8 * std::sin(2 * std::numbers::pi * hz * v / 16000.0);
        // Linear interpolation of this sine is off by at most 0.8 * (2 * pi * 220 / 44100)^2 / 8,
        // about 1e-4. The tolerance is twice that, which leaves room for float rounding but not
        // for a position that drifts.
        ASSERT_NEAR(out[v], expected, 2e-4) << "sample " << v;
    }
}

TEST(LinearMonoResampler, RefusesBadBlocksAndKeepsWhatWasConsumed) {
    struct Case {
        const char *name;
        std::vector<float> samples;
        std::uint32_t channels;
        std::uint32_t rate;
        const char *message;
    };
    // The first four cases also differ from the 48 kHz mono format already fixed, yet expect
    // "malformed audio block", so the shape of a block is checked before its format. The 33
    // samples form one whole frame, which leaves the channel count as the reason for refusal. The
    // last two cases keep the format and differ only in a sample value.
    const std::vector<Case> cases{
        {"rate 0", {0.0f}, 1, 0, "malformed audio block"},
        {"no channels", {0.0f}, 0, 16000, "malformed audio block"},
        {"33 channels", std::vector<float>(33, 0.0f), 33, 16000, "malformed audio block"},
        {"partial stereo frame", std::vector<float>(1001, 0.0f), 2, 16000, "malformed audio block"},
        {"another rate", {0.0f}, 1, 44100, "audio format changed inside one stream"},
        {"another channel count", {0.0f, 0.0f}, 2, 48000, "audio format changed inside one stream"},
        {"infinity", {0.0f, INFINITY}, 1, 48000, "audio block contains a non-finite sample"},
        {"nan", {NAN}, 1, 48000, "audio block contains a non-finite sample"},
    };
    for (const auto &c : cases) {
        LinearMonoResampler resampler;
        // One accepted sample fixes the stream at 48 kHz mono; without it the two format-change
        // cases would have nothing to conflict with.
        ASSERT_TRUE(resampler.push(std::vector<float>{0.0f}, 1, 48000).has_value());
        auto out = resampler.push(c.samples, c.channels, c.rate);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().kind(), MeetingError::Kind::Invalid) << c.name;
        EXPECT_EQ(out.error().message(), c.message) << c.name;
    }

    // A refused first block fixes no format.
    LinearMonoResampler fresh;
    // Three samples cannot fill stereo frames. The later push at another rate and channel count
    // succeeds, which shows that the refusal left no format behind.
    ASSERT_FALSE(fresh.push(std::vector<float>(3, 0.0f), 2, 16000).has_value());
    EXPECT_TRUE(fresh.finish().empty());
    EXPECT_TRUE(fresh.push(std::vector<float>{0.5f}, 1, 8000).has_value());

    // The frames before a non-finite sample stay consumed though their output is discarded: the
    // next block goes on from 0.5 (a resampler started afresh would give {1.0} alone).
    LinearMonoResampler same_rate;
    ASSERT_FALSE(same_rate.push(std::vector<float>{0.25f, 0.5f, NAN}, 1, 8000).has_value());
    // 0.75 is halfway between the remembered 0.5 and the new 1.0.
    EXPECT_EQ(push_ok(same_rate, {1.0f}, 1, 8000), (std::vector<float>{0.75f, 1.0f}));
}

TEST(LinearMonoResampler, FinishWithoutInputYieldsNothing) {
    LinearMonoResampler resampler;
    EXPECT_TRUE(resampler.finish().empty());
    LinearMonoResampler empty_block;
    // An empty block is accepted, but it supplies no last value that finish could repeat.
    ASSERT_TRUE(empty_block.push(std::vector<float>{}, 2, 48000).has_value());
    EXPECT_TRUE(empty_block.finish().empty());
}

// ---------------------------------------------------------------------------------------------
// Segmenter

// A stream described in whole 20 ms frames: silence, or a 500 Hz tone whose frames have an RMS
// of exactly `rms` (ten whole periods per frame), or a square wave of that RMS (noise floor).
struct Part {
    // Square alternates sign at every sample, so its RMS equals its amplitude. Silence ignores
    // rms.
    enum class Kind { Silence, Tone, Square } kind;
    std::size_t frames;
    float rms = 0.2f;
};

Part silence(std::size_t frames) {
    return {Part::Kind::Silence, frames};
}
Part tone(std::size_t frames, float rms = 0.2f) {
    return {Part::Kind::Tone, frames, rms};
}
Part square(std::size_t frames, float rms) {
    return {Part::Kind::Square, frames, rms};
}

// The phase restarts at zero with each part. A 500 Hz period is 32 samples, so a frame holds ten
// of them, and a sine of amplitude rms * sqrt(2) has the requested RMS.
std::vector<float> render(const std::vector<Part> &parts, std::size_t extra_tone_samples = 0) {
    std::vector<float> out;
    for (const auto &part : parts) {
        for (std::size_t i = 0; i < part.frames * frame; ++i) {
            switch (part.kind) {
            case Part::Kind::Silence:
                out.push_back(0.0f);
                break;
            case Part::Kind::Tone:
                out.push_back(
                    static_cast<float>(part.rms * std::numbers::sqrt2 *
                                       std::sin(2 * std::numbers::pi * 500.0 * i / 16000.0)));
                break;
            case Part::Kind::Square:
                out.push_back(i % 2 == 0 ? part.rms : -part.rms);
                break;
            }
        }
    }
    // These samples let a stream stop inside a frame, which parts alone cannot do because they are
    // whole frames.
    for (std::size_t i = 0; i < extra_tone_samples; ++i)
        out.push_back(static_cast<float>(0.2 * std::numbers::sqrt2 *
                                         std::sin(2 * std::numbers::pi * 500.0 * i / 16000.0)));
    return out;
}

// An expected segment by its 16 kHz sample positions.
struct Expected {
    // In each case length equals end minus start. Both are listed because the test checks the
    // reported times and the number of samples separately.
    std::uint64_t start;
    std::uint64_t length;
    std::uint64_t end;
};

// block must not be zero, or the loop would not advance. Segments come from push when speech
// closes or reaches the length limit, and from finish for speech still open at the end, so both
// results are joined.
std::vector<SpeechSegment> segment_all(const std::vector<float> &input, std::size_t block) {
    SpeechSegmenter segmenter;
    std::vector<SpeechSegment> out;
    for (std::size_t at = 0; at < input.size(); at += block) {
        const std::size_t n = std::min(block, input.size() - at);
        auto part = segmenter.push(std::span<const float>(input).subspan(at, n));
        std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    auto tail = segmenter.finish();
    std::move(tail.begin(), tail.end(), std::back_inserter(out));
    return out;
}

// In the second case speech fills frames 20 to 49. The second loud frame opens the segment, and
// eight frames back from its end is frame 14. Frame 74 is the 25th quiet one, so 61 frames are
// collected. Trimming takes 6080 samples, or 19 frames, which leaves 6 quiet frames (120 ms) after
// the speech.
TEST(SpeechSegmenter, BoundariesArePinnedToTheSample) {
    struct Case {
        const char *name;
        std::vector<Part> parts;
        std::size_t extra_tone_samples;
        std::vector<Expected> expected;
    };
    // The 600 ms limit applies after trimming: 18 loud frames give 49 - 19 = 30 frames, exactly
    // 9600 samples, while 17 give 29 and are dropped. In the 50 s case the cut comes 2250 frames
    // after frame 4, at 2254, and the next segment starts 3200 samples earlier. In the last case
    // the square waves raise the noise floor to about 0.0198, so a tone of 0.05 opens nothing and
    // one of 0.2 does.
    const std::vector<Case> cases{
        {"a single loud frame opens nothing", {silence(20), tone(1), silence(40)}, 0, {}},
        {"two loud frames open a segment 8 frames back; 25 quiet frames close it, trimmed",
         {silence(20), tone(30), silence(25), silence(10)},
         0,
         {{14 * frame, 61 * frame - 6080, 75 * frame - 6080}}},
        {"24 quiet frames keep it open; finish emits it untrimmed",
         {silence(20), tone(30), silence(24)},
         0,
         {{14 * frame, 60 * frame, 74 * frame}}},
        {"speech at the very start has a short pre-roll",
         {tone(30), silence(40)},
         0,
         {{0, 55 * frame - 6080, 55 * frame - 6080}}},
        {"exactly 600 ms after the trim is kept",
         {silence(20), tone(18), silence(30)},
         0,
         {{14 * frame, 9600, 14 * frame + 9600}}},
        {"one frame shorter is dropped", {silence(20), tone(17), silence(30)}, 0, {}},
        {"a short open segment is dropped at the end", {silence(10), tone(20)}, 0, {}},
        {"a stream ending mid-frame inside speech: the padded frame is part of the segment",
         {silence(10), tone(40)},
         100,
         {{4 * frame, 47 * frame, 51 * frame}}},
        {"the padded last frame is the 25th quiet one and closes the segment",
         {silence(10), tone(30), silence(24)},
         0,
         {{4 * frame, 61 * frame - 6080, 65 * frame - 6080}}},
        {"50 s of speech is cut at 45 s and continues with a 200 ms overlap",
         {silence(10), tone(2500), silence(40)},
         0,
         {{4 * frame, 720000, 2254 * frame},
          {2254 * frame - 3200, 3200 + 281 * frame - 6080, 2535 * frame - 6080}}},
        {"a quiet voice is speech in a silent room",
         {silence(50), tone(40, 0.05f), silence(30)},
         0,
         {{44 * frame, 71 * frame - 6080, 115 * frame - 6080}}},
        {"the same voice under a raised noise floor is not, a loud one still is",
         {square(100, 0.008f), square(200, 0.02f), tone(40, 0.05f), square(40, 0.02f), tone(40),
          silence(30)},
         0,
         {{374 * frame, 71 * frame - 6080, 445 * frame - 6080}}},
    };
    for (const auto &c : cases) {
        // "The padded last frame ..." ends with 10 silent samples pending.
        std::vector<float> input = render(c.parts, c.extra_tone_samples);
        // render has no partial frame of silence, so this case is recognised by the start of its
        // name; renaming it there would drop the ten samples and change the result.
        if (std::string(c.name).starts_with("the padded last frame"))
            input.insert(input.end(), 10, 0.0f);
        std::vector<float> padded = input;
        // Segments may include the zero-filled last frame, so the reference is rounded up to whole
        // frames as well: 16,100 samples become 16,320.
        padded.resize((input.size() + frame - 1) / frame * frame, 0.0f);

        // A block longer than the input delivers the stream in one push. This result is the
        // reference for the smaller blocks below.
        const auto segments = segment_all(input, input.size() + 1);
        // A wrong count has to stop the test here, because the loop indexes expected by segment
        // number.
        ASSERT_EQ(segments.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto &e = c.expected[i];
            const auto &s = segments[i];
            // 16 samples make one millisecond, and the integer division drops any remainder.
            EXPECT_EQ(s.start_ms, e.start / 16) << c.name << " #" << i;
            EXPECT_EQ(s.end_ms, e.end / 16) << c.name << " #" << i;
            // The size must be right before std::equal runs, since it reads that many samples from
            // padded.
            ASSERT_EQ(s.samples.size(), e.length) << c.name << " #" << i;
            EXPECT_TRUE(std::equal(s.samples.begin(), s.samples.end(), padded.begin() + e.start))
                << c.name << " #" << i << ": the samples are not the input's";
        }
        // The way the stream is cut into blocks changes nothing.
        for (const std::size_t block : {1u, 77u, 320u, 4099u})
            EXPECT_EQ(segment_all(input, block), segments) << c.name << " in blocks of " << block;
    }
}

TEST(SpeechSegmenter, NoiseFloorFollowsQuietFramesOnly) {
    SpeechSegmenter segmenter;
    EXPECT_FLOAT_EQ(segmenter.noise_floor(), 0.003f);
    // A quiet frame moves the floor 2 % of the way to its RMS.
    (void)segmenter.push(render({square(1, 0.005f)}));
    // 0.00294 + 0.0001 = 0.00304. The start value and the 2 % step are both pinned here.
    const float after_quiet = 0.98f * 0.003f + 0.02f * 0.005f;
    EXPECT_FLOAT_EQ(segmenter.noise_floor(), after_quiet);
    // Loud frames leave it, and so do the quiet frames of an open segment.
    (void)segmenter.push(render({tone(10), square(20, 0.005f)}));
    // Compared exactly, not approximately: the floor must not be touched at all. Twenty quiet
    // frames are fewer than the 25 that close a segment, so it is still open.
    EXPECT_EQ(segmenter.noise_floor(), after_quiet);
    // Once the segment has closed, quiet frames count again.
    (void)segmenter.push(render({square(5, 0.005f), square(1, 0.005f)}));
    // The first five frames bring the quiet count to 25 and close the segment. The sixth moves the
    // floor towards 0.005, which is above it.
    EXPECT_GT(segmenter.noise_floor(), after_quiet);
}

// ---------------------------------------------------------------------------------------------
// Chunk writer

std::vector<std::int16_t> expected_pcm(const std::vector<float> &samples) {
    std::vector<std::int16_t> out;
    // NaN is handled first because clamping does not remove it and converting it to an integer is
    // undefined. Scaling by 32767 makes the range symmetric, so -32768 does not occur.
    for (const float x : samples)
        out.push_back(std::isnan(x) ? 0
                                    : static_cast<std::int16_t>(
                                          std::trunc(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
    return out;
}

TEST(ChunkedPcmWriter, RefusesUnsafeChunkSizesAndUntrustedDirectories) {
    quillsong::testing::TempDir dir;
    // The sizes just outside the accepted range, which runs from 1 to 9,600,000 samples, or ten
    // minutes at 16 kHz. Both limits themselves are accepted below.
    for (const std::size_t size : {std::size_t{0}, std::size_t{9600001}}) {
        auto writer =
            ChunkedPcmWriter::with_chunk_samples(dir / "audio", MeetingTrack::System, size);
        ASSERT_FALSE(writer.has_value()) << size;
        EXPECT_EQ(writer.error().message(), "unsafe audio chunk size");
    }
    EXPECT_TRUE(ChunkedPcmWriter::with_chunk_samples(dir / "a", MeetingTrack::System, 1));
    EXPECT_TRUE(ChunkedPcmWriter::with_chunk_samples(dir / "b", MeetingTrack::System, 9600000));

    // The link leads to a real directory, so the refusal comes from the link itself and not from a
    // missing target.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto linked = ChunkedPcmWriter::with_chunk_samples(dir / "link", MeetingTrack::System, 10);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind(), MeetingError::Kind::Invalid);
    EXPECT_EQ(linked.error().message(), "meeting audio directory is not a trusted directory");

    // A regular file in the parent path makes it impossible to create the directory, which is
    // reported as Storage rather than Invalid.
    quillsong::testing::write_file(dir / "file", "x");
    auto file =
        ChunkedPcmWriter::with_chunk_samples(dir / "file" / "audio", MeetingTrack::System, 10);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), MeetingError::Kind::Storage);

    // Missing parents are created along with the directory.
    auto nested = ChunkedPcmWriter::with_chunk_samples(dir / "x" / "y" / "audio",
                                                       MeetingTrack::Microphone, 10);
    ASSERT_TRUE(nested.has_value());
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "audio"));
}

TEST(ChunkedPcmWriter, ChunksReadBackThroughSox) {
    QUILLSONG_REQUIRE_TOOL("/usr/bin/sox");
    quillsong::testing::TempDir dir;
    auto writer = ChunkedPcmWriter::with_chunk_samples(dir / "audio", MeetingTrack::System, 1000);
    ASSERT_TRUE(writer.has_value());

    // An amplitude of 1.2 goes past full scale, so ordinary samples are clamped as well as the
    // edge values.
    std::vector<float> input(2500);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(std::sin(i * 0.01) * 1.2);
    const std::vector<float> edge{1.5f, -1.0f, 0.5f, -0.25f, 0.0f, 1e-5f, -1.5f, NAN};
    // Sample 1000 is the first of the second chunk, so the edge values can be read from the start
    // of that file.
    std::copy(edge.begin(), edge.end(), input.begin() + 1000);

    std::vector<AudioChunk> chunks;
    // Blocks of 700 do not line up with chunks of 1000. Totals of 700, 1400, 2100 and 2500
    // complete a chunk in the second and third push and leave 500 samples buffered.
    for (std::size_t at = 0; at < input.size(); at += 700) {
        const std::size_t n = std::min<std::size_t>(700, input.size() - at);
        auto written = writer->push(std::span<const float>(input).subspan(at, n));
        ASSERT_TRUE(written.has_value()) << written.error().display();
        chunks.insert(chunks.end(), written->begin(), written->end());
    }
    EXPECT_EQ(writer->buffered_samples(), 500u);
    // The remainder is not written by push; this call turns it into a shorter last chunk.
    auto last = writer->write_wav_chunk();
    ASSERT_TRUE(last.has_value()) << last.error().display();
    chunks.push_back(*last);

    const fs::path audio = dir / "audio";
    // Times come from the running sample position, rounded down: 1000 / 16 = 62.5 gives 62, 2000 /
    // 16 = 125, and 2500 / 16 = 156.25 gives 156. Adding up rounded durations would give 124 for
    // the second end.
    const std::vector<AudioChunk> expected{
        {audio / "system-000000.wav", 0, 0, 62, MeetingTrack::System},
        {audio / "system-000001.wav", 1, 62, 125, MeetingTrack::System},
        {audio / "system-000002.wav", 2, 125, 156, MeetingTrack::System},
    };
    EXPECT_EQ(chunks, expected);

    const auto pcm = expected_pcm(input);
    for (const auto &chunk : chunks) {
        const auto info = run_tool("/usr/bin/soxi", {"-r", chunk.path.string()});
        EXPECT_EQ(info.value_or(""), "16000\n");
        const auto bits = run_tool("/usr/bin/soxi", {"-b", chunk.path.string()});
        EXPECT_EQ(bits.value_or(""), "16\n");
        const auto read = testing_fixtures::sox_read_s16(chunk.path);
        const std::size_t from = chunk.index * 1000;
        // The last chunk holds 500 samples, so the end of the expected range is capped at the
        // input size.
        const std::vector<std::int16_t> want(pcm.begin() + from,
                                             pcm.begin() + std::min(from + 1000, pcm.size()));
        EXPECT_EQ(read, want) << chunk.path;
    }
    // The edge values, spelled out: clamped, scaled by 32,767, truncated; NaN is silence.
    const auto second = testing_fixtures::sox_read_s16(expected[1].path);
    ASSERT_GE(second.size(), edge.size());
    // -0.25 * 32767 is -8191.75, which truncates to -8191 where rounding would give -8192. 1e-5
    // scales to about 0.33 and becomes 0.
    EXPECT_EQ(std::vector<std::int16_t>(second.begin(), second.begin() + 8),
              (std::vector<std::int16_t>{32767, -32767, 16383, -8191, 0, 0, -32767, 0}));

    // Nothing but the chunks is left in the directory.
    std::size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(audio)) {
        (void)entry;
        ++entries;
    }
    // A temporary file left behind by a successful write would raise this count.
    EXPECT_EQ(entries, 3u);
}

TEST(ChunkedPcmWriter, LiveChunkLengthKeepsTheRemainderBuffered) {
    quillsong::testing::TempDir dir;
    auto writer = ChunkedPcmWriter::with_chunk_samples(dir.path(), MeetingTrack::Microphone,
                                                       ChunkedPcmWriter::live_chunk_samples);
    ASSERT_TRUE(writer.has_value());
    // One sample more than a live chunk: the chunk is written at once and the extra sample waits
    // for the next.
    auto written = writer->push(std::vector<float>(960001, 0.25f));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ(written->front(),
              (AudioChunk{dir / "microphone-000000.wav", 0, 0, 60000, MeetingTrack::Microphone}));
    // A 44-byte WAV header plus two bytes for each of the 960,000 samples.
    EXPECT_EQ(fs::file_size(dir / "microphone-000000.wav"), 44u + 2 * 960000);
    EXPECT_EQ(writer->buffered_samples(), 1u);
}

TEST(ChunkedPcmWriter, FailuresKeepFinalNamesWhole) {
    struct Case {
        const char *name;
        sys::Call call;
        MeetingError::Kind kind;
        // Whether the temporary file is still there after the failure. If it cannot be opened it
        // does not exist; later failures leave it in place.
        bool temp_left;
    };
    // The cases follow the steps of writing a chunk: create a temporary file, write it, flush it,
    // rename it. A failed write is reported as Wav, the other three as Storage.
    const std::vector<Case> cases{
        {"create", sys::Call::Open, MeetingError::Kind::Storage, false},
        {"write", sys::Call::Write, MeetingError::Kind::Wav, true},
        {"flush", sys::Call::Fsync, MeetingError::Kind::Storage, true},
        {"rename", sys::Call::Rename, MeetingError::Kind::Storage, true},
    };
    for (const auto &c : cases) {
        quillsong::testing::TempDir dir;
        auto writer = ChunkedPcmWriter::with_chunk_samples(dir.path(), MeetingTrack::System, 10);
        ASSERT_TRUE(writer.has_value());
        // The second chunk's file fails; the first is written before it.
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            // Matching on the name lets the first chunk through; both the temporary and the final
            // name of the second contain "system-000001".
            if (call == c.call && subject.find("system-000001") != std::string_view::npos)
                return std::optional<sys::Fault>(sys::Fault{ENOSPC, std::nullopt});
            return std::optional<sys::Fault>();
        });
        // 25 samples make two full chunks of 10, so the failure comes in the middle of one push.
        // The caller gets the error instead of a chunk list, although the first file is already on
        // disk.
        auto written = writer->push(std::vector<float>(25, 0.5f));
        ASSERT_FALSE(written.has_value()) << c.name;
        EXPECT_EQ(written.error().kind(), c.kind) << c.name << ": " << written.error().display();
        EXPECT_TRUE(fs::exists(dir / "system-000000.wav")) << c.name;
        // Even when the rename fails, after the data was written, nothing appears under the final
        // name.
        EXPECT_FALSE(fs::exists(dir / "system-000001.wav")) << c.name;
        // The temporary file sits in the same directory under a hidden name that includes the
        // process id, so the test has to build the name at run time.
        const auto temp = dir / fmt::format(".system-000001.wav.part-{}-1", ::getpid());
        EXPECT_EQ(fs::exists(temp), c.temp_left) << c.name;
    }
}

} // namespace
} // namespace quillsong::meeting
