/*
 * Checks that WorkerPool refuses work at its limit, frees a place once an ended worker is reaped,
 * and survives a worker that throws. The tests hold workers on a shared future, so they decide
 * when each one ends.
 */
#include "app/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace quillsong {
namespace {

using namespace std::chrono_literals;

// Waits (with a generous deadline) until the pool holds no running worker.
void reap_until_empty(WorkerPool &pool) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool.size() != 0 && std::chrono::steady_clock::now() < deadline) {
        pool.reap_finished();
        std::this_thread::sleep_for(1ms);
    }
}

TEST(WorkerPoolThreads, RefusesBeyondItsLimitAndStartsAgainOnceWorkersEnded) {
    WorkerPool pool("IPC service", 2);
    // Declared after the pool, so if an ASSERT returns early the promise is destroyed first, which
    // ends the workers' wait.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(pool.spawn("quillsong-ipc", [released] { released.wait(); }));
    ASSERT_TRUE(pool.spawn("quillsong-ipc", [released] { released.wait(); }));

    // Both workers are still blocked here, so the refusal does not depend on timing.
    auto refused = pool.spawn("quillsong-ipc", [] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the IPC service pool already runs 2 workers");

    release.set_value();
    reap_until_empty(pool);
    EXPECT_EQ(pool.size(), 0u);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.spawn("quillsong-ipc", [&ran] { ran = true; }));
    // Joining comes before ran is read, so the worker has finished by then.
    pool.join_all();
    EXPECT_TRUE(ran);
}

TEST(WorkerPoolThreads, ReapingLeavesRunningWorkersAndJoinsAThrowingOne) {
    WorkerPool pool("Teach", 8);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(pool.spawn("quillsong-teach", [released] { released.wait(); }));
    ASSERT_TRUE(pool.spawn("quillsong-teach", [] { throw std::runtime_error("boom"); }));

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool.size() != 1 && std::chrono::steady_clock::now() < deadline) {
        pool.reap_finished();
        std::this_thread::sleep_for(1ms);
    }
    // The throwing worker is gone and the blocked one still counts.
    EXPECT_EQ(pool.size(), 1u);
    release.set_value();
    pool.join_all();
    EXPECT_EQ(pool.size(), 0u);
}

} // namespace
} // namespace quillsong
