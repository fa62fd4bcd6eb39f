// From the release of the talk key to the last character of the dictation in a GTK3 entry, with
// the real program on the rigs and the synthetic SenseVoice-shaped model, split by the program's
// own debug record into capture stop, recognition, cleaning and delivery (typing). "overhead" is
// what the whole takes beyond recognition and typing: the key's way to the engine, the stop, the
// cleaning, the totals, and the time until the entry shows the text. The baseline in the same
// run is recognition alone: the same sentence through the same recogniser in this process.

#include "core/model_catalogue.h"
#include "platform/asr.h"
#include "testing/dictation_rig.h"
#include "testing/synthetic_models.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

using namespace quillsong;
namespace qt = quillsong::testing;

namespace {

const qt::DictationBuild program_build{QUILLSONG_E2E_PROGRAM, QUILLSONG_E2E_CA_FILE,
                                       QUILLSONG_E2E_MODEL_PORT, QUILLSONG_E2E_MODEL_DIR};

[[noreturn]] void give_up(const std::string &why) {
    std::fprintf(stderr, "dictation latency benchmark: %s\n", why.c_str());
    std::exit(1);
}

struct Split {
    double capture_stop = 0, recognition = 0, cleaning = 0, delivery = 0;
};

// The last timing record of the log.
std::optional<Split> last_split(const std::string &log) {
    static const std::regex record(
        R"(dictation timings: capture stop ([0-9.]+) ms, recognition ([0-9.]+) ms, cleaning )"
        R"(([0-9.]+) ms, delivery ([0-9.]+) ms)");
    std::optional<Split> split;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), record);
         it != std::sregex_iterator(); ++it)
        split = Split{std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]),
                      std::stod((*it)[4])};
    return split;
}

struct Fixture {
    Fixture() {
        auto made = qt::DictationRig::create(program_build);
        if (!made)
            give_up(made.error());
        rig = std::move(*made);
        if (auto written = rig->write_settings(qt::DictationRig::f13_settings()); !written)
            give_up(written.error());
        rig->start_program();
        if (auto ready = rig->wait_until_ready(); !ready)
            give_up(ready.error());
        // A first dictation warms up the recogniser and the typing.
        if (dictate().first.empty())
            give_up("the first dictation typed nothing:\n" + rig->log());
    }
    ~Fixture() { rig->terminate_program(); }

    // One dictation; its text and the time from the key's release until the entry held its
    // last character. The entry is not read while the text arrives (reading it through the
    // accessibility bus would slow the very program that receives the keys): once the program
    // has logged the dictation's end and a while has passed, the text program says when the
    // entry last changed.
    std::pair<std::string, std::chrono::duration<double>> dictate() {
        rig->reset_entry();
        const std::size_t before = rig->log_count("dictation timings");
        if (!rig->start_recording(true))
            give_up("the program never started recording:\n" + rig->diagnostics());
        if (auto spoken = rig->speak(); !spoken)
            give_up(spoken.error());
        const auto released = std::chrono::steady_clock::now();
        rig->talk_key(false);
        while (rig->log_count("dictation timings") == before) {
            if (std::chrono::steady_clock::now() - released > qt::DictationRig::default_deadline)
                give_up("the dictation never ended:\n" + rig->diagnostics());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto change = rig->text_app().last_change("entry");
        if (!change)
            give_up("the text program did not answer");
        return {change->text, change->at - released};
    }

    std::unique_ptr<qt::DictationRig> rig;
};

void BM_KeyReleaseToLastCharacter(benchmark::State &state) {
    static Fixture f;
    Split sum;
    double total_ms = 0;
    for (auto _ : state) {
        const auto [text, took] = f.dictate();
        if (text.empty() || took.count() <= 0) {
            state.SkipWithError("the dictation typed nothing");
            return;
        }
        const auto split = last_split(f.rig->log());
        if (!split) {
            state.SkipWithError("no timing record in the log");
            return;
        }
        state.SetIterationTime(took.count());
        total_ms += took.count() * 1000.0;
        sum.capture_stop += split->capture_stop;
        sum.recognition += split->recognition;
        sum.cleaning += split->cleaning;
        sum.delivery += split->delivery;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total_ms / n;
    state.counters["capture_stop_ms"] = sum.capture_stop / n;
    state.counters["recognition_ms"] = sum.recognition / n;
    state.counters["cleaning_ms"] = sum.cleaning / n;
    state.counters["delivery_ms"] = sum.delivery / n;
    state.counters["overhead_ms"] = (total_ms - sum.recognition - sum.delivery) / n;
}
BENCHMARK(BM_KeyReleaseToLastCharacter)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Baseline: the same sentence through the same recogniser, in this process.
void BM_RecognitionAlone(benchmark::State &state) {
    auto api = load_sherpa_onnx();
    auto speech = qt::spoken_sentence_16k();
    if (!api || !speech)
        give_up(!api ? api.error() : speech.error());
    auto asr = build_recognizer(**api, *find_catalogue_entry("sensevoice"), program_build.model_dir,
                                "en", 1);
    if (!asr)
        give_up(asr.error());
    for (auto _ : state) {
        auto text = (*asr)->transcribe(*speech, 16000);
        if (!text)
            state.SkipWithError("transcription failed");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RecognitionAlone)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
