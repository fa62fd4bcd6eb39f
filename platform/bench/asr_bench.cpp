// Recognition through our wrapper against the same calls made directly on the library's C API,
// on the same synthetic SenseVoice-shaped model in the same run: creating a recogniser, and
// decoding one utterance (espeak-ng's sentence, 3.5 s). The wrapper should add nothing
// measurable. Then the cleaner chain on a long transcript, against a bare decode-and-re-encode
// pass over the same text (the least any per-character cleaner has to do).

#include "core/unicode.h"
#include "platform/asr.h"
#include "platform/cleaner.h"
#include "testing/synthetic_models.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace quillsong;
namespace qt = quillsong::testing;

namespace {

// Holds what the recogniser benchmarks share: the library's function table, the models and the
// speech samples. The two paths are kept as string members because direct_config hands out
// pointers into them, so a configuration is valid only while the fixture lives and the strings
// stay unchanged.
struct Fixture {
    Fixture() {
        auto loaded = load_sherpa_onnx();
        auto made = qt::synthetic_models();
        auto sentence = qt::spoken_sentence_16k();
        // The message names the first failure in the order library, models, sentence. The exit
        // ends the whole executable, but only a run that includes a recogniser benchmark builds
        // the fixture and can get here.
        if (!loaded || !made || !sentence) {
            std::fprintf(stderr, "asr benchmark set-up failed: %s\n",
                         !loaded ? loaded.error().c_str()
                                 : (!made ? made.error().c_str() : sentence.error().c_str()));
            std::exit(1);
        }
        api = *loaded;
        models = *made;
        speech = std::move(*sentence);
        model = (models.sense_voice_dir() / "model.int8.onnx").string();
        tokens = (models.sense_voice_dir() / "tokens.txt").string();
    }

    // The configuration the wrapper builds, written out by hand as a direct caller would.
    SherpaOnnxOfflineRecognizerConfig direct_config() const {
        // Value-initialised, so each field not assigned below reaches the library as zero or null.
        SherpaOnnxOfflineRecognizerConfig c{};
        c.feat_config.sample_rate = 16000;
        c.feat_config.feature_dim = 80;
        c.model_config.sense_voice.model = model.c_str();
        c.model_config.sense_voice.language = "auto";
        c.model_config.sense_voice.use_itn = 1;
        c.model_config.tokens = tokens.c_str();
        c.model_config.num_threads = 1;
        c.model_config.provider = "cpu";
        c.decoding_method = "greedy_search";
        c.max_active_paths = 4;
        return c;
    }

    const SherpaOnnxApi *api = nullptr;
    qt::SyntheticModels models;
    std::vector<float> speech;
    std::string model;
    std::string tokens;
};

Fixture &fixture() {
    // Built on the first call and kept until exit. Callers fetch it before their timing loop, so
    // loading the library and making the models is not measured.
    static Fixture f;
    return f;
}

const ModelEntry &sense_voice_entry() {
    // Relies on the catalogue holding this id.
    return *find_catalogue_entry("sensevoice");
}

void BM_CreateRecognizer_Direct(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        // Filled in again for each iteration, so the cost of preparing the configuration is part
        // of the direct time too.
        const auto config = f.direct_config();
        const auto *recognizer = f.api->CreateOfflineRecognizer(&config);
        if (recognizer == nullptr)
            state.SkipWithError("create failed");
        f.api->DestroyOfflineRecognizer(recognizer);
    }
}
BENCHMARK(BM_CreateRecognizer_Direct)->Unit(benchmark::kMillisecond);

void BM_CreateRecognizer_Wrapper(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        auto asr =
            build_recognizer(*f.api, sense_voice_entry(), f.models.sense_voice_dir(), "en", 1);
        if (!asr)
            state.SkipWithError(asr.error().c_str());
        // The recogniser goes out of scope at the end of each iteration, so its destruction is
        // timed here just as the explicit destroy call is in the direct benchmark.
        benchmark::DoNotOptimize(asr);
    }
}
BENCHMARK(BM_CreateRecognizer_Wrapper)->Unit(benchmark::kMillisecond);

void BM_Transcribe_Direct(benchmark::State &state) {
    Fixture &f = fixture();
    const auto config = f.direct_config();
    // Created outside the loop, so only the work for one utterance is timed: stream, samples,
    // decoding and result.
    const auto *recognizer = f.api->CreateOfflineRecognizer(&config);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto *stream = f.api->CreateOfflineStream(recognizer);
        f.api->AcceptWaveformOffline(stream, 16000, f.speech.data(),
                                     static_cast<std::int32_t>(f.speech.size()));
        f.api->DecodeOfflineStream(recognizer, stream);
        const char *json = f.api->GetOfflineStreamResultAsJson(stream);
        // The direct path only measures the length of the JSON and does not parse it, so whatever
        // the wrapper does to extract the text counts as its overhead. The sum is consumed after
        // the loop to keep the compiler from dropping the read.
        bytes += std::strlen(json);
        // The string was allocated by the library and has to go back through its own function.
        f.api->DestroyOfflineStreamResultJson(json);
        f.api->DestroyOfflineStream(stream);
    }
    benchmark::DoNotOptimize(bytes);
    f.api->DestroyOfflineRecognizer(recognizer);
}
BENCHMARK(BM_Transcribe_Direct)->Unit(benchmark::kMillisecond);

