// From the release of the talk key to the last character of the dictation in a GTK3 entry, with
// the real program on the rigs and the synthetic SenseVoice-shaped model, split by the program's
// own debug record into capture stop, recognition, cleaning and delivery (typing).
//
// The baseline is measured in the same rounds: after each dictation the synthesiser alone types
// the text the dictation gave into the same entry (one call, no focus checks), and the same
// sentence goes through the same recogniser in this process. The synthesiser alone is timed two
// ways, each matching the figure it is set against. "synth_call" runs from the call until it has
// returned and flushed its keys to the X server, as the program's delivery record ends when its
// typing returns; "delivery_over_synth" is the program's delivery less it. "synth_alone" runs from
// the call to the entry's last change, as the whole dictation ends there; "whole_over_base" is
// the whole dictation less recognition alone and synth_alone: the key's way to the engine, the
// stop, the cleaning, every focus check, and what recognition takes in the program beyond the
// same recognition here. Each is the median over the rounds, with the fastest and slowest round
// beside it.
//
// The program's watch for the user's corrections is off: it starts after the last character, so
// it is not part of what is measured, but it would outlast the round and read the entry while the
// next round types into it.
//
// The second run does the same while as many busy processes as this one has cores keep those
// cores full: the program's reads of the target then wait behind them, and "missed" counts the
// dictations whose text did not reach the entry as typed.

// Google Benchmark before the X11 headers, whose macros clash with its names.
#include <benchmark/benchmark.h>

#include "core/model_catalogue.h"
#include "platform/asr.h"
#include "platform/linux/x11/xtest_synth.h"
#include "testing/bench_samples.h"
#include "testing/dictation_rig.h"
#include "testing/synthetic_models.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

using namespace quillsong;
namespace qt = quillsong::testing;
using qt::give_up;
using qt::ms;

namespace {

using Clock = std::chrono::steady_clock;

const qt::DictationBuild program_build{QUILLSONG_E2E_PROGRAM, QUILLSONG_E2E_CA_FILE,
                                       QUILLSONG_E2E_MODEL_PORT, QUILLSONG_E2E_MODEL_DIR};

// How long the entry is left alone after the text should have arrived, before the text program
// is asked when it last changed.
constexpr auto settle = std::chrono::milliseconds(300);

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

// Busy processes, one per core this process may run on, until dropped. They are children, so
// they inherit the cores a `taskset` gave the benchmark and compete with the program there; they
// die with this process, however it ends.
class CpuLoad {
public:
    CpuLoad() {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        const int count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0)
                give_up("could not start a busy process for the run under load");
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit(0);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            m_pids.push_back(pid);
        }
    }
    ~CpuLoad() {
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    CpuLoad(const CpuLoad &) = delete;
    CpuLoad &operator=(const CpuLoad &) = delete;
    std::size_t size() const { return m_pids.size(); }

private:
    std::vector<pid_t> m_pids;
};

struct Fixture {
    Fixture() {
        auto api = load_sherpa_onnx();
        auto sentence = qt::spoken_sentence_16k();
        if (!api || !sentence)
            give_up(!api ? api.error() : sentence.error());
        speech = std::move(*sentence);
        auto made = build_recognizer(**api, *find_catalogue_entry("sensevoice"),
                                     program_build.model_dir, "en", 1);
        if (!made)
            give_up(made.error());
        asr = std::move(*made);

        auto rig_made = qt::DictationRig::create(program_build);
        if (!rig_made)
            give_up(rig_made.error());
        rig = std::move(*rig_made);
        Config settings = qt::DictationRig::f13_settings();
        settings.correction_window_ms = 0;
        if (auto written = rig->write_settings(settings); !written)
            fail(written.error());
        rig->start_program();
        if (auto ready = rig->wait_until_ready(); !ready)
            fail(ready.error());
        // A first dictation warms up the recogniser and the typing, and gives the text every
        // later dictation and the synthesiser alone must type.
        expected = dictate().first;
        if (expected.empty())
            fail("the first dictation typed nothing:\n" + rig->diagnostics());
        if (auto prepared = synth.prepare(); !prepared)
            fail("the synthesiser could not start: " + prepared.error().display());
    }
    ~Fixture() {
        if (rig)
            rig->terminate_program();
    }

    // Gives up after ending the program and the rig. std::exit destroys a static only once its
    // constructor has finished, so without this a failure while the fixture is being made would
    // leave the program and the rig's processes running on the display.
    [[noreturn]] void fail(const std::string &why) {
        if (rig) {
            rig->terminate_program();
            rig.reset();
        }
        give_up(why);
    }

    // Empties the entry and gives it the focus before a round.
    void reset_entry() {
        if (!rig->reset_entry())
            fail("the entry did not get the focus back:\n" + rig->diagnostics());
    }

