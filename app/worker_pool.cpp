/*
 * Keeps the handles of running workers in one locked list and bounds its length. Handles are moved
 * out of the list under the lock and joined after it is released, so a slow join does not hold up
 * other callers.
 */
#include "app/worker_pool.h"

#include "core/log.h"

#include <fmt/format.h>

#include <utility>

namespace quillsong {

namespace {
constexpr std::string_view LOG_TARGET = "quillsong_app::webui";
} // namespace

std::vector<WorkerThread> WorkerPool::take_finished() {
    return m_workers.with_lock([](std::vector<WorkerThread> &workers) {
        std::vector<WorkerThread> finished;
        for (std::size_t i = 0; i < workers.size();) {
            if (!workers[i].is_finished()) {
                ++i;
                continue;
            }
            finished.push_back(std::move(workers[i]));
            // Fills the gap with the last handle, and i stays put because that handle is
            // unchecked. From A done, B running, C done: A leaves, C takes its place and leaves
            // too, and B remains. The test avoids moving the last handle onto itself.
            if (i + 1 != workers.size())
                workers[i] = std::move(workers.back());
            workers.pop_back();
        }
        return finished;
    });
}

Result<void, std::string> WorkerPool::spawn(std::string thread_name,
                                            std::move_only_function<void()> body) {
    // Reaping first frees the places of finished workers, and must precede with_lock because it
    // takes the same lock.
    reap_finished();
    return m_workers.with_lock(
        [&](std::vector<WorkerThread> &workers) -> Result<void, std::string> {
            // Counting and starting share one lock, so concurrent calls cannot exceed the limit
            // together.
            if (workers.size() >= m_max_live)
                return fail(fmt::format("the {} pool already runs {} workers", m_name, m_max_live));
            auto thread = spawn_thread(std::move(thread_name), std::move(body));
            if (!thread)
                return fail(thread.error().display());
            workers.push_back(std::move(*thread));
            return {};
        });
}

void WorkerPool::reap_finished() {
    auto finished = take_finished();
    join_workers(finished, m_name);
}

void WorkerPool::join_all() {
    // Leaves an empty list behind: size drops to 0 while the joins still wait, and a worker
    // spawned meanwhile is not joined by this call.
    auto all = m_workers.with_lock(
        [](std::vector<WorkerThread> &workers) { return std::exchange(workers, {}); });
    join_workers(all, m_name);
}

std::size_t WorkerPool::size() const {
    return m_workers.with_lock(
        [](const std::vector<WorkerThread> &workers) { return workers.size(); });
}

void join_workers(std::vector<WorkerThread> &workers, std::string_view name) {
    for (auto &worker : workers) {
        if (auto panic = worker.join()) {
            log::error(LOG_TARGET, "{} worker panicked", name);
            log::debug(LOG_TARGET, "{} worker ({}) ended with: {}", name, worker.name(), *panic);
        }
    }
    workers.clear();
}

} // namespace quillsong
