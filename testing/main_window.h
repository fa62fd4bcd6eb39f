#pragma once

// The program's main window, as the end-to-end scenarios reach it through xdotool.

#include <fmt/format.h>

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quillsong::testing {

// A shell command that finds the main window of process pid (not its recording indicator, which
// is no managed window), puts its id into $w and then runs `then`, which may use $w; it fails
// when there is no such window.
inline std::string main_window_command(pid_t pid, std::string_view then) {
    return fmt::format("w=$(timeout 10 xdotool search --all --onlyvisible --pid {} --name "
                       "'^Quillsong$' | head -n1) && [ -n \"$w\" ] && {}",
                       pid, then);
}

} // namespace quillsong::testing
