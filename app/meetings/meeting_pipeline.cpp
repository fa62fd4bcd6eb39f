/*
 * Carries audio blocks through to stored transcript lines and closes the meeting at the end.
 * push_track_audio and close_track turn a track's audio into segments with speakers;
 * drain_segment_queue sends them to the engine one at a time, and each answer is appended to the
 * store before it joins the meeting in memory. The MeetingPipeline methods share that one meeting,
 * and a save to the store comes before the catalogue is updated. finish_meeting or
 * fail_meeting_capture sets the final status. run_meeting_worker wraps the whole run, and
 * end_meeting_worker resets the shared handle and publishes the outcome.
 */
#include "app/meetings/meeting_pipeline.h"

#include "app/meetings/meeting_echo.h"
#include "app/meetings/meeting_page.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/unicode.h"
#include "meeting/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace quillsong::meetings {

namespace {

constexpr std::string_view log_target = "quillsong_app::meeting";
// assign_speaker builds identifiers with this prefix and new_speaker counts speakers by it, so
// both must keep using the same text.
constexpr std::string_view speaker_prefix = "speaker-";
// The length of one wait for the engine, not a limit on the transcription: a timeout just starts
// the next wait.
constexpr auto reply_slice = std::chrono::milliseconds(100);

using meeting::Meeting;
using meeting::SpeakerSource;

// Stops at the largest value instead of wrapping, which would put a meeting's end before its
// start: the maximum less 5, plus 10, gives the maximum and not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Segments must arrive in the order they were spoken, because the track's clusterer carries its
// state from one to the next.
void add_speakers(std::vector<meeting::SpeechSegment> segments, MeetingTrackPipeline &track,
                  std::vector<PendingSegment> &out) {
    for (auto &segment : segments)
        out.push_back(assign_speaker(std::move(segment), track.source, track.clusterer));
}

} // namespace

PendingSegment assign_speaker(meeting::SpeechSegment segment, SpeakerSource source,
                              meeting::OnlineSpeakerClusterer &clusterer) {
    if (source == SpeakerSource::Microphone)
        return {std::move(segment), std::string(you_speaker_id), source};
    // Cluster indexes are shifted by one, so index 0 becomes "speaker-1" and index 2 "speaker-3".
    // A segment without a voiceprint keeps "speaker-1" and leaves the clusterer untouched.
    std::string id = fmt::format("{}1", speaker_prefix);
    if (auto print = meeting::Voiceprint::from_samples(segment.samples))
        id = fmt::format("{}{}", speaker_prefix, clusterer.assign(*print) + 1);
    return {std::move(segment), std::move(id), source};
}

meeting::Speaker new_speaker(const Meeting &m, std::string id, SpeakerSource source) {
    if (id == you_speaker_id)
        return {std::move(id), "You", source};
    // The label's number comes from the speakers already listed, not from the identifier, and
    // "you" is not counted. With "you" and "speaker-1" present, a new "speaker-3" is labelled
    // "Speaker 2".
    const auto numbered = std::count_if(m.speakers.begin(), m.speakers.end(), [](const auto &s) {
        return s.id.starts_with(speaker_prefix);
    });
    return {std::move(id), fmt::format("Speaker {}", numbered + 1), source};
}

meeting::MeetingResult<std::vector<PendingSegment>>
push_track_audio(MeetingTrackPipeline &track, std::span<const float> interleaved,
                 std::uint32_t channels, std::uint32_t sample_rate) {
    const auto mono = TRY(track.resampler.push(interleaved, channels, sample_rate));
    // The writer gets the block before the segmenter does, so a failed write returns before any
    // speech from this block is passed on.
    if (track.writer)
        (void)TRY(track.writer->push(mono));
    std::vector<PendingSegment> out;
    add_speakers(track.segmenter.push(mono), track, out);
    return out;
}

