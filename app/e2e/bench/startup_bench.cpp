// Start-up of the program as a user starts it, on the X11 rig: from the exec to its main window
// mapped on the display, and to the main window's page reporting itself ready ("settings page
// ready" in the log). Cold is the first start in a fresh home (no settings, no browser profile,
// the welcome page); warm is a later start in a home the program has run in. The page cache is
// left as it is for both. The baseline in the same run is a zenity dialog, from its exec to its
// window mapped. Each start is timed on its own; the figures are the median, the fastest and the
// slowest start.

// Google Benchmark before the X11 headers, whose macros clash with its names.
#include <benchmark/benchmark.h>

#include "platform/linux/x11/active_window.h"
#include "platform/linux/x11/display.h"
#include "testing/bench_samples.h"
#include "testing/program_process.h"
#include "testing/temp_dir.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qt = quillsong::testing;
namespace fs = std::filesystem;
namespace x11 = quillsong::x11;
using qt::give_up;
using qt::ms;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto deadline = std::chrono::seconds(60);
constexpr const char *ready_record = "settings page ready";
constexpr const char *dialog_title = "Start-up baseline";

// Sees top-level windows appear and get mapped: every window made on the root is followed from
// its creation, so its mapping is seen when it happens, frame or no frame around it.
class MapWatch {
public:
    // A window may be gone by the time it is asked about; that only means it is not ours, and the
    // connection's error handler records the error instead of ending the process.
    MapWatch() {
        auto display = x11::open_display();
        if (!display)
            give_up("no display (start the X11 rig): " + display.error().display());
        m_owner = std::move(*display);
        m_display = m_owner.get();
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XSync(m_display, False);
    }

    // Forgets what was seen before a start.
    void drain() {
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
    }

    // When a window of process pid titled title was first seen mapped; nothing at the deadline.
    std::optional<Clock::time_point> wait_mapped(pid_t pid, const std::string &title,
                                                 Clock::time_point until) {
        while (Clock::now() < until) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                Window window = 0;
                if (event.type == CreateNotify) {
                    // Its own map and property changes, then whether it was mapped already.
                    window = event.xcreatewindow.window;
                    XSelectInput(m_display, window, StructureNotifyMask | PropertyChangeMask);
                    XWindowAttributes attributes;
                    if (XGetWindowAttributes(m_display, window, &attributes) == 0 ||
                        attributes.map_state == IsUnmapped)
                        continue;
                } else if (event.type == MapNotify) {
                    window = event.xmap.window;
                } else if (event.type == PropertyNotify) {
                    // A title set after the window was mapped.
                    window = event.xproperty.window;
                    XWindowAttributes attributes;
                    if (XGetWindowAttributes(m_display, window, &attributes) == 0 ||
                        attributes.map_state == IsUnmapped)
                        continue;
                } else {
                    continue;
                }
                const auto info = x11::describe_window(m_display, window);
                if (info && info->pid == pid && info->title == title)
                    return Clock::now();
            }
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
        return std::nullopt;
    }

private:
    x11::DisplayPtr m_owner;
    Display *m_display = nullptr;
};

MapWatch &watch() {
    static MapWatch w;
    return w;
}

// A home of its own for the programs started: settings, data, caches and runtime files.
std::vector<std::string> home_environment(const fs::path &home) {
    fs::create_directories(home / "runtime");
    ::chmod((home / "runtime").c_str(), 0700);
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "runtime").string()};
}

// A log read as it grows: each look reads only what was appended since the last one, so
// waiting for a record costs the measured start-up next to nothing on the same cores.
class LogTail {
public:
    explicit LogTail(fs::path path) : m_path(std::move(path)) {
        std::error_code error;
        m_offset = fs::exists(m_path, error) ? fs::file_size(m_path, error) : 0;
    }
    // Whether needle was appended since the tail was made.
    bool seen(const std::string &needle) {
        std::ifstream in(m_path, std::ios::binary);
        if (!in)
            return false;
        in.seekg(static_cast<std::streamoff>(m_offset));
        std::string appended((std::istreambuf_iterator<char>(in)), {});
        m_offset += appended.size();
        // A record may have been read in part the last time.
        m_text = m_text.substr(m_text.size() > needle.size() ? m_text.size() - needle.size() : 0) +
                 appended;
        return m_text.find(needle) != std::string::npos;
    }

private:
    fs::path m_path;
    std::uintmax_t m_offset = 0;
    std::string m_text;
};

