#pragma once

// The one record through which the long-lived threads of the application meet: the main thread
// (event loop, page-message intake, pump), the engine worker, the input-listener supervisor, the
// settings-save worker, the meeting service, the update workers and the short-lived workers.
// Start-up builds it once, after the settings are loaded and before any worker starts, and hands
// every thread a std::shared_ptr to it; a worker that had to be detached at shutdown keeps it
// alive until it ends.
//
// Workers never call into the user interface: they publish into the slots below, and the pump
// reads them on every pass of the event loop. The record is composed of per-concern parts
// (UsageShared, PageResults, WorkerPools, UpdateShared and the runtime members of AppShared
// itself), so a worker that needs only one part can be handed only that part; every member is
// still reached by its own name through an AppShared.
//
// Thread contract: every member may be used from any thread. Flags, the indicator phase and the
// microphone level are atomics: written with sequentially consistent stores (the indicator phase
// with relaxed ones) and polled, never waited on. Every other slot is guarded by its own mutex
// (Guarded), held for one read, replacement or take only.
//
// Lock order, the one place it is written down:
// - `runtime` is always taken first. Under it, one at a time: the shared settings
//   (SharedSettings), `status`, `model_download`, `runtime_error`, the trigger bindings, the
//   engine worker's inbox, and the page answers (`config_results`, `settings_result`). The
//   settings-save worker holds `runtime` only to copy a request's starting point and to publish
//   its outcome, never across its file write; the engine worker holds it for a whole settings
//   commit (a rollback's file write included); model preparation holds it while it publishes
//   progress.
// - Apart from that, no code holds two of these locks at once. In particular the `dictionary`
//   lock (held by the engine for one text's whole replacement pass) is never held together with
//   any slot of this record, and the usage totals and the history are locked one after the other.
// - The main thread never waits for `runtime` or the shared settings while a worker may hold them
//   across disk or network work: it only tries them and skips that pass's reading when busy.

#include "app/engine/engine_inbox.h"
#include "app/lifecycle/shutdown_intent.h"
#include "app/usage_totals.h"
#include "core/cancel_signal.h"
#include "core/config.h"
#include "core/dictionary.h"
#include "core/guarded.h"
#include "core/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

// The settings record every thread reads, under its own mutex (taken after the runtime state).
using SharedSettings = Guarded<Config>;

// The speech-model preparation that is running, and the save it serves. At most one exists.
struct PendingModelPreparation {
    std::string model;
    std::string language;
    CancelSignal cancel;
    std::uint64_t owner_generation = 0;
};

struct RuntimeState {
    std::optional<PendingModelPreparation> pending_model_preparation;
    // One more for every accepted save.
    std::uint64_t config_generation = 0;
    // What this process last loaded from or wrote to the settings file. Every save is
    // conditional on the file still holding it. It is kept apart from the shared settings
    // because the two differ after a rollback whose write failed: memory goes back to the
    // previous settings while the file still holds the accepted ones.
    Config settings_on_disk;
    // Settings saves between their merge and their publication: their file write runs with this
    // state free, and a rollback of an earlier save waits until none is left, so the two never
    // interleave.
    std::uint32_t saves_in_flight = 0;
};

// A speech model that could not be prepared, as the main page shows it.
struct ModelFailure {
    // What the user is told (the raw error goes to the log).
    std::string text;
    // When the engine worker tries again on its own (its steady clock); none while no retry is
    // scheduled, as for a model this build can never install.
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    // Whether asking again may help (false for a model this build can never install).
    bool retryable = false;
    // One more for every failure the engine worker publishes, so the page tells a new failure
    // from the one it already shows even when both read alike (a Retry that failed the same way).
    std::uint64_t sequence = 0;

    bool operator==(const ModelFailure &) const = default;
};

// What the pages show while a speech model or an update downloads.
struct DownloadProgress {
    std::optional<std::string> label;
    // Done divided by total, times 100 (done capped at total, the divisor at least 1).
    double percent = 0;
    // Bytes divided by 1,000,000.
    double megabytes_done = 0;
    double megabytes_total = 0;

    bool operator==(const DownloadProgress &) const = default;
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

// The outcome of an update installation or the start-up notice of a failed one.
struct UpdateResult {
    bool ok = false;
    std::string message;

    bool operator==(const UpdateResult &) const = default;
};

// The answer to the page's request to put a text on the clipboard.
struct CopyResult {
    std::string request_id;
    bool ok = false;
    std::string message;

