#pragma once

// The command line. Only a few words mean anything; every other word is ignored, and arguments
// are compared as bytes, so one that is not valid UTF-8 is harmless. "--help" or "-h" anywhere
// asks for the usage; any other argument that starts with "-" is an unknown option, answered
// with the usage on standard error (the words after "--update-failed" are its reason, never
// options).
//
// "--purge-after-parent-exit" and "--uninstall-cleanup" (anywhere after the program path, valid
// only alone) run a helper mode that removes the app data and ends. "--update-failed" as the
// first argument starts normally with a notice about a failed update; the second argument is its
// reason. "transcribe", "keyprobe" and "punct" as the first argument are refused.

#include "app/desktop/launch_at_login.h"
#include "core/result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::string_view purge_after_parent_exit_flag = "--purge-after-parent-exit";
inline constexpr std::string_view uninstall_cleanup_flag = "--uninstall-cleanup";
inline constexpr std::string_view update_failed_flag = "--update-failed";

enum class HelperMode { PurgeAfterParentExit, UninstallCleanup };

// Why the usage is printed instead of starting: asked for, or an option the program lacks.
enum class UsageReason { Asked, UnknownOption };

struct CommandLine {
    // A helper mode runs instead of the application.
    std::optional<HelperMode> helper;
    // The usage is printed and the program ends instead of starting.
    std::optional<UsageReason> usage;
    // The notice shown on the main page when the application starts after a failed update.
    std::optional<std::string> update_failed_notice;
};

// args[0] is the program path. Errors: "internal usage: {program} {mode word}" for a helper
// word that is not alone, "the '{word}' test harness is not included in production builds".
Result<CommandLine, std::string> parse_command_line(std::span<const std::string> args);

// The usage text, ending in a line feed.
std::string_view usage_text();

// Writes the usage to standard output when asked for, else to standard error; the exit status
// to end with: 0 when asked for, 2 for an unknown option.
int print_usage(UsageReason reason);

// The update-failure notice for a reason (nothing: no reason given).
std::string update_failed_notice(std::optional<std::string_view> reason);

// The purge helper: waits until the parent that started it has exited, which it sees as the end
// of its standard input (stdin_fd), then removes the app data. A byte on the input, or a read
// error, removes nothing. An error is also written to standard error as "Quillsong could not
// start: Could not remove Quillsong data: {}".
Result<void, std::string> run_purge_helper(int stdin_fd, LaunchAtLogin &launch_at_login);

// Writes "Quillsong could not start: {text}" and a line feed to standard error, in one write.
void report_could_not_start(std::string_view text);

} // namespace quillsong
