#pragma once

// The install of an accepted update, on its own thread "quillsong-update": it re-checks the
// offer, proves that this copy may replace itself, prepares a private workspace with enough free
// space, downloads and proves the archive, unpacks it, stages and swaps the new bundle in and
// starts the relaunch script, then asks the application to end with RestartAfterUpdate. Every
// outcome reaches the page as AppShared::update_result and the log.
//
// Thread contract: start_update_install on the main thread (the page intake); the worker takes
// the locks of update_result, status and update_download one at a time and never two at once.
// The quit flag is read between steps and by the download, which ends within about 50 ms.

#include "app/app_shared.h"
#include "app/update/update_download.h"
#include "app/update/update_signature.h"
#include "app/update/update_transaction.h"
#include "core/io_error.h"
#include "core/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::uint64_t update_free_space_margin = 67'108'864;
inline constexpr std::string_view update_installing_status =
    "Installing update — Quillsong will restart…";

// What the install needs from the rest of the program; tests replace the outside world here.
struct UpdateInstallSetup {
    // "https://host[:port]" of the update server and the authorities to trust (empty: the
    // system's).
    std::string origin;
    std::string ca_file;
    UpdateTrust trust;
    // The running program (/proc/self/exe) and where workspaces go.
    std::filesystem::path executable;
    std::filesystem::path temp_dir;
    // Opens a download page in the browser.
    std::function<void(std::string_view url)> open_url;
    // Ends the application with RestartAfterUpdate.
    std::function<void()> request_restart;
    // Bytes available to unprivileged users on the file system holding the path.
    std::function<IoResult<std::uint64_t>(const std::filesystem::path &)> free_space;
    std::function<Result<pid_t, std::string>(const std::string &script)> start_relaunch =
        start_detached_shell;
    UpdateDownloadPolicy download;
    std::chrono::milliseconds request_limit = update_request_limit;
    std::chrono::milliseconds restart_pause{300};
    RelaunchWait relaunch_wait;
};

// The setup of this build: its update server and key, /proc/self/exe, the system's temporary
// directory and statvfs.
UpdateInstallSetup built_in_update_install_setup(std::function<void(std::string_view)> open_url,
                                                 std::function<void()> request_restart);

IoResult<std::uint64_t> available_space(const std::filesystem::path &path);

struct UpdateInstallRequest {
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

// false when the worker started, true when an install runs already; the error says why none
// could start.
Result<bool, std::string> start_update_install(AppShared &shared,
                                               std::shared_ptr<const UpdateInstallSetup> setup,
                                               UpdateInstallRequest request);

// The whole install on the calling thread.
void install_update(const UpdateInstallRequest &request, AppShared &shared,
                    const UpdateInstallSetup &setup);

} // namespace quillsong
