/*
 * Handles meeting audio as streams: one class turns interleaved blocks into mono at
 * meeting_sample_rate, one cuts samples into speech segments by loudness, and one stores samples
 * as numbered WAV files. Each takes blocks of any length through push and carries what is left
 * over to the next call, so blocks must arrive in stream order. The resampler and the segmenter
 * release their remainder in finish. Positions are counted in samples and turned into milliseconds
 * only for results, with arithmetic that sticks at the maximum instead of wrapping.
 */
#include "meeting/audio.h"

#include "meeting/directories.h"

#include "core/safe_file.h"
#include "core/sys.h"
#include "core/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

namespace quillsong::meeting {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the room left, because a + b itself could already have wrapped.
    return a > u64_max - b ? u64_max : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > u64_max / a)
        return u64_max;
    return a * b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// Frame RMS with a double accumulator, so the loudness of a frame does not depend on the order
// rounding errors pile up in.
float frame_rms(std::span<const float> frame) {
    double sum = 0.0;
    for (const float x : frame)
        sum += static_cast<double>(x) * static_cast<double>(x);
    // The frame must not be empty; process_frame is given exactly frame_samples values by its
    // callers.
    return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

} // namespace

std::uint64_t samples_to_ms(std::uint64_t samples) {
    // Multiplies first to keep parts of a second: at 16,000 samples per second, 8,000 samples give
    // 500 ms, where dividing first would give 0. The result is rounded down.
    return saturating_mul(samples, 1000) / meeting_sample_rate;
}

MeetingResult<std::vector<float>> LinearMonoResampler::push(std::span<const float> interleaved,
                                                            std::uint32_t channels,
                                                            std::uint32_t sample_rate) {
    // The channel count is tested before the remainder is taken, which keeps a zero out of the
    // division.
    if (sample_rate == 0 || channels < 1 || channels > 32 || interleaved.size() % channels != 0)
        return fail(MeetingError::invalid("malformed audio block"));
    if ((m_rate && *m_rate != sample_rate) || (m_channels && *m_channels != channels))
        return fail(MeetingError::invalid("audio format changed inside one stream"));
    // The first accepted block, even an empty one, fixes the format for the life of the stream.
    m_rate = sample_rate;
    m_channels = channels;

    const std::uint64_t rate = sample_rate;
    std::vector<float> out;
    out.reserve(saturating_mul(interleaved.size(), meeting_sample_rate) / rate / channels + 2);
    for (std::size_t at = 0; at < interleaved.size(); at += channels) {
        const auto frame = interleaved.subspan(at, channels);
        float sum = 0.0f;
        for (const float x : frame) {
            if (!std::isfinite(x))
                return fail(MeetingError::invalid("audio block contains a non-finite sample"));
            sum += x;
        }
        const float mono = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
        const std::uint64_t m = m_input_frames;
        if (m == 0 || rate == meeting_sample_rate) {
            // Output sample m sits on input frame m, so it is that frame's value exactly, not an
            // interpolation that rounding could move.
            out.push_back(mono);
            m_output_samples = saturating_add(m, 1);
        } else {
            // Set from the second frame on, because each pass stores its value before counting the
            // frame.
            const float prev = *m_last_mono;
            // Input frame m sits at m * meeting_sample_rate and output sample k at k * rate, a
            // shared integer scale on which no rounding error builds up. With 8,000 Hz input and
            // 16,000 Hz output, frame 1 spans 0 to 16,000 and yields samples 1 and 2 at 8,000 and
            // 16,000, with fractions 0.5 and 1.
            const std::uint64_t frame_end = saturating_mul(m, meeting_sample_rate);
            const std::uint64_t frame_start = frame_end - meeting_sample_rate;
            while (saturating_mul(m_output_samples, rate) <= frame_end) {
                // The divisor has to equal meeting_sample_rate, the distance between two input
                // frames. The unsigned difference cannot go below zero, since the previous frame's
                // loop stopped only past its own end.
                const double fraction =
                    static_cast<double>(m_output_samples * rate - frame_start) / 16000.0;
                out.push_back(static_cast<float>(prev + (mono - prev) * fraction));
                m_output_samples = saturating_add(m_output_samples, 1);
            }
        }
        m_last_mono = mono;
        m_input_frames = saturating_add(m_input_frames, 1);
    }
    return out;
}

std::vector<float> LinearMonoResampler::finish() {
    if (!m_rate)
        return {};
    const std::uint64_t rate = *m_rate;
    // The ideal output length, rounded to the nearest sample. Two frames at 8,000 Hz make 4
    // samples at 16,000 Hz; push has produced 3, so the last value is repeated once.
    const std::uint64_t total =
        saturating_add(saturating_mul(m_input_frames, meeting_sample_rate), rate / 2) / rate;
    const float last = m_last_mono.value_or(0.0f);
    std::vector<float> out;
    if (total > m_output_samples)
        out.assign(total - m_output_samples, last);
    // Keeps the count from falling when push is already ahead, and makes a second finish add
    // nothing.
    m_output_samples = std::max(m_output_samples, total);
    return out;
}

