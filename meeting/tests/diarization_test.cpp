#include "meeting/diarization.h"

#include "meeting/audio.h"

#include "meeting/tests/audio_tools.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace quillsong::meeting {
namespace {

using testing_fixtures::run_tool;

std::vector<float> sine(double hz, std::size_t samples, double amplitude = 0.5) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
    return out;
}

// A deterministic voice-like signal: a 140 Hz buzz with five harmonics, its loudness swinging
// at 3 Hz down to silence, over a little white noise.
std::vector<float> buzz(std::size_t samples) {
    std::vector<float> out(samples);
    std::uint32_t state = 2463534242u;
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 5; ++h)
            v += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
        const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 3.0 * t));
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double noise = (static_cast<double>(state % 20001) / 10000.0 - 1.0) * 0.01;
        out[i] = static_cast<float>(0.3 * envelope * v + noise);
    }
    return out;
}

float dot(const Voiceprint &a, const Voiceprint &b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < Voiceprint::size; ++i)
        sum += static_cast<double>(a.values[i]) * b.values[i];
    return static_cast<float>(sum);
}

double norm(std::span<const float> values) {
    double sum = 0.0;
    for (const float v : values)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum);
}

TEST(Voiceprint, RefusesWhatCannotBeFingerprinted) {
    struct Case {
        const char *name;
        std::vector<float> samples;
        const char *message;
    };
    // Frames are 400 samples long and start every 320: loud samples 0..1279 reach frames 0 to 3
    // only, 0..1599 frames 0 to 4.
    std::vector<float> four_voiced_frames(8000, 0.0f);
    std::fill(four_voiced_frames.begin(), four_voiced_frames.begin() + 1280, 0.5f);
    const std::vector<Case> cases{
        {"7,999 samples of a tone", sine(440, 7999), "speaker segment is shorter than 500 ms"},
        {"one second of silence", std::vector<float>(16000, 0.0f),
         "speaker segment contains too little voiced audio"},
        {"just below the voiced level", std::vector<float>(16000, 0.0039f),
         "speaker segment contains too little voiced audio"},
        {"four voiced frames", four_voiced_frames,
         "speaker segment contains too little voiced audio"},
    };
    for (const auto &c : cases) {
        auto print = Voiceprint::from_samples(c.samples);
        ASSERT_FALSE(print.has_value()) << c.name;
        EXPECT_EQ(print.error().kind(), MeetingError::Kind::Invalid) << c.name;
        EXPECT_EQ(print.error().message(), c.message) << c.name;
    }
    // 8,000 samples are enough, as are five voiced frames.
    EXPECT_TRUE(Voiceprint::from_samples(sine(440, 8000)).has_value());
    std::vector<float> five = four_voiced_frames;
    std::fill(five.begin(), five.begin() + 1600, 0.5f);
    EXPECT_TRUE(Voiceprint::from_samples(five).has_value());
}

TEST(Voiceprint, NormalisationRefusesNonFiniteAndEmptyFeatures) {
    struct Case {
        const char *name;
        std::vector<float> values;
        const char *message;
    };
    const std::vector<Case> cases{
        {"nan", {0.5f, NAN, 0.5f}, "speaker features are not finite"},
        {"infinity", {0.5f, -INFINITY}, "speaker features are not finite"},
        {"zeros", {0.0f, 0.0f, 0.0f}, "speaker features have no energy"},
        {"at epsilon", {1.1920929e-7f, 0.0f}, "speaker features have no energy"},
    };
    for (auto c : cases) {
        const auto before = c.values;
        auto result = normalize_features(c.values);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_EQ(std::memcmp(before.data(), c.values.data(), before.size() * sizeof(float)), 0)
            << c.name << ": the values changed";
    }
    std::vector<float> values{3.0f, 0.0f, -4.0f};
    ASSERT_TRUE(normalize_features(values).has_value());
    EXPECT_EQ(values, (std::vector<float>{0.6f, 0.0f, -0.8f}));
}

