#pragma once

// The stream processors between captured or decoded audio and the meeting workers:
// LinearMonoResampler turns interleaved blocks at any rate into mono samples at 16 kHz,
// SpeechSegmenter cuts that stream into speech segments with an adaptive energy detector, and
// ChunkedPcmWriter stores it as fixed-length 16-bit WAV files.
//
// Units: every sample position and duration is counted in samples of the 16 kHz stream; a
// position p is p * 1000 / 16000 milliseconds, rounded down. Counters are unsigned 64-bit and
// saturate instead of wrapping.
//
// Thread contract: plain single-threaded objects, each owned and used by the worker thread that
// made it. Nothing here blocks except the writer's file operations.

#include "meeting/error.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace quillsong::meeting {

inline constexpr std::uint32_t meeting_sample_rate = 16000;

// The milliseconds of a 16 kHz sample position, rounded down; saturates rather than wraps.
std::uint64_t samples_to_ms(std::uint64_t samples);

// Linear interpolation to 16 kHz of the per-frame channel mean. Output sample v lies at input
// position v * rate / 16000 frames and is emitted as soon as the later of its two neighbouring
// input frames has arrived, so the output lags the input by at most one frame.
class LinearMonoResampler {
public:
    // Interleaved samples of `channels` channels at `sample_rate` Hz. Refuses a malformed block
    // (rate 0, channels outside 1..32, a partial frame), a block whose format differs from the
    // first accepted one, and a non-finite sample (that call's output is discarded; the frames
    // before it stay consumed).
    MeetingResult<std::vector<float>> push(std::span<const float> interleaved,
                                           std::uint32_t channels, std::uint32_t sample_rate);
    // Pads with the last value up to round(frames * 16000 / rate) samples in all. Called once at
    // the end of the stream; nothing when no block was ever accepted.
    std::vector<float> finish();

private:
    std::optional<std::uint32_t> m_rate;
    std::optional<std::uint32_t> m_channels;
    std::optional<float> m_last_mono;
    std::uint64_t m_input_frames = 0;
    std::uint64_t m_output_samples = 0;
};

struct SpeechSegment {
    std::vector<float> samples;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;

    bool operator==(const SpeechSegment &) const = default;
};

// Cuts 16 kHz mono audio into speech segments. Frames of 20 ms are loud when their RMS reaches
// a threshold that follows the noise floor of quiet frames; two loud frames in a row open a
// segment that includes up to 160 ms before them, 500 ms of quiet frames close it (minus the
// last 380 ms, which is silence), and a segment that reaches 45 s is cut and continued with a
// 200 ms overlap so that no speech is lost at the cut.
class SpeechSegmenter {
public:
    static constexpr std::size_t frame_samples = 320;
    static constexpr std::size_t pre_roll_frames = 8;
    static constexpr std::uint64_t end_quiet_frames = 25;
    static constexpr std::size_t trailing_trim_samples = 6080;
    static constexpr std::size_t shortest_segment_samples = 9600;
    static constexpr std::size_t forced_cut_samples = 720000;
    static constexpr std::size_t cut_overlap_samples = 3200;
    static constexpr float initial_noise_floor = 0.003f;

    // The segments completed by these samples, oldest first.
    std::vector<SpeechSegment> push(std::span<const float> samples);
    // The segments completed by the end of the stream: the pending samples are zero-padded to a
    // frame, and an open segment of at least 600 ms is emitted untrimmed. Called once.
    std::vector<SpeechSegment> finish();

    float noise_floor() const { return m_noise_floor; }

private:
    void process_frame(std::span<const float> frame, std::vector<SpeechSegment> &out);
    void append_pre_roll(std::span<const float> frame);
    void open_segment();

    std::vector<float> m_pending;
    // The last pre_roll_frames frames as a ring, oldest at m_pre_roll_head.
    std::array<float, pre_roll_frames * frame_samples> m_pre_roll{};
    std::size_t m_pre_roll_head = 0;
    std::size_t m_pre_roll_count = 0;
    // The open segment; empty when none is open (an open one always holds at least two frames).
    std::vector<float> m_segment;
    std::uint64_t m_segment_start = 0;
    std::uint64_t m_cursor = 0;
    std::uint64_t m_loud_run = 0;
    std::uint64_t m_quiet_run = 0;
    float m_noise_floor = initial_noise_floor;
};

enum class MeetingTrack { Microphone, System };

// "microphone" or "system", as used in chunk file names.
std::string_view track_name(MeetingTrack track);

// The record of one written chunk file.
struct AudioChunk {
    std::filesystem::path path;
    std::uint64_t index = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    MeetingTrack track = MeetingTrack::Microphone;

    bool operator==(const AudioChunk &) const = default;
};

// Writes a track's 16 kHz stream as "{track}-{index:06}.wav" files of a fixed number of samples
// each, in one directory. A chunk is written to a temporary file, flushed and renamed, so a
// final name never holds a half-written file; a failed chunk leaves its temporary file behind.
// Holds at most one chunk of samples in memory.
class ChunkedPcmWriter {
public:
    static constexpr std::size_t max_chunk_samples = 9600000;
    // The chunk length of the live worker: 60 s.
    static constexpr std::size_t live_chunk_samples = 960000;

    // Refuses a chunk length outside 1..9,600,000; creates the directory with its missing
    // parents and requires it to be a real directory, not a link.
    static MeetingResult<ChunkedPcmWriter> with_chunk_samples(std::filesystem::path directory,
                                                              MeetingTrack track,
                                                              std::size_t chunk_samples);

    // Buffers the samples, writing every chunk that fills. On the first failure returns it; the
    // chunks written before it stay on disk but their records are dropped.
    MeetingResult<std::vector<AudioChunk>> push(std::span<const float> samples);
    // Writes the buffered samples (possibly fewer than a chunk) as the next chunk. The caller
    // uses it once at the end of the track when the buffer is not empty.
    MeetingResult<AudioChunk> write_wav_chunk();

    std::size_t buffered_samples() const { return m_buffer.size(); }

private:
    ChunkedPcmWriter(std::filesystem::path directory, MeetingTrack track, std::size_t chunk_samples)
        : m_directory(std::move(directory)), m_chunk_samples(chunk_samples), m_track(track) {}

    std::filesystem::path m_directory;
    std::vector<float> m_buffer;
    std::size_t m_chunk_samples;
    std::uint64_t m_samples_written = 0;
    std::uint64_t m_next_index = 0;
    MeetingTrack m_track;
};

} // namespace quillsong::meeting