std::vector<SpeechSegment> SpeechSegmenter::push(std::span<const float> samples) {
    std::vector<SpeechSegment> out;
    // Samples left from the last call go first. m_pending holds less than one frame between calls,
    // and if this block cannot fill it, the early return keeps it from being overwritten below.
    if (!m_pending.empty()) {
        const std::size_t take = std::min(frame_samples - m_pending.size(), samples.size());
        m_pending.insert(m_pending.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (m_pending.size() < frame_samples)
            return out;
        process_frame(m_pending, out);
        m_pending.clear();
    }
    while (samples.size() >= frame_samples) {
        process_frame(samples.first(frame_samples), out);
        samples = samples.subspan(frame_samples);
    }
    m_pending.assign(samples.begin(), samples.end());
    return out;
}

std::vector<SpeechSegment> SpeechSegmenter::finish() {
    std::vector<SpeechSegment> out;
    if (!m_pending.empty()) {
        // Padded with silence because process_frame needs whole frames; the padding counts toward
        // the end time.
        m_pending.resize(frame_samples, 0.0f);
        process_frame(m_pending, out);
        m_pending.clear();
    }
    // Speech still running at the end is given out with its quiet tail, or dropped when it is too
    // short.
    std::vector<float> open = std::exchange(m_segment, {});
    if (open.size() >= shortest_segment_samples)
        out.push_back(SpeechSegment{std::move(open), samples_to_ms(m_segment_start),
                                    samples_to_ms(m_cursor)});
    return out;
}

// An empty m_segment means that no speech is open. In that state frames feed the noise floor and
// the pre-roll; otherwise they are added to the segment until enough quiet or the length limit
// ends it.
void SpeechSegmenter::process_frame(std::span<const float> frame, std::vector<SpeechSegment> &out) {
    const float rms = frame_rms(frame);
    // A noise floor of 0.01 gives a threshold of 0.032; below about 0.0019 the lower bound holds,
    // above 0.025 the upper one.
    const float threshold = std::clamp(3.2f * m_noise_floor, 0.006f, 0.08f);
    const bool loud = rms >= threshold;

    if (m_segment.empty()) {
        // Only quiet frames outside speech move the floor, so speech does not raise its own
        // threshold. The change is slow: a floor of 0.010 and a frame of 0.020 give 0.0102.
        if (!loud)
            m_noise_floor = 0.98f * m_noise_floor + 0.02f * std::min(rms, 0.08f);
        m_cursor = saturating_add(m_cursor, frame.size());
        // Stored before the test below, so the frame that opens a segment is part of the pre-roll
        // copied into it.
        append_pre_roll(frame);
        m_loud_run = loud ? saturating_add(m_loud_run, 1) : 0;
        // Two loud frames in a row are needed, so a single click opens nothing.
        if (loud && m_loud_run >= 2)
            open_segment();
        return;
    }

    m_cursor = saturating_add(m_cursor, frame.size());
    m_segment.insert(m_segment.end(), frame.begin(), frame.end());
    m_quiet_run = loud ? 0 : saturating_add(m_quiet_run, 1);
    if (m_quiet_run >= end_quiet_frames) {
        const std::size_t kept =
            m_segment.size() > trailing_trim_samples ? m_segment.size() - trailing_trim_samples : 0;
        // Moved back by the same amount as the samples cut off, so the end time matches the audio
        // kept.
        const std::uint64_t end = saturating_sub(m_cursor, trailing_trim_samples);
        if (kept >= shortest_segment_samples) {
            m_segment.resize(kept);
            out.push_back(SpeechSegment{std::move(m_segment), samples_to_ms(m_segment_start),
                                        samples_to_ms(end)});
        }
        // Brings the vector to a known empty state both after the move and when the segment was
        // too short to report.
        m_segment.clear();
        m_pre_roll_count = 0;
        m_loud_run = 0;
        m_quiet_run = 0;
        return;
    }
    if (m_segment.size() >= forced_cut_samples) {
        // The overlap must be copied before the segment is moved out. It becomes the start of the
        // next segment, so neighbours share cut_overlap_samples and a word at the cut is not lost
        // to both.
        std::vector<float> next(m_segment.end() - cut_overlap_samples, m_segment.end());
        out.push_back(SpeechSegment{std::move(m_segment), samples_to_ms(m_segment_start),
                                    samples_to_ms(m_cursor)});
        m_segment = std::move(next);
        m_segment_start = saturating_sub(m_cursor, cut_overlap_samples);
        m_quiet_run = 0;
    }
}

// A ring whose head is the oldest frame. While it has room, the new frame goes behind the newest;
// once full, it replaces the oldest and the head moves on. With three slots, all used, and head 1,
// slot 1 is overwritten and the order becomes 2, 0, 1.
void SpeechSegmenter::append_pre_roll(std::span<const float> frame) {
    std::size_t slot = 0;
    if (m_pre_roll_count < pre_roll_frames) {
        slot = (m_pre_roll_head + m_pre_roll_count) % pre_roll_frames;
        ++m_pre_roll_count;
    } else {
        slot = m_pre_roll_head;
        m_pre_roll_head = (m_pre_roll_head + 1) % pre_roll_frames;
    }
    std::copy(frame.begin(), frame.end(), m_pre_roll.begin() + slot * frame_samples);
}

void SpeechSegmenter::open_segment() {
    m_segment.reserve(forced_cut_samples);
    // Copies from oldest to newest, so the ring comes out in time order wherever its head stands.
    for (std::size_t i = 0; i < m_pre_roll_count; ++i) {
        const auto first =
            m_pre_roll.begin() + ((m_pre_roll_head + i) % pre_roll_frames) * frame_samples;
        m_segment.insert(m_segment.end(), first, first + frame_samples);
    }
    // m_cursor already counts the current frame, the last one copied, so going back by the
    // segment's length gives the position of its first sample.
    m_segment_start = saturating_sub(m_cursor, m_segment.size());
    m_pre_roll_head = 0;
    m_pre_roll_count = 0;
    m_quiet_run = 0;
}

std::string_view track_name(MeetingTrack track) {
    switch (track) {
    case MeetingTrack::Microphone:
        return "microphone";
    case MeetingTrack::System:
        return "system";
    }
    return "microphone";
}

MeetingResult<ChunkedPcmWriter>
ChunkedPcmWriter::with_chunk_samples(std::filesystem::path directory, MeetingTrack track,
                                     std::size_t chunk_samples) {
    // Refused before the directory is touched. A size of zero would leave push looping without
    // taking in samples.
    if (chunk_samples < 1 || chunk_samples > max_chunk_samples)
        return fail(MeetingError::invalid("unsafe audio chunk size"));
    TRY(make_real_directory(directory, "meeting audio directory is not a trusted directory"));
    return ChunkedPcmWriter(std::move(directory), track, chunk_samples);
}

MeetingResult<std::vector<AudioChunk>> ChunkedPcmWriter::push(std::span<const float> samples) {
    std::vector<AudioChunk> written;
    while (!samples.empty()) {
        // Reserved again for each chunk, because write_wav_chunk takes the buffer's storage away.
        if (m_buffer.empty())
            m_buffer.reserve(m_chunk_samples);
        const std::size_t take = std::min(m_chunk_samples - m_buffer.size(), samples.size());
        m_buffer.insert(m_buffer.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (m_buffer.size() == m_chunk_samples)
            written.push_back(TRY(write_wav_chunk()));
    }
    return written;
}

MeetingResult<AudioChunk> ChunkedPcmWriter::write_wav_chunk() {
    const std::vector<float> samples = std::exchange(m_buffer, {});
    const std::string name = fmt::format("{}-{:06}.wav", track_name(m_track), m_next_index);
    const std::filesystem::path path = m_directory / name;
    // The temporary file is in the target directory, so the rename stays on one file system and
    // the final name appears in one step with the whole content.
    const std::filesystem::path temp =
        m_directory / fmt::format(".{}.part-{}-{}", name, ::getpid(), m_next_index);

    // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link in its place, so no
    // other file is overwritten.
    auto fd = sys::open(temp.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd)
        return fail(MeetingError::storage(temp.string(), std::move(fd).error()));
    std::vector<std::int16_t> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(), wav::pcm16_from_float);
    const std::string bytes = wav::encode_mono_pcm16(pcm, meeting_sample_rate);
    if (auto r = sys::write_all(*fd, bytes); !r)
        return fail(MeetingError::wav(
            fmt::format("could not write {}: {}", temp.string(), r.error().display())));
    // Checked because some file systems report a failed write only on close.
    if (auto r = fd->close(); !r)
        return fail(MeetingError::wav(
            fmt::format("could not close {}: {}", temp.string(), r.error().display())));

    // Flushed through a second descriptor, so that what reaches the disk is what the first one
    // wrote and closed without error.
    auto again = sys::open(temp.string(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!again)
        return fail(MeetingError::storage(temp.string(), std::move(again).error()));
    // Has to happen before the rename; otherwise a power loss could leave the final name on a file
    // whose data never reached the disk.
    if (auto r = sys::fsync(*again); !r)
        return fail(MeetingError::storage(temp.string(), std::move(r).error()));
    if (auto r = again->close(); !r)
        return fail(MeetingError::storage(temp.string(), std::move(r).error()));
    if (auto r = sys::rename(temp.string(), path.string()); !r)
        return fail(MeetingError::storage(path.string(), std::move(r).error()));
    // The rename itself reaches the disk only with the directory: without it a chunk reported
    // written could be missing, or left under its temporary name, after a power loss.
    full_fsync_path(path.parent_path());

    // The counters move only after the rename has succeeded, so a failed chunk uses up neither an
    // index nor time. Each chunk starts where the last ended: at 16,000 samples per second, two
    // chunks of 16,000 cover 0 to 1000 ms and 1000 to 2000 ms.
    const std::uint64_t before = m_samples_written;
    m_samples_written = saturating_add(m_samples_written, samples.size());
    AudioChunk chunk{path, m_next_index, samples_to_ms(before), samples_to_ms(m_samples_written),
                     m_track};
    m_next_index = saturating_add(m_next_index, 1);
    return chunk;
}

} // namespace quillsong::meeting
