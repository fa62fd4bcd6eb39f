#pragma once

// The meeting service: one long-lived thread, "quillsong-meetings", that serves every meeting
// request of the main page. It opens the store, marks the meetings an earlier process left
// running as interrupted, serves list, select, rename, delete, bookmark, speaker-rename, search
// and export itself, and starts at most one worker thread at a time for a recording or an
// import. After every request it publishes a fresh meetings page object into the handle.
//
// Thread contract: run_meeting_service runs on the service thread and owns the store, the
// selection, the search results and the worker's thread handle. It ends on Shutdown, when every
// sender of its channel is gone or when stop is requested; in each case it first asks the active
// worker to stop and joins it, so no worker outlives the service.

#include "app/engine/meeting_segment.h"
#include "app/meetings/meeting_request.h"
#include "app/meetings/meeting_service_handle.h"
#include "core/channel.h"
#include "meeting/store.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quillsong::meetings {

inline constexpr std::string_view meeting_service_thread_name = "quillsong-meetings";
inline constexpr std::string_view live_meeting_thread_name = "quillsong-live-meeting";
inline constexpr std::string_view meeting_import_thread_name = "quillsong-meeting-import";
inline constexpr std::string_view live_unavailable_text =
    "Recording meetings is not available in this version of Quillsong.";
inline constexpr std::string_view import_unavailable_text =
    "Importing meeting audio is not available in this version of Quillsong.";

// Hands a segment to the engine worker without waiting; a full inbox or an ended worker hands
// the request back.
using SegmentPoster =
    std::function<std::expected<void, TrySendError<MeetingSegmentRequest>>(MeetingSegmentRequest)>;

// What a recording or import worker gets besides its request.
struct MeetingWorkerContext {
    std::filesystem::path store_root;
    std::shared_ptr<MeetingServiceHandle> handle;
    SegmentPoster post_segment;
    CancelFlag cancel;
};

// The bodies of the worker threads. Each ends by clearing the active meeting, busy,
// transcribing and, when the handle still holds it, its own cancel flag. An absent body makes
// the service refuse that kind of start with a text the page shows.
struct MeetingWorkers {
    std::function<void(StartLive, MeetingWorkerContext)> live;
    std::function<void(Import, MeetingWorkerContext)> import;
};

struct MeetingServiceOptions {
    std::filesystem::path store_root;
    SegmentPoster post_segment;
    MeetingWorkers workers;
    // Milliseconds since the Unix epoch; now_unix_ms when absent.
    std::function<std::uint64_t()> now_ms;
    // Runs on the service thread before each request is served: a seam where tests hold the
    // service still.
    std::function<void(const MeetingRequest &)> before_request;
};

// The system clock in milliseconds since the Unix epoch: 0 before it, saturating at the largest
// value.
std::uint64_t now_unix_ms();

// Builds the page object from the handle's catalogue and flags, with the selected meeting (or
// else the active one) loaded as "detail", and publishes it. The error of a failed list shows
// when no other error is given.
void publish_meeting_state(MeetingServiceHandle &handle, const meeting::MeetingStore &store,
                           const std::optional<std::string> &selected, const nlohmann::json &search,
                           std::optional<std::string> error, std::optional<std::string> notice);

void run_meeting_service(MeetingServiceOptions options, Receiver<MeetingRequest> requests,
                         std::shared_ptr<MeetingServiceHandle> handle, std::stop_token stop);

} // namespace quillsong::meetings
