/*
 * Turns an audio file into a stored meeting: it creates the record, decodes the file block by
 * block, and transcribes each speech segment as soon as a block completes it. decode_into checks
 * layout, length and cancellation before a block reaches the track, so rejected audio is not
 * transcribed. import_meeting_audio wraps it with the status changes: Processing is saved before
 * decoding, and a decoding error is saved with the meeting before it is returned. After the last
 * block the track is closed for its remaining segments, and only then is the meeting finished.
 */
#include "app/meetings/meeting_import.h"

#include "app/meetings/audio_file_decoder.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace quillsong::meetings {

namespace {

using meeting::MeetingError;
using meeting::MeetingResult;

// Adds the length of frames to start_ms, rounding down: 24,000 frames at 48,000 Hz from 1,000 give
// 1,500. Overflow saturates at the largest value. rate is a divisor, so check_layout has to run on
// the block first.
std::uint64_t block_end_ms(std::uint64_t start_ms, std::uint64_t frames, std::uint32_t rate) {
    std::uint64_t scaled = 0;
    std::uint64_t end = 0;
    if (__builtin_mul_overflow(frames, std::uint64_t{1000}, &scaled) ||
        __builtin_add_overflow(start_ms, scaled / rate, &end))
        return std::numeric_limits<std::uint64_t>::max();
    return end;
}

MeetingResult<void> check_layout(const DecodedAudio &block) {
    if (block.sample_rate < min_import_rate || block.sample_rate > max_import_rate ||
        block.channels == 0)
        return fail(MeetingError::unsupported_audio(fmt::format(
            "unsupported audio layout: {} Hz, {} channels", block.sample_rate, block.channels)));
    return {};
}

MeetingResult<void> transcribe_all(MeetingPipeline &pipeline,
                                   const std::vector<PendingSegment> &segments) {
    for (const auto &segment : segments) {
        if (auto done = pipeline.transcribe_pending_segment(segment); !done)
            return fail(MeetingError::decode(std::move(done).error()));
    }
    // Bookmarks are applied after every block, including one that completed no segment.
    if (auto done = pipeline.apply_pending_bookmarks(); !done)
        return fail(MeetingError::decode(std::move(done).error()));
    return {};
}

// Decodes the whole file into the pipeline's meeting, one block at a time.
MeetingResult<void> decode_into(MeetingPipeline &pipeline, MeetingTrackPipeline &track,
                                const std::filesystem::path &path,
                                std::chrono::milliseconds max_duration,
                                const std::atomic<bool> &cancel) {
    // A decoder stopped by the cancel flag says so in FFmpeg's words; the import says why.
    const auto cancelled_or = [&](MeetingError error) {
        return cancel.load(std::memory_order_acquire) ? MeetingError::invalid("import cancelled")
                                                      : std::move(error);
    };
    auto opened = AudioFileDecoder::open(path, &cancel);
    if (!opened)
        return fail(cancelled_or(std::move(opened).error()));
    auto &decoder = *opened;
    // The layout of the blocks so far, unset before the first. A later block that differs ends the
    // import, since frames is a single count converted with one rate.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> format;
    std::uint64_t frames = 0;
    for (;;) {
        auto next = decoder.next();
        if (!next)
            return fail(cancelled_or(std::move(next).error()));
        auto &block = *next;
        if (!block)
            break;
        TRY(check_layout(*block));
        const std::pair layout{block->sample_rate, block->channels};
        if (format && *format != layout)
            return fail(
                MeetingError::decode("audio sample rate or channel count changed mid-file"));
        format = layout;
        // The start comes from the total frame count rather than from adding rounded block
        // lengths, so rounding does not build up. Three blocks of 1,024 frames at 48,000 Hz end at
        // 64 ms, while three times the rounded 21 ms would give 63.
        const auto start_ms = block_end_ms(0, frames, block->sample_rate);
        frames += block->frames();
        // The limit is compared in frames and includes the current block, so the block that
        // crosses it is not transcribed.
        if (frames > static_cast<std::uint64_t>(max_duration.count()) * block->sample_rate / 1000)
            return fail(MeetingError::too_large("audio duration exceeds the 12-hour safety limit"));
        // Checked again here because a block may have been decoded just before the flag was set,
        // and transcription would otherwise still start on it.
        if (cancel.load(std::memory_order_acquire))
            return fail(MeetingError::invalid("import cancelled"));
        auto &m = pipeline.meeting();
        m.duration_ms =
            std::max(m.duration_ms, block_end_ms(start_ms, block->frames(), block->sample_rate));
        const auto segments =
            TRY(push_track_audio(track, block->samples, block->channels, block->sample_rate));
        TRY(transcribe_all(pipeline, segments));
    }
    // Reached at the end of the file: a file that opens but yields no frames is an error, not an
    // empty meeting.
    if (frames == 0)
        return fail(MeetingError::decode("audio decoder produced no samples"));
    return {};
}

} // namespace

