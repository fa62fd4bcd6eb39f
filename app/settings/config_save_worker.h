#pragma once

// The settings-save worker, "quillsong-config-save": takes the main window's settings saves one
// at a time from a bounded queue, merges each into a copy of the current settings, validates the
// result, changes launch at login when asked, writes the settings file and hands the accepted
// settings to the engine worker as the next settings generation. A refused save is answered at
// once with its message and the current settings; an accepted one is answered by the engine
// worker once it has applied the settings, or rolled them back with rollback_settings_apply.
//
// Thread contract: run_config_save_worker is the body of its own thread. It holds the runtime
// state (and the shared settings after it) only to merge a request and mark a save in flight at
// the start, and to publish the outcome at the end; the launch-at-login change and the file write
// run with no lock held, so neither the engine worker nor a reader of the settings ever waits for
// a disk write or another process's lock file. rollback_settings_apply is called by the engine
// worker; while a save is in flight it changes nothing and says so (Deferred), since a rollback
// between a save's copy and its publication would leave the login entry out of step with the
// settings; the engine worker tries it again on a later pass.
// Log target "quillsong_app::webui".

#include "app/app_shared.h"
#include "app/desktop/launch_at_login.h"
#include "core/channel.h"
#include "core/config.h"
#include "core/thread.h"
#include "core/trigger.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace quillsong {

inline constexpr std::size_t config_save_queue_capacity = 16;
inline constexpr std::string_view config_save_thread_name = "quillsong-config-save";

struct ConfigSaveRequest {
    // The page's settings object; any other JSON value changes nothing but is saved again.
    nlohmann::json settings;
    // 0 when no answer to this request is awaited (the answer goes to the settings notice).
    std::uint64_t request_id = 0;
};

// What the worker and the rollback work on. Every referenced object outlives the worker thread.
struct ConfigSaveContext {
    std::filesystem::path data_root;
    AppShared &shared;
    SharedSettings &settings;
    LaunchAtLogin &launch_at_login;
};

// Handles one request to its end: refused and answered, or accepted and staged. Fails, leaving
// the request unanswered and nothing changed, only when the settings generations are used up;
// the worker then stops.
Result<void, std::string> handle_config_save_request(const ConfigSaveContext &context,
                                                     const ConfigSaveRequest &request);

// The thread body: handles requests until every sender is gone and the queue is empty, until
// stop is requested (between requests; an idle worker wakes at once), or until a request fails.
void run_config_save_worker(Receiver<ConfigSaveRequest> requests, const ConfigSaveContext &context,
                            std::stop_token stop);

// Starts run_config_save_worker on the thread "quillsong-config-save".
IoResult<WorkerThread> spawn_config_save_worker(Receiver<ConfigSaveRequest> requests,
                                                const ConfigSaveContext &context,
                                                std::stop_token stop);

enum class RollbackOutcome {
    // Put back and answered.
    RolledBack,
    // A newer save was accepted, or the shared settings changed since: nothing done.
    Superseded,
    // A save is being written: nothing done yet; ask again.
    Deferred,
};

// Undoes an accepted save (accepted) that the engine worker could not apply, putting back the
// settings before it (previous) in memory, on disk and in the trigger bindings, and answers the
// save with message. Launch at login is put back only when the two
// records differ in autostart; otherwise the shared autostart keeps showing the system state.
// The answer carries the settings the shared record now holds, autostart included.
RollbackOutcome rollback_settings_apply(const ConfigSaveContext &context, TriggerBindings &bindings,
                                        std::string_view message, const Config &accepted,
                                        const Config &previous, std::uint64_t generation,
                                        std::optional<std::uint64_t> request_id);

} // namespace quillsong
