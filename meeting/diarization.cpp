/*
 * Turns speech samples into unit-length feature vectors and groups those vectors into speakers as
 * they arrive. Voiceprint::from_samples cuts the audio into overlapping frames, drops the quiet
 * ones and averages band powers, level and zero crossings over the rest. normalize_features then
 * scales the result to length one, which lets OnlineSpeakerClusterer::assign use a plain dot
 * product as cosine similarity. The window, band centres and filter coefficients are tables built
 * on first use and shared by later calls. The clusterer keeps state between calls, so the order in
 * which prints are assigned affects the grouping.
 */
#include "meeting/diarization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quillsong::meeting {
namespace {

// 25 ms at 16 kHz. The literals 399.0, 160000.0 and 400.0 further down are derived from this
// length and must change with it.
constexpr std::size_t frame_samples = 400;
// 20 ms, so neighbouring frames share 80 samples.
constexpr std::size_t frame_step = 320;
constexpr float voiced_rms = 0.004f;
constexpr std::size_t min_voiced_frames = 5;
constexpr std::size_t bands = Voiceprint::bands;

using Window = std::array<float, frame_samples>;
using BandArray = std::array<float, bands>;

// Dividing by 399, the last index, makes the window symmetric and brings it to zero at both ends.
const Window &hann_window() {
    static const Window window = [] {
        Window w{};
        for (std::size_t n = 0; n < frame_samples; ++n)
            w[n] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / 399.0));
        return w;
    }();
    return window;
}

// One factor 2 cos(2 pi f / 16000) per band, so the powers are only right for 16 kHz input. The
// 120 Hz band gets about 1.9978.
const BandArray &goertzel_coefficients() {
    static const BandArray coefficients = [] {
        BandArray c{};
        const auto &centres = voiceprint_band_centres();
        for (std::size_t k = 0; k < bands; ++k)
            c[k] = static_cast<float>(
                2.0 * std::cos(2.0 * std::numbers::pi * static_cast<double>(centres[k]) / 16000.0));
        return c;
    }();
    return coefficients;
}

// The Goertzel powers of all bands over one Hann-windowed frame. The bands advance in lock-step
// over contiguous arrays, so the compiler turns the inner loop into vector instructions; each
// band still sees exactly the scalar recurrence.
BandArray band_powers(std::span<const float> frame) {
    // The frame is indexed without a check, so it must hold at least frame_samples values.
    const Window &w = hann_window();
    const BandArray &c = goertzel_coefficients();
    BandArray s1{};
    BandArray s2{};
    for (std::size_t n = 0; n < frame_samples; ++n) {
        const float x = frame[n] * w[n];
        for (std::size_t k = 0; k < bands; ++k) {
            const float s0 = x + c[k] * s1[k] - s2[k];
            // The old s1 has to move to s2 before s1 is overwritten.
            s2[k] = s1[k];
            s1[k] = s0;
        }
    }
    BandArray power{};
    // Gives the squared magnitude directly from the last two states, without a complex result.
    // Rounding can leave a tiny negative value, which the caller clamps to zero.
    for (std::size_t k = 0; k < bands; ++k)
        power[k] = s1[k] * s1[k] + s2[k] * s2[k] - c[k] * s1[k] * s2[k];
    return power;
}

} // namespace

// The centres are spaced geometrically, each about 1.195 times the one before: k = 0 gives 120 Hz
// and k = 23 gives 7,200 Hz, below the 8,000 Hz limit of 16 kHz audio.
const std::array<float, Voiceprint::bands> &voiceprint_band_centres() {
    static const BandArray centres = [] {
        BandArray f{};
        for (std::size_t k = 0; k < bands; ++k)
            f[k] = static_cast<float>(120.0 * std::pow(60.0, static_cast<double>(k) / 23.0));
        return f;
    }();
    return centres;
}