TEST(Voiceprint, ATonePeaksInItsBandAndHasUnitLength) {
    const auto &centres = voiceprint_band_centres();
    EXPECT_FLOAT_EQ(centres.front(), 120.0f);
    EXPECT_NEAR(centres[1], 143.381f, 1e-3);
    EXPECT_NEAR(centres[2], 171.318f, 1e-3);
    EXPECT_NEAR(centres[22], 6025.895f, 1e-3);
    EXPECT_FLOAT_EQ(centres.back(), 7200.0f);
    for (const std::size_t band : {3u, 11u, 20u}) {
        auto print = Voiceprint::from_samples(sine(centres[band], 16000));
        ASSERT_TRUE(print.has_value()) << print.error().display();
        EXPECT_NEAR(norm(print->values), 1.0, 1e-6);
        const auto means = std::span<const float>(print->values).first(Voiceprint::bands);
        EXPECT_EQ(std::max_element(means.begin(), means.end()) - means.begin(),
                  static_cast<std::ptrdiff_t>(band));
        // A steady tone has the same band energies in every frame.
        for (std::size_t k = 0; k < Voiceprint::bands; ++k)
            EXPECT_LT(print->values[Voiceprint::bands + k], 1e-3f) << "band " << k;
    }
}

TEST(Voiceprint, OnlyTheFirstThirtySecondsCount) {
    const auto samples = buzz(16000 * 31);
    auto whole = Voiceprint::from_samples(samples);
    auto first = Voiceprint::from_samples(std::span<const float>(samples).first(480000));
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::memcmp(whole->values.data(), first->values.data(), sizeof(whole->values)), 0);
    // The last second is not ignored by accident: it changes the print of a shorter stretch.
    auto later = Voiceprint::from_samples(std::span<const float>(samples).subspan(16000));
    ASSERT_TRUE(later.has_value());
    EXPECT_NE(std::memcmp(whole->values.data(), later->values.data(), sizeof(whole->values)), 0);
}

// Two seconds of the buzz. The crossing rate and the level dominate; the upper bands hold only
// the weak noise.
TEST(Voiceprint, ValuesOfASyntheticVoiceArePinned) {
    const std::array<float, Voiceprint::size> expected{
        0.0036890495f,  0.0050451397f,  0.0022692396f,  7.7290621e-05f, 0.00044955895f,
        0.0011311094f,  1.0091348e-05f, 0.00056431268f, 8.5241663e-06f, 0.00010989437f,
        0.00018311694f, 1.3586022e-07f, 1.0366801e-07f, 9.8902191e-08f, 1.2202713e-07f,
        1.2356543e-07f, 1.2171293e-07f, 1.1941908e-07f, 1.2701248e-07f, 9.8967831e-08f,
        1.1836387e-07f, 1.0704551e-07f, 1.0857288e-07f, 1.0638868e-07f, 0.0051646596f,
        0.0070763631f,  0.0031650991f,  0.00010346075f, 0.00063037878f, 0.0015853156f,
        1.6249769e-05f, 0.00079188176f, 1.1375765e-05f, 0.00015331618f, 0.00025738441f,
        1.2201608e-07f, 1.0679348e-07f, 1.0654269e-07f, 1.2038925e-07f, 1.238195e-07f,
        1.4323493e-07f, 1.1064375e-07f, 1.1212371e-07f, 9.0336272e-08f, 1.185788e-07f,
        9.7211071e-08f, 1.1736022e-07f, 1.0210809e-07f, 0.28981125f,    0.95701253f,
    };
    auto print = Voiceprint::from_samples(buzz(16000 * 2));
    ASSERT_TRUE(print.has_value());
    for (std::size_t i = 0; i < Voiceprint::size; ++i)
        EXPECT_NEAR(print->values[i], expected[i], std::max(1e-4f * std::abs(expected[i]), 1e-9f))
            << "value " << i;
}

