#pragma once

// Runs a piece of code in a forked child: for library calls that may end the process (the
// speech-recognition library calls _Exit or abort on some inputs), and for tests that need a
// second process competing for the same files and locks.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace quillsong::testing {

struct ChildResult {
    // The wait status.
    int status = -1;
    std::string stderr_text;

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// body's return value is the child's exit status; the child never returns into the test.
inline ChildResult run_in_child(const std::function<int()> &body) {
    TempDir dir;
    const std::string path = (dir / "stderr").string();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE *file = std::fopen(path.c_str(), "w");
        if (file == nullptr)
            ::_exit(120);
        ::dup2(::fileno(file), 2);
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ChildResult result;
    if (pid < 0)
        return result;
    while (::waitpid(pid, &result.status, 0) < 0) {
    }
    result.stderr_text = read_file(path);
    return result;
}

// Runs body in a forked child and returns the text it produced; the child must exit with 0.
inline std::string text_from_child(const std::function<std::string()> &body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

} // namespace quillsong::testing
