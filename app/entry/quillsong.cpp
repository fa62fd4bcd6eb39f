#include "app/desktop/autostart.h"
#include "app/engine/engine_worker_start.h"
#include "app/engine/input_supervisor_start.h"
#include "app/lifecycle/command_line.h"
#include "app/lifecycle/process_signals.h"
#include "app/lifecycle/run_app.h"
#include "app/meetings/meeting_service_start.h"
#include "app/shell/capture_waker.h"
#include "app/shell/overlay_demo.h"
#include "app/shell/run_shell.h"
#include "app/update/update_check.h"
#include "app/update/update_recovery.h"
#include "core/log.h"
#include "core/sys.h"
#include "platform/linux/backends.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    // Before anything is opened: a log record must never land in a file that happened to
    // receive descriptor 2.
    quillsong::ensure_standard_descriptors();
    const std::vector<std::string> args(argv, argv + argc);
    // Asking for the usage starts nothing, not even the display connection; nor does a helper
    // mode (the purge helper runs after the desktop session may be gone) or a command line that
    // is refused.
    const auto line = quillsong::parse_command_line(args);
    if (line && line->usage)
        return quillsong::print_usage(*line->usage);
    const bool starts_app = line && !line->helper;

    quillsong::AppParts parts;
    parts.launch_at_login = std::make_shared<quillsong::XdgLaunchAtLogin>();
    if (starts_app) {
        // While this is the only thread.
        quillsong::shell::keep_toolkit_off_gl();
        parts.backends = quillsong::make_platform_backends();
        parts.permission_probes = [backends = parts.backends] {
            return backends->make_permission_probes();
        };
        parts.recover_update_leftovers = [](const std::filesystem::path &) {
            quillsong::recover_update_leftovers(quillsong::sys::executable_path(),
                                                quillsong::built_in_update_trust());
        };
        parts.start_supervisor = quillsong::input_supervisor_starter();
        parts.start_engine = quillsong::engine_worker_starter();
        parts.start_update_maintenance =
            quillsong::update_maintenance_starter(quillsong::built_in_update_check_config());
        parts.start_meeting_service = quillsong::meetings::meeting_service_starter(
            quillsong::meetings::meeting_workers(parts.backends));
        parts.run_ui = quillsong::shell::native_ui(parts.backends);
        parts.start_capture_waker = quillsong::capture_waker_starter();
        parts.start_overlay_demo = quillsong::overlay_demo_starter();
    }
    quillsong::AppOutcome outcome = quillsong::run_app(args, std::move(parts));

    const int status = outcome.result ? 0 : 1;
    if (!outcome.result) {
        const std::string message = fmt::format("Error: {}\n", outcome.result.error());
        (void)!::write(2, message.data(), message.size());
    }
    if (outcome.exit_immediately) {
        // A worker thread still runs: static destructors must not run under it. The log's
        // records still queued (the reason among them) are written first.
        (void)quillsong::log::flush_file_logging();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
