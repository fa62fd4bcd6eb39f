#pragma once

// The program's main window, as the end-to-end scenarios reach it through xdotool.

#include "testing/pulse_rig.h"

#include <fmt/format.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace quillsong::testing {

// A shell command that finds the main window of process pid (not its recording indicator, which
// is no managed window), puts its id into $w and then runs `then`, which may use $w; it fails
// when there is no such window.
inline std::string main_window_command(pid_t pid, std::string_view then) {
    return fmt::format("w=$(timeout 10 xdotool search --all --onlyvisible --pid {} --name "
                       "'^Quillsong$' | head -n1) && [ -n \"$w\" ] && {}",
                       pid, then);
}

// Focuses the main window of process pid; whether it has one.
inline bool activate_main_window(pid_t pid) {
    return run_command(main_window_command(pid, "timeout 10 xdotool windowactivate --sync $w"))
        .has_value();
}

// Takes a picture of the display for a person to look at, when QUILLSONG_SHOTS_DIR names a
// folder for them.
inline void screenshot(std::string_view name) {
    const char *folder = std::getenv("QUILLSONG_SHOTS_DIR");
    if (folder == nullptr || *folder == '\0')
        return;
    // A page just shown or just given new state is drawn a moment later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    (void)run_command(fmt::format("import -window root '{}/{}.png'", folder, std::string(name)));
}

} // namespace quillsong::testing