    bool operator==(const CopyResult &) const = default;
};

// The answer to a dictionary save from a page.
struct DictionaryResult {
    std::string message;
    bool ok = false;
    // The file changed since the page loaded it; rules and revision are what it now holds.
    bool conflict = false;
    std::uint64_t request_id = 0;
    // The revision of rules; empty when the answer carries no rules (a refusal, or a conflict
    // whose file could not be read again).
    std::string revision;
    std::vector<ReplacementRule> rules;

    bool operator==(const DictionaryResult &) const = default;
};

// One rule that correction learning added (no previous rule) or replaced.
struct CorrectionChange {
    std::string heard;
    std::string replacement;
    std::optional<ReplacementRule> previous;

    bool operator==(const CorrectionChange &) const = default;
};

// The user's rules as stored and the revision of the file that holds them.
struct StoredRules {
    std::vector<ReplacementRule> rules;
    std::string revision;

    bool operator==(const StoredRules &) const = default;
};

// The result of learning one correction report, for the correction-review window.
struct CorrectionResult {
    bool ok = false;
    std::string message;
    // Empty on failure.
    std::vector<CorrectionChange> changes;
    // Absent on failure.
    std::optional<StoredRules> stored;

    bool operator==(const CorrectionResult &) const = default;
};

// A newer release offered by the update server, as validated.
struct UpdateOffer {
    std::string version;
    std::string url;
    std::string notes;
    // 64 lower-case hexadecimal characters.
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const UpdateOffer &) const = default;
};

// The recording indicator's phase, one byte.
enum class OverlayPhase : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2, Learning = 3 };

// The one-shot answers the pump passes to the pages (each taken, leaving it empty, when read)
// and the queue of settings answers, which keeps every answer in order.
struct PageResults {
    // A text offered for a new dictionary entry (teach, the desktop's text intake).
    Guarded<std::optional<std::string>> pending_teach_text;
    // Kept until the main page has reported ready in its current load: a notice taken before the
    // page loaded (the start-up notice of a failed update) would be lost.
    Guarded<std::optional<UpdateResult>> update_result;
    // The latest answer to a save without a request id; writing replaces the previous one.
    Guarded<std::optional<SettingsResult>> settings_result;
    // The answer to the main page's dictionary save, and apart from it the answer to the
    // correction-review page's: both pages may save in one pass of the pump.
    Guarded<std::optional<DictionaryResult>> dictionary_result;
    Guarded<std::optional<DictionaryResult>> review_dictionary_result;
    // Taken by the event-loop handler for the correction-review window.
    Guarded<std::optional<CorrectionResult>> correction_result;
    // Answers to page requests, in the order they were given.
    Guarded<std::deque<ConfigResult>> config_results;
    Guarded<std::optional<CopyResult>> copy_result;
    // A failed user action to show on the main page once.
    Guarded<std::optional<std::string>> runtime_error;
    // Where an unreadable settings file was set aside at start-up: said once, on a banner of its
    // own that stays until the user closes it, so no later notice can take its place. Kept until
    // the main page has reported ready, as every answer here is.
    Guarded<std::optional<std::string>> settings_set_aside;
};

// Threads started on demand, reaped by the pump once finished and joined at shutdown.
struct WorkerPools {
    // Pool "Teach": at most teach_pool_limit live threads.
    Guarded<std::vector<WorkerThread>> teach_workers;
    // Pool "IPC service": at most ipc_pool_limit live threads.
    Guarded<std::vector<WorkerThread>> ipc_workers;
    Guarded<std::optional<WorkerThread>> update_worker;

    static constexpr std::size_t teach_pool_limit = 8;
    static constexpr std::size_t ipc_pool_limit = 16;
};

// The self-update state.
struct UpdateShared {
    // Empty while a check runs and whenever the last check found no newer release.
    Guarded<std::optional<UpdateOffer>> update_offer;
    // Serialises the start of a check against the publication of a result.
    std::mutex update_check_lock;
    // One more for every check that starts.
    std::atomic<std::uint64_t> update_check_generation{0};
    // "failed", "current" or "newer"; taken by the pump.
    Guarded<std::optional<std::string>> update_check_state;
    // Wins over the model download in what the pages show.
    Guarded<std::optional<DownloadProgress>> update_download;
    std::atomic<bool> update_check_running{false};
    std::atomic<bool> update_install_running{false};
};