MeetingResult<Voiceprint> Voiceprint::from_samples(std::span<const float> samples) {
    if (samples.size() < min_samples)
        return fail(MeetingError::invalid("speaker segment is shorter than 500 ms"));
    // Audio beyond max_samples has no influence on the print.
    samples = samples.first(std::min(samples.size(), max_samples));

    std::array<double, bands> band_sum{};
    std::array<double, bands> band_square_sum{};
    double level_sum = 0.0;
    double crossing_sum = 0.0;
    std::size_t voiced = 0;
    // Only whole frames count. With 8,000 samples there are 24 frames, the last starting at 7,360,
    // and the final 240 samples go unused.
    for (std::size_t start = 0; start + frame_samples <= samples.size(); start += frame_step) {
        const auto frame = samples.subspan(start, frame_samples);
        double square_sum = 0.0;
        for (const float x : frame)
            square_sum += static_cast<double>(x) * static_cast<double>(x);
        const auto rms = static_cast<float>(std::sqrt(square_sum / frame_samples));
        // Quiet frames would pull the averages towards silence. A NaN sample makes this comparison
        // false, so its frame is kept and normalize_features later rejects the print.
        if (rms < voiced_rms)
            continue;

        std::size_t crossings = 0;
        for (std::size_t n = 0; n + 1 < frame_samples; ++n)
            crossings += std::signbit(frame[n]) != std::signbit(frame[n + 1]) ? 1 : 0;

        const BandArray power = band_powers(frame);
        for (std::size_t k = 0; k < bands; ++k) {
            // 160000 is the frame length squared. log1p compresses the range and maps an empty
            // band to exactly 0.
            const double value =
                std::log1p(static_cast<double>(std::max(power[k], 0.0f)) / 160000.0);
            band_sum[k] += value;
            band_square_sum[k] += value * value;
        }
        level_sum += std::log1p(static_cast<double>(rms));
        // The rate is per sample of the frame, although a frame has one pair fewer.
        crossing_sum += static_cast<double>(crossings) / 400.0;
        ++voiced;
    }
    if (voiced < min_voiced_frames)
        return fail(MeetingError::invalid("speaker segment contains too little voiced audio"));

    const auto count = static_cast<double>(voiced);
    Voiceprint print;
    for (std::size_t k = 0; k < bands; ++k) {
        const double mean = band_sum[k] / count;
        print.values[k] = static_cast<float>(mean);
        // Standard deviation as the root of the mean square minus the squared mean: values 1 and 3
        // give 5 - 4, so 1. The clamp keeps a rounding error below zero from becoming NaN.
        print.values[bands + k] =
            static_cast<float>(std::sqrt(std::max(band_square_sum[k] / count - mean * mean, 0.0)));
    }
    print.values[2 * bands] = static_cast<float>(level_sum / count);
    print.values[2 * bands + 1] = static_cast<float>(crossing_sum / count);
    TRY(normalize_features(print.values));
    return print;
}

// Scales in place, so 3 and 4 become 0.6 and 0.8. All checks come before the first write, so on
// failure the values are unchanged.
MeetingResult<void> normalize_features(std::span<float> values) {
    double square_sum = 0.0;
    for (const float v : values) {
        if (!std::isfinite(v))
            return fail(MeetingError::invalid("speaker features are not finite"));
        square_sum += static_cast<double>(v) * static_cast<double>(v);
    }
    const double norm = std::sqrt(square_sum);
    // Also catches empty and all-zero input, which would otherwise divide by zero.
    if (norm <= static_cast<double>(std::numeric_limits<float>::epsilon()))
        return fail(MeetingError::invalid("speaker features have no energy"));
    for (float &v : values)
        v = static_cast<float>(static_cast<double>(v) / norm);
    return {};
}

// Returns the index of the chosen cluster. Clusters are only appended here, so an index returned
// earlier keeps its meaning.
std::size_t OnlineSpeakerClusterer::assign(const Voiceprint &print) {
    const auto similarity = [&](const Cluster &cluster) {
        const std::size_t n = std::min(cluster.centroid.size(), print.values.size());
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            dot += static_cast<double>(cluster.centroid[i]) * static_cast<double>(print.values[i]);
        return static_cast<float>(dot);
    };

    if (!m_clusters.empty()) {
        std::size_t best = 0;
        float best_similarity = similarity(m_clusters[0]);
        for (std::size_t i = 1; i < m_clusters.size(); ++i) {
            const float s = similarity(m_clusters[i]);
            // On equal similarity the later cluster wins.
            if (s >= best_similarity) {
                best = i;
                best_similarity = s;
            }
        }
        // Once the cluster limit is reached, a print joins its nearest cluster however low the
        // similarity is.
        if (best_similarity >= m_threshold || m_clusters.size() >= m_max_clusters) {
            Cluster &cluster = m_clusters[best];
            ++cluster.count;
            const auto count = static_cast<float>(cluster.count);
            const std::size_t n = std::min(cluster.centroid.size(), print.values.size());
            for (std::size_t i = 0; i < n; ++i)
                cluster.centroid[i] =
                    (cluster.centroid[i] * (count - 1.0f) + print.values[i]) / count;
            // A centroid that cannot be normalised stays as averaged; it still compares.
            (void)normalize_features(cluster.centroid);
            return best;
        }
    }
    m_clusters.push_back(Cluster{{print.values.begin(), print.values.end()}, 1});
    return m_clusters.size() - 1;
}

} // namespace quillsong::meeting
