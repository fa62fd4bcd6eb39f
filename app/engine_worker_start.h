#pragma once

// Starting the engine worker at start-up with the real services: the platform factory's text
// injector, correction monitor and selection copier, a microphone over an audio host of the
// worker's own, the cues start-up made ready, and the speech model prepared (downloaded and
// verified on first use) from the model sources.

#include "app/engine_worker.h"
#include "app/models.h"
#include "app/run_app.h"
#include "platform/backends.h"

#include <memory>

namespace quillsong {

// The worker's services over the factory; cues may be absent (no cue then plays).
EngineWorkerServices engine_worker_services(const std::shared_ptr<PlatformBackends> &backends,
                                            std::shared_ptr<const cue::CueSounds> cues,
                                            ModelSources models = {});

// Takes the trigger bus and meeting-segment receivers out of the start record. Fails when the
// start record carries no platform factory.
WorkerStarter engine_worker_starter(ModelSources models = {}, EngineWorkerTimings timings = {});

} // namespace quillsong