    // One dictation; the entry's text and the time from the key's release until the entry held
    // its last character. The entry is not read while the text arrives (reading it through the
    // accessibility bus would slow the very program that receives the keys): once the program
    // has logged the dictation's end and a while has passed, the text program says when the
    // entry last changed.
    std::pair<std::string, Clock::duration> dictate() {
        reset_entry();
        const std::size_t before = rig->log_count("dictation timings");
        if (!rig->start_recording(true))
            fail("the program never started recording:\n" + rig->diagnostics());
        if (auto spoken = rig->speak(); !spoken)
            fail(spoken.error());
        const auto released = Clock::now();
        rig->talk_key(false);
        while (rig->log_count("dictation timings") == before) {
            if (Clock::now() - released > qt::DictationRig::default_deadline)
                fail("the dictation never ended:\n" + rig->diagnostics());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(settle);
        return last_change(released);
    }

    struct Synthesised {
        std::string text;      // the entry's text afterwards
        Clock::duration call;  // from the call until it returned, its keys flushed
        Clock::duration shown; // from the call to the entry's last change
    };

    // The same text typed by the synthesiser alone into the same entry.
    Synthesised synthesise() {
        reset_entry();
        const auto called = Clock::now();
        if (auto typed = synth.type_text(expected); !typed)
            fail("the synthesiser failed: " + typed.error().display());
        synth.finish();
        const auto returned = Clock::now();
        std::this_thread::sleep_for(settle);
        auto [text, shown] = last_change(called);
        return {std::move(text), returned - called, shown};
    }

    // The same sentence through the same recogniser, in this process.
    Clock::duration recognise() {
        const auto start = Clock::now();
        auto text = asr->transcribe(speech, 16000);
        if (!text)
            fail("the recogniser alone failed: " + text.error().display());
        benchmark::DoNotOptimize(text);
        return Clock::now() - start;
    }

    // The entry's text and when it last changed, from `from`. Asked after the settle; a text
    // program slowed by load may still be taking keys then, so it is asked again for a while
    // until the entry holds the expected text.
    std::pair<std::string, Clock::duration> last_change(Clock::time_point from) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            const auto change = rig->text_app().last_change("entry");
            if (!change)
                fail("the text program did not answer");
            if (change->text == expected || expected.empty() || Clock::now() > deadline)
                return {change->text, change->at - from};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<float> speech;
    std::unique_ptr<Asr> asr;
    std::unique_ptr<qt::DictationRig> rig;
    x11::XTestSynth synth;
    std::string expected;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Rounds of a dictation, the synthesiser alone and the recogniser alone. The iteration's time is
// the dictation's. A dictation that missed the entry adds none: it ran into the deadline of the
// entry's last change, which is no latency, and would lift the row's time (still divided by
// every round) above the table's, which is over the hits alone.
void rounds(benchmark::State &state, const std::string &title) {
    Fixture &f = fixture();
    qt::BenchSamples samples;
    int missed = 0;
    for (auto _ : state) {
        const std::size_t log_before = f.rig->log().size();
        const auto [text, whole] = f.dictate();
        const std::string log = f.rig->log();
        const auto split = last_split(log);
        if (!split)
            f.fail("no timing record in the log:\n" + log);
        const auto synth = f.synthesise();
        if (synth.text != f.expected)
            f.fail("the synthesiser alone typed \"" + synth.text + "\" for \"" + f.expected + "\"");
        const double recognition = ms(f.recognise());
        if (text != f.expected) {
            // The text went elsewhere (the clipboard, another window) or only in part: no time.
            // What the entry holds and what the program said of this dictation tell where.
            ++missed;
            std::fprintf(stderr, "missed: the entry holds \"%s\"; the program's log of it:\n%s\n",
                         text.c_str(), log.substr(std::min(log_before, log.size())).c_str());
            continue;
        }
        state.SetIterationTime(std::chrono::duration<double>(whole).count());
        samples.add("whole", ms(whole));
        samples.add("capture_stop", split->capture_stop);
        samples.add("recognition", split->recognition);
        samples.add("cleaning", split->cleaning);
        samples.add("delivery", split->delivery);
        samples.add("synth_call", ms(synth.call));
        samples.add("synth_alone", ms(synth.shown));
        samples.add("recog_alone", recognition);
        samples.add("delivery_over_synth", split->delivery - ms(synth.call));
        samples.add("whole_over_base", ms(whole) - recognition - ms(synth.shown));
    }
    if (missed == static_cast<int>(state.iterations()))
        f.fail("no dictation reached the entry as \"" + f.expected + "\"");
    samples.report(state, title + ", \"" + f.expected + "\", " + std::to_string(missed) + " of " +
                              std::to_string(state.iterations()) + " dictations missed the entry");
    state.counters["missed"] = missed;
}

void BM_KeyReleaseToLastCharacter(benchmark::State &state) {
    rounds(state, "key release to last character");
}
BENCHMARK(BM_KeyReleaseToLastCharacter)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_KeyReleaseToLastCharacterUnderLoad(benchmark::State &state) {
    fixture();
    CpuLoad load;
    rounds(state, "key release to last character under load (" + std::to_string(load.size()) +
                      " busy processes on its cores)");
}
BENCHMARK(BM_KeyReleaseToLastCharacterUnderLoad)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
