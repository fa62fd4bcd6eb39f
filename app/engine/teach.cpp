/*
 * Turns a teach tap into a short-lived thread that copies the selection, leaves the text in
 * pending_teach_text and wakes the interface. The teach_running flag admits one copy at a time:
 * start_teach claims it, and the thread releases it, or start_teach does when no thread could be
 * started. Thread handles stay in teach_workers until a later tap collects and joins the finished
 * ones.
 */
#include "app/engine/teach.h"

#include "core/log.h"
#include "core/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace quillsong::engine_worker {

namespace {

constexpr std::string_view teach_thread_name = "quillsong-teach";

// The teach thread: copies the selection and offers it as a new dictionary entry.
void teach_copy_selection(const std::shared_ptr<AppShared> &shared,
                          const std::shared_ptr<SelectionCopier> &selection) {
    // Cleared however the copy ends, a throw included: left set, it would refuse every later
    // teach tap for the rest of the run.
    struct ClearRunning {
        AppShared &shared;
        ~ClearRunning() { shared.teach_running.store(false); }
    } clear_running{*shared};
    auto copied = selection->copy_selection();
    // The outer result carries an error, the inner optional is empty when nothing was selected;
    // that second case is logged without a notice.
    if (!copied) {
        log::error(log_target, "teach: selection copy failed: {}", copied.error());
        set_status_notice(
            *shared, fmt::format("Could not copy the selected text: {}", copied.error().display()));
    } else if (!*copied) {
        log::info(log_target, "teach: nothing selected");
    } else {
        log::info(log_target, "teach: {} characters from the selection", count_chars(**copied));
        shared->pending_teach_text.with_lock(
            [&](std::optional<std::string> &slot) { slot = std::move(**copied); });
        // Woken after the text is stored, so the interface finds it.
        wake_ui(*shared);
    }
}

} // namespace

void start_teach(EngineWorkerState &w) {
    bool expected = false;
    // Testing and claiming are one atomic step, so two taps cannot both pass.
    if (!w.shared.teach_running.compare_exchange_strong(expected, true)) {
        log::debug(log_target, "teach: selection copy already in progress");
        return;
    }
    std::vector<WorkerThread> finished;
    auto started = w.shared.teach_workers.with_lock(
        [&](std::vector<WorkerThread> &workers) -> Result<void, std::string> {
            // Running workers move to the front: finished, running, finished leaves one in the
            // pool and two to join. Pruning before the limit check keeps finished threads from
            // counting.
            auto done = std::stable_partition(
                workers.begin(), workers.end(),
                [](const WorkerThread &worker) { return !worker.is_finished(); });
            std::move(done, workers.end(), std::back_inserter(finished));
            workers.erase(done, workers.end());
            if (w.shared.quit.load())
                return fail(std::string("Quillsong is shutting down"));
            if (workers.size() >= WorkerPools::teach_pool_limit)
                return fail(fmt::format("{} worker limit ({}) is busy", "Teach",
                                        WorkerPools::teach_pool_limit));
            // The thread holds its own shared pointers and does not touch w.
            auto thread =
                spawn_thread(std::string(teach_thread_name),
                             [shared = w.args.shared, selection = w.args.services.selection] {
                                 teach_copy_selection(shared, selection);
                             });
            if (!thread)
                return fail(thread.error().display());
            workers.push_back(std::move(*thread));
            return {};
        });
    // Joined outside the lock, so a join does not block other users of the pool.
    for (WorkerThread &worker : finished)
        join_worker(worker, "Teach");
    if (!started) {
        // No thread exists to clear the flag, so it is released here.
        w.shared.teach_running.store(false);
        set_status_notice(w.shared,
                          fmt::format("Could not start selection capture: {}", started.error()));
        log::error(log_target, "teach: start worker: {}", started.error());
    }
}

} // namespace quillsong::engine_worker
