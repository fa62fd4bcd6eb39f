#pragma once

// The speech model's readiness on the engine worker: preparing the model of the settings at
// start-up, and preparing a failed model again, on request or on the retry schedule (delays that
// grow after each failure; none for a model this build can never install).
#include "app/engine/engine_worker_state.h"

namespace quillsong::engine_worker {

// Prepares the model of the current settings until one is installed (prepared or failed);
// false when the application is quitting.
bool prepare_at_start(EngineWorkerState &w);
// A model this build cannot install at all is not tried again until the settings name another
// one: every attempt would fail the same way and show the same notice again.
bool retryable(const ModelPrepareError &error);
// Shows the failed model on the main page, with the retry the worker has scheduled for it; call
// once model_final and model_retry_at say what comes next.
void publish_model_failure(EngineWorkerState &w, const ModelPrepareError &error);
// The first retry of a failed model comes after the first delay of the schedule.
void schedule_model_retry(EngineWorkerState &w, Clock::time_point now, std::uint64_t attempts);
// Asks for the reload once the scheduled retry is due.
void fire_model_retry(EngineWorkerState &w, Clock::time_point now);
// Prepares a failed model again when that was asked for and nothing records or meets.
Flow reload_model(EngineWorkerState &w);

} // namespace quillsong::engine_worker
