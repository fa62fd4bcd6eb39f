#include "core/command.h"

#include "core/channel.h"
#include "core/log.h"
#include "core/stop_wakeup.h"
#include "core/sys.h"
#include "core/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <stop_token>
#include <utility>

extern char **environ;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::webui";
constexpr auto poll_slice = std::chrono::milliseconds(20);
// How long each output reader may take to report once the process group is dead.
constexpr auto drain_timeout = std::chrono::seconds(2);
constexpr std::size_t read_chunk = 8192;

using SteadyClock = std::chrono::steady_clock;

std::atomic<void (*)(int, void *)> g_before_group_kill{nullptr};
std::atomic<void *> g_before_group_kill_context{nullptr};

// While armed, dropping the guard kills the child's whole process group.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pgid) : m_pgid(pgid) {}
    ChildGuard(const ChildGuard &) = delete;
    ChildGuard &operator=(const ChildGuard &) = delete;
    ~ChildGuard() {
        if (m_armed)
            ::kill(-m_pgid, SIGKILL);
    }

    // Disarms the guard and, when it was armed, kills the group. A group already gone is fine.
    IoResult<void> kill_process_group() {
        if (!std::exchange(m_armed, false))
            return {};
        if (::kill(-m_pgid, SIGKILL) != 0 && errno != ESRCH)
            return fail(IoError::from_errno(errno, fmt::format("kill process group {}", m_pgid)));
        return {};
    }

private:
    bool m_armed = true;
    pid_t m_pgid;
};

// The child is reaped only after its group was killed: until then the zombie keeps its process
// and group ids reserved, so the kill can never reach an unrelated group that reused the id.
struct Child {
    pid_t pid;
    bool reaped = false;
    int status = 0;

    IoResult<void> reap_blocking() {
        for (;;) {
            const pid_t rc = ::waitpid(pid, &status, 0);
            if (rc == pid) {
                reaped = true;
                return {};
            }
            if (rc < 0 && errno == EINTR)
                continue;
            return fail(IoError::from_errno(errno, fmt::format("waitpid {}", pid)));
        }
    }
};

// The orderly stop on every early exit: kill the group, kill the child itself, reap it.
void terminate_command(Child &child, ChildGuard &guard) {
    if (auto killed = guard.kill_process_group(); !killed)
        log::warn(log_target, "could not terminate command process tree: {}", killed.error());
    if (!child.reaped && ::kill(child.pid, SIGKILL) != 0) {
        const IoError kill_error = IoError::from_errno(errno);
        if (::waitpid(child.pid, &child.status, WNOHANG) == child.pid)
            child.reaped = true;
        else
            log::warn(log_target, "could not terminate timed-out command: {}", kill_error);
    }
    if (!child.reaped)
        if (auto reaped = child.reap_blocking(); !reaped)
            log::warn(log_target, "could not reap terminated command: {}", reaped.error());
}

enum class Stream { Stdout, Stderr };

struct PipeReport {
    Stream stream;
    std::string bytes;
    bool truncated = false;
    std::optional<IoError> error;
};

// Reads one pipe to its end, keeping at most command_output_limit bytes. Reading goes on past the
// cap so that the program never blocks on a full pipe.
void read_command_pipe(Stream stream, sys::Fd pipe, Sender<PipeReport> reports) {
    PipeReport report{stream, {}, false, std::nullopt};
    std::array<char, read_chunk> buffer;
    for (;;) {
        auto n = sys::read(pipe, buffer);
        if (!n) {
            report.bytes.clear();
            report.error = std::move(n.error());
            break;
        }
        if (*n == 0)
            break;
        const std::size_t room = command_output_limit - report.bytes.size();
        report.bytes.append(buffer.data(), std::min(*n, room));
        if (*n > room)
            report.truncated = true;
    }
    (void)pipe.close();
    (void)reports.try_send(std::move(report));
}

IoResult<std::pair<sys::Fd, sys::Fd>> make_pipe(std::string_view name) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(IoError::from_errno(errno, fmt::format("pipe2 {}", name)));
    return std::pair{sys::Fd(fds[0], fmt::format("{} pipe", name)),
                     sys::Fd(fds[1], fmt::format("{} pipe", name))};
}

// What a started program's descriptors 0, 1 and 2 become: ours, /dev/null, or a descriptor of ours.
constexpr int keep_stream = -1;
constexpr int null_stream = -2;

enum class ProcessGroup { Ours, Own, OwnSession };

