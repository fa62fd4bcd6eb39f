// Start-up of the program as a user starts it, on the X11 rig: from the exec to its main window
// mapped on the display, and to the main window's page reporting itself ready ("settings page
// ready" in the log). Cold is the first start in a fresh home (no settings, no browser profile,
// the welcome page); warm is a later start in a home the program has run in. The page cache is
// left as it is for both. The baseline in the same run is a zenity dialog, from its exec to its
// window mapped. Each start is timed on its own; the figures are the median, the fastest and the
// slowest start.

// Google Benchmark before the X11 headers, whose macros clash with its names.
#include <benchmark/benchmark.h>

#include "testing/bench_samples.h"
#include "testing/program_process.h"
#include "testing/temp_dir.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qt = quillsong::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto deadline = std::chrono::seconds(60);
constexpr const char *ready_record = "settings page ready";
constexpr const char *dialog_title = "Start-up baseline";

[[noreturn]] void give_up(const std::string &why) {
    std::fprintf(stderr, "start-up benchmark: %s\n", why.c_str());
    std::exit(1);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sees top-level windows appear and get mapped: every window made on the root is followed from
// its creation, so its mapping is seen when it happens, frame or no frame around it.
class MapWatch {
public:
    MapWatch() {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr)
            give_up("no display (start the X11 rig)");
        // A window may be gone by the time it is asked about; that only means it is not ours.
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        m_pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
        m_name_atom = XInternAtom(m_display, "_NET_WM_NAME", False);
        m_utf8_atom = XInternAtom(m_display, "UTF8_STRING", False);
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XSync(m_display, False);
    }
    ~MapWatch() { XCloseDisplay(m_display); }
    MapWatch(const MapWatch &) = delete;
    MapWatch &operator=(const MapWatch &) = delete;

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
                if (window_pid(window) == pid && window_title(window) == title)
                    return Clock::now();
            }
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
        return std::nullopt;
    }

private:
    long window_pid(Window window) {
        long pid = -1;
        unsigned char *data = nullptr;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        if (XGetWindowProperty(m_display, window, m_pid_atom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            pid = *reinterpret_cast<long *>(data);
        if (data != nullptr)
            XFree(data);
        return pid;
    }
    std::string window_title(Window window) {
        std::string title;
        unsigned char *data = nullptr;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        if (XGetWindowProperty(m_display, window, m_name_atom, 0, 1024, False, m_utf8_atom, &type,
                               &format, &items, &after, &data) == Success &&
            data != nullptr && format == 8)
            title.assign(reinterpret_cast<char *>(data), items);
        if (data != nullptr)
            XFree(data);
        return title;
    }

    Display *m_display = nullptr;
    Atom m_pid_atom = 0, m_name_atom = 0, m_utf8_atom = 0;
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

std::size_t count_in_file(const fs::path &path, const std::string &needle) {
    std::error_code error;
    if (!fs::exists(path, error))
        return 0;
    const std::string text = qt::read_file(path);
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

struct Start {
    double mapped_ms = 0;
    double ready_ms = 0;
};

// Starts the program in home, waits for its main window and its page, and ends it as a session
// logout does, so the next start finds the home as a user's next start would.
Start start_program(const fs::path &home) {
    const fs::path log = home / "data" / "Quillsong" / "quillsong.log";
    const std::size_t before = count_in_file(log, ready_record);
    qt::ProgramProcess::Options options{
        .args = {}, .environment = home_environment(home), .stderr_file = home / "stderr.txt"};
    watch().drain();
    const auto exec = Clock::now();
    qt::ProgramProcess program(QUILLSONG_PROGRAM, std::move(options));
    const auto until = exec + deadline;
    const auto mapped = watch().wait_mapped(program.pid(), "Quillsong", until);
    if (!mapped)
        give_up("the main window was never mapped:\n" + qt::read_file(home / "stderr.txt"));
    std::optional<Clock::time_point> ready;
    while (!ready && Clock::now() < until) {
        if (count_in_file(log, ready_record) > before)
            ready = Clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready)
        give_up(std::string("the page never said \"") + ready_record + "\":\n" +
                qt::read_file(log));
    program.signal(SIGTERM);
    if (program.exit_code(deadline) != 0)
        give_up("the program did not end cleanly on SIGTERM:\n" +
                qt::read_file(home / "stderr.txt"));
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
            give_up("the zenity dialog was never mapped (is zenity installed?):\n" +
                    qt::read_file(home / "zenity-stderr.txt"));
        state.SetIterationTime(std::chrono::duration<double>(*mapped - exec).count());
        samples.add("mapped", ms(*mapped - exec));
        dialog.signal(SIGTERM);
        (void)dialog.wait(deadline);
    }
    samples.report(state, "zenity dialog (baseline), from exec");
}
BENCHMARK(BM_ZenityDialog)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The first start in a fresh home, every time.
void BM_StartCold(benchmark::State &state) {
    qt::BenchSamples samples;
    for (auto _ : state) {
        qt::TempDir home;
        const Start start = start_program(home.path());
        state.SetIterationTime(start.ready_ms / 1000.0);
        samples.add("mapped", start.mapped_ms);
        samples.add("ready", start.ready_ms);
    }
    samples.report(state, "first start in a fresh home (cold), from exec");
}
BENCHMARK(BM_StartCold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Later starts in a home the program has started in once already.
void BM_StartWarm(benchmark::State &state) {
    qt::TempDir home;
    (void)start_program(home.path());
    qt::BenchSamples samples;
    for (auto _ : state) {
        const Start start = start_program(home.path());
        state.SetIterationTime(start.ready_ms / 1000.0);
        samples.add("mapped", start.mapped_ms);
        samples.add("ready", start.ready_ms);
    }
    samples.report(state, "later start in the same home (warm), from exec");
}
BENCHMARK(BM_StartWarm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
