#pragma once

// Runs a piece of code in a forked child with its standard error captured, for library calls
// that may end the process (the speech-recognition library calls _Exit or abort on some inputs).

#include <sys/wait.h>
#include <unistd.h>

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

} // namespace quillsong::testing
