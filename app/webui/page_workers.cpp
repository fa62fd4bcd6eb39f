/*
 * Keeps worker threads' handles in lock-guarded slots from start to join. A started thread's
 * handle goes into the IPC pool and, once the thread ends, still fills a place there until a reap
 * moves it out under the lock and joins it. Reaping runs before each IPC start and in
 * reap_workers, which also covers the teach pool and the single update slot.
 */
#include "app/webui/page_workers.h"

#include <fmt/format.h>

#include <utility>

namespace quillsong::webui {

void reap_finished_worker(WorkerList &pool, std::string_view name) {
    auto finished = pool.with_lock([](std::vector<WorkerThread> &workers) {
        std::vector<WorkerThread> taken;
        for (std::size_t i = 0; i < workers.size();) {
            if (!workers[i].is_finished()) {
                ++i;
                continue;
            }
            taken.push_back(std::move(workers[i]));
            // The index stays put, so the handle moved into the gap is tested next; the check
            // avoids moving the last handle onto itself. With A done, B running, C done: A goes, C
            // fills slot 0 and goes, B fills it and stays.
            if (i + 1 != workers.size())
                workers[i] = std::move(workers.back());
            workers.pop_back();
        }
        return taken;
    });
    for (auto &worker : finished)
        join_worker(worker, name);
}

Result<void, std::string> spawn_ipc_worker(AppShared &shared, std::string thread_name,
                                           std::move_only_function<void()> body) {
    // Finished threads count towards the limit until taken, so they must go before the size is
    // checked.
    reap_finished_worker(shared.ipc_workers, ipc_pool_name);
    return shared.ipc_workers.with_lock(
        [&](std::vector<WorkerThread> &workers) -> Result<void, std::string> {
            // Check and insertion share one lock, so two callers cannot both take the last place.
            if (workers.size() >= WorkerPools::ipc_pool_limit)
                return fail(fmt::format("{} worker limit ({}) is busy", ipc_pool_name,
                                        WorkerPools::ipc_pool_limit));
            // The answer is in its slot when the body returns: the event loop, which may be
            // asleep, runs a pass to carry it (and one more to reap the thread, see busy).
            auto thread =
                spawn_thread(std::move(thread_name), [&shared, body = std::move(body)]() mutable {
                    body();
                    wake_ui(shared);
                });
            if (!thread)
                return fail(thread.error().display());
            workers.push_back(std::move(*thread));
            return {};
        });
}

void reap_workers(AppShared &shared) {
    reap_finished_worker(shared.ipc_workers, ipc_pool_name);
    reap_finished_worker(shared.teach_workers, teach_pool_name);
    auto finished = shared.update_worker.with_lock([](std::optional<WorkerThread> &worker) {
        std::optional<WorkerThread> taken;
        // Moving from an optional leaves it engaged; exchanging in nullopt is what empties the
        // slot.
        if (worker && worker->is_finished())
            taken = std::exchange(worker, std::nullopt);
        return taken;
    });
    if (finished)
        join_worker(*finished, "update");
}

// Counts handles held, including threads that finished but were not reaped yet.
std::size_t live_workers(const WorkerList &pool) {
    return pool.with_lock([](const std::vector<WorkerThread> &workers) { return workers.size(); });
}

} // namespace quillsong::webui
