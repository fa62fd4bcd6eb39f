#pragma once

// Running an external program, for its result or on its own.
//
// For its result: run_command starts one program as the leader of a new process group, captures
// its standard output and standard error up to a hard cap, and makes sure that neither the
// program nor anything it started outlives the call: the whole group is killed with SIGKILL when
// the program exits, when the deadline passes and when the quit flag is raised or stop is
// requested. The caller waits at most the timeout plus a two-second allowance for the output
// readers. On its own: start_detached (below).
//
// Thread contract: may be called from any thread, several calls at a time. Each call starts two
// reader threads ("quillsong-command-stdout", "quillsong-command-stderr") that own their pipe, so
// a reader still blocked by a descendant that left the group can be abandoned safely.

#include "core/io_error.h"
#include "core/result.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillsong {

// At most this many bytes of each stream are kept; one byte more makes the call fail.
inline constexpr std::size_t command_output_limit = 262'144;

// The program to run, as the caller prepares it. Standard input is inherited.
struct Command {
    // The path of the program; it is not searched for on PATH.
    std::string program;
    // The arguments after the program's name.
    std::vector<std::string> args;
    // "NAME=value" entries; nothing inherits the caller's environment.
    std::optional<std::vector<std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
};

struct CommandOutput {
    std::string stdout;
    std::string stderr;
    // The wait status of the reaped program.
    int status = 0;

    // The exit code, or nothing when a signal ended the program.
    std::optional<int> exit_code() const;
    // Exited with code 0.
    bool success() const { return exit_code() == 0; }
};

class CommandError {
public:
    enum class Kind { Cancelled, TimedOut, OutputLimit, Io };

    static CommandError cancelled() { return CommandError(Kind::Cancelled, {}, {}); }
    static CommandError timed_out(std::chrono::seconds timeout) {
        return CommandError(Kind::TimedOut, timeout, {});
    }
    static CommandError output_limit() { return CommandError(Kind::OutputLimit, {}, {}); }
    static CommandError io(IoError error) { return CommandError(Kind::Io, {}, std::move(error)); }

    Kind kind() const { return m_kind; }
    // The timeout that was given, for TimedOut.
    std::chrono::seconds timeout() const { return m_timeout; }
    // The error, for Io.
    const std::optional<IoError> &io_error() const { return m_io; }
    std::string display() const;

private:
    CommandError(Kind kind, std::chrono::seconds timeout, std::optional<IoError> io)
        : m_kind(kind), m_timeout(timeout), m_io(std::move(io)) {}

    Kind m_kind;
    std::chrono::seconds m_timeout{};
    std::optional<IoError> m_io;
};

// Runs command with a timeout in whole seconds. A quit flag that is set (read with acquire
// ordering) before or during the run cancels it. A non-zero exit is not an error: it is in the
// output's status. Either stream passing command_output_limit bytes fails with OutputLimit even
// when the program exited with 0. The program's end wakes the wait at once; the flag is looked
// at every 20 ms.
Result<CommandOutput, CommandError> run_command(const Command &command,
                                                std::uint64_t timeout_seconds,
                                                const std::atomic<bool> *quit = nullptr);
// The same with a stop token in place of the flag: a stop request cancels the run, and wakes the
// wait at once.
Result<CommandOutput, CommandError>
run_command(const Command &command, std::uint64_t timeout_seconds, std::stop_token stop);

// Where a detached program's standard streams go.
enum class DetachedStreams {
    // Ours: the program writes where we do.
    Inherited,
    // /dev/null, for a program whose output nobody reads.
    Discarded,
};

struct DetachedOptions {
    DetachedStreams streams = DetachedStreams::Inherited;
    // A descriptor of ours that becomes the program's standard input in place of the above, or
    // -1. The program gets a copy: the caller still owns and closes this one.
    int standard_input = -1;
    // A session of its own, so that a signal to our process group (a terminal's Ctrl-C, a session
    // manager ending us) does not reach it either.
    bool own_session = false;
};

// Starts command to run on its own and returns its process id without waiting for it. Unless
// options ask for a session of its own, it stays in our process group and session (a terminal's
// Ctrl+C reaches it as it reaches us). Like
// run_command's programs, it starts with an empty signal mask and the default disposition of
// every signal, whatever this process's threads have set. Who waits for it is the caller's
// choice: wait_for_child on a thread of its own, waitpid, or nobody when this process ends soon
// anyway. Fails with the system's error when the program cannot be started, InvalidInput when a
// part holds a NUL.
//
// Thread contract: may be called from any thread.
IoResult<pid_t> start_detached(const Command &command, const DetachedOptions &options = {});

// Waits until the child pid has ended and reaps it, on the calling thread.
void wait_for_child(pid_t pid);

namespace command_testing {
// hook(pid, context) runs on the calling thread when a program has ended on its own, right before
// its process group is killed. nullptr removes it. For tests.
void set_before_group_kill(void (*hook)(int pid, void *context), void *context);
} // namespace command_testing

} // namespace quillsong

template <> struct fmt::formatter<quillsong::CommandError> : fmt::formatter<std::string> {
    auto format(const quillsong::CommandError &error, fmt::format_context &ctx) const {
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};
