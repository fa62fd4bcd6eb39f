// What the audio side of a two-hour meeting import costs: resampling a 48 kHz stereo stream to
// 16 kHz mono, cutting it into speech segments and fingerprinting every segment, reported as
// audio seconds per compute second ("audio_s_per_s"). The baseline is one plain pass summing the
// same samples (the memory bandwidth floor).
//
// The stream is two synthetic voices taking turns in bursts of 2 to 10 s with 0.8 s pauses. One
// minute of it is rendered once and fed 120 times, so that the two hours fit in memory.

#include "meeting/audio.h"
#include "meeting/diarization.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

using namespace quillsong::meeting;

namespace {

constexpr std::uint32_t source_rate = 48000;
constexpr std::uint32_t source_channels = 2;
constexpr std::size_t minute_frames = 60 * source_rate;
constexpr int minutes = 120;
constexpr double stream_seconds = minutes * 60.0;
// A decoder's typical block.
constexpr std::size_t block_frames = 1024;

// One voice: a buzz of five harmonics at its pitch, with a slow syllable-like swell.
double voice(double t, double pitch, double brightness) {
    double v = 0.0;
    for (int h = 1; h <= 5; ++h)
        v += std::sin(2 * std::numbers::pi * pitch * h * t) * std::pow(brightness, h - 1);
    return v * (0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4.0 * t));
}

const std::vector<float> &one_minute() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(minute_frames * source_channels);
        std::uint32_t state = 2463534242u;
        std::size_t frame = 0;
        int turn = 0;
        while (frame < minute_frames) {
            const std::size_t burst = (2 + (turn * 3) % 9) * source_rate;
            const std::size_t pause = source_rate * 8 / 10;
            const bool low = turn % 2 == 0;
            for (std::size_t i = 0; i < burst + pause && frame < minute_frames; ++i, ++frame) {
                const double t = static_cast<double>(i) / source_rate;
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const double noise = (static_cast<double>(state % 20001) / 10000.0 - 1.0) * 0.002;
                const double speech =
                    i < burst ? (low ? 0.25 * voice(t, 110.0, 0.7) : 0.18 * voice(t, 210.0, 0.4))
                              : 0.0;
                out[frame * 2] = static_cast<float>(speech + noise);
                out[frame * 2 + 1] = static_cast<float>(0.9 * speech - noise);
            }
            ++turn;
        }
        return out;
    }();
    return samples;
}

template <class Fn> void for_each_block(Fn &&fn) {
    const auto &minute = one_minute();
    const std::span<const float> all(minute);
    for (int m = 0; m < minutes; ++m)
        for (std::size_t at = 0; at < all.size(); at += block_frames * source_channels)
            fn(all.subspan(at, std::min(block_frames * source_channels, all.size() - at)));
}

void report(benchmark::State &state, std::size_t segments) {
    state.counters["audio_s_per_s"] =
        benchmark::Counter(stream_seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["segments"] = static_cast<double>(segments);
}

void BM_PlainPass(benchmark::State &state) {
    for (auto _ : state) {
        // Eight independent sums, so that the pass waits on memory rather than on one chain of
        // additions.
        std::array<float, 8> sums{};
        for_each_block([&](std::span<const float> block) {
            for (std::size_t i = 0; i < block.size(); ++i)
                sums[i % 8] += block[i];
        });
        benchmark::DoNotOptimize(sums);
    }
    report(state, 0);
}

void BM_ResampleAndSegment(benchmark::State &state) {
    std::size_t count = 0;
    for (auto _ : state) {
        LinearMonoResampler resampler;
        SpeechSegmenter segmenter;
        count = 0;
        for_each_block([&](std::span<const float> block) {
            auto mono = resampler.push(block, source_channels, source_rate);
            count += segmenter.push(*mono).size();
        });
        count += segmenter.push(resampler.finish()).size();
        count += segmenter.finish().size();
    }
    report(state, count);
}

// The segments of the whole stream, cut once for the voiceprint benchmark.
const std::vector<SpeechSegment> &stream_segments() {
    static const std::vector<SpeechSegment> segments = [] {
        LinearMonoResampler resampler;
        SpeechSegmenter segmenter;
        std::vector<SpeechSegment> out;
        const auto keep = [&](std::vector<SpeechSegment> more) {
            out.insert(out.end(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
        };
        for_each_block([&](std::span<const float> block) {
            keep(segmenter.push(*resampler.push(block, source_channels, source_rate)));
        });
        keep(segmenter.push(resampler.finish()));
        keep(segmenter.finish());
        return out;
    }();
    return segments;
}

void BM_Voiceprints(benchmark::State &state) {
    const auto &segments = stream_segments();
    for (auto _ : state) {
        OnlineSpeakerClusterer clusterer;
        for (const auto &segment : segments)
            if (auto print = Voiceprint::from_samples(segment.samples))
                benchmark::DoNotOptimize(clusterer.assign(*print));
    }
    report(state, segments.size());
}

void BM_WholePipeline(benchmark::State &state) {
    std::size_t count = 0;
    for (auto _ : state) {
        LinearMonoResampler resampler;
        SpeechSegmenter segmenter;
        OnlineSpeakerClusterer clusterer;
        count = 0;
        const auto fingerprint = [&](const std::vector<SpeechSegment> &segments) {
            for (const auto &segment : segments)
                if (auto print = Voiceprint::from_samples(segment.samples))
                    benchmark::DoNotOptimize(clusterer.assign(*print));
            count += segments.size();
        };
        for_each_block([&](std::span<const float> block) {
            fingerprint(segmenter.push(*resampler.push(block, source_channels, source_rate)));
        });
        fingerprint(segmenter.push(resampler.finish()));
        fingerprint(segmenter.finish());
    }
    report(state, count);
}

} // namespace

BENCHMARK(BM_PlainPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResampleAndSegment)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Voiceprints)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WholePipeline)->Unit(benchmark::kMillisecond)->Iterations(1);