// espeak-ng's speech, made at test time, resampled to 16 kHz by the meeting resampler.
std::vector<float> speak(const std::vector<std::string> &voice, const std::string &text) {
    quillsong::testing::TempDir dir;
    const std::string wav = (dir / "speech.wav").string();
    std::vector<std::string> args = voice;
    args.insert(args.end(), {"-w", wav, text});
    if (!run_tool("/usr/bin/espeak-ng", args))
        return {};
    const auto rate = run_tool("/usr/bin/soxi", {"-r", wav});
    if (!rate)
        return {};
    const auto samples = testing_fixtures::as_floats(testing_fixtures::sox_read_s16(wav));
    LinearMonoResampler resampler;
    auto out = resampler.push(samples, 1, static_cast<std::uint32_t>(std::stoul(*rate)));
    EXPECT_TRUE(out.has_value());
    if (!out)
        return {};
    auto tail = resampler.finish();
    out->insert(out->end(), tail.begin(), tail.end());
    return *out;
}

TEST(Voiceprint, SeparatesTwoSyntheticVoices) {
    QUILLSONG_REQUIRE_TOOL("/usr/bin/espeak-ng");
    QUILLSONG_REQUIRE_TOOL("/usr/bin/sox");
    // As the fingerprint is defined, the band energies of samples in [-1, 1] are tiny beside the
    // level and the crossing rate, which carry nearly all of its length: voices of equal
    // loudness stay above the threshold whatever their pitch (a low male voice and a high
    // female one are 0.985 alike). The two voices here differ in loudness and in voicing: a
    // loud low voice and a quiet whisper (about 0.90 alike).
    const std::vector<std::string> low{"-v", "en+m3", "-p", "0", "-a", "200"};
    const std::vector<std::string> high{"-v", "en+whisper", "-p", "99", "-a", "30"};
    const std::string first = "The quarterly budget review moves to Thursday afternoon.";
    const std::string second = "Please send the release notes to the design team before lunch.";

    const auto low_first = Voiceprint::from_samples(speak(low, first));
    const auto low_second = Voiceprint::from_samples(speak(low, second));
    const auto high_first = Voiceprint::from_samples(speak(high, first));
    const auto high_second = Voiceprint::from_samples(speak(high, second));
    ASSERT_TRUE(low_first && low_second && high_first && high_second);

    const float threshold = OnlineSpeakerClusterer::default_threshold;
    EXPECT_GE(dot(*low_first, *low_second), threshold);
    EXPECT_GE(dot(*high_first, *high_second), threshold);
    EXPECT_LT(dot(*low_first, *high_first), threshold);
    EXPECT_LT(dot(*low_second, *high_second), threshold);
    EXPECT_LT(dot(*low_first, *high_second), threshold);

    // Clustered in turn, the two voices become two speakers.
    OnlineSpeakerClusterer clusterer;
    EXPECT_EQ(clusterer.assign(*low_first), 0u);
    EXPECT_EQ(clusterer.assign(*high_first), 1u);
    EXPECT_EQ(clusterer.assign(*low_second), 0u);
    EXPECT_EQ(clusterer.assign(*high_second), 1u);
}

// ---------------------------------------------------------------------------------------------
// Clusterer

// A unit vector with the given leading values; the rest are zero.
Voiceprint print_of(std::initializer_list<float> leading) {
    Voiceprint print;
    std::copy(leading.begin(), leading.end(), print.values.begin());
    return print;
}

Voiceprint axis(std::size_t i) {
    Voiceprint print;
    print.values[i] = 1.0f;
    return print;
}

