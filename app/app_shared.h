#pragma once

// The runtime state shared between the application's threads, as far as settings saves and model
// preparation use it: the staging area between the settings-save worker and the engine worker,
// the flags the engine worker and the pages read, the speech-model status the pages show, and
// the result slots the event-loop pump passes to the pages.
//
// Thread contract: every member may be used from any thread. Each slot is guarded by its own
// mutex (Guarded), held for one store or one read, except the runtime state, which the
// settings-save worker holds for a whole request and the engine worker for a whole commit.
// Lock order where two are held: `runtime` before the shared settings (SharedSettings), and
// `runtime` before any result slot; `model_status` before `model_download_progress`.

#include "app/cancel_signal.h"
#include "app/shutdown_intent.h"
#include "core/config.h"
#include "core/guarded.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quillsong {

// The settings record every thread reads, under its own mutex (taken after the runtime state).
using SharedSettings = Guarded<Config>;

// An accepted save, waiting for the engine worker to apply it.
struct StagedSettings {
    Config config;
    std::uint64_t config_generation = 0;
    // The page request to answer once the settings were applied or rolled back; absent when the
    // save awaits no per-request answer.
    std::optional<std::uint64_t> request_id;
};

// The speech-model preparation that is running, and the save it serves. At most one exists.
struct PendingModelPreparation {
    std::string model;
    std::string language;
    CancelSignal cancel;
    std::uint64_t owner_generation = 0;
};

struct RuntimeState {
    // Only the newest accepted save waits here; an older one not yet taken is replaced.
    std::optional<StagedSettings> staged_settings;
    std::optional<PendingModelPreparation> pending_model_preparation;
    // One more for every accepted save.
    std::uint64_t config_generation = 0;
    // What this process last loaded from or wrote to the settings file. Every save is
    // conditional on the file still holding it. It is kept apart from the shared settings
    // because the two differ after a rollback whose write failed: memory goes back to the
    // previous settings while the file still holds the accepted ones.
    Config settings_on_disk;
};

// What the pages show while a speech model downloads.
struct ModelDownloadProgress {
    std::string label;
    double percentage = 0;
    double megabytes_done = 0;
    double megabytes_total = 0;

    bool operator==(const ModelDownloadProgress &) const = default;
};

// The answer to one page request, passed to the main page by the pump.
struct ConfigResult {
    std::uint64_t request_id = 0;
    bool ok = false;
    // Whether the answer belongs to an accepted settings generation (applied or rolled back)
    // rather than to a refusal of the request itself.
    bool generation_bound = false;
    std::string message;
    Config settings;
};

// The outcome of an update shown on the main page (a failed update's notice at start-up).
struct UpdateResult {
    bool ok = false;
    std::string message;
};

// The answer to a save that no request awaits; shown once, then cleared.
struct SettingsResult {
    bool ok = false;
    std::string message;
};

struct AppShared {
    // Everything starts from the record loaded at start-up.
    explicit AppShared(const Config &loaded);

    Guarded<RuntimeState> runtime;

    std::atomic<bool> onboarded_flag;
    std::atomic<bool> model_reload_requested{false};
    std::atomic<bool> toggle_mode;
    std::atomic<bool> cue_sounds_on;
    // Set when the application ends; long waits watch it.
    std::atomic<bool> shutting_down{false};
    // Whether dictation can start; cleared for good once the application ends.
    std::atomic<bool> ready{false};
    // Whether accessibility, input monitoring and the microphone were all available at the last
    // reading (start-up, then the permission watcher every 2 seconds).
    std::atomic<bool> permissions_ok{false};
    // Text waiting to become a dictionary entry on the main page (teach action, selected-text
    // intake); a newer text replaces one not yet taken.
    Guarded<std::optional<std::string>> pending_teach_text;
    // Shown once on the main page. It must stay until the page has reported ready in its current
    // load: a notice taken before the page loaded would be lost.
    Guarded<std::optional<UpdateResult>> update_result;
    // Why the application ends; only ever grows in strength (request_shutdown).
    Guarded<ShutdownIntent> shutdown_intent{ShutdownIntent::None};

    // The speech-model status line the main page shows.
    Guarded<std::string> model_status;
    // Set while a model downloads; cleared when its preparation ends.
    Guarded<std::optional<ModelDownloadProgress>> model_download_progress;

    // Answers to page requests, in the order they were given.
    Guarded<std::deque<ConfigResult>> config_results;
    // The latest answer to a save without a request id; writing replaces the previous one.
    Guarded<std::optional<SettingsResult>> settings_result;
};

// Queues the answer to a page request.
void push_ipc_reply(AppShared &shared, ConfigResult reply);

// Answers an applied save with "Saved": to its request, or as the settings notice without one.
void post_settings_saved_notice(AppShared &shared, std::optional<std::uint64_t> request_id,
                                const Config &applied);

} // namespace quillsong
