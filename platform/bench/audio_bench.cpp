// The microphone data path: whole-callback throughput per sample format, the resampler alone
// against libsamplerate's linear converter and libsoxr on the same data, and the worst time of
// one 10 ms block over a 605-second recording against the block period (with the old growth by
// doubling as the baseline).

#include "platform/audio_data_path.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quillsong::audio {
namespace {

template <class T> std::vector<T> noise(std::size_t count, double full_scale) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    std::vector<T> out(count);
    for (auto &v : out)
        v = static_cast<T>(dist(rng) * full_scale);
    return out;
}

struct Stream {
    std::shared_ptr<Guarded<CaptureBuffer>> buffer = std::make_shared<Guarded<CaptureBuffer>>();
    std::shared_ptr<CallbackSeen> seen =
        std::make_shared<CallbackSeen>(std::make_shared<StartWakeup>());
    std::shared_ptr<std::atomic<std::uint16_t>> level =
        std::make_shared<std::atomic<std::uint16_t>>(0);
};

// 10 ms blocks of one format through the whole callback: conversion, mixdown, resampling into
// the buffer, level. The buffer starts over whenever it fills.
template <SampleFormat F, class T>
void run_callback(benchmark::State &state, std::uint32_t rate, std::size_t channels,
                  double full_scale) {
    Stream s;
    s.buffer->with_lock([](CaptureBuffer &b) { b.reset(); });
    const DictationStreamState callback_state{s.buffer, s.seen, s.level, channels, rate};
    const std::size_t frames = rate / 100;
    const auto block = noise<T>(frames * channels, full_scale);
    for (auto _ : state) {
        dictation_input_callback<F>(callback_state, block.data(), block.size());
        if (s.buffer->with_lock(
                [](CaptureBuffer &b) { return b.samples.size() > capture_cap - 8000; }))
            s.buffer->with_lock([](CaptureBuffer &b) { b.reset(); });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * frames), benchmark::Counter::kIsRate);
    // The floor: 1 means just real time.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations() * frames) / rate, benchmark::Counter::kIsRate);
}
#define QUILLSONG_CALLBACK_BENCH(name, format, type, rate, channels, full_scale)                   \
    void BM_Callback_##name(benchmark::State &state) {                                             \
        run_callback<SampleFormat::format, type>(state, rate, channels, full_scale);               \
    }                                                                                              \
    BENCHMARK(BM_Callback_##name);
QUILLSONG_CALLBACK_BENCH(I16_stereo_48k, I16, std::int16_t, 48000, 2, 65536.0)
QUILLSONG_CALLBACK_BENCH(F32_mono_44k1, F32, float, 44100, 1, 1.0)
QUILLSONG_CALLBACK_BENCH(I24_stereo_96k, I24, std::int32_t, 96000, 2, 16777216.0)
QUILLSONG_CALLBACK_BENCH(F32_8ch_192k, F32, float, 192000, 8, 1.0)
QUILLSONG_CALLBACK_BENCH(U8_mono_8k, U8, std::uint8_t, 8000, 1, 255.0)
QUILLSONG_CALLBACK_BENCH(I32_stereo_48k, I32, std::int32_t, 48000, 2, 4294967296.0)
QUILLSONG_CALLBACK_BENCH(F64_stereo_48k, F64, double, 48000, 2, 1.0)
QUILLSONG_CALLBACK_BENCH(U16_stereo_48k, U16, std::uint16_t, 48000, 2, 65535.0)
#undef QUILLSONG_CALLBACK_BENCH

// One second of 48 kHz mono floats, resampled to 16 kHz in 10 ms blocks.
const std::vector<float> &resampler_input() {
    static const auto input = noise<float>(48000, 1.0);
    return input;
}

void set_resampler_counters(benchmark::State &state) {
    const auto frames = static_cast<double>(state.iterations() * resampler_input().size());
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void BM_Resample_Ours(benchmark::State &state) {
    CaptureBuffer buffer;
    buffer.reset();
    for (auto _ : state) {
        for (const float x : resampler_input())
            buffer.push(x, 48000);
        benchmark::DoNotOptimize(buffer.samples.data());
        if (buffer.samples.size() > capture_cap - 20000)
            buffer.reset();
    }
    set_resampler_counters(state);
}
BENCHMARK(BM_Resample_Ours);

void BM_Resample_LibsamplerateBaseline(benchmark::State &state) {
    int error = 0;
    SRC_STATE *src = src_new(static_cast<int>(state.range(0)), 1, &error);
    std::vector<float> out(200);
    const auto &in = resampler_input();
    for (auto _ : state) {
        src_reset(src);
        for (std::size_t at = 0; at < in.size(); at += 480) {
            SRC_DATA data{};
            data.data_in = in.data() + at;
            data.input_frames = 480;
            data.data_out = out.data();
            data.output_frames = static_cast<long>(out.size());
            data.src_ratio = 16000.0 / 48000.0;
            src_process(src, &data);
            benchmark::DoNotOptimize(out.data());
        }
    }
    src_delete(src);
    set_resampler_counters(state);
}
BENCHMARK(BM_Resample_LibsamplerateBaseline)
    ->Arg(SRC_LINEAR)
    ->Arg(SRC_SINC_FASTEST)
    ->ArgName("converter");

void BM_Resample_SoxrBaseline(benchmark::State &state) {
    const auto quality = soxr_quality_spec(static_cast<unsigned long>(state.range(0)), 0);
    const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    std::vector<float> out(200);
    const auto &in = resampler_input();
    for (auto _ : state) {
        soxr_error_t error = nullptr;
        soxr_t soxr = soxr_create(48000, 16000, 1, &error, &io, &quality, nullptr);
        for (std::size_t at = 0; at < in.size(); at += 480) {
            std::size_t done_in = 0;
            std::size_t done_out = 0;
            soxr_process(soxr, in.data() + at, 480, &done_in, out.data(), out.size(), &done_out);
            benchmark::DoNotOptimize(out.data());
        }
        soxr_delete(soxr);
    }
    set_resampler_counters(state);
}
BENCHMARK(BM_Resample_SoxrBaseline)->Arg(SOXR_QQ)->Arg(SOXR_LQ)->Arg(SOXR_HQ)->ArgName("quality");

// 605 s of 10 ms I16 stereo 48 kHz blocks, each timed, the whole recording repeated. On a busy
// machine a block is sometimes preempted; that happens at random blocks, while a stall of the
// code itself happens at the same block in every repetition. So besides the raw worst time the
// benchmark reports the worst over blocks of each block's fastest repetition. With the
// reservation (ours) no block reallocates; the baseline drops it, so the buffer grows by
// doubling under the lock as it used to.
void worst_block(benchmark::State &state, bool reserve) {
    Stream s;
    const DictationStreamState callback_state{s.buffer, s.seen, s.level, 2, 48000};
    const auto block = noise<std::int16_t>(960, 65536.0);
    constexpr std::size_t block_count = 60'500;
    std::vector<double> fastest(block_count, std::numeric_limits<double>::infinity());
    std::vector<double> times(block_count);
    double worst = 0.0;
    double p999 = 0.0;
    for (auto _ : state) {
        s.buffer->with_lock([&](CaptureBuffer &b) {
            b.reset();
            if (!reserve)
                std::vector<float>().swap(b.samples);
        });
        for (std::size_t i = 0; i < block_count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            dictation_input_callback<SampleFormat::I16>(callback_state, block.data(), block.size());
            times[i] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            fastest[i] = std::min(fastest[i], times[i]);
        }
        std::sort(times.begin(), times.end());
        worst = std::max(worst, times.back());
        p999 = std::max(p999, times[block_count * 999 / 1000]);
    }
    state.counters["worst_ms"] = worst;
    state.counters["repeatable_worst_ms"] = *std::max_element(fastest.begin(), fastest.end());
    state.counters["p99.9_ms"] = p999;
    state.counters["period_ms"] = 10.0;
}

void BM_WorstBlock_Reserved(benchmark::State &state) {
    worst_block(state, true);
}
BENCHMARK(BM_WorstBlock_Reserved)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_WorstBlock_DoublingBaseline(benchmark::State &state) {
    worst_block(state, false);
}
BENCHMARK(BM_WorstBlock_DoublingBaseline)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quillsong::audio

// Every file of platform/bench goes into one executable, whose main is in asr_bench.cpp.
