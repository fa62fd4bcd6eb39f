// The cost of one log record with the file side on, from one thread, eight threads and two
// processes, against the baseline of plain appends of the same record to a file held open.
// Reported per run: records per second over the whole batch and the 50th and 99th percentile of
// the time one call takes.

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

struct Batch {
    std::vector<std::int64_t> latencies;
    Clock::duration wall{};
    // Whether every process still measured what it should at the end (see run).
    bool healthy = true;
};

// One batch: threads threads in each of processes processes make their calls together. Returns
// every latency, the wall time of the batch and whether healthy() held in every forked process.
Batch run_batch(int threads, int processes, const std::function<void()> &call,
                const std::function<bool()> &healthy) {
    std::vector<std::int64_t> all;
    const auto start = Clock::now();
    if (processes == 1) {
        std::vector<std::vector<std::int64_t>> per_thread(static_cast<std::size_t>(threads));
        std::vector<WorkerThread> workers;
        for (int t = 0; t < threads; ++t)
            workers.push_back(spawn_thread("bench-writer", [&, t] {
                                  per_thread[static_cast<std::size_t>(t)] = timed_calls(call);
                              }).value());
        for (auto &w : workers)
            (void)w.join();
        for (const auto &l : per_thread)
            all.insert(all.end(), l.begin(), l.end());
        return {std::move(all), Clock::now() - start, true};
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
            const auto latencies = timed_calls(call);
            const char *bytes = reinterpret_cast<const char *>(latencies.data());
            std::size_t left = latencies.size() * sizeof(std::int64_t);
            while (left > 0) {
                const ssize_t n = ::write(fds[1], bytes, left);
                if (n <= 0)
                    ::_exit(1);
                bytes += n;
                left -= static_cast<std::size_t>(n);
            }
            ::_exit(healthy() ? 0 : 3);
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

// healthy() tells whether the calls still do the work being measured; a forked process where it
// no longer holds (its file side turned itself off) makes the run an error instead of a figure.
void run(benchmark::State &state, const std::function<void()> &call,
         const std::function<bool()> &healthy) {
    const int threads = static_cast<int>(state.range(0));
    const int processes = static_cast<int>(state.range(1));
    std::vector<std::int64_t> latencies;
    double seconds = 0;
    bool all_healthy = true;
    for (auto _ : state) {
        Batch batch = run_batch(threads, processes, call, healthy);
        const double s = std::chrono::duration<double>(batch.wall).count();
        state.SetIterationTime(s);
        seconds += s;
        all_healthy = all_healthy && batch.healthy;
        latencies.insert(latencies.end(), batch.latencies.begin(), batch.latencies.end());
    }
    if (!all_healthy || !healthy())
        state.SkipWithError("file logging turned itself off");
    const auto records = static_cast<std::int64_t>(latencies.size());
    report(state, std::move(latencies), records, seconds);
}

void BM_LogRecordToFile(benchmark::State &state) {
    quillsong::testing::TempDir dir;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::set_stderr_fd(devnull);
    log::start_file_logging(dir.path());
    run(
        state, [] { log::info("quillsong_app::engine", "{}", kMessage); },
        [] { return log::file_logging_enabled(); });
    log::stop_file_logging();
    log::set_stderr_fd(-1);
    ::close(devnull);
}

// Baseline: the same record formatted and appended to a file opened once, with no locks.
void BM_PlainAppend(benchmark::State &state) {
    quillsong::testing::TempDir dir;
    const int fd =
        ::open((dir.path() / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    run(
        state,
        [fd] {
            const std::string record =
                log::format_record(std::chrono::system_clock::now(), log::Level::Info,
                                   "quillsong_app::engine", kMessage);
            if (::write(fd, record.data(), record.size()) < 0)
                std::abort();
        },
        [] { return true; });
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
