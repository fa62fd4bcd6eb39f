#pragma once

// A named pool of short-lived worker threads with a limit on how many may run at once. Starting a
// worker first joins the finished ones; the event loop's pump reaps finished workers on every
// pass and shutdown joins the rest. A worker whose body threw is reported once, when it is
// joined, as "{pool name} worker panicked".
//
// Thread contract: every member may be called from any thread; the handle list has its own lock,
// held only to add or take handles, never while a thread is joined (joins of finished threads do
// not block; join_all may).

#include "core/guarded.h"
#include "core/result.h"
#include "core/thread.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

class WorkerPool {
public:
    WorkerPool(std::string_view name, std::size_t max_live) : m_name(name), m_max_live(max_live) {}

    const std::string &name() const { return m_name; }

    // Starts body on a thread named thread_name unless max_live workers still run. The error
    // says why nothing started.
    Result<void, std::string> spawn(std::string thread_name, std::move_only_function<void()> body);
    // Joins every finished worker (the order of the others may change).
    void reap_finished();
    // Joins every worker, waiting for those still running.
    void join_all();
    // Workers started and not yet joined.
    std::size_t size() const;

private:
    std::vector<WorkerThread> take_finished();

    std::string m_name;
    std::size_t m_max_live;
    Guarded<std::vector<WorkerThread>> m_workers;
};

// Joins each handle; a worker whose body threw is logged at error level as "{name} worker
// panicked" (what it threw follows at debug level).
void join_workers(std::vector<WorkerThread> &workers, std::string_view name);

} // namespace quillsong