void BM_Transcribe_Wrapper(benchmark::State &state) {
    Fixture &f = fixture();
    auto asr = build_recognizer(*f.api, sense_voice_entry(), f.models.sense_voice_dir(), "en", 1);
    if (!asr) {
        state.SkipWithError(asr.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto text = (*asr)->transcribe(f.speech, 16000);
        if (!text)
            state.SkipWithError("transcription failed");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Transcribe_Wrapper)->Unit(benchmark::kMillisecond);

// Both paths in one loop, alternating, so that load from elsewhere on the machine falls on both
// alike: the counters give each path's mean time per utterance and the wrapper's ratio to direct.
void BM_Transcribe_Alternating(benchmark::State &state) {
    Fixture &f = fixture();
    const auto config = f.direct_config();
    const auto *recognizer = f.api->CreateOfflineRecognizer(&config);
    auto asr = build_recognizer(*f.api, sense_voice_entry(), f.models.sense_voice_dir(), "en", 1);
    if (recognizer == nullptr || !asr) {
        state.SkipWithError("create failed");
        return;
    }
    using Clock = std::chrono::steady_clock;
    // Totals over all iterations; they are divided by the iteration count only at the end.
    Clock::duration direct{};
    Clock::duration wrapper{};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto *stream = f.api->CreateOfflineStream(recognizer);
        f.api->AcceptWaveformOffline(stream, 16000, f.speech.data(),
                                     static_cast<std::int32_t>(f.speech.size()));
        f.api->DecodeOfflineStream(recognizer, stream);
        const char *json = f.api->GetOfflineStreamResultAsJson(stream);
        bytes += std::strlen(json);
        f.api->DestroyOfflineStreamResultJson(json);
        f.api->DestroyOfflineStream(stream);
        // One reading ends the direct span and starts the wrapper's, so nothing falls between
        // them. Freeing the result and the stream counts as direct time, while the wrapper's text
        // is destroyed after the last reading and counts for neither.
        const auto middle = Clock::now();
        auto text = (*asr)->transcribe(f.speech, 16000);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(text);
        direct += middle - start;
        wrapper += end - middle;
    }
    benchmark::DoNotOptimize(bytes);
    f.api->DestroyOfflineRecognizer(recognizer);
    const auto ms = [&](Clock::duration d) {
        // The mean per utterance: 2,000 ms in total over 40 iterations gives 50 ms. The
        // benchmark's own reported time covers both paths, so it is roughly the sum of the two
        // counters.
        return std::chrono::duration<double, std::milli>(d).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["direct_ms"] = ms(direct);
    state.counters["wrapper_ms"] = ms(wrapper);
    // The iteration count cancels out, so this is the ratio of the totals: 51 ms against 50 ms
    // gives 1.02, and 1.0 means no overhead.
    state.counters["wrapper/direct"] = ms(wrapper) / ms(direct);
}
// Asks for at least two seconds of iterations, which steadies the two means.
BENCHMARK(BM_Transcribe_Alternating)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// About 100 KB of dictated text: mixed case, spelled letters, full-width marks, CJK and spaces.
const std::string &long_transcript() {
    static const std::string text = [] {
        const std::string pieces[] = {
            "so we met at the u s embassy and then ",
            "the report said。next ",
            "日本 語 の テスト ",
            "it costs 5 dollars，really  ",
            "e.g. this stays lower case. another one",
            " and ß becomes capitals？ ",
        };
        std::string out;
        // The limit is in bytes, not characters. Pieces are appended whole, so the text ends
        // slightly above 100,000 bytes and no multi-byte character is cut.
        for (std::size_t i = 0; out.size() < 100'000; ++i)
            out += pieces[i % std::size(pieces)];
        return out;
    }();
    return text;
}

void BM_CleanerChain_Baseline(benchmark::State &state) {
    const std::string &text = long_transcript();
    for (auto _ : state) {
        std::string out;
        // Re-encoding valid UTF-8 gives the same number of bytes, so the output never has to grow
        // inside the loop.
        out.reserve(text.size());
        for (std::size_t pos = 0; pos < text.size();) {
            const auto decoded = unicode::decode(text, pos);
            unicode::append_utf8(out, decoded.code_point);
            // Moves on by the bytes just consumed: 1 for an ASCII letter, 3 for a character such
            // as 日.
            pos += decoded.length;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanerChain_Baseline)->Unit(benchmark::kMicrosecond);

void BM_CleanerChain(benchmark::State &state) {
    const std::string &text = long_transcript();
    AcronymCollapser acronyms;
    Normalizer normalizer;
    JapaneseSpaceCollapser japanese;
    // The order matters, as each cleaner works on the output of the one before. They are built
    // once, so their construction is not timed.
    TextCleaner *chain[] = {&acronyms, &normalizer, &japanese};
    for (auto _ : state) {
        // Starts from the raw transcript each time; otherwise the second iteration would be
        // cleaning text that is already clean. The copy is part of the measured time.
        std::string out = text;
        for (TextCleaner *cleaner : chain)
            out = cleaner->clean(out).value();
        benchmark::DoNotOptimize(out);
    }
    // Counts input bytes even where cleaning changes the length, so the throughput compares
    // directly with the baseline's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanerChain)->Unit(benchmark::kMicrosecond);

} // namespace

// Defines main, so another one in any file linked into the same executable would be a duplicate
// definition.
BENCHMARK_MAIN();
