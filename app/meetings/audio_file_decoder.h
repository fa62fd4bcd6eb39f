#pragma once

// Decodes an audio file block by block with FFmpeg: the file is opened by us and read through
// FFmpeg's I/O callbacks, so the checks on the opened descriptor (a regular file, 1 byte to
// 64 GiB) hold for exactly the bytes that are decoded. The first audio stream with a known
// codec is decoded, whatever comes before it (a video stream, say). Packets the decoder finds
// invalid (junk between MP3 frames, a damaged frame) are skipped; any other read or decode
// failure ends the file.
//
// Thread contract: owned and used by one thread. Each call blocks on file reads only.
//
// Errors: MeetingError TooLarge for a file of the wrong kind or size, Storage when it cannot be
// examined or opened, UnsupportedAudio when no container or audio stream is found, Decode for
// failures while decoding (with FFmpeg's text), also when a read ends because the cancel flag
// was set.

#include "meeting/error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quillsong::meetings {

inline constexpr std::uint64_t max_audio_file_bytes = 68719476736;
inline constexpr std::size_t audio_read_buffer_bytes = 65536;

// Interleaved samples of one decoded frame, converted to 32-bit floats.
struct DecodedAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;

    std::uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

class AudioFileDecoder {
public:
    AudioFileDecoder(AudioFileDecoder &&) noexcept;
    AudioFileDecoder &operator=(AudioFileDecoder &&) noexcept;
    ~AudioFileDecoder();

    // Opens path (following links), checks it, probes its container with the file's extension
    // as a hint and prepares the decoder of its first decodable audio stream. Only the common
    // audio containers are read. Once *cancel is set, opening and decoding fail at their next
    // read.
    static meeting::MeetingResult<AudioFileDecoder> open(const std::filesystem::path &path,
                                                         const std::atomic<bool> *cancel = nullptr);

    // The next decoded block, or nothing at the end of the stream.
    meeting::MeetingResult<std::optional<DecodedAudio>> next();

private:
    struct Impl;
    explicit AudioFileDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace quillsong::meetings
