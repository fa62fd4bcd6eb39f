#pragma once

// The work the recording and the import workers share once audio is flowing: each track's
// resampler, segmenter, optional chunk writer and speaker clusterer; the speaker of every
// speech segment; the transcription of each segment through the engine worker, stored as soon
// as its text arrives; the bookmarks the page queued; and the end of a meeting (loudspeaker
// echo removed, local summary, completed or failed).
//
// MeetingPipeline keeps the meeting in memory with its transcript and saves its metadata after
// every change. After each save it updates that one meeting in the handle's catalogue, so
// nothing per segment reads the other meetings back from the store. The page, which carries the
// whole transcript, is published as each segment is stored at most once per
// progress_publish_interval (and then at the first chance after it), and at once for every
// phase the user must see: start, bookmark, completion or failure. So the work per segment does
// not grow with the transcript.
//
// Thread contract: a MeetingPipeline and its tracks belong to the worker thread that made them.
// transcribe_pending_segment blocks until the engine worker answers; the handle is shared with
// the service and the main thread through its own locks.
//
// Errors: the steps return the text the page shows (a MeetingError's display text or one of the
// texts below).

#include "app/engine/meeting_segment.h"
#include "app/meetings/meeting_service.h"
#include "app/meetings/meeting_service_handle.h"
#include "meeting/audio.h"
#include "meeting/diarization.h"
#include "meeting/model.h"
#include "meeting/store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::meetings {

inline constexpr std::size_t max_queued_segments = 32;
inline constexpr std::string_view too_many_segments_text =
    "Too many speech segments were queued; meeting stopped before losing audio.";
inline constexpr std::string_view engine_stopped_text = "The speech engine stopped.";
inline constexpr std::string_view engine_dropped_text =
    "The speech engine dropped the meeting segment.";
inline constexpr std::string_view you_speaker_id = "you";
inline constexpr std::uint64_t progress_publish_interval_ms = 250;

// A speech segment with the speaker it was given and the track it came from.
struct PendingSegment {
    meeting::SpeechSegment segment;
    std::string speaker_id;
    meeting::SpeakerSource source = meeting::SpeakerSource::Microphone;
};

// The microphone is the local user ("you"); any other segment is clustered by its voiceprint,
// and one without a usable voiceprint counts as the first speaker.
PendingSegment assign_speaker(meeting::SpeechSegment segment, meeting::SpeakerSource source,
                              meeting::OnlineSpeakerClusterer &clusterer);

// The speaker a transcript line introduces: "You" for "you", otherwise "Speaker {k}" numbered in
// the order speakers first appear in the meeting.
meeting::Speaker new_speaker(const meeting::Meeting &meeting, std::string id,
                             meeting::SpeakerSource source);

// One audio source on its way to speech segments.
struct MeetingTrackPipeline {
    std::uint8_t tag = 0;
    meeting::SpeakerSource source = meeting::SpeakerSource::Microphone;
    meeting::LinearMonoResampler resampler;
    meeting::SpeechSegmenter segmenter;
    // Recordings keep their audio in chunk files; imports store none.
    std::optional<meeting::ChunkedPcmWriter> writer;
    meeting::OnlineSpeakerClusterer clusterer;
};

// The segments completed by one block of interleaved audio, each with its speaker.
meeting::MeetingResult<std::vector<PendingSegment>>
push_track_audio(MeetingTrackPipeline &track, std::span<const float> interleaved,
                 std::uint32_t channels, std::uint32_t sample_rate);
// Ends the track: the resampler's and the segmenter's last segments, and the writer's last
// partial chunk.
meeting::MeetingResult<std::vector<PendingSegment>> close_track(MeetingTrackPipeline &track);

// Places in the pipeline where a crash leaves the store between two writes; tests end the
// process there to prove the store recovers.
enum class PipelineStep { SegmentAppended, TranscriptReplaced };

class MeetingPipeline {
public:
    struct Options {
        meeting::MeetingStore store;
        std::shared_ptr<MeetingServiceHandle> handle;
        SegmentPoster post_segment;
        // Milliseconds since the Unix epoch; now_unix_ms when absent.
        std::function<std::uint64_t()> now_ms;
        // Runs right after the named write, before the save that follows it.
        std::function<void(PipelineStep)> after_step;
        // The longest audio an import takes; decoding stops with an error past it.
        std::chrono::milliseconds max_import_duration = std::chrono::hours(12);

        // What now_ms answers, or now_unix_ms without it.
        std::uint64_t now() const { return now_ms ? now_ms() : now_unix_ms(); }
    };

    MeetingPipeline(Options options, meeting::Meeting meeting);

    meeting::Meeting &meeting() { return m_meeting; }
    const meeting::MeetingStore &store() const { return m_options.store; }
    MeetingServiceHandle &handle() { return *m_options.handle; }
    std::uint64_t now() const;

    // Saves the metadata durably and updates the catalogue's row; the MeetingError text on
    // failure.
    TextResult save();
    // Publishes the page with this meeting as detail and no error, now.
    void set_phase(std::string_view phase, std::optional<std::string> notice = std::nullopt);
    // Publishes the progress that segments made since the last publish, once the interval since
    // it has passed; a loop that waits for audio calls it so the last lines do not stay unseen.
    void publish_if_due();

    // Transcribes the segments in order; more than max_queued_segments fail at once, and the
    // first failure drops the rest. A stop never abandons a segment sent to the engine.
    TextResult drain_segment_queue(std::vector<PendingSegment> pending);
    TextResult transcribe_pending_segment(const PendingSegment &pending);
    TextResult apply_pending_bookmarks();
    // Keeps what was heard: summary, status Failed, audio kept; returns the text to report.
    std::string fail_meeting_capture(std::string_view capture_error);
    // Echo removal, summary, status Completed.
    TextResult finish_meeting();

private:
    void reached(PipelineStep step) const;
    void publish_progress(std::string_view phase);

    struct Progress {
        std::optional<std::uint64_t> last_publish_ms;
        // The phase of the newest change not yet published.
        std::optional<std::string> unpublished_phase;
    };

    Options m_options;
    meeting::Meeting m_meeting;
    Progress m_progress;
};

// The end every worker shares: clears the active meeting (dropping queued bookmarks), busy,
// transcribing and, when the handle still holds it, the worker's cancel flag; on failure logs
// it, marks what was left running as interrupted (with a store to do it in) and refreshes those
// rows; then publishes the outcome with no selection and with the page's search run again.
void end_meeting_worker(MeetingServiceHandle &handle, const meeting::MeetingStore *store,
                        const CancelFlag &flag, const TextResult &outcome,
                        std::string_view success_notice, std::string_view log_prefix,
                        std::uint64_t now_ms);

// The frame of every worker's thread body: opens the store at the context's root, runs body
// with the pipeline's options over it and the cancel flag (one of its own when the context has
// none), then ends the worker with body's outcome. A store that cannot be opened ends the worker
// with its error and body does not run.
using MeetingWorkerBody =
    std::function<TextResult(MeetingPipeline::Options, std::atomic<bool> &cancel)>;
void run_meeting_worker(const MeetingWorkerContext &context, std::string_view success_notice,
                        std::string_view log_prefix, const MeetingWorkerBody &body);

} // namespace quillsong::meetings
