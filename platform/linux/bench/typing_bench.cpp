// Text delivery on the X11 rig: characters per second typed exactly into a GTK3 entry (read back
// through AT-SPI) by our synthesiser against `xdotool type` into the same entry, for English and
// for Russian (every letter remapped), and the paste path's time from call to text present.
// Each iteration clears the entry, delivers, and waits until the entry reads the whole text;
// "exact" is the share of iterations whose text arrived character for character.

// Google Benchmark and GoogleTest (through the rig helpers) before the X11 headers, whose
// macros clash with their names.
#include <benchmark/benchmark.h>

#include "testing/text_app.h"
#include "testing/x11_rig.h"

#include "core/unicode.h"
#include "platform/inject.h"
#include "platform/linux/atspi/atspi_accessibility.h"
#include "platform/linux/x11/active_window.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "platform/linux/x11/xtest_synth.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

extern char **environ;

namespace quillsong {
namespace {

const std::string kEnglish = "The quick brown fox jumps over the lazy dog, and then it rests.";

std::string russian_200() {
    const std::string sentence = "Съешь же ещё этих мягких французских булок, да выпей чаю. ";
    std::string out;
    std::size_t characters = 0;
    while (characters < 200) {
        for (std::size_t pos = 0; pos < sentence.size() && characters < 200;) {
            const auto length = unicode::decode(sentence, pos).length;
            out += sentence.substr(pos, length);
            pos += length;
            ++characters;
        }
    }
    return out;
}

// The rig's parts shared by every benchmark: the text program and the delivery backends.
struct Rig {
    std::optional<std::string> missing;
    std::unique_ptr<testing::X11DisplayLock> lock;
    std::unique_ptr<testing::TextApp> app;
    std::shared_ptr<x11::ActiveWindowReader> windows = std::make_shared<x11::ActiveWindowReader>();
    std::shared_ptr<atspi::AtspiAccessibility> accessibility =
        std::make_shared<atspi::AtspiAccessibility>(windows);
    std::shared_ptr<x11::XTestSynth> synth = std::make_shared<x11::XTestSynth>();
    std::shared_ptr<ClipboardService> clipboard;

    static Rig &get() {
        static Rig rig;
        return rig;
    }
    Rig() {
        missing = testing::atspi_rig_missing();
        if (missing)
            return;
        lock = std::make_unique<testing::X11DisplayLock>();
        std::string why;
        app = testing::TextApp::start({}, &why);
        if (!app) {
            missing = why;
            return;
        }
        auto pasteboard = x11::X11Clipboard::open();
        if (!pasteboard) {
            missing = pasteboard.error().display();
            return;
        }
        clipboard = std::make_shared<ClipboardService>(*pasteboard, accessibility, synth);
    }
    // Waits until the focused entry reads text through AT-SPI; false at the deadline.
    bool arrived(const std::string &text) {
        for (int i = 0; i < 5000; ++i) {
            const auto focus = accessibility->current_focus();
            if (focus.kind() == FocusTarget::Kind::Element &&
                accessibility->text_value(*focus.element(), 1 << 20) == text)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

std::size_t characters(const std::string &text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

template <class Deliver>
void measure(benchmark::State &state, const std::string &text, Deliver deliver) {
    Rig &rig = Rig::get();
    if (rig.missing) {
        state.SkipWithError(rig.missing->c_str());
        return;
    }
    int exact = 0, runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.app->set("entry", "");
        rig.arrived("");
        state.ResumeTiming();
        deliver(text);
        exact += rig.arrived(text) ? 1 : 0;
        ++runs;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * characters(text)));
    state.counters["chars/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * characters(text)), benchmark::Counter::kIsRate);
    state.counters["exact"] = runs ? static_cast<double>(exact) / runs : 0.0;
}

void ours(const std::string &text, InsertMode mode) {
    Rig &rig = Rig::get();
    SystemTextInjector injector({rig.accessibility, rig.synth, rig.clipboard}, mode);
    (void)injector.begin_utterance();
    (void)injector.inject_text(text, Separator::NoSpace);
    injector.end_utterance();
}

void xdotool(const std::string &text) {
    std::vector<std::string> argv{"xdotool", "type", "--", text};
    std::vector<char *> args;
    for (auto &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, args.data(), environ) != 0)
        return;
    int status = 0;
    waitpid(pid, &status, 0);
}

void BM_TypeEnglish(benchmark::State &state) {
    measure(state, kEnglish, [](const std::string &text) { ours(text, InsertMode::Type); });
}
void BM_XdotoolEnglish(benchmark::State &state) {
    measure(state, kEnglish, xdotool);
}
void BM_TypeRussian200(benchmark::State &state) {
    measure(state, russian_200(), [](const std::string &text) { ours(text, InsertMode::Type); });
}
void BM_XdotoolRussian200(benchmark::State &state) {
    measure(state, russian_200(), xdotool);
}
void BM_PasteEnglish(benchmark::State &state) {
    measure(state, kEnglish, [](const std::string &text) { ours(text, InsertMode::Paste); });
}

BENCHMARK(BM_TypeEnglish)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolEnglish)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeRussian200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolRussian200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteEnglish)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quillsong
