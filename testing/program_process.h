#pragma once

// The program under test started as a real process: arguments, extra environment entries,
// standard input on a pipe the test holds, standard error into a file. Dropping it kills the
// process (SIGKILL) if it still runs and reaps it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace quillsong::testing {

class ProgramProcess {
public:
    struct Options {
        std::vector<std::string> args;
        // "NAME=value" entries added to (and overriding) the test's environment; a bare "NAME"
        // leaves that variable out.
        std::vector<std::string> environment;
        std::filesystem::path stderr_file;
        // Standard output into this file; empty: /dev/null.
        std::filesystem::path stdout_file = {};
        // Descriptors 0, 1 and 2 closed in the program instead of connected.
        bool close_standard_descriptors = false;
    };

    ProgramProcess(const std::string &program, Options options) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        m_stdin = fds[1];
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        std::vector<std::string> env = merged_environment(options.environment);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.close_standard_descriptors) {
            for (int fd = 0; fd < 3; ++fd)
                posix_spawn_file_actions_addclose(&actions, fd);
        } else {
            posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
            const std::string out =
                options.stdout_file.empty() ? "/dev/null" : options.stdout_file.string();
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
            const std::string err =
                options.stderr_file.empty() ? "/dev/null" : options.stderr_file.string();
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        std::vector<char *> arg_pointers = pointers(argv);
        std::vector<char *> env_pointers = pointers(env);
        const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr,
                                     arg_pointers.data(), env_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (rc != 0) {
            ::close(m_stdin);
            throw std::runtime_error("could not start " + program);
        }
    }
    ~ProgramProcess() {
        close_stdin();
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            (void)wait(std::chrono::seconds(30));
        }
    }
    ProgramProcess(const ProgramProcess &) = delete;
    ProgramProcess &operator=(const ProgramProcess &) = delete;

    pid_t pid() const { return m_pid; }
    void write_stdin(const std::string &bytes) {
        (void)!::write(m_stdin, bytes.data(), bytes.size());
    }
    void close_stdin() {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }
    void signal(int number) { ::kill(m_pid, number); }
    // The wait status once the process has ended, or nothing when it still runs at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            else if (std::chrono::steady_clock::now() > deadline)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_status;
    }
    // Exit code once ended normally within the timeout; -1 otherwise.
    int exit_code(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto status = wait(timeout);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

private:
    static std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
        std::vector<std::string> env;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool overridden = false;
            for (const std::string &e : extra)
                overridden = overridden || e.substr(0, e.find('=')) == name;
            if (!overridden)
                env.push_back(text);
        }
        for (const std::string &e : extra)
            if (e.find('=') != std::string::npos)
                env.push_back(e);
        return env;
    }
    static std::vector<char *> pointers(std::vector<std::string> &texts) {
        std::vector<char *> out;
        for (std::string &t : texts)
            out.push_back(t.data());
        out.push_back(nullptr);
        return out;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    std::optional<int> m_status;
};

} // namespace quillsong::testing