meeting::MeetingResult<std::vector<PendingSegment>> close_track(MeetingTrackPipeline &track) {
    std::vector<PendingSegment> out;
    // The resampler's last samples must reach the segmenter before it is finished, or the end of
    // the final speech segment would be missing.
    add_speakers(track.segmenter.push(track.resampler.finish()), track, out);
    add_speakers(track.segmenter.finish(), track, out);
    // Without this check a track that ended exactly on a chunk boundary would write an empty
    // chunk.
    if (track.writer && track.writer->buffered_samples() > 0)
        (void)TRY(track.writer->write_wav_chunk());
    return out;
}

MeetingPipeline::MeetingPipeline(Options options, Meeting meeting)
    : m_options(std::move(options)), m_meeting(std::move(meeting)) {}

std::uint64_t MeetingPipeline::now() const {
    return m_options.now();
}

void MeetingPipeline::reached(PipelineStep step) const {
    if (m_options.after_step)
        m_options.after_step(step);
}

// The catalogue is updated after the store accepts the meeting, so a failed save does not show up
// in the list. The change stays in m_meeting all the same.
TextResult MeetingPipeline::save() {
    if (auto saved = m_options.store.save(m_meeting); !saved)
        return fail(saved.error().display());
    m_options.handle->catalogue().update(m_meeting);
    return {};
}

void MeetingPipeline::set_phase(std::string_view phase, std::optional<std::string> notice) {
    auto page = meeting_page_json(m_options.handle->catalogue().rows(), &m_meeting,
                                  m_options.handle->search_hits(), std::nullopt, notice);
    // meeting_page_json fills in "idle", so the real phase has to be set afterwards.
    page["phase"] = std::string(phase);
    page["elapsed_ms"] = m_meeting.duration_ms;
    m_options.handle->publish_state(std::move(page));
    // The page just sent holds everything up to now, so any waiting phase is dropped and the
    // interval starts again. Other publishes through set_phase, such as a bookmark's, therefore
    // also delay the next progress page.
    m_progress = Progress{now(), std::nullopt};
}

void MeetingPipeline::publish_progress(std::string_view phase) {
    // A newer phase replaces one still waiting, so a quick "transcribing" followed by "recording"
    // may reach the page as "recording" alone.
    m_progress.unpublished_phase = std::string(phase);
    publish_if_due();
}

void MeetingPipeline::publish_if_due() {
    if (!m_progress.unpublished_phase)
        return;
    const auto at = now();
    // Without an earlier publish the page is due at once. Otherwise, with the last one at 1000,
    // 1249 still waits and 1250 publishes. Testing the order first also keeps the unsigned
    // subtraction from wrapping.
    const auto last = m_progress.last_publish_ms;
    // A clock set back counts as due rather than holding the page still until it catches up.
    if (last && at >= *last && at - *last < progress_publish_interval_ms)
        return;
    // The argument is a view into m_progress, which set_phase overwrites in its last statement, so
    // set_phase must not read phase after that.
    set_phase(*m_progress.unpublished_phase);
}

TextResult MeetingPipeline::drain_segment_queue(std::vector<PendingSegment> pending) {
    // The count is checked before anything is sent: 33 segments fail with none transcribed. A
    // failure later on, say at the third segment, leaves the first two stored.
    if (pending.size() > max_queued_segments)
        return fail(std::string(too_many_segments_text));
    for (const auto &segment : pending)
        TRY(transcribe_pending_segment(segment));
    return {};
}

