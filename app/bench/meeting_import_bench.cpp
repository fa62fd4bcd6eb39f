// A two-hour import of two synthetic voices taking turns (bursts of 2 to 10 s with 0.8 s pauses),
// as a WAV and as a FLAC file, with the recogniser stubbed: the engine answers every segment at
// once. The import is taken apart in the same run, each stage adding one step to the one before:
// - decode: FFmpeg decoding alone, the baseline every import pays;
// - segment: + resampling to 16 kHz and speech segmentation;
// - voiceprint: + a voiceprint and a speaker for every segment;
// - import: the whole import, which adds storing every segment (one appended line and one
//   metadata save each) and publishing the page, with 0 and with 200 meetings already stored.
// The difference between two neighbouring stages is that step's cost; the goal is an import
// under 1.5 times decoding alone.

#include "app/meetings/audio_file_decoder.h"
#include "app/meetings/meeting_import.h"
#include "app/meetings/meeting_pipeline.h"
#include "app/meetings/meeting_service_handle.h"
#include "core/command.h"
#include "core/log.h"
#include "meeting/store.h"
#include "testing/meeting_audio.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

using namespace quillsong;
using namespace quillsong::meetings;
using quillsong::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t rate = 16000;
constexpr std::uint64_t total_samples = std::uint64_t{2} * 3600 * rate;

// Writes the conversation as 16-bit mono WAV without holding it in memory.
void write_conversation(const fs::path &path) {
    std::ofstream out(path, std::ios::binary);
    out << quillsong::testing::wav_header(static_cast<std::uint32_t>(total_samples * 2), rate);
    std::mt19937 random(7);
    std::vector<std::int16_t> buffer;
    std::uint64_t written = 0;
    bool low_voice = true;
    while (written < total_samples) {
        const double fundamental = low_voice ? 140.0 : 900.0;
        const auto burst = static_cast<std::uint64_t>((2.0 + random() % 81 / 10.0) * rate);
        const auto pause = static_cast<std::uint64_t>(0.8 * rate);
        buffer.clear();
        for (std::uint64_t i = 0; i < burst + pause && written + buffer.size() < total_samples; ++i)
            buffer.push_back(i < burst ? quillsong::testing::voice_sample(fundamental, i, rate)
                                       : std::int16_t{0});
        out.write(reinterpret_cast<const char *>(buffer.data()),
                  static_cast<std::streamsize>(buffer.size() * 2));
        written += buffer.size();
        low_voice = !low_voice;
    }
}

// The two files, made once for the whole run.
struct Files {
    TempDir dir;
    fs::path wav = dir / "two-hours.wav";
    fs::path flac = dir / "two-hours.flac";

    Files() {
        write_conversation(wav);
        auto made = run_command(Command{"/usr/bin/ffmpeg",
                                        {"-hide_banner", "-loglevel", "error", "-y", "-i",
                                         wav.string(), "-c:a", "flac", flac.string()},
                                        std::nullopt,
                                        std::nullopt},
                                600);
        if (!made || !made->success())
            std::fprintf(stderr, "ffmpeg could not make the FLAC file\n");
    }
    const fs::path &file(std::int64_t which) const { return which == 0 ? wav : flac; }
};

const Files &files() {
    static const Files made;
    return made;
}

template <class Each> bool decode_all(const fs::path &path, Each &&each) {
    auto decoder = AudioFileDecoder::open(path);
    if (!decoder)
        return false;
    for (;;) {
        auto block = decoder->next();
        if (!block || !*block)
            return static_cast<bool>(block);
        each(**block);
    }
}

const char *format_name(std::int64_t which) {
    return which == 0 ? "wav" : "flac";
}

void BM_Decode(benchmark::State &state) {
    const auto &path = files().file(state.range(0));
    for (auto _ : state) {
        std::uint64_t frames = 0;
        if (!decode_all(path, [&](const DecodedAudio &block) { frames += block.frames(); }))
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(frames);
    }
    state.SetLabel(format_name(state.range(0)));
}

