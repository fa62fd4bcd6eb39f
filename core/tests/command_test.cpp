#include "core/command.h"

#include "core/sys.h"
#include "core/thread.h"
#include "testing/background_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace qt = quillsong::testing;

namespace {

Command sh(std::string script) {
    return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt, std::nullopt};
}

pid_t read_pid(const fs::path &file) {
    EXPECT_TRUE(qt::wait_for_file(file));
    // The file may exist before its contents are written.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no pid in " << file;
    return -1;
}

// Kills a process whose id was read; never the -1 or 0 of a failed read, which would signal
// every process or this test's own group.
void kill_stray(pid_t pid) {
    if (pid > 0)
        ::kill(pid, SIGKILL);
}

// Whether a process is running (a zombie that nobody reaped yet counts as gone).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits (with a generous deadline) until a killed process is gone.
bool ends_soon(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace

TEST(CommandRunner, ReportsStatusAndBothStreams) {
    qt::TempDir dir;
    struct Case {
        std::string name;
        Command command;
        std::optional<int> exit_code;
        std::string stdout;
        std::string stderr;
    };
    Command in_dir = sh("printf '%s|%s' \"$GREETING\" \"$(pwd)\"");
    in_dir.environment = std::vector<std::string>{"GREETING=hello"};
    in_dir.working_directory = dir.path();
    const std::vector<Case> cases = {
        {"non-zero exit is a result", sh("printf out; printf err >&2; exit 3"), 3, "out", "err"},
        {"silent success", sh("exit 0"), 0, "", ""},
        {"killed by a signal", sh("printf partial; kill -9 $$"), std::nullopt, "partial", ""},
        {"environment and directory", in_dir, 0, "hello|" + dir.path().string(), ""},
        {"a background child in the group does not hold the call up", sh("sleep 30 & printf done"),
         0, "done", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto output = run_command(c.command, 30);
        ASSERT_TRUE(output) << output.error().display();
        EXPECT_EQ(output->exit_code(), c.exit_code);
        EXPECT_EQ(output->success(), c.exit_code == 0);
        EXPECT_EQ(output->stdout, c.stdout);
        EXPECT_EQ(output->stderr, c.stderr);
    }
}

// The program is reaped only after its group was killed: until then its zombie keeps the process
// and group id reserved, so the kill can never reach an unrelated group that reused the id. The
// kill also ends what the program left running in its group.
TEST(CommandRunner, TheGroupIsKilledBeforeTheProgramIsReaped) {
    qt::TempDir dir;
    const fs::path pid_file = dir.path() / "grandchild.pid";
    struct Seen {
        int pid = 0;
        bool unreaped = false;
    } seen;
    command_testing::set_before_group_kill(
        [](int pid, void *context) {
            auto &s = *static_cast<Seen *>(context);
            s.pid = pid;
            siginfo_t info{};
            s.unreaped =
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid;
        },
        &seen);
    auto output =
        run_command(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; printf done"), 30);
    command_testing::set_before_group_kill(nullptr, nullptr);
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->stdout, "done");
    EXPECT_NE(seen.pid, 0);
    EXPECT_TRUE(seen.unreaped) << "the program was reaped before its group was killed";
    EXPECT_TRUE(ends_soon(read_pid(pid_file)));
}

TEST(CommandRunner, OutputIsCappedAt256KiBPerStream) {
    auto exact = run_command(sh("head -c 262144 /dev/zero; head -c 262144 /dev/zero >&2"), 30);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->stdout, std::string(command_output_limit, '\0'));
    EXPECT_EQ(exact->stderr.size(), command_output_limit);

    for (const char *script :
         {"head -c 262145 /dev/zero", "head -c 300000 /dev/zero >&2",
          // Far more than a pipe holds: the reader must keep draining past the cap.
          "head -c 5000000 /dev/zero; printf tail >&2"}) {
        SCOPED_TRACE(script);
        auto over = run_command(sh(script), 30);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind(), CommandError::Kind::OutputLimit);
        EXPECT_EQ(over.error().display(), "command output exceeded the 256 KiB safety limit");
    }
}

TEST(CommandRunner, TheDeadlineKillsTheProgramAndItsChildren) {
    qt::TempDir dir;
    const fs::path pid_file = dir.path() / "grandchild.pid";
    auto result = run_command(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CommandError::Kind::TimedOut);
    EXPECT_EQ(result.error().timeout(), 1s);
    EXPECT_EQ(result.error().display(), "command timed out after 1s");
    EXPECT_TRUE(ends_soon(read_pid(pid_file)));
}