// Starts the program with the default signal dispositions and an empty signal mask whatever the
// caller's threads have set: both survive exec, and a child that inherited a blocked SIGTERM
// could not be asked to end.
IoResult<pid_t> spawn_program(const Command &command, std::array<int, 3> streams,
                              ProcessGroup group) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd < 3; ++fd) {
        const int source = streams[static_cast<std::size_t>(fd)];
        if (source == null_stream)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (source >= 0)
            posix_spawn_file_actions_adddup2(&actions, source, fd);
    }
    if (command.working_directory)
        posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == ProcessGroup::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    } else if (group == ProcessGroup::OwnSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(command.program.c_str()));
    for (const auto &a : command.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    if (command.environment) {
        for (const auto &e : *command.environment)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(),
                                 command.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return fail(IoError::from_errno(rc, fmt::format("spawn {}", command.program)));
    return pid;
}

// Starts the program in a new process group with its output on the two pipes.
IoResult<pid_t> spawn_child(const Command &command, const sys::Fd &out, const sys::Fd &err) {
    return spawn_program(command, {keep_stream, out.get(), err.get()}, ProcessGroup::Own);
}

// Until the child has exited (left unreaped), stop is requested, the quit flag is raised or the
// deadline passes. Every early end stops the child. The child's exit (through a pidfd) and a
// stop request (through an eventfd) wake the wait at once; a quit flag has no wake-up of its own
// and is looked at every 20 ms, as is the child where the kernel offers no pidfd.
std::optional<CommandError> wait_for_exit(Child &child, ChildGuard &guard,
                                          SteadyClock::time_point deadline,
                                          std::chrono::seconds timeout,
                                          const std::atomic<bool> *quit, std::stop_token stop) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    const sys::Fd pidfd_owner = pidfd >= 0 ? sys::Fd(pidfd, "pidfd") : sys::Fd();
    const StopWakeup wakeup(stop);
    for (;;) {
        if ((quit && quit->load(std::memory_order_acquire)) || stop.stop_requested()) {
            terminate_command(child, guard);
            return CommandError::cancelled();
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
            0) {
            if (errno == EINTR)
                continue;
            const IoError error = IoError::from_errno(errno, fmt::format("waitid {}", child.pid));
            terminate_command(child, guard);
            return CommandError::io(error);
        }
        if (info.si_pid == child.pid)
            return std::nullopt;
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            terminate_command(child, guard);
            return CommandError::timed_out(timeout);
        }
        auto slice = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (quit != nullptr || pidfd < 0)
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(poll_slice));
        slice = std::min(slice, std::chrono::milliseconds(std::numeric_limits<int>::max()));
        std::array<pollfd, 2> watched{{{pidfd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}}};
        // A negative descriptor is left out by poll; an interrupted poll just looks again.
        (void)::poll(watched.data(), watched.size(), static_cast<int>(slice.count()));
    }
}

// A C string ends at its first NUL byte: an argument "abc\0; rm -rf x" would run as "abc". The
// part of the command that holds one, if any.
std::optional<std::string> part_with_nul(const Command &command) {
    const auto has_nul = [](std::string_view text) {
        return text.find('\0') != std::string_view::npos;
    };
    if (has_nul(command.program))
        return "program path";
    for (std::size_t i = 0; i < command.args.size(); ++i)
        if (has_nul(command.args[i]))
            return fmt::format("argument {}", i + 1);
    if (command.environment)
        for (const auto &entry : *command.environment)
            if (has_nul(entry))
                return "environment";
    if (command.working_directory && has_nul(command.working_directory->native()))
        return "working directory";
    return std::nullopt;
}

} // namespace

