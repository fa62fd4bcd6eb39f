#pragma once

// Starts the meeting service at start-up: the request channel, its sender installed into the
// handle that start-up made, and the thread "quillsong-meetings" over the data root's
// "meetings". Shutdown asks the active worker to stop, closes the channel and joins the thread.
//
// Thread contract: called on the main thread during start-up.

#include "app/lifecycle/run_app.h"
#include "app/meetings/meeting_service.h"

#include <functional>
#include <optional>

namespace quillsong::meetings {

std::function<std::optional<MeetingServiceRun>(WorkerStart &)>
meeting_service_starter(MeetingWorkers workers = {});

// The program's workers: the recording worker captures through the platform's audio host, made
// for each meeting.
MeetingWorkers meeting_workers(std::shared_ptr<PlatformBackends> backends);

} // namespace quillsong::meetings
