#include "platform/hardware.h"

#include "core/decimal.h"
#include "core/model_catalogue.h"
#include "core/unicode.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

extern char **environ;

namespace quillsong {

namespace {

constexpr std::size_t OUTPUT_LIMIT = 16384;
constexpr std::chrono::seconds QUERY_DEADLINE{2};
constexpr std::chrono::milliseconds QUERY_STEP{10};

#if defined(__APPLE__) && defined(__aarch64__)
constexpr bool BUILT_FOR_APPLE_SILICON = true;
#else
constexpr bool BUILT_FOR_APPLE_SILICON = false;
#endif

// Owns one end of a pipe.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    std::string_view digits = unicode::trim(text);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    return parse_decimal_digits(digits);
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
    constexpr std::string_view key = "MemTotal:";
    for (std::size_t start = 0; start < meminfo.size();) {
        std::size_t end = meminfo.find('\n', start);
        if (end == std::string_view::npos)
            end = meminfo.size();
        std::string_view line = meminfo.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(key))
            continue;
        line.remove_prefix(key.size());
        line = unicode::trim(line);
        if (!line.ends_with(" kB"))
            return std::nullopt;
        line.remove_suffix(3);
        auto kib = parse_unsigned_decimal(line);
        std::uint64_t bytes = 0;
        if (!kib || __builtin_mul_overflow(*kib, 1024u, &bytes))
            return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

std::optional<std::string> run_with_timeout(const std::string &program,
                                            const std::vector<std::string> &args) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    OwnedFd read_end{ends[0]};
    OwnedFd write_end{ends[1]};

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return std::nullopt;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    ::close(write_end.fd);
    write_end.fd = -1;

    // Output is read while the child runs, so a chatty child cannot fill the pipe and stall, and
    // the deadline covers the reading too: a descendant that keeps the pipe open cannot hold us.
    const auto deadline = std::chrono::steady_clock::now() + QUERY_DEADLINE;
    std::string output;
    bool overflow = false;
    bool eof = false;
    std::optional<int> status;
    char buffer[4096];
    while (!(eof && status)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (!status)
                kill_and_reap(pid);
            return std::nullopt;
        }
        if (!status) {
            int wait_status = 0;
            const pid_t waited = ::waitpid(pid, &wait_status, WNOHANG);
            if (waited == pid) {
                status = wait_status;
            } else if (waited < 0 && errno != EINTR) {
                kill_and_reap(pid);
                return std::nullopt;
            }
        }
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (eof) {
            // The output is complete but the program runs on: ask again after a short sleep.
            if (!status)
                std::this_thread::sleep_for(std::min(remaining, QUERY_STEP));
            continue;
        }
        pollfd readable{read_end.fd, POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::min(remaining, QUERY_STEP).count()));
        if (ready < 0 && errno != EINTR) {
            if (!status)
                kill_and_reap(pid);
            return std::nullopt;
        }
        if (ready <= 0)
            continue;
        const ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (!status)
                kill_and_reap(pid);
            return std::nullopt;
        }
        if (got == 0) {
            eof = true;
            continue;
        }
        const auto room = OUTPUT_LIMIT + 1 - std::min(output.size(), OUTPUT_LIMIT + 1);
        output.append(buffer, std::min(static_cast<std::size_t>(got), room));
        overflow = overflow || output.size() > OUTPUT_LIMIT;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || overflow || output.empty())
        return std::nullopt;
    return output;
}

HardwareProfile HardwareProfile::from_queries(std::optional<std::uint64_t> online_cpus,
                                              std::optional<std::uint64_t> usable_cpus,
                                              std::optional<std::uint64_t> memory_bytes) {
    HardwareProfile profile;
    profile.logical_cores =
        online_cpus && *online_cpus > 0 ? static_cast<std::size_t>(*online_cpus) : 2;
    profile.inference_cores = usable_cpus && *usable_cpus > 0
                                  ? static_cast<std::size_t>(*usable_cpus)
                                  : profile.logical_cores;
    if (memory_bytes && (*memory_bytes >> 20) > 0)
        profile.memory_mib = *memory_bytes >> 20;
    profile.apple_silicon = BUILT_FOR_APPLE_SILICON;
    return profile;
}

HardwareProfile HardwareProfile::detect() {
    const auto online = machine::online_cpus();
    const auto usable = machine::usable_cpus();
    // A failed inference query falls back to the online count asked again.
    return from_queries(online, usable ? usable : machine::online_cpus(), machine::memory_bytes());
}

std::optional<std::uint64_t> memory_mib() {
    return HardwareProfile::from_queries(std::nullopt, std::nullopt, machine::memory_bytes())
        .memory_mib;
}

std::size_t logical_cores() {
    return HardwareProfile::from_queries(machine::online_cpus(), std::nullopt, std::nullopt)
        .logical_cores;
}

std::size_t inference_cores() {
    return HardwareProfile::from_queries(machine::online_cpus(), machine::usable_cpus(),
                                         std::nullopt)
        .inference_cores;
}

std::uint32_t recognizer_threads(std::string_view model, std::string_view language,
                                 const HardwareProfile &profile) {
    const auto resolved = resolve_model_id(model, language);
    const std::size_t cores = profile.inference_cores;
    std::size_t cap = 4;
    if (resolved == "qwen3-asr-0.6b" && cores >= 5) {
        if (profile.memory_mib) {
            if (*profile.memory_mib >= 8192 && profile.apple_silicon)
                cap = cores >= 8 && *profile.memory_mib >= 16384 ? 8 : 6;
        } else if (profile.apple_silicon) {
            cap = 6;
        }
    }
    if (cores == 0)
        return 1;
    return static_cast<std::uint32_t>(std::min(cores, cap));
}

std::optional<std::string_view> recommended_model(std::string_view language,
                                                  const HardwareProfile &profile) {
    if (language == "zh")
        return "sensevoice";
    if (language == "hi")
        return "qwen3-asr-0.6b";
    if (language == "en") {
        const bool large = profile.apple_silicon && profile.memory_mib &&
                           *profile.memory_mib >= 16384 && profile.inference_cores >= 8;
        return large ? "qwen3-asr-0.6b" : "sensevoice";
    }
    const LanguageEntry *entry = find_language(language);
    if (entry == nullptr)
        return std::nullopt;
    return entry->default_model;
}

} // namespace quillsong
