#pragma once

#include <errno.h>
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

// A program started in the background (found on PATH) in its own process group; unless
// wait_for_end saw it end, the group is killed and the program reaped when dropped (once reaped,
// its group's number may belong to another). Used to hold a lock from another process.
class BackgroundProcess {
public:
    explicit BackgroundProcess(std::vector<std::string> argv) {
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // Its own process group, so that whatever it starts dies with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawnp(&m_pid, args[0], nullptr, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0)
            throw std::runtime_error("could not start " + argv[0]);
    }
    ~BackgroundProcess() {
        // A program already reaped may have its number given to another.
        if (m_ended)
            return;
        kill(-m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    pid_t pid() const { return m_pid; }

    // Waits until the program ends on its own, and reaps it; false when it still runs at the
    // deadline (it is then killed when dropped).
    bool wait_for_end(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_ended) {
            int status = 0;
            const pid_t reaped = waitpid(m_pid, &status, WNOHANG);
            m_ended = reaped == m_pid || (reaped < 0 && errno == ECHILD);
            if (reaped == m_pid)
                m_status = status;
            if (m_ended)
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Once wait_for_end saw the program end: its exit status, or 128 + the signal that ended it;
    // nothing before, or when it was reaped elsewhere.
    std::optional<int> exit_status() const {
        if (!m_status)
            return std::nullopt;
        if (WIFEXITED(*m_status))
            return WEXITSTATUS(*m_status);
        return 128 + WTERMSIG(*m_status);
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    std::optional<int> m_status; // as waitpid gave it
};

// Waits until path exists; false when it did not appear within the timeout.
inline bool wait_for_file(const std::filesystem::path &path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quillsong::testing