struct Start {
    double mapped_ms = 0;
    double ready_ms = 0;
};

// Starts the program in home, waits for its main window and its page, and ends it as a session
// logout does, so the next start finds the home as a user's next start would.
Start start_program(const fs::path &home) {
    const fs::path log = home / "data" / "Quillsong" / "quillsong.log";
    LogTail tail(log);
    qt::ProgramProcess::Options options{
        .args = {}, .environment = home_environment(home), .stderr_file = home / "stderr.txt"};
    watch().drain();
    const auto exec = Clock::now();
    qt::ProgramProcess program(QUILLSONG_PROGRAM, std::move(options));
    const auto until = exec + deadline;
    const auto mapped = watch().wait_mapped(program.pid(), "Quillsong", until);
    if (!mapped)
        give_up(program, "the main window was never mapped:\n" + qt::read_file(home / "stderr.txt"),
                home);
    std::optional<Clock::time_point> ready;
    while (!ready && Clock::now() < until) {
        if (tail.seen(ready_record))
            ready = Clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready)
        give_up(program,
                std::string("the page never said \"") + ready_record + "\":\n" + qt::read_file(log),
                home);
    program.signal(SIGTERM);
    if (program.exit_code(deadline) != 0)
        give_up(program,
                "the program did not end cleanly on SIGTERM:\n" +
                    qt::read_file(home / "stderr.txt"),
                home);
    return {ms(*mapped - exec), ms(*ready - exec)};
}

// Baseline: a GTK3 dialog from the desktop's own tools, from its exec to its window mapped.
void BM_ZenityDialog(benchmark::State &state) {
    qt::TempDir home;
    qt::BenchSamples samples;
    for (auto _ : state) {
        qt::ProgramProcess::Options options{.args = {"--info",
                                                     std::string("--title=") + dialog_title,
                                                     "--text=Quillsong start-up benchmark"},
                                            .environment = home_environment(home.path()),
                                            .stderr_file = home / "zenity-stderr.txt"};
        watch().drain();
        const auto exec = Clock::now();
        qt::ProgramProcess dialog("/usr/bin/zenity", std::move(options));
        const auto mapped = watch().wait_mapped(dialog.pid(), dialog_title, exec + deadline);
        if (!mapped)
            give_up(dialog,
                    "the zenity dialog was never mapped (is zenity installed?):\n" +
                        qt::read_file(home / "zenity-stderr.txt"),
                    home.path());
        state.SetIterationTime(std::chrono::duration<double>(*mapped - exec).count());
        samples.add("mapped", ms(*mapped - exec));
        dialog.signal(SIGTERM);
        (void)dialog.wait(deadline);
    }
    samples.report(state, "zenity dialog (baseline), from exec");
}
BENCHMARK(BM_ZenityDialog)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One start of the program in `home`, timed to its page being ready.
void record_start(benchmark::State &state, qt::BenchSamples &samples, const fs::path &home) {
    const Start start = start_program(home);
    state.SetIterationTime(start.ready_ms / 1000.0);
    samples.add("mapped", start.mapped_ms);
    samples.add("ready", start.ready_ms);
}

// The first start in a fresh home, every time.
void BM_StartCold(benchmark::State &state) {
    qt::BenchSamples samples;
    for (auto _ : state) {
        qt::TempDir home;
        record_start(state, samples, home.path());
    }
    samples.report(state, "first start in a fresh home (cold), from exec");
}
BENCHMARK(BM_StartCold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Later starts in a home the program has started in once already.
void BM_StartWarm(benchmark::State &state) {
    qt::TempDir home;
    (void)start_program(home.path());
    qt::BenchSamples samples;
    for (auto _ : state)
        record_start(state, samples, home.path());
    samples.report(state, "later start in the same home (warm), from exec");
}
BENCHMARK(BM_StartWarm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