TextResult MeetingPipeline::transcribe_pending_segment(const PendingSegment &pending) {
    auto &handle = *m_options.handle;
    // The error returns below leave this flag set; end_meeting_worker clears it when the worker
    // ends.
    handle.transcribing().store(true, std::memory_order_release);
    publish_progress("transcribing");

    auto [reply_sender, reply] = reply_channel<MeetingSegmentReply>();
    MeetingSegmentRequest request{pending.segment.samples, meeting::meeting_sample_rate,
                                  std::move(reply_sender)};
    // A missing poster is treated like an engine that refuses the request.
    if (!m_options.post_segment || !m_options.post_segment(std::move(request)))
        return fail(std::string(engine_stopped_text));
    // A segment the engine holds is always awaited, even after a stop: its words are part of
    // the meeting. The engine answers or drops every request, also when it ends.
    std::optional<MeetingSegmentReply> answer;
    while (!answer) {
        auto received = reply.recv_timeout(reply_slice);
        if (received) {
            answer = std::move(*received);
            break;
        }
        // A timeout means the engine is still working. Any other error means no answer can come
        // any more, so waiting on would not end.
        if (received.error() != RecvError::Timeout)
            return fail(std::string(engine_dropped_text));
    }
    // The optional is filled by now; this tests the engine's own result, which holds either the
    // text or the reason it failed.
    if (!*answer)
        return fail(std::move(*answer).error());
    handle.transcribing().store(false, std::memory_order_release);
    std::string text = std::move(**answer);
    // Silence or noise without words ends here, before the speaker lookup, so it adds neither a
    // line nor a speaker to the meeting.
    if (unicode::trim(text).empty())
        return {};

    auto &m = m_meeting;
    const bool known = std::any_of(m.speakers.begin(), m.speakers.end(),
                                   [&](const auto &s) { return s.id == pending.speaker_id; });
    // The speaker is saved before the line that names it. A crash in between leaves a speaker
    // without lines, not a line whose speaker is unknown.
    if (!known) {
        m.speakers.push_back(new_speaker(m, pending.speaker_id, pending.source));
        m.updated_at_ms = now();
        TRY(save());
    }
    // Numbering continues from the last line's identifier, not from the count, so a gap cannot
    // cause a duplicate: after 1, 2 and 5 comes 6.
    meeting::TranscriptSegment line{m.transcript.empty() ? 1 : m.transcript.back().id + 1,
                                    pending.segment.start_ms,
                                    pending.segment.end_ms,
                                    pending.speaker_id,
                                    pending.source,
                                    std::move(text)};
    // The line goes to disk before it enters m_meeting, so a failed append leaves the transcript
    // in memory unchanged.
    if (auto appended = m_options.store.append_segment(m.id, line); !appended)
        return fail(appended.error().display());
    reached(PipelineStep::SegmentAppended);
    // Segments from different tracks can end out of order: a line ending at 8000 after one ending
    // at 9500 keeps the duration at 9500. end_ms is read here because the line is moved away next.
    m.duration_ms = std::max(m.duration_ms, line.end_ms);
    m.transcript.push_back(std::move(line));
    m.segment_count = m.transcript.size();
    m.updated_at_ms = now();
    // The line is on disk already: should this save be lost, recovery counts the line again.
    // A new speaker, by contrast, was saved durably before its first line.
    if (auto saved = m_options.store.save_appended(m); !saved)
        return fail(saved.error().display());
    handle.catalogue().update(m);
    publish_progress("recording");
    return {};
}

TextResult MeetingPipeline::apply_pending_bookmarks() {
    // The queue is swapped out under the lock and handled after it is released, so the page can
    // queue more bookmarks during the save; those wait for the next call.
    auto queued = m_options.handle->pending_bookmarks().with_lock(
        [](std::vector<PendingBookmark> &waiting) { return std::exchange(waiting, {}); });
    if (queued.empty())
        return {};
    // A bookmark cannot lie past the meeting's known duration: one at 7000 in a meeting of 5000 is
    // stored at 5000.
    for (auto &bookmark : queued)
        m_meeting.bookmarks.push_back(
            {std::min(bookmark.at_ms, m_meeting.duration_ms), std::move(bookmark.label)});
    m_meeting.updated_at_ms = now();
    TRY(save());
    set_phase("recording", std::string("Bookmark saved."));
    return {};
}

// Builds the summary from whatever was transcribed and marks the audio to be kept, as the text
// promises. When the save itself fails, its error is returned instead of the capture text and the
// "failed" phase is not published.
std::string MeetingPipeline::fail_meeting_capture(std::string_view capture_error) {
    auto text = fmt::format(
        "Meeting capture stopped before audio could be lost: {}. The partial transcript and "
        "temporary audio were retained locally; delete this meeting to remove them.",
        capture_error);
    auto &m = m_meeting;
    m.summary = meeting::build_local_summary(m.transcript, meeting::SummaryLimits{});
    m.audio_retention = meeting::AudioRetention::KeepUntilDeleted;
    m.status = meeting::MeetingStatus::Failed;
    m.updated_at_ms = now();
    m.ended_at_ms = saturating_add(m.started_at_ms, m.duration_ms);
    m.error = text;
    if (auto saved = save(); !saved)
        return std::move(saved).error();
    set_phase("failed",
              std::string("Partial local notes were saved after the audio capture error."));
    return text;
}

