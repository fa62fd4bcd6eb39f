/*
 * Runs one live meeting from creating its record to saving its transcript. record_live_meeting()
 * starts the capture, which sends audio blocks through a channel; LiveRecording routes each block
 * to the track with its tag and hands the completed segments to the pipeline on the receiving
 * thread. When the loop ends, the capture is closed first, then the channel is emptied, then the
 * tracks are finished, so that audio already queued is not lost. The temporary audio is deleted
 * only after the meeting was finished.
 */
#include "app/meetings/live_meeting.h"

#include "core/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace quillsong::meetings {

namespace {

using meeting::MeetingError;
using meeting::SpeakerSource;
// Bounds how long a silent channel delays the next look at the cancel flag and the capture error.
constexpr auto block_wait = std::chrono::milliseconds(50);

std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t started) {
    // A clock set back during the meeting gives 0 instead of wrapping around: started at 5000, now
    // 4000 would otherwise be a huge duration.
    return now > started ? now - started : 0;
}

MeetingTrackPipeline make_track(std::uint8_t tag) {
    MeetingTrackPipeline track;
    track.tag = tag;
    // Tag 0 is the microphone and any other tag system audio, matching the loop that creates the
    // tracks.
    track.source = tag == 0 ? SpeakerSource::Microphone : SpeakerSource::System;
    return track;
}

// Joins the enabled tracks with the pipeline that takes their segments. It only refers to the
// pipeline, which must outlive it.
class LiveRecording {
public:
    explicit LiveRecording(MeetingPipeline &pipeline) : m_pipeline(pipeline) {}

    std::vector<MeetingTrackPipeline> tracks;

    // Routes one block and transcribes what it completed.
    TextResult handle_block(const audio::MeetingAudioBlock &block) {
        auto &m = m_pipeline.meeting();
        m.duration_ms = elapsed_since(m_pipeline.now(), m.started_at_ms);
        auto segments = route_track_audio(tracks, block);
        if (!segments)
            return fail(segments.error().display());
        // This runs on the thread that receives audio: later blocks wait in the channel until it
        // returns.
        TRY(m_pipeline.drain_segment_queue(std::move(*segments)));
        TRY(m_pipeline.apply_pending_bookmarks());
        m_pipeline.publish_if_due();
        return {};
    }

private:
    MeetingPipeline &m_pipeline;
};

} // namespace

meeting::MeetingResult<std::vector<PendingSegment>>
route_track_audio(std::vector<MeetingTrackPipeline> &tracks,
                  const audio::MeetingAudioBlock &block) {
    // Only enabled tracks are in the list, so a block of a disabled source finds no match and is
    // an error.
    auto track = std::find_if(tracks.begin(), tracks.end(),
                              [&](const auto &t) { return t.tag == block.track; });
    if (track == tracks.end())
        return fail(MeetingError::invalid("audio arrived for a disabled meeting track"));
    return push_track_audio(*track, block.samples, static_cast<std::uint32_t>(block.channels),
                            block.sample_rate);
}

meeting::MeetingResult<std::vector<PendingSegment>>
finish_track(std::vector<MeetingTrackPipeline> &tracks) {
    std::vector<PendingSegment> all;
    for (auto &track : tracks) {
        auto last = TRY(close_track(track));
        std::move(last.begin(), last.end(), std::back_inserter(all));
    }
    // Each track's segments were appended in turn, so the two sources are merged by start time
    // here. With microphone segments at 0 and 9000 and system segments at 4000 and 9000, the order
    // is 0, 4000, 9000 (microphone), 9000 (system): the stable sort keeps track order for equal
    // starts.
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
        return a.segment.start_ms < b.segment.start_ms;
    });
    return all;
}