// The fallback name covers a path that ends in a separator, whose filename is empty, and names
// that are not valid UTF-8.
std::string import_display_name(const std::filesystem::path &path) {
    const auto name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return std::string(imported_audio_name);
    return name;
}

TextResult import_meeting_audio(MeetingPipeline::Options options, const ImportJob &job,
                                const std::atomic<bool> &cancel) {
    const auto now = options.now();
    meeting::NewMeeting input{job.title, job.language,
                              meeting::ImportedSource{import_display_name(job.path)}, now,
                              meeting::AudioRetention::DeleteAfterTranscription};
    auto created = options.store.create(input);
    if (!created)
        return fail(created.error().display());
    // The handle and the duration limit are copied out before options is moved into the pipeline;
    // after the move they could not be read from it.
    auto handle = options.handle;
    const auto max_duration = options.max_import_duration;
    MeetingPipeline pipeline(std::move(options), std::move(*created));
    pipeline.meeting().status = meeting::MeetingStatus::Processing;
    TRY(pipeline.save());
    handle->set_active_meeting(pipeline.meeting().id);
    pipeline.set_phase("importing");

    MeetingTrackPipeline track;
    track.source = meeting::SpeakerSource::Imported;
    if (auto decoded = decode_into(pipeline, track, job.path, max_duration, cancel); !decoded) {
        auto &m = pipeline.meeting();
        // The cancel flag, not the kind of error, decides the status: a decoding error that
        // arrives while the flag is set counts as Interrupted.
        m.status = cancel.load(std::memory_order_acquire) ? meeting::MeetingStatus::Interrupted
                                                          : meeting::MeetingStatus::Failed;
        m.error = decoded.error().display();
        m.updated_at_ms = pipeline.now();
        // Saved before returning, so the stored meeting does not stay in Processing. If this save
        // fails, its error is returned instead of the decoding error.
        TRY(pipeline.save());
        return fail(decoded.error().display());
    }
    // Speech still open at the end of the file comes out only when the track is closed, so these
    // segments are transcribed before finish_meeting.
    auto last = close_track(track);
    if (!last)
        return fail(last.error().display());
    for (const auto &segment : *last)
        TRY(pipeline.transcribe_pending_segment(segment));
    TRY(pipeline.apply_pending_bookmarks());
    return pipeline.finish_meeting();
}

// Adapts the import to run_meeting_worker, which passes in the pipeline options and the cancel
// flag; the job is built from the request inside the callback.
void run_meeting_import(Import request, MeetingWorkerContext context) {
    run_meeting_worker(context, "Imported meeting saved locally.", "meeting import",
                       [&](MeetingPipeline::Options options, std::atomic<bool> &cancel) {
                           return import_meeting_audio(
                               std::move(options),
                               ImportJob{request.path, request.title, request.language}, cancel);
                       });
}

} // namespace quillsong::meetings
