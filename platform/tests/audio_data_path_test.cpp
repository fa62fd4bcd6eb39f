/*
 * Tests the path of recorded audio from raw device blocks to the stored 16 kHz mono samples. A
 * block is converted to floats, its channels are averaged into one, a level for the meter is taken
 * from the mix, and the result is resampled into a CaptureBuffer. The early tests take these steps
 * one at a time, and CallbackRig then drives them together through the dictation callback. The
 * buffer has to be reset before samples are pushed, since that reserves its storage.
 */
#include "platform/audio_data_path.h"
#include "platform/sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quillsong::audio {
namespace {

// Pushes the ramp 0, 1, 2 and so on, so an interpolated output equals the input position it was
// taken from and the expected values can be read as positions.
CaptureBuffer pushed(std::uint32_t rate, int count) {
    CaptureBuffer buffer;
    buffer.reset();
    for (int i = 0; i < count; ++i)
        buffer.push(static_cast<float>(i), rate);
    return buffer;
}

TEST(Resampler, InterpolatesInputsZeroToElevenAtEachRate) {
    struct Case {
        std::uint32_t rate;
        std::vector<float> expected;
        std::uint64_t outputs;
    };
    // Output i lies at input position i * rate / 16000, and it appears once the input reaches that
    // far. At 44100 the step is 2.75625, so a fifth output would need position 11.025, just past
    // the last input at 11. At 8000 the step is 0.5, which gives 11 / 0.5 + 1 = 23 outputs.
    const std::vector<Case> cases = {
        {48000, {0.0f, 3.0f, 6.0f, 9.0f}, 4},
        {44100, {0.0f, 2.75625f, 5.5125f, 8.26875f}, 4},
        {22050, {0.0f, 1.378125f, 2.75625f, 4.134375f, 5.5125f, 6.890625f, 8.26875f, 9.646875f}, 8},
        {16000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
        {8000,
         {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4,  4.5f,  5, 5.5f,
          6, 6.5f, 7, 7.5f, 8, 8.5f, 9, 9.5f, 10, 10.5f, 11},
         23},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        const CaptureBuffer buffer = pushed(c.rate, 12);
        ASSERT_EQ(buffer.samples.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(buffer.samples[i], c.expected[i]) << "output " << i;
        EXPECT_EQ(buffer.inputs, 12u);
        EXPECT_EQ(buffer.outputs, c.outputs);
        EXPECT_EQ(buffer.last_input, 11.0f);
        EXPECT_FALSE(buffer.overflow);
    }
}

TEST(Resampler, StoresTheFirstSampleUnchanged) {
    CaptureBuffer buffer;
    buffer.reset();
    buffer.push(0.75f, 44100);
    buffer.push(0.25f, 44100);
    ASSERT_FALSE(buffer.samples.empty());
    EXPECT_EQ(buffer.samples[0], 0.75f);
}

TEST(Resampler, RateZeroSetsOverflowAndCountsNothing) {
    CaptureBuffer buffer = pushed(48000, 4);
    const auto before = buffer.samples;
    // The bad sample must leave no trace except the flag. Four inputs at 48000 have produced
    // outputs at positions 0 and 3, so the counts stay at 4 and 2 and last_input stays 3.
    buffer.push(9.0f, 0);
    EXPECT_TRUE(buffer.overflow);
    EXPECT_EQ(buffer.inputs, 4u);
    EXPECT_EQ(buffer.outputs, 2u);
    EXPECT_EQ(buffer.last_input, 3.0f);
    EXPECT_EQ(buffer.samples, before);
}

TEST(Resampler, KeepsCountingPastTheCapWithoutStoringOrReallocating) {
    CaptureBuffer buffer;
    buffer.reset();
    // The whole cap is reserved at reset, so the audio thread never moves the samples.
    const float *storage = buffer.samples.data();
    // At 16000 one input gives one output, so this fills the buffer exactly. Reaching the cap is
    // not yet an overflow; the next sample is.
    for (std::size_t i = 0; i < capture_cap; ++i)
        buffer.push(0.5f, 16000);
    EXPECT_EQ(buffer.samples.data(), storage);
    EXPECT_EQ(buffer.samples.size(), capture_cap);
    EXPECT_FALSE(buffer.overflow);
    for (int i = 0; i < 3; ++i)
        buffer.push(0.25f, 16000);
    EXPECT_EQ(buffer.samples.size(), capture_cap);
    EXPECT_TRUE(buffer.overflow);
    EXPECT_EQ(buffer.inputs, capture_cap + 3);
    // The counters go on past the cap although nothing more is stored, so outputs can be larger
    // than samples.size() once overflow is set.
    EXPECT_EQ(buffer.outputs, capture_cap + 3);
    EXPECT_EQ(buffer.last_input, 0.25f);
}

template <class T> float convert_one(SampleFormat format, T value) {
    // Starting from NaN exposes a conversion that reports success without writing, because NaN
    // compares unequal to every expected number. T must be the type the format is stored in; the
    // 24-bit formats use a 32-bit one.
    float out = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(convert_samples(format, &value, 1, &out));
    return out;
}

TEST(SampleConversion, MapsEachFormatsMidpointAndExtremes) {
    using enum SampleFormat;
    struct Case {
        const char *what;
        float got;
        float expected;
    };
    // Signed values are divided by half their range, and unsigned ones first have the midpoint
    // subtracted: U16 65535 gives 32767 / 32768. For 0x7FC00000 as I24, the low 24 bits 0xC00000
    // are read as signed, -4194304, and divided by 8388608 to give -0.5. The 32-bit maxima come
    // out as exactly 1 because a float cannot hold the difference. F32 1.5 shows that floats are
    // not clamped.
    const Case cases[] = {
        {"I8 -128", convert_one<std::int8_t>(I8, -128), -1.0f},
        {"I8 127", convert_one<std::int8_t>(I8, 127), 127.0f / 128.0f},
        {"I16 32767", convert_one<std::int16_t>(I16, 32767), 32767.0f / 32768.0f},
        {"I16 -32768", convert_one<std::int16_t>(I16, -32768), -1.0f},
        {"I24 -8388608", convert_one<std::int32_t>(I24, -8388608), -1.0f},
        {"I24 8388607", convert_one<std::int32_t>(I24, 8388607), 8388607.0f / 8388608.0f},
        // The container's top byte is not part of the sample.
        {"I24 junk above bit 23", convert_one<std::int32_t>(I24, 0x7FC00000), -0.5f},
        {"I32 max", convert_one<std::int32_t>(I32, std::numeric_limits<std::int32_t>::max()), 1.0f},
        {"I32 min", convert_one<std::int32_t>(I32, std::numeric_limits<std::int32_t>::min()),
         -1.0f},
        {"I64 max", convert_one<std::int64_t>(I64, std::numeric_limits<std::int64_t>::max()), 1.0f},
        {"I64 -2^62", convert_one<std::int64_t>(I64, -(std::int64_t{1} << 62)), -0.5f},
        {"U8 128", convert_one<std::uint8_t>(U8, 128), 0.0f},
        {"U8 0", convert_one<std::uint8_t>(U8, 0), -1.0f},
        {"U16 32768", convert_one<std::uint16_t>(U16, 32768), 0.0f},
        {"U16 65535", convert_one<std::uint16_t>(U16, 65535), 32767.0f / 32768.0f},
        {"U24 8388608", convert_one<std::uint32_t>(U24, 8388608), 0.0f},
        {"U24 0", convert_one<std::uint32_t>(U24, 0), -1.0f},
        {"U32 2^31", convert_one<std::uint32_t>(U32, 2147483648u), 0.0f},
        {"U32 max", convert_one<std::uint32_t>(U32, 4294967295u), 1.0f},
        {"U64 2^63", convert_one<std::uint64_t>(U64, std::uint64_t{1} << 63), 0.0f},
        {"U64 0", convert_one<std::uint64_t>(U64, 0), -1.0f},
        {"F32 1.5", convert_one<float>(F32, 1.5f), 1.5f},
        {"F64 0.1", convert_one<double>(F64, 0.1), 0.1f},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_TRUE(std::isnan(convert_one<float>(F32, std::numeric_limits<float>::quiet_NaN())));
    // Infinity survives the narrowing from double to float, just as NaN does above.
    EXPECT_EQ(convert_one<double>(F64, -HUGE_VAL), -HUGE_VALF);
    float out = 0;
    std::uint8_t dsd = 0x69;
    // DSD data has no conversion here, so the call must answer false.
    EXPECT_FALSE(convert_samples(DsdU8, &dsd, 1, &out));
}

TEST(LevelMeter, MapsRmsToTheMeterScale) {
    struct Case {
        float rms;
        std::uint16_t level;
    };
    // The expected levels fit 10000 * (6 * rms)^0.7 with the fraction dropped: for 0.1, 0.6^0.7 is
    // about 0.69937, which gives 6993. Full scale is reached at an rms of 1/6, and anything louder
    // stays at 10000.
    const Case cases[] = {{0.0f, 0},    {0.01f, 1395},        {0.05f, 4305},
                          {0.1f, 6993}, {1.0f / 6.0f, 10000}, {6.0f, 10000}};
    // With a count of 1 the sum of squares is also the mean, so passing rms * rms gives back the
    // rms in the first column.
    for (const auto &c : cases)
        EXPECT_EQ(level_from_sum_of_squares(c.rms * c.rms, 1), c.level) << c.rms;
    // NaN must land on a defined level, the top one, because converting NaN to an integer is
    // undefined in C++.
    EXPECT_EQ(level_from_sum_of_squares(std::numeric_limits<float>::quiet_NaN(), 1), 10000);
}

// Drives the callback of one format directly, as the facility's thread would.
struct CallbackRig {
    explicit CallbackRig(SampleFormat stream_format, std::size_t channels, std::uint32_t rate)
        : format(stream_format) {
        buffer->with_lock([](CaptureBuffer &b) { b.reset(); });
        // 777 is a marker that differs from both silence (0) and full scale, so a test can tell an
        // untouched level from a written one.
        level->store(777);
        callback = *make_dictation_callback(
            format, DictationStreamState{buffer, seen, level, channels, rate});
    }
    template <class T> void deliver(std::vector<T> samples) {
        // The size counts single samples, not frames: two stereo frames are four. T has to be the
        // storage type of the rig's format, because the block carries just the format tag and a
        // pointer.
        callback(SampleBlock{format, samples.data(), samples.size()});
    }
    std::vector<float> samples() {
        // The lambda returns a copy made under the lock, so the caller can look at it after the
        // lock is released.
        return buffer->with_lock([](const CaptureBuffer &b) { return b.samples; });
    }

    std::shared_ptr<Guarded<CaptureBuffer>> buffer = std::make_shared<Guarded<CaptureBuffer>>();
    std::shared_ptr<CallbackSeen> seen =
        std::make_shared<CallbackSeen>(std::make_shared<StartWakeup>());
    std::shared_ptr<std::atomic<std::uint16_t>> level =
        std::make_shared<std::atomic<std::uint16_t>>(0);
    SampleFormat format;
    DataCallback callback;
};

TEST(DictationCallback, EmptyBlockMarksTheStreamAliveAndChangesNothingElse) {
    CallbackRig rig(SampleFormat::F32, 2, 16000);
    rig.deliver(std::vector<float>{});
    EXPECT_TRUE(rig.seen->seen());
    EXPECT_EQ(rig.level->load(), 777);
    EXPECT_TRUE(rig.samples().empty());
}

TEST(DictationCallback, OppositeStereoChannelsCancelToSilence) {
    CallbackRig rig(SampleFormat::F32, 2, 16000);
    // Two frames average to zero. The level is 0 as well, so it is measured on the mix; the single
    // channels, with an rms of 0.5, would have read 10000.
    rig.deliver(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f});
    EXPECT_EQ(rig.samples(), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(rig.level->load(), 0);
}

TEST(DictationCallback, ShortLastFrameIsDividedByTheFullChannelCount) {
    CallbackRig rig(SampleFormat::I16, 2, 16000);
    // 16384 is 0.5 as a float. The second frame has one sample, and 0.5 / 2 gives 0.25: the
    // missing channel counts as silence.
    rig.deliver(std::vector<std::int16_t>{16384, 16384, 16384});
    EXPECT_EQ(rig.samples(), (std::vector<float>{0.5f, 0.25f}));
}

TEST(DictationCallback, LevelComesFromTheDeviceRateBlockAndNaNPassesThrough) {
    CallbackRig rig(SampleFormat::F32, 1, 48000);
    rig.deliver(std::vector<float>{0.1f});
    EXPECT_EQ(rig.level->load(), 6993);
    // At 48000 every third input is kept, so positions 0 and 3 are stored and the NaN, the fourth
    // input overall, is the last stored sample. The level jumps to full scale, as in the meter
    // test.
    rig.deliver(std::vector<float>{0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(rig.level->load(), 10000);
    const auto samples = rig.samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(std::isnan(samples.back()));
}

TEST(DictationCallback, ConvertsEveryFormatBeforeMixing) {
    // Full-scale negative in every channel of every integer format mixes to -1.
    using enum SampleFormat;
    // The type of the low argument selects the storage type for the block, so each call below must
    // spell it out to match its format.
    auto check = [](SampleFormat format, auto low) {
        CallbackRig rig(format, 2, 16000);
        rig.deliver(std::vector<decltype(low)>{low, low});
        EXPECT_EQ(rig.samples(), std::vector<float>{-1.0f}) << sample_format_name(format);
    };
    check(I8, std::int8_t{-128});
    check(I16, std::int16_t{-32768});
    check(I24, std::int32_t{-8388608});
    check(I32, std::numeric_limits<std::int32_t>::min());
    check(I64, std::numeric_limits<std::int64_t>::min());
    check(U8, std::uint8_t{0});
    check(U16, std::uint16_t{0});
    check(U24, std::uint32_t{0});
    check(U32, std::uint32_t{0});
    check(U64, std::uint64_t{0});
    check(F32, -1.0f);
    check(F64, -1.0);
    // The empty state shows that an unsupported format is turned down by returning no callback,
    // without needing a buffer or level.
    EXPECT_FALSE(make_dictation_callback(DsdU32, {}).has_value());
}

} // namespace
} // namespace quillsong::audio