TextResult record_live_meeting(const StartLive &request, MeetingPipeline::Options options,
                               audio::AudioHost &host, std::atomic<bool> &cancel,
                               audio::MeetingTimings timings) {
    const auto started = options.now();
    meeting::NewMeeting input{
        request.title, request.language,
        meeting::LiveSource{request.microphone, request.system_audio}, started,
        request.keep_audio ? meeting::AudioRetention::KeepUntilDeleted
                           : meeting::AudioRetention::DeleteAfterTranscription};
    auto created = options.store.create(input);
    if (!created)
        return fail(created.error().display());
    // Copied out because options is moved into the pipeline on the next line.
    auto handle = options.handle;
    MeetingPipeline pipeline(std::move(options), std::move(*created));
    auto &m = pipeline.meeting();
    if (request.microphone)
        m.speakers.push_back(
            new_speaker(m, std::string(you_speaker_id), SpeakerSource::Microphone));
    // Saved before the handle announces the id.
    TRY(pipeline.save());
    handle->set_active_meeting(m.id);
    auto audio_dir = pipeline.store().audio_directory(m.id);
    if (!audio_dir)
        return fail(audio_dir.error().display());

    // The sender is moved into the capture, so no copy here keeps the channel open once the
    // capture is gone.
    auto [sender, blocks] = channel<audio::MeetingAudioBlock>(audio::meeting_channel_capacity);
    auto started_capture =
        audio::start_meeting_audio(host, request.input_device, request.microphone,
                                   request.system_audio, std::move(sender), timings);
    if (!started_capture) {
        const auto text = started_capture.error().message();
        // The record already exists, so the failure is stored in it. If that save fails, its error
        // is returned instead of the capture's.
        m.status = meeting::MeetingStatus::Failed;
        m.error = text;
        m.updated_at_ms = pipeline.now();
        TRY(pipeline.save());
        return fail(text);
    }
    // Optional, so that the capture can be destroyed before the function ends while the channel is
    // still read.
    std::optional<audio::MeetingAudioCapture> capture(std::move(*started_capture));

    LiveRecording recording(pipeline);
    for (const std::uint8_t tag : {std::uint8_t{0}, std::uint8_t{1}}) {
        if ((tag == 0 && !request.microphone) || (tag == 1 && !request.system_audio))
            continue;
        auto track = make_track(tag);
        // The capture is already running: blocks that arrive while the writers are made wait in
        // the channel.
        auto writer = meeting::ChunkedPcmWriter::with_chunk_samples(
            *audio_dir,
            tag == 0 ? meeting::MeetingTrack::Microphone : meeting::MeetingTrack::System,
            meeting::ChunkedPcmWriter::live_chunk_samples);
        if (!writer)
            return fail(writer.error().display());
        track.writer.emplace(std::move(*writer));
        recording.tracks.push_back(std::move(track));
    }
    pipeline.set_phase("recording");

    std::optional<std::string> capture_error;
    while (!cancel.load(std::memory_order_acquire)) {
        // The error is only remembered here. It ends the loop, but the audio received so far is
        // still transcribed before the meeting is marked as failed.
        if ((capture_error = capture->take_error())) {
            cancel.store(true, std::memory_order_release);
            break;
        }
        auto block = blocks.recv_timeout(block_wait);
        if (block) {
            TRY(recording.handle_block(*block));
            continue;
        }
        // A timeout goes round again; a closed channel means that no more audio can come, and the
        // meeting is finished as after a stop.
        if (block.error() == RecvError::Disconnected)
            break;
    }
    // Releasing the capture closes its streams; what they queued before is still recorded.
    capture.reset();
    while (auto block = blocks.try_recv())
        TRY(recording.handle_block(*block));

    m.duration_ms = elapsed_since(pipeline.now(), m.started_at_ms);
    handle->transcribing().store(true, std::memory_order_release);
    // Must follow the emptying of the channel, since closing a track gives up its last, incomplete
    // segment and later audio would have no place.
    auto last = finish_track(recording.tracks);
    if (!last)
        return fail(last.error().display());
    // The last segments are transcribed even after a stop: they are the end of the meeting.
    TRY(pipeline.drain_segment_queue(std::move(*last)));
    TRY(pipeline.apply_pending_bookmarks());

    if (capture_error)
        return fail(pipeline.fail_meeting_capture(*capture_error));
    // If finishing fails, the function returns here and the audio is not deleted.
    TRY(pipeline.finish_meeting());
    if (request.keep_audio)
        return {};
    auto deleted = pipeline.store().delete_audio(m.id);
    if (deleted)
        return {};
    auto text = fmt::format("The transcript and notes were saved, but Quillsong could not delete "
                            "the temporary meeting audio: {}",
                            deleted.error().display());
    // The meeting is marked as failed although its transcript was saved, so that the audio left
    // behind is reported in the record as well as to the caller.
    m.status = meeting::MeetingStatus::Failed;
    m.updated_at_ms = pipeline.now();
    m.error = text;
    TRY(pipeline.save());
    return fail(std::move(text));
}

void run_live_meeting(StartLive request, MeetingWorkerContext context, audio::AudioHost &host,
                      audio::MeetingTimings timings) {
    // The lambda borrows request, host and timings, so it is valid only during this call.
    run_meeting_worker(context, "Meeting saved locally.", "live meeting",
                       [&](MeetingPipeline::Options options, std::atomic<bool> &cancel) {
                           return record_live_meeting(request, std::move(options), host, cancel,
                                                      timings);
                       });
}

} // namespace quillsong::meetings
