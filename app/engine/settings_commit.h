#pragma once

// The settings commit on the engine worker: applies an accepted settings save between
// recordings, preparing a new model or microphone first and rolling the save back when one cannot
// be had. A save that arrives while a recording or a meeting runs waits in the inbox.
#include "app/engine/engine_worker_state.h"

namespace quillsong::engine_worker {

// Takes the staged save, if any, and commits it.
Flow commit_staged_settings(EngineWorkerState &w);

} // namespace quillsong::engine_worker
