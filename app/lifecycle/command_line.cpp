/*
 * Turns the argument list into one decision (a helper mode, the usage, a normal start or an error)
 * and supplies the texts and the purge helper that go with it. Parsing has no side effects, so the
 * entry point and run_app can each parse the same arguments and agree. The checks run in order of
 * precedence: helper words, then help, then unknown options, then the meaning of the first word.
 */
#include "app/lifecycle/command_line.h"

#include "app/paths.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quillsong {
namespace {

constexpr std::array<std::string_view, 3> refused_words = {"transcribe", "keyprobe", "punct"};

// The size test also guards begin() + 1, which would be out of range for an empty list.
bool occurs_after_program(std::span<const std::string> args, std::string_view word) {
    return args.size() > 1 && std::any_of(args.begin() + 1, args.end(),
                                          [&](const std::string &a) { return a == word; });
}

bool is_help(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

// A lone "-" is not an option but an ordinary word, which is ignored.
bool is_option(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-';
}

std::string internal_usage(std::span<const std::string> args, std::string_view word) {
    return fmt::format("internal usage: {} {}", args.empty() ? std::string() : args[0], word);
}

// Waits for the end of input: the parent's end of the pipe closes only when the parent is gone.
Result<void, std::string> wait_for_parent_exit(int fd) {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 0)
            return {};
        if (n > 0)
            return fail(
                std::string("detached purge helper received unexpected parent control data"));
        if (errno == EINTR)
            continue;
        return fail(fmt::format("detached purge helper could not observe parent exit: {}",
                                IoError::from_errno(errno)));
    }
}

} // namespace

Result<CommandLine, std::string> parse_command_line(std::span<const std::string> args) {
    CommandLine line;
    // Tested before help, so "--help" next to a helper word is an internal usage error, not a
    // request for the usage. A size of 2 means the program path and the flag alone.
    if (occurs_after_program(args, purge_after_parent_exit_flag)) {
        if (args.size() != 2)
            return fail(internal_usage(args, purge_after_parent_exit_flag));
        line.helper = HelperMode::PurgeAfterParentExit;
        return line;
    }
    if (occurs_after_program(args, uninstall_cleanup_flag)) {
        if (args.size() != 2)
            return fail(internal_usage(args, uninstall_cleanup_flag));
        line.helper = HelperMode::UninstallCleanup;
        return line;
    }
    if (args.size() < 2)
        return line;
    const std::string &first = args[1];
    // The failed update's reason may look like an option (a negative exit code).
    const auto options_end = first == update_failed_flag ? args.begin() + 2 : args.end();
    // For "--update-failed -1" the range ends after the flag, so "-1" is never looked at here.
    // Help is searched first: "--bad -h" counts as asked for and exits with 0.
    if (std::any_of(args.begin() + 1, options_end, is_help)) {
        line.usage = UsageReason::Asked;
        return line;
    }
    // The update flag is exempt in any position; when it is not the first argument it is an
    // ignored word and gives no notice.
    if (std::any_of(args.begin() + 1, options_end,
                    [](const std::string &a) { return is_option(a) && a != update_failed_flag; })) {
        line.usage = UsageReason::UnknownOption;
        return line;
    }
    if (first == update_failed_flag) {
        line.update_failed_notice = update_failed_notice(
            args.size() > 2 ? std::optional<std::string_view>(args[2]) : std::nullopt);
        return line;
    }
    if (std::find(refused_words.begin(), refused_words.end(), first) != refused_words.end())
        return fail(
            fmt::format("the '{}' test harness is not included in production builds", first));
    return line;
}

std::string_view usage_text() {
    return "Usage: quillsong [--help]\n"
           "\n"
           "Quillsong is push-to-talk dictation: hold the talk key, speak, and the text is typed\n"
           "where the cursor is. It stays in the background; its window holds the settings.\n"
           "\n"
           "Options:\n"
           "  -h, --help  print this help and exit\n";
}

int print_usage(UsageReason reason) {
    const std::string_view text = usage_text();
    switch (reason) {
    case UsageReason::Asked:
        (void)!::write(1, text.data(), text.size());
        return 0;
    case UsageReason::UnknownOption:
        (void)!::write(2, text.data(), text.size());
        return 2;
    }
    // Reached only with a value outside the enumeration; it counts as a failure.
    return 2;
}

std::string update_failed_notice(std::optional<std::string_view> reason) {
    // An absent reason equals none of these words, so it falls through to the last text as code
    // "unknown"; a reason of "7" gives "exited with code 7".
    if (reason == "parent-exit-timeout")
        return "Quillsong did not finish shutting down within 5 minutes, so the update was not "
               "started. Close Quillsong and retry the update.";
    if (reason == "installer-timeout")
        return "The update installer did not finish within 15 minutes and was stopped. Quillsong "
               "was reopened without completing the update.";
    if (reason == "helper-launch-error")
        return "The update helper could not start a required process. Quillsong was reopened so "
               "you can retry or install the update manually.";
    return fmt::format("The update installer exited with code {}. Quillsong was reopened without "
                       "completing the update.",
                       reason.value_or("unknown"));
}

Result<void, std::string> run_purge_helper(int stdin_fd, LaunchAtLogin &launch_at_login) {
    // The removal runs only if the wait succeeded. Otherwise the wait's error stays in removed and
    // is the one reported, with the data untouched.
    auto removed = wait_for_parent_exit(stdin_fd);
    if (removed)
        removed = uninstall_cleanup(launch_at_login);
    if (!removed)
        report_could_not_start(fmt::format("Could not remove Quillsong data: {}", removed.error()));
    return removed;
}

void report_could_not_start(std::string_view text) {
    const std::string line = fmt::format("Quillsong could not start: {}\n", text);
    (void)!::write(2, line.data(), line.size());
}

} // namespace quillsong