std::optional<int> CommandOutput::exit_code() const {
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

std::string CommandError::display() const {
    switch (m_kind) {
    case Kind::Cancelled:
        return "command cancelled because Quillsong is quitting";
    case Kind::TimedOut:
        return fmt::format("command timed out after {}s", m_timeout.count());
    case Kind::OutputLimit:
        return "command output exceeded the 256 KiB safety limit";
    case Kind::Io:
        return m_io ? m_io->display() : std::string();
    }
    return {};
}

namespace {

Result<CommandOutput, CommandError> run_command_until(const Command &command,
                                                      std::uint64_t timeout_seconds,
                                                      const std::atomic<bool> *quit,
                                                      std::stop_token stop) {
    if ((quit && quit->load(std::memory_order_acquire)) || stop.stop_requested())
        return fail(CommandError::cancelled());
    if (auto part = part_with_nul(command))
        return fail(CommandError::io(IoError::with_message(
            IoErrorKind::InvalidInput, fmt::format("refusing to run {}: its {} contains a NUL byte",
                                                   command.program, *part))));

    const auto start = SteadyClock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - start);
    if (timeout_seconds > static_cast<std::uint64_t>(room.count()))
        return fail(CommandError::io(
            IoError::with_message(IoErrorKind::InvalidInput, "command deadline overflow")));
    const std::chrono::seconds timeout(static_cast<std::int64_t>(timeout_seconds));
    const auto deadline = start + timeout;

    auto out_pipe = make_pipe("command stdout");
    if (!out_pipe)
        return fail(CommandError::io(out_pipe.error()));
    auto err_pipe = make_pipe("command stderr");
    if (!err_pipe)
        return fail(CommandError::io(err_pipe.error()));
    auto pid = spawn_child(command, out_pipe->second, err_pipe->second);
    // The parent's copies of the write ends must go, or the readers never see end of file.
    out_pipe->second = sys::Fd();
    err_pipe->second = sys::Fd();
    if (!pid)
        return fail(CommandError::io(pid.error()));

    Child child{*pid};
    ChildGuard guard(*pid);

    auto [sender, receiver] = channel<PipeReport>(2);
    auto stdout_reader =
        spawn_thread("quillsong-command-stdout",
                     [pipe = std::move(out_pipe->first), reports = sender]() mutable {
                         read_command_pipe(Stream::Stdout, std::move(pipe), std::move(reports));
                     });
    if (!stdout_reader) {
        terminate_command(child, guard);
        return fail(CommandError::io(stdout_reader.error()));
    }
    auto stderr_reader =
        spawn_thread("quillsong-command-stderr",
                     [pipe = std::move(err_pipe->first), reports = sender]() mutable {
                         read_command_pipe(Stream::Stderr, std::move(pipe), std::move(reports));
                     });
    sender = Sender<PipeReport>();
    if (!stderr_reader) {
        terminate_command(child, guard);
        // A descendant that left the group may still hold the pipe: wait for the stdout reader
        // as long as for any drain, then abandon it.
        if (receiver.recv_timeout(drain_timeout))
            (void)stdout_reader->join();
        else
            stdout_reader->detach();
        return fail(CommandError::io(stderr_reader.error()));
    }

    std::optional<CommandError> wait_error =
        wait_for_exit(child, guard, deadline, timeout, quit, stop);
    if (auto hook = g_before_group_kill.load(); hook && !wait_error)
        hook(child.pid, g_before_group_kill_context.load());
    // Grandchildren that the program left behind die with its group.
    auto killed = guard.kill_process_group();
    if (!child.reaped) {
        if (auto reaped = child.reap_blocking(); !reaped && !wait_error)
            wait_error = CommandError::io(reaped.error());
    }

    std::optional<PipeReport> reports[2];
    for (int i = 0; i < 2; ++i) {
        auto report = receiver.recv_timeout(drain_timeout);
        if (!report) {
            // A descendant that left the group still holds a pipe: abandon the readers, which
            // own everything they touch.
            stdout_reader->detach();
            stderr_reader->detach();
            if (report.error() == RecvError::Timeout)
                return fail(CommandError::io(IoError::with_message(
                    IoErrorKind::TimedOut, "timed out draining command output")));
            return fail(CommandError::io(IoError::with_message(
                IoErrorKind::Other, "a command output reader ended without a report")));
        }
        reports[report->stream == Stream::Stdout ? 0 : 1] = std::move(*report);
    }
    (void)stdout_reader->join();
    (void)stderr_reader->join();

    if (wait_error)
        return fail(std::move(*wait_error));
    if (!killed)
        return fail(CommandError::io(killed.error()));
    for (const auto &r : reports)
        if (r->error)
            return fail(CommandError::io(*r->error));
    for (const auto &r : reports)
        if (r->truncated)
            return fail(CommandError::output_limit());
    return CommandOutput{std::move(reports[0]->bytes), std::move(reports[1]->bytes), child.status};
}

} // namespace

Result<CommandOutput, CommandError>
run_command(const Command &command, std::uint64_t timeout_seconds, const std::atomic<bool> *quit) {
    return run_command_until(command, timeout_seconds, quit, {});
}

Result<CommandOutput, CommandError>
run_command(const Command &command, std::uint64_t timeout_seconds, std::stop_token stop) {
    return run_command_until(command, timeout_seconds, nullptr, std::move(stop));
}

IoResult<pid_t> start_detached(const Command &command, const DetachedOptions &options) {
    if (auto bad = part_with_nul(command))
        return fail(
            IoError::with_message(IoErrorKind::InvalidInput,
                                  fmt::format("refusing to start {}: its {} contains a NUL byte",
                                              command.program, *bad)));
    const int other = options.streams == DetachedStreams::Discarded ? null_stream : keep_stream;
    const int input = options.standard_input >= 0 ? options.standard_input : other;
    return spawn_program(command, {input, other, other},
                         options.own_session ? ProcessGroup::OwnSession : ProcessGroup::Ours);
}

void wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace command_testing {
void set_before_group_kill(void (*hook)(int pid, void *context), void *context) {
    g_before_group_kill_context.store(context);
    g_before_group_kill.store(hook);
}
} // namespace command_testing

} // namespace quillsong
