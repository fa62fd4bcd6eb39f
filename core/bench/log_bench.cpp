// The cost of one log record with the file side on, from one thread, eight threads and two
// processes, against the baseline of plain appends of the same record to a file held open.
// Reported per run: records per second over the whole batch, the batch ending once every record
// is in the file, and the 50th and 99th percentile of the time one call takes (which for the log
// is the caller's share: queueing the record for the writer thread).

#include "core/log.h"
#include "core/thread.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace quillsong;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int records_per_worker = 1000;
const std::string kMessage = "engine worker finished an utterance: 42 words in 1830 ms";

// Latencies in nanoseconds of records_per_worker calls.
std::vector<std::int64_t> timed_calls(const std::function<void()> &call) {
    std::vector<std::int64_t> latencies;
    latencies.reserve(records_per_worker);
    for (int i = 0; i < records_per_worker; ++i) {
        const auto start = Clock::now();
        call();
        latencies.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
    return latencies;
}

// What one configuration measures: the call, what each process does once its calls are made
// (inside the timed batch: the log waits for its file there), what a forked process does first,
// and whether the calls still did the work being measured.
struct Work {
    std::function<void()> call;
    std::function<bool()> finish = [] { return true; };
    std::function<void()> child_start = [] {};
    std::function<bool()> healthy = [] { return true; };
};

struct Batch {
    std::vector<std::int64_t> latencies;
    Clock::duration wall{};
    // Whether every process still measured what it should at the end (see run).
    bool healthy = true;
};

// One batch: threads threads in each of processes processes make their calls together. Returns
// every latency, the wall time of the batch and whether finish() and healthy() held in every
// process.
Batch run_batch(int threads, int processes, const Work &work) {
    std::vector<std::int64_t> all;
    const auto start = Clock::now();
    if (processes == 1) {
        std::vector<std::vector<std::int64_t>> per_thread(static_cast<std::size_t>(threads));
        std::vector<WorkerThread> workers;
        for (int t = 0; t < threads; ++t)
            workers.push_back(spawn_thread("bench-writer", [&, t] {
                                  per_thread[static_cast<std::size_t>(t)] = timed_calls(work.call);
                              }).value());
        for (auto &w : workers)
            (void)w.join();
        const bool finished = work.finish();
        const auto wall = Clock::now() - start;
        for (const auto &l : per_thread)
            all.insert(all.end(), l.begin(), l.end());
        return {std::move(all), wall, finished};
    }
    bool all_healthy = true;
    std::vector<std::pair<pid_t, int>> children;
    for (int p = 0; p < processes; ++p) {
        int fds[2];
        if (::pipe(fds) != 0)
            std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            work.child_start();
            const auto latencies = timed_calls(work.call);
            const bool finished = work.finish();
            const char *bytes = reinterpret_cast<const char *>(latencies.data());
            std::size_t left = latencies.size() * sizeof(std::int64_t);
            while (left > 0) {
                const ssize_t n = ::write(fds[1], bytes, left);
                if (n <= 0)
                    ::_exit(1);
                bytes += n;
                left -= static_cast<std::size_t>(n);
            }
            ::_exit(finished && work.healthy() ? 0 : 3);
        }
        ::close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    for (const auto &[pid, fd] : children) {
        std::vector<std::int64_t> latencies(records_per_worker);
        char *bytes = reinterpret_cast<char *>(latencies.data());
        std::size_t left = latencies.size() * sizeof(std::int64_t);
        while (left > 0) {
            const ssize_t n = ::read(fd, bytes, left);
            if (n <= 0)
                break;
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            all_healthy = false;
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    return {std::move(all), Clock::now() - start, all_healthy};
}

void report(benchmark::State &state, std::vector<std::int64_t> latencies, std::int64_t records,
            double seconds) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return static_cast<double>(latencies[static_cast<std::size_t>(
                   q * static_cast<double>(latencies.size() - 1))]) /
               1000.0;
    };
    state.counters["records_per_s"] = static_cast<double>(records) / seconds;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// A process where the work no longer holds (its file side turned itself off, dropped records or
// could not write its queue) makes the run an error instead of a figure.
void run(benchmark::State &state, const Work &work) {
    const int threads = static_cast<int>(state.range(0));
    const int processes = static_cast<int>(state.range(1));
    std::vector<std::int64_t> latencies;
    double seconds = 0;
    bool all_healthy = true;
    for (auto _ : state) {
        Batch batch = run_batch(threads, processes, work);
        const double s = std::chrono::duration<double>(batch.wall).count();
        state.SetIterationTime(s);
        seconds += s;
        all_healthy = all_healthy && batch.healthy;
        latencies.insert(latencies.end(), batch.latencies.begin(), batch.latencies.end());
    }
    if (!all_healthy || !work.healthy())
        state.SkipWithError("file logging turned itself off, dropped records or fell behind");
    const auto records = static_cast<std::int64_t>(latencies.size());
    report(state, std::move(latencies), records, seconds);
}

// Whether a full queue dropped records: the writer says so in the log.
bool dropped_any(const std::filesystem::path &root) {
    for (const char *name : {"quillsong.log", "quillsong.log.1"}) {
        std::ifstream in(root / name, std::ios::binary);
        for (std::string line; std::getline(in, line);)
            if (line.find("dropped while the log file was busy") != std::string::npos)
                return true;
    }
    return false;
}

void BM_LogRecordToFile(benchmark::State &state) {
    quillsong::testing::TempDir dir;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::set_stderr_fd(devnull);
    log::start_file_logging(dir.path());
    run(state,
        {
            .call = [] { log::info("quillsong_app::engine", "{}", kMessage); },
            .finish = [] { return log::flush_file_logging(); },
            // A forked process starts its own writer, as another instance would.
            .child_start = [&dir] { log::start_file_logging(dir.path()); },
            .healthy = [&dir] { return log::file_logging_enabled() && !dropped_any(dir.path()); },
        });
    log::stop_file_logging();
    log::set_stderr_fd(-1);
    ::close(devnull);
}

// Baseline: the same record formatted and appended to a file opened once, with no locks.
void BM_PlainAppend(benchmark::State &state) {
    quillsong::testing::TempDir dir;
    const int fd =
        ::open((dir.path() / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    run(state, {.call = [fd] {
            const std::string record =
                log::format_record(std::chrono::system_clock::now(), log::Level::Info,
                                   "quillsong_app::engine", kMessage);
            if (::write(fd, record.data(), record.size()) < 0)
                std::abort();
        }});
    ::close(fd);
}

void configurations(benchmark::internal::Benchmark *b) {
    b->ArgNames({"threads", "processes"});
    b->Args({1, 1})->Args({8, 1})->Args({1, 2});
    b->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_LogRecordToFile)->Apply(configurations);
BENCHMARK(BM_PlainAppend)->Apply(configurations);
