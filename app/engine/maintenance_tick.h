#pragma once

// The engine worker's maintenance tick: correction reports, microphone health and retry, the
// recording watchdog, live captions, readiness and the model retry.
#include "app/engine/engine_worker_state.h"

namespace quillsong::engine_worker {

Flow tick(EngineWorkerState &w);

} // namespace quillsong::engine_worker
