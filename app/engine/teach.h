#pragma once

// Teach on the engine worker: a teach tap starts a thread of the teach pool that copies the
// selection and offers it as a new dictionary entry; one copy runs at a time.
#include "app/engine/engine_worker_state.h"

namespace quillsong::engine_worker {

void start_teach(EngineWorkerState &w);

} // namespace quillsong::engine_worker
