#pragma once

// The recording worker: records one meeting from the microphone, the system audio or both.
// Each captured track goes through its own resampler, segmenter, chunk writer (the temporary
// audio) and speaker clusterer; each speech segment is transcribed and stored as its text
// arrives. A stop finishes the segment in hand, takes the blocks still queued, closes the tracks
// and completes the meeting; a capture error keeps what was heard as a failed meeting.
//
// While the engine serves a dictation, the segment in hand waits and captured blocks collect in
// the capture's channel: 2,048 blocks, and every recorded track sends one 20 ms block per
// callback, so about 40 s of one track or 20 s with both. A dictation longer than that fills the
// channel: the capture reports it, and the meeting ends as failed with its partial transcript
// and audio kept, rather than losing audio silently.
//
// Thread contract: run_live_meeting is the body of the thread "quillsong-live-meeting" and blocks
// until the meeting ends; the capture's callbacks only queue blocks for it.

#include "app/meetings/meeting_pipeline.h"
#include "app/meetings/meeting_request.h"
#include "app/meetings/meeting_service.h"
#include "platform/audio_facility.h"
#include "platform/meeting_audio.h"

#include <atomic>
#include <vector>

namespace quillsong::meetings {

// The segments one captured block completes; Invalid for a block of a track not recorded.
meeting::MeetingResult<std::vector<PendingSegment>>
route_track_audio(std::vector<MeetingTrackPipeline> &tracks, const audio::MeetingAudioBlock &block);
// Ends every track; their last segments sorted by start (stable).
meeting::MeetingResult<std::vector<PendingSegment>>
finish_track(std::vector<MeetingTrackPipeline> &tracks);

// Records the meeting until the cancel flag is set or the capture fails.
TextResult record_live_meeting(const StartLive &request, MeetingPipeline::Options options,
                               audio::AudioHost &host, std::atomic<bool> &cancel,
                               audio::MeetingTimings timings = {});

// The thread body: records, then ends the worker and publishes the outcome.
void run_live_meeting(StartLive request, MeetingWorkerContext context, audio::AudioHost &host,
                      audio::MeetingTimings timings = {});

} // namespace quillsong::meetings