TextResult MeetingPipeline::finish_meeting() {
    auto &m = m_meeting;
    auto kept = remove_loudspeaker_echo(m.transcript);
    // An equal count is taken to mean that no echo was found, and the stored transcript is then
    // not rewritten.
    if (kept.size() != m.transcript.size()) {
        if (auto replaced = m_options.store.replace_transcript(m.id, kept); !replaced)
            return fail(replaced.error().display());
        reached(PipelineStep::TranscriptReplaced);
        m.transcript = std::move(kept);
        m.segment_count = m.transcript.size();
    }
    // The summary is built after echo removal, since its notes refer to segments by identifier and
    // should point at lines that remain.
    m.summary = meeting::build_local_summary(m.transcript, meeting::SummaryLimits{});
    m.status = meeting::MeetingStatus::Completed;
    m.updated_at_ms = now();
    // The end is the start plus the audio's duration, not the clock, so time spent transcribing
    // does not lengthen the meeting: 1000 plus 90000 gives 91000.
    m.ended_at_ms = saturating_add(m.started_at_ms, m.duration_ms);
    m.error.reset();
    TRY(save());
    set_phase("completed", std::string("Local summary created from transcript excerpts."));
    return {};
}

void end_meeting_worker(MeetingServiceHandle &handle, const meeting::MeetingStore *store,
                        const CancelFlag &flag, const TextResult &outcome,
                        std::string_view success_notice, std::string_view log_prefix,
                        std::uint64_t now_ms) {
    handle.set_active_meeting(std::nullopt);
    handle.release_busy();
    handle.transcribing().store(false, std::memory_order_release);
    handle.clear_cancel_flag(flag);
    std::optional<std::string> error;
    std::optional<std::string> notice;
    if (outcome) {
        notice = std::string(success_notice);
    } else {
        error = outcome.error();
        log::error(log_target, "{}: {}", log_prefix, outcome.error());
        // Whatever this worker left running is interrupted now; only those rows change.
        if (store) {
            // Errors while recovering or reloading are passed over, so the page still shows the
            // failure that ended the worker.
            if (auto recovered = store->recover_interrupted(now_ms)) {
                for (const auto &id : *recovered) {
                    if (auto loaded = store->load(id))
                        handle.catalogue().update(*loaded);
                }
            }
        }
    }
    // After a success the catalogue's own list error can still be shown, next to the success
    // notice; a worker's failure takes precedence over it.
    if (!error)
        error = handle.catalogue().list_error();
    // Nothing is selected and no meeting is active any more: the page has no detail. The
    // finished meeting may match the page's search, which therefore runs again.
    handle.publish_state(meeting_page_json(handle.catalogue().rows(), nullptr,
                                           handle.refresh_search(), error, notice));
}

void run_meeting_worker(const MeetingWorkerContext &context, std::string_view success_notice,
                        std::string_view log_prefix, const MeetingWorkerBody &body) {
    auto store = meeting::MeetingStore::open(context.store_root);
    if (!store) {
        end_meeting_worker(*context.handle, nullptr, context.cancel, fail(store.error().display()),
                           "", log_prefix, now_unix_ms());
        return;
    }
    // The stand-by flag lives in this call, so body must not keep the reference after it returns.
    std::atomic<bool> unshared{false};
    auto &cancel = context.cancel ? *context.cancel : unshared;
    // The two nulls leave the clock at now_unix_ms and the step hook unset, and the import limit
    // keeps its default. The store is copied into the options, so the local one can still serve
    // end_meeting_worker after body has run.
    MeetingPipeline::Options options{*store, context.handle, context.post_segment, nullptr,
                                     nullptr};
    const auto outcome = body(std::move(options), cancel);
    end_meeting_worker(*context.handle, &*store, context.cancel, outcome, success_notice,
                       log_prefix, now_unix_ms());
}

} // namespace quillsong::meetings
