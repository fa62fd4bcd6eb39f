#pragma once

// Speakers without a model: a Voiceprint is a small spectral fingerprint of a speech segment,
// and an OnlineSpeakerClusterer groups the voiceprints of one track into at most a fixed number
// of speakers as the segments arrive.
//
// Thread contract: plain values; a clusterer is owned and used by the worker thread of its
// track. Nothing here blocks.

#include "meeting/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quillsong::meeting {

// 50 values of unit Euclidean length: the mean (0..23) and standard deviation (24..47) of the
// log energies of 24 bands from 120 Hz to 7.2 kHz over the voiced 25 ms frames, the mean of
// ln(1 + rms) (48) and the mean zero-crossing rate (49).
struct Voiceprint {
    static constexpr std::size_t bands = 24;
    static constexpr std::size_t size = 2 * bands + 2;
    // Segments shorter than this (500 ms) are refused; only the first 30 s is analysed.
    static constexpr std::size_t min_samples = 8000;
    static constexpr std::size_t max_samples = 480000;

    // From 16 kHz mono samples. Fails (Invalid) on a segment shorter than 500 ms, with fewer
    // than five voiced frames, or whose features cannot be normalised.
    static MeetingResult<Voiceprint> from_samples(std::span<const float> samples);

    std::array<float, size> values{};
};

// The band centre frequencies in Hz, geometrically spaced from 120 to 7,200.
const std::array<float, Voiceprint::bands> &voiceprint_band_centres();

// Scales the values to unit Euclidean length in place. Fails (Invalid) when a value is not
// finite or the length is at most the 32-bit float epsilon; the values are then unchanged.
MeetingResult<void> normalize_features(std::span<float> values);

struct Cluster {
    std::vector<float> centroid;
    std::uint64_t count = 0;
};

// Groups voiceprints by cosine similarity to running centroids: a voiceprint joins the most
// similar cluster (the later one on a tie) when the similarity reaches the threshold or no new
// cluster may be made, and founds a new cluster otherwise. Clusters are never removed or merged,
// so a cluster's index names the same speaker for the whole track.
class OnlineSpeakerClusterer {
public:
    static constexpr std::size_t default_max_clusters = 8;
    static constexpr float default_threshold = 0.92f;

    explicit OnlineSpeakerClusterer(std::size_t max_clusters = default_max_clusters,
                                    float threshold = default_threshold)
        : m_max_clusters(max_clusters), m_threshold(threshold) {}

    // The index of the cluster the voiceprint joined or founded.
    std::size_t assign(const Voiceprint &print);

    const std::vector<Cluster> &clusters() const { return m_clusters; }

private:
    std::vector<Cluster> m_clusters;
    std::size_t m_max_clusters;
    float m_threshold;
};

} // namespace quillsong::meeting