void BM_DecodeSegment(benchmark::State &state) {
    const auto &path = files().file(state.range(0));
    for (auto _ : state) {
        meeting::LinearMonoResampler resampler;
        meeting::SpeechSegmenter segmenter;
        std::size_t segments = 0;
        decode_all(path, [&](const DecodedAudio &block) {
            auto mono = resampler.push(block.samples, block.channels, block.sample_rate);
            if (mono)
                segments += segmenter.push(*mono).size();
        });
        segments += segmenter.finish().size();
        state.counters["segments"] = static_cast<double>(segments);
    }
    state.SetLabel(format_name(state.range(0)));
}

void BM_DecodeSegmentVoiceprint(benchmark::State &state) {
    const auto &path = files().file(state.range(0));
    for (auto _ : state) {
        MeetingTrackPipeline track;
        track.source = meeting::SpeakerSource::Imported;
        std::size_t segments = 0;
        decode_all(path, [&](const DecodedAudio &block) {
            auto out = push_track_audio(track, block.samples, block.channels, block.sample_rate);
            if (out)
                segments += out->size();
        });
        auto last = close_track(track);
        segments += last ? last->size() : 0;
        state.counters["segments"] = static_cast<double>(segments);
        state.counters["speakers"] = static_cast<double>(track.clusterer.clusters().size());
    }
    state.SetLabel(format_name(state.range(0)));
}

// A store holding count short meetings besides the import.
struct Store {
    TempDir dir;
    std::optional<meeting::MeetingStore> store;
    std::shared_ptr<MeetingServiceHandle> handle = std::make_shared<MeetingServiceHandle>();

    explicit Store(std::int64_t count) {
        store.emplace(*meeting::MeetingStore::open(dir / "meetings"));
        for (std::int64_t i = 0; i < count; ++i) {
            auto m = store->create({fmt::format("Meeting {}", i),
                                    "en",
                                    meeting::LiveSource{true, false},
                                    1760000000000,
                                    {}});
            if (!m)
                continue;
            m->speakers.push_back({"you", "You", meeting::SpeakerSource::Microphone});
            for (std::uint64_t s = 1; s <= 20; ++s) {
                m->transcript.push_back({s, s * 5000, s * 5000 + 4000, "you",
                                         meeting::SpeakerSource::Microphone,
                                         "We reviewed the release plan for next week."});
                (void)store->append_segment(m->id, m->transcript.back());
            }
            m->segment_count = m->transcript.size();
            m->status = meeting::MeetingStatus::Completed;
            (void)store->save(*m);
        }
        handle->catalogue().reload(*store);
    }
};

void BM_Import(benchmark::State &state) {
    const auto &path = files().file(state.range(0));
    Store stored(state.range(1));
    const std::atomic<bool> cancel{false};
    SegmentPoster engine = [](MeetingSegmentRequest request)
        -> std::expected<void, TrySendError<MeetingSegmentRequest>> {
        request.reply.send(std::string("We reviewed the release plan for next week."));
        return {};
    };
    for (auto _ : state) {
        MeetingPipeline::Options options{*stored.store, stored.handle, engine, nullptr, nullptr};
        auto imported = import_meeting_audio(std::move(options), {path, "Import", "en"}, cancel);
        if (!imported)
            state.SkipWithError(imported.error().c_str());
        state.PauseTiming();
        if (auto id = stored.handle->catalogue().rows().front().id; !id.empty()) {
            state.counters["lines"] =
                static_cast<double>(stored.handle->catalogue().rows().front().segment_count);
            (void)stored.store->delete_meeting(id);
            stored.handle->catalogue().remove(id);
        }
        state.ResumeTiming();
    }
    state.SetLabel(fmt::format("{}, {} stored", format_name(state.range(0)), state.range(1)));
}

// Each iteration takes seconds: one is enough, and the stages' order within the run keeps the
// comparison fair (same cache state for the file).
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeSegment)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeSegmentVoiceprint)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Import)
    ->Args({0, 0})
    ->Args({0, 200})
    ->Args({1, 0})
    ->Args({1, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