TEST(CommandRunner, StartingFailuresAreErrors) {
    qt::TempDir dir;
    std::atomic<bool> quit{true};
    const fs::path marker = dir.path() / "ran";
    auto cancelled = run_command(sh("touch '" + marker.string() + "'"), 30, &quit);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), CommandError::Kind::Cancelled);
    EXPECT_EQ(cancelled.error().display(), "command cancelled because Quillsong is quitting");
    EXPECT_FALSE(fs::exists(marker));

    auto overflow = run_command(sh("touch '" + marker.string() + "'"),
                                std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().kind(), CommandError::Kind::Io);
    EXPECT_EQ(overflow.error().io_error()->kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(overflow.error().display(), "command deadline overflow");
    EXPECT_FALSE(fs::exists(marker));

    // A NUL byte would cut the argument short and still run the program: refused before it runs.
    Command cut = sh("touch '" + marker.string() + "'");
    cut.args.push_back(std::string("abc\0; touch '", 13) + marker.string() + "'");
    auto refused = run_command(cut, 30);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CommandError::Kind::Io);
    EXPECT_EQ(refused.error().io_error()->kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().display(),
              "refusing to run " + cut.program + ": its argument 3 contains a NUL byte");
    EXPECT_FALSE(fs::exists(marker));

    auto missing = run_command(Command{(dir.path() / "no-such-tool").string(), {}, {}, {}}, 30);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CommandError::Kind::Io);
    EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
}

// Threads: these also run under ThreadSanitizer.
TEST(CommandRunnerThreads, RaisingTheQuitFlagCancelsARunningCommand) {
    qt::TempDir dir;
    const fs::path pid_file = dir.path() / "grandchild.pid";
    std::atomic<bool> quit{false};
    auto raiser = spawn_thread("raiser", [&] {
        (void)read_pid(pid_file);
        quit.store(true, std::memory_order_release);
    });
    ASSERT_TRUE(raiser);
    auto result =
        run_command(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 60, &quit);
    EXPECT_FALSE(raiser->join());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CommandError::Kind::Cancelled);
    EXPECT_TRUE(ends_soon(read_pid(pid_file)));
}

// A stop token serves as the quit flag: requested before the start, nothing runs; requested
// during the run, the whole group goes at once.
TEST(CommandRunnerThreads, AStopRequestCancelsLikeTheQuitFlag) {
    qt::TempDir dir;
    const fs::path marker = dir.path() / "ran";
    std::stop_source stopped;
    stopped.request_stop();
    auto early = run_command(sh("touch '" + marker.string() + "'"), 30, stopped.get_token());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), CommandError::Kind::Cancelled);
    EXPECT_FALSE(fs::exists(marker));

    const fs::path pid_file = dir.path() / "grandchild.pid";
    std::stop_source stop;
    auto raiser = spawn_thread("raiser", [&] {
        (void)read_pid(pid_file);
        stop.request_stop();
    });
    ASSERT_TRUE(raiser);
    auto result = run_command(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 60,
                              stop.get_token());
    EXPECT_FALSE(raiser->join());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CommandError::Kind::Cancelled);
    EXPECT_TRUE(ends_soon(read_pid(pid_file)));
}

// A descendant that leaves the process group escapes the kill and keeps the output pipe open:
// the call gives up on the readers instead of waiting for it.
TEST(CommandRunnerThreads, ADescendantOutsideTheGroupIsNotWaitedFor) {
    qt::TempDir dir;
    const fs::path pid_file = dir.path() / "stray.pid";
    // The program waits until the stray has left the group, or the group kill would catch it.
    const std::string pid_path = "'" + pid_file.string() + "'";
    auto result = run_command(sh("setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' " + pid_path +
                                 " & while [ ! -s " + pid_path + " ]; do sleep 0.01; done"),
                              30);
    const pid_t stray = read_pid(pid_file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CommandError::Kind::Io);
    EXPECT_EQ(result.error().io_error()->kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(result.error().display(), "timed out draining command output");
    EXPECT_TRUE(running(stray));
    kill_stray(stray);
}

// A failed read of either stream fails the call, even when the program exited with 0; the bytes
// read before the failure are not handed out.
TEST(CommandRunner, AFailedReadOfAStreamIsAnError) {
    for (const char *pipe : {"command stdout pipe", "command stderr pipe"}) {
        SCOPED_TRACE(pipe);
        sys::ScopedFaultHook hook([pipe](sys::Call call, std::string_view subject) {
            return call == sys::Call::Read && subject == pipe
                       ? std::optional<sys::Fault>(sys::Fault{EIO, std::nullopt})
                       : std::nullopt;
        });
        auto result = run_command(sh("printf out; printf err >&2"), 30);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), CommandError::Kind::Io);
        EXPECT_EQ(result.error().io_error()->os_error(), EIO);
    }
}

