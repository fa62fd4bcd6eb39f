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
#include "app/usage_totals.h"
#include "app/worker_pool.h"
#include "core/config.h"
#include "core/dictionary.h"
#include "core/guarded.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // False for settings adopted from a file edited outside the application: the page was
    // answered already, when its save was refused.
    bool answer_when_applied = true;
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

// The answer to a save that no request awaits; shown once, then cleared.
struct SettingsResult {
    bool ok = false;
    std::string message;

    bool operator==(const SettingsResult &) const = default;
};

// A plain answer for the main page: shown once, then cleared.
struct PageNotice {
    bool ok = false;
    std::string message;

    bool operator==(const PageNotice &) const = default;
};

// The answer to a dictionary save from a page. rules and revision are present together: the
// user's rules in the file after the save (or as found on a conflict) and their revision.
struct DictionaryResult {
    std::string message;
    std::optional<std::vector<ReplacementRule>> rules;
    std::string revision;
    std::uint64_t request_id = 0;
    bool ok = false;
    bool conflict = false;

    bool operator==(const DictionaryResult &) const = default;
};

// One learned correction: the heard phrase, what the user wrote instead, and the rule it replaced.
struct LearnedChange {
    std::string from;
    std::string to;
    std::optional<ReplacementRule> previous;

    bool operator==(const LearnedChange &) const = default;
};

// The outcome of correction learning; rules and revision are present together, as above.
struct CorrectionRecord {
    bool ok = false;
    std::string message;
    std::optional<std::vector<ReplacementRule>> rules;
    std::string revision;
    std::vector<LearnedChange> changes;

    bool operator==(const CorrectionRecord &) const = default;
};

// The answer to a page's "copy" request; id is the page's own text.
struct CopyResult {
    std::string id;
    bool ok = false;
    std::string message;

    bool operator==(const CopyResult &) const = default;
};

// A verified update the user may install.
struct UpdateOffer {
    std::string version;
    std::string url;
    std::string notes;
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const UpdateOffer &) const = default;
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

    // The speech-model status line the main page shows.
    Guarded<std::string> model_status;
    // Set while a model downloads; cleared when its preparation ends.
    Guarded<std::optional<ModelDownloadProgress>> model_download_progress;

    // Answers to page requests, in the order they were given.
    Guarded<std::deque<ConfigResult>> config_results;
    // The latest answer to a save without a request id; writing replaces the previous one.
    Guarded<std::optional<SettingsResult>> settings_result;

    // The rules the engine applies (the user's, then the built-in ones), replaced whole.
    std::shared_ptr<Dictionary> dictionary = std::make_shared<Dictionary>();

    // The dictation runtime takes trigger events.
    std::atomic<bool> ready{false};
    // A dictation is being recorded.
    std::atomic<bool> recording{false};
    // A speech model is loaded and can transcribe.
    std::atomic<bool> model_loaded{false};
    // The update installer runs.
    std::atomic<bool> update_install_running{false};
    // Every permission dictation needs is granted.
    std::atomic<bool> permissions_ok{false};

    UsageShared usage;

    // Text offered as a new dictionary entry (teach, the desktop's services).
    Guarded<std::optional<std::string>> pending_teach_text;
    // One-shot answers for the main page; a newer one replaces one not yet delivered.
    Guarded<std::optional<PageNotice>> update_result;
    Guarded<std::optional<DictionaryResult>> dictionary_result;
    Guarded<std::optional<CorrectionRecord>> correction_result;
    Guarded<std::optional<CopyResult>> copy_result;
    Guarded<std::optional<std::string>> runtime_error;

    Guarded<std::optional<UpdateOffer>> update_offer;
    // "newer", "current" or "failed" once a check ended; taken by the pump.
    Guarded<std::optional<std::string>> update_check_state;
    // Set while an update downloads; shown instead of a model download.
    Guarded<std::optional<ModelDownloadProgress>> update_download_progress;

    // Short-lived threads serving page requests, and the teach workers.
    WorkerPool ipc_workers{"IPC service", 16};
    WorkerPool teach_workers{"Teach", 8};
    // The update installer's thread, while there is one.
    Guarded<std::optional<WorkerThread>> update_worker;
};

// Queues the answer to a page request.
void push_ipc_reply(AppShared &shared, ConfigResult reply);

// Answers an applied save with "Saved": to its request, or as the settings notice without one.
void post_settings_saved_notice(AppShared &shared, std::optional<std::uint64_t> request_id,
                                const Config &applied);

} // namespace quillsong
