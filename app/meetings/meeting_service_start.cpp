/*
 * Wires the meeting service into start-up. The starter makes a channel, gives the receiving end to
 * the new service thread and, once that thread exists, the sending end to the shared handle. The
 * result carries what shutdown needs: a way to stop the worker, a way to close the channel and the
 * thread to join. The worker bodies are built separately and handed in.
 */
#include "app/meetings/meeting_service_start.h"

#include "app/meetings/live_meeting.h"
#include "app/meetings/meeting_import.h"
#include "core/log.h"
#include "core/thread.h"
#include "platform/backends.h"

namespace quillsong::meetings {

std::function<std::optional<MeetingServiceRun>(WorkerStart &)>
meeting_service_starter(MeetingWorkers workers) {
    return [workers = std::move(workers)](WorkerStart &start) -> std::optional<MeetingServiceRun> {
        auto handle = start.meetings;
        if (!handle)
            return std::nullopt;
        auto [sender, receiver] = channel<MeetingRequest>(meeting_request_capacity);
        MeetingServiceOptions options;
        options.store_root = start.data_root / "meetings";
        // Copied rather than moved: the closure is not mutable, so its captured workers are const
        // and it can be called again.
        options.workers = workers;
        // The weak pointer keeps the service from holding AppShared alive. Once that is gone, the
        // caller gets its segment back as Disconnected.
        options.post_segment =
            [weak = std::weak_ptr<AppShared>(start.shared)](MeetingSegmentRequest request)
            -> std::expected<void, TrySendError<MeetingSegmentRequest>> {
            if (auto shared = weak.lock())
                return shared->engine_inbox.post_segment(std::move(request));
            return std::unexpected(TrySendError<MeetingSegmentRequest>{
                TrySendErrorKind::Disconnected, std::move(request)});
        };
        // Set before the thread starts, so that even the service's first publish wakes the page's
        // loop.
        handle->set_publish_waker([weak = std::weak_ptr<AppShared>(start.shared)] {
            if (auto shared = weak.lock())
                wake_ui(*shared);
        });
        auto thread = spawn_thread(std::string(meeting_service_thread_name),
                                   [options = std::move(options), receiver = std::move(receiver),
                                    handle, stop = start.stop]() mutable {
                                       run_meeting_service(std::move(options), std::move(receiver),
                                                           handle, stop);
                                   });
        // The handle has no sender yet, so after a failed start its requests are refused as not
        // ready instead of queueing where nobody reads them.
        if (!thread) {
            log::error("quillsong_app::meeting", "could not start the meeting service: {}",
                       thread.error());
            return std::nullopt;
        }
        handle->install_sender(std::move(sender));
        return MeetingServiceRun{
            .stop_capture = [handle] { (void)handle->stop(); },
            .close_requests = [handle] { handle->close_sender(); },
            .thread = std::move(*thread),
        };
    };
}

MeetingWorkers meeting_workers(std::shared_ptr<PlatformBackends> backends) {
    MeetingWorkers workers;
    workers.import = run_meeting_import;
    // Without backends the live body stays empty, which makes the service refuse recordings;
    // imports still work.
    if (backends) {
        workers.live = [backends](StartLive request, MeetingWorkerContext context) {
            // Made inside the body, on the thread that runs it, and kept in this frame because
            // run_live_meeting only borrows it.
            auto host = backends->make_audio_host();
            run_live_meeting(std::move(request), std::move(context), *host);
        };
    }
    return workers;
}

} // namespace quillsong::meetings