// When the second reader cannot start, the first may be stuck on a pipe that a descendant outside
// the group still holds: the call gives up on it after the drain allowance instead of waiting
// for the descendant to end.
TEST(CommandRunnerThreads, AReaderThatCannotStartDoesNotLeaveTheCallWaitingForAStray) {
    qt::TempDir dir;
    const fs::path pid_file = dir.path() / "stray.pid";
    const std::string pid_path = "'" + pid_file.string() + "'";
    // The reader fails to start only once the stray has left the group, or the group kill that
    // follows would catch it.
    sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
        if (call != sys::Call::SpawnThread || subject != "quillsong-command-stderr")
            return std::optional<sys::Fault>();
        (void)qt::wait_for_file(pid_file);
        return std::optional<sys::Fault>(sys::Fault{EAGAIN, std::nullopt});
    });
    auto call = std::async(std::launch::async, [&] {
        return run_command(sh("setsid sh -c 'echo $$ > \"$0\"; exec sleep 3600' " + pid_path +
                              " & while [ ! -s " + pid_path + " ]; do sleep 0.01; done"),
                           30);
    });
    // Without the allowance the call would wait an hour for the stray.
    const bool returned = call.wait_for(120s) == std::future_status::ready;
    const pid_t stray = read_pid(pid_file);
    kill_stray(stray);
    ASSERT_TRUE(returned);
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CommandError::Kind::Io);
    EXPECT_EQ(result.error().io_error()->os_error(), EAGAIN);
}

namespace {

// Waits for a detached child that the test started and returns its wait status.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string link_of(const std::string &proc_path) {
    std::error_code error;
    const fs::path target = fs::read_symlink(proc_path, error);
    return error ? "" : target.string();
}

// The hexadecimal mask of one "SigBlk:" or "SigIgn:" line of /proc/<pid>/status.
std::uint64_t status_mask(const std::string &status, const std::string &field) {
    const auto at = status.find(field + ":");
    if (at == std::string::npos)
        return ~std::uint64_t{0};
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

} // namespace

// A blocked or ignored signal survives exec: a program started from a thread that blocks
// SIGTERM could then not be asked to end. Whatever the caller set, the program starts clean.
TEST(DetachedCommand, StartsWithNoSignalBlockedOrIgnoredInOurGroup) {
    qt::TempDir dir;
    const fs::path report = dir / "status";
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_action {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous_action), 0);

    // The shell replaces itself with cat: the shell's own masks move while it waits for a
    // child (dash blocks every signal for a moment there), while an exec'd program's are
    // exactly what it started with.
    Command command = sh("exec cat /proc/self/status > \"$0\"");
    command.args.push_back(report.string());
    auto pid = start_detached(command, {.streams = DetachedStreams::Discarded});

    ::sigaction(SIGUSR2, &previous_action, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ASSERT_TRUE(pid) << pid.error().display();
    EXPECT_EQ(::getpgid(*pid), ::getpgrp());
    EXPECT_EQ(wait_for(*pid), 0);
    const std::string status = read_file(report);
    const auto bit = [](int signal_number) { return std::uint64_t{1} << (signal_number - 1); };
    EXPECT_EQ(status_mask(status, "SigBlk") & bit(SIGTERM), 0u) << status;
    EXPECT_EQ(status_mask(status, "SigIgn") & bit(SIGUSR2), 0u) << status;
}

TEST(DetachedCommand, StandardStreamsAreOursDiscardedOrTheGivenInput) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const sys::Fd read_end(pipe_fds[0], "test pipe");
    const sys::Fd write_end(pipe_fds[1], "test pipe");
    const std::string ours_in = link_of("/proc/self/fd/0");
    const std::string ours_out = link_of("/proc/self/fd/1");
    const std::string pipe_in = link_of("/proc/self/fd/" + std::to_string(read_end.get()));
    struct Case {
        DetachedOptions options;
        std::string in, out, err;
    };
    const Case cases[] = {
        {{}, ours_in, ours_out, link_of("/proc/self/fd/2")},
        {{.streams = DetachedStreams::Discarded}, "/dev/null", "/dev/null", "/dev/null"},
        {{.streams = DetachedStreams::Discarded, .standard_input = read_end.get()},
         pipe_in,
         "/dev/null",
         "/dev/null"},
    };
    for (const Case &c : cases) {
        qt::TempDir dir;
        const fs::path report = dir / "links";
        // Each link is read in a subshell, so the shell's own streams stay as it was given them.
        Command command =
            sh("a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
               "c=$(readlink /proc/$$/fd/2); printf '%s\\n' \"$a\" \"$b\" \"$c\" > \"$0\"");
        command.args.push_back(report.string());
        auto pid = start_detached(command, c.options);
        ASSERT_TRUE(pid) << pid.error().display();
        EXPECT_EQ(wait_for(*pid), 0);
        EXPECT_EQ(read_file(report), c.in + "\n" + c.out + "\n" + c.err + "\n")
            << "streams " << static_cast<int>(c.options.streams) << ", input "
            << c.options.standard_input;
    }
}

TEST(DetachedCommand, AProgramThatCannotStartIsAnError) {
    auto missing = start_detached(Command{"/nonexistent/program", {}, std::nullopt, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error(), ENOENT);

    auto with_nul = start_detached(sh(std::string("echo a\0b", 8)));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().kind(), IoErrorKind::InvalidInput);
}