struct AppShared : UsageShared, PageResults, WorkerPools, UpdateShared {
    // Every flag and slot starts from the record loaded at start-up: `toggle_mode`, `cue_sounds`
    // and `onboarded` are set from it (see onboarded_at_startup), everything else starts empty,
    // zero or false. The usage totals are loaded into it afterwards.
    explicit AppShared(const Config &loaded);

    AppShared(const AppShared &) = delete;
    AppShared &operator=(const AppShared &) = delete;

    Guarded<RuntimeState> runtime;
    // What other threads hand the engine worker: accepted settings, model reloads and meeting
    // segments. Posting wakes the worker.
    EngineInbox engine_inbox;

    // Shared handles: objects that components outside the application layer hold as well.
    // The engine can take trigger events; the input listener matches triggers only while set.
    const std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    // The replacement rules the engine applies.
    const std::shared_ptr<Dictionary> dictionary = std::make_shared<Dictionary>();
    // The input level of the dictation microphone, 0 (silence) to 10,000; the engine worker gives
    // it to every microphone capture it opens and the recording indicator shows it.
    const std::shared_ptr<std::atomic<std::uint16_t>> microphone_level =
        std::make_shared<std::atomic<std::uint16_t>>(0);

    // The talk trigger toggles instead of being held (the settings' talk_mode is "toggle").
    std::atomic<bool> toggle_mode;
    // Play the start and stop cues.
    std::atomic<bool> cue_sounds;
    // The first-run setup is complete.
    std::atomic<bool> onboarded;
    // A dictation recording is running (shown as "listening").
    std::atomic<bool> recording{false};
    // A prepared speech model is installed; meetings need it.
    std::atomic<bool> model_loaded{false};
    // A meeting records or imports; the engine worker then offers no dictation, commits no
    // settings and reloads no model.
    std::atomic<bool> meeting_active{false};
    // A teach selection copy is running.
    std::atomic<bool> teach_running{false};
    // Accessibility, input and microphone access are all available.
    std::atomic<bool> permissions_ok{false};
    // The sound server answers; while it does not, no microphone can be recorded, whatever the
    // permissions say.
    std::atomic<bool> sound_server_ok{true};
    // The desktop session is Wayland: the talk key is seen and text typed only in X11 windows.
    std::atomic<bool> wayland_session{false};
    // The application is ending: every worker loop and long wait watches it.
    std::atomic<bool> quit{false};
    // An OverlayPhase byte, written by the engine worker and read by the indicator.
    std::atomic<std::uint8_t> indicator_phase{0};

    // The speech-model status line the main page shows ("model").
    Guarded<std::string> status;
    // Set while a model downloads; cleared when its preparation ends.
    Guarded<std::optional<DownloadProgress>> model_download;
    // Set while the settings' model failed and no other attempt runs; cleared when one starts.
    Guarded<std::optional<ModelFailure>> model_failure;
    // The last delivered transcript, or the last one that could not be delivered.
    Guarded<std::string> last_transcript;
    // The trigger codes of bound controls another program holds, as the input listener last
    // found them; the page marks them.
    Guarded<std::vector<std::string>> held_triggers;
    // Why the application ends; only ever strengthened.
    Guarded<ShutdownIntent> shutdown_intent{ShutdownIntent::None};
    // Makes the main thread's event loop run a pass soon; installed by the loop while it runs.
    // The loop sleeps at rest, so whoever publishes something for the pages or the indicator
    // outside a pass wakes it (wake_ui). The waker only marks the loop ready.
    Guarded<std::function<void()>> ui_waker;
};

// Wakes the event loop, if one runs, so that its next pass carries what was just published.
// Any thread; never blocks beyond the waker's lock.
void wake_ui(AppShared &shared);

// Whether the first-run setup counts as complete for these settings: onboarded, and a model
// chosen or a language from the language table.
bool onboarded_at_startup(const Config &config);

// Replaces the runtime error the main page shows next.
void set_status_notice(AppShared &shared, std::string text);

// Joins a worker of the named pool and logs "{name} worker panicked" when its body failed.
void join_worker(WorkerThread &worker, std::string_view pool_name);

// Queues the answer to a page request.
void push_ipc_reply(AppShared &shared, ConfigResult reply);

// Answers an applied save with "Saved": to its request, or as the settings notice without one.
void post_settings_saved_notice(AppShared &shared, std::optional<std::uint64_t> request_id,
                                const Config &applied);

} // namespace quillsong