TEST(OnlineSpeakerClusterer, JoinsAtTheThresholdAndFoundsBelowIt) {
    const float at = 0.92f;
    const float below = std::nextafter(0.92f, 0.0f);
    OnlineSpeakerClusterer clusterer;
    EXPECT_EQ(clusterer.assign(axis(0)), 0u);
    EXPECT_EQ(clusterer.assign(print_of({at, std::sqrt(1.0f - at * at)})), 0u);
    ASSERT_EQ(clusterer.clusters().size(), 1u);
    EXPECT_EQ(clusterer.clusters()[0].count, 2u);

    OnlineSpeakerClusterer other;
    EXPECT_EQ(other.assign(axis(0)), 0u);
    EXPECT_EQ(other.assign(print_of({below, std::sqrt(1.0f - below * below)})), 1u);
    EXPECT_EQ(other.clusters().size(), 2u);
}

TEST(OnlineSpeakerClusterer, CentroidIsTheRenormalisedRunningMean) {
    OnlineSpeakerClusterer clusterer(8, 0.5f);
    ASSERT_EQ(clusterer.assign(print_of({0.6f, 0.8f})), 0u);
    ASSERT_EQ(clusterer.assign(print_of({0.8f, 0.6f})), 0u);
    // Mean (0.7, 0.7), renormalised.
    const auto &c = clusterer.clusters()[0].centroid;
    ASSERT_EQ(c.size(), Voiceprint::size);
    EXPECT_FLOAT_EQ(c[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(c[1], std::sqrt(0.5f));
    EXPECT_EQ(clusterer.clusters()[0].count, 2u);
    // The third member weighs a third: (2 * (s, s) + (1, 0)) / 3, renormalised.
    ASSERT_EQ(clusterer.assign(axis(0)), 0u);
    const double x = (2 * std::sqrt(0.5) + 1) / 3;
    const double y = 2 * std::sqrt(0.5) / 3;
    EXPECT_NEAR(c[0], x / std::hypot(x, y), 1e-6);
    EXPECT_NEAR(c[1], y / std::hypot(x, y), 1e-6);
    EXPECT_EQ(clusterer.clusters()[0].count, 3u);
    // A centroid averaged to nothing cannot be normalised and stays as averaged.
    OnlineSpeakerClusterer opposite(1, 0.92f);
    ASSERT_EQ(opposite.assign(axis(0)), 0u);
    Voiceprint minus = axis(0);
    minus.values[0] = -1.0f;
    ASSERT_EQ(opposite.assign(minus), 0u);
    EXPECT_EQ(opposite.clusters()[0].centroid[0], 0.0f);
}

TEST(OnlineSpeakerClusterer, CapsTheClustersAndPrefersTheLaterOnATie) {
    OnlineSpeakerClusterer clusterer;
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(clusterer.assign(axis(i)), i);
    // Equally far from clusters 2 and 5: the later one takes it, however low the similarity.
    const float h = std::sqrt(0.5f);
    Voiceprint between;
    between.values[2] = h;
    between.values[5] = h;
    EXPECT_EQ(clusterer.assign(between), 5u);
    // Orthogonal to every cluster: all tie at 0, the last one wins.
    EXPECT_EQ(clusterer.assign(axis(20)), 7u);
    EXPECT_EQ(clusterer.clusters().size(), 8u);

    // A tie below the cap founds a new cluster instead.
    OnlineSpeakerClusterer open;
    ASSERT_EQ(open.assign(axis(2)), 0u);
    ASSERT_EQ(open.assign(axis(5)), 1u);
    EXPECT_EQ(open.assign(between), 2u);
    // A tie at or above the threshold joins the later of the equal clusters.
    OnlineSpeakerClusterer low_threshold(8, 0.5f);
    ASSERT_EQ(low_threshold.assign(axis(0)), 0u);
    ASSERT_EQ(low_threshold.assign(axis(1)), 1u);
    EXPECT_EQ(low_threshold.assign(print_of({h, h})), 1u);
    EXPECT_EQ(low_threshold.clusters().size(), 2u);
}

} // namespace
} // namespace quillsong::meeting
