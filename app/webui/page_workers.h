#pragma once

// The short-lived threads of the shared worker pools as the page protocol uses them: page
// requests start on the "IPC service" pool (at most its limit alive at once), and every pump pass
// joins the workers of both pools, and the update installer, once they have finished.
//
// Thread contract: callable from any thread; a pool's lock is held only to add or take handles,
// never while a thread is joined. Joins happen only for finished threads, so they never block.

#include "app/app_shared.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::webui {

inline constexpr std::string_view ipc_pool_name = "IPC service";
inline constexpr std::string_view teach_pool_name = "Teach";

using WorkerList = Guarded<std::vector<WorkerThread>>;

// Removes the finished workers from the pool (the last handle moves into each gap) and joins
// them; a failed one is logged as "{name} worker panicked".
void reap_finished_worker(WorkerList &pool, std::string_view name);

// The name of the pool's page-request threads.
inline constexpr std::string_view ipc_thread_name = "quillsong-ipc-service";

// Starts body on a thread of the IPC service pool named thread_name, unless the pool already runs
// its limit ("IPC service worker limit (16) is busy"). The error says why nothing started.
Result<void, std::string> spawn_ipc_worker(AppShared &shared, std::string thread_name,
                                           std::move_only_function<void()> body);

// Reaps both pools, then a finished update installer.
void reap_workers(AppShared &shared);

std::size_t live_workers(const WorkerList &pool);

} // namespace quillsong::webui
