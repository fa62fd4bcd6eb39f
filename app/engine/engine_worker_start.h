#pragma once

// Starting the engine worker at start-up with the real services: the platform factory's text
// injector, correction monitor and selection copier, a microphone over an audio host of the
// worker's own, the cues start-up made ready, and the speech model prepared (downloaded and
// verified on first use) from the model sources.

#include "app/engine/engine_worker.h"
#include "app/lifecycle/run_app.h"
#include "app/models/models.h"
#include "platform/backends.h"

#include <memory>

namespace quillsong {

// The worker's services over the factory; cues may be absent (no cue then plays).
EngineWorkerServices engine_worker_services(const std::shared_ptr<PlatformBackends> &backends,
                                            std::shared_ptr<const cue::CueSounds> cues,
                                            ModelSources models = {});

// Takes the trigger bus receiver out of the start record. Fails when the
// start record carries no platform factory.
WorkerStarter engine_worker_starter(ModelSources models, EngineWorkerTimings timings);
// The same with the program's own model sources and timings. (Not default arguments: GCC 12,
// optimising, takes the inlined destruction of such a moved-from temporary for a read of
// uninitialised memory, which fails the release build under -Werror.)
WorkerStarter engine_worker_starter();

} // namespace quillsong
