/*
 * Turns an audio file into blocks of interleaved floats by running FFmpeg over a descriptor opened
 * here. open() checks the descriptor, wraps it in custom I/O callbacks, tests the probed container
 * against an allow list, picks one audio stream and opens its codec. next() then pulls frames and
 * calls Impl::feed() for another packet whenever the codec asks for input. Impl owns the FFmpeg
 * objects and is the opaque pointer of the I/O callbacks, so it must keep its heap address while
 * the decoder object moves. The log callback and its error counter are shared by the whole
 * process.
 */
#include "app/meetings/audio_file_decoder.h"

#include "core/log.h"
#include "core/sys.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace quillsong::meetings {

namespace {

constexpr std::string_view log_target = "quillsong_app::meeting";
constexpr std::string_view wrong_file_text =
    "audio file is empty, not a regular file, or exceeds 64 GiB";

using meeting::MeetingError;
using meeting::MeetingResult;

std::string av_error_text(int error) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    // av_strerror returns a negative value for a code it has no description of; the number is
    // reported then, so that the exact code is not lost.
    if (av_strerror(error, buffer, sizeof buffer) < 0)
        return fmt::format("FFmpeg error {}", error);
    return buffer;
}

// FFmpeg's error lines of the file being opened or decoded; one file is decoded at a time.
std::atomic<int> ffmpeg_errors_of_file{0};
// The 21st error of a file (seen == 20) writes the closing notice instead of its own text; from
// the 22nd on nothing is written.
constexpr int max_ffmpeg_errors_logged = 20;

// FFmpeg's own messages go to our log: its errors only, as its warnings about damaged packets
// would repeat once per packet, and only the first few of a file, as a file of junk gives one
// error per damaged frame.
void route_ffmpeg_log(void *context, int level, const char *format, std::va_list args) {
    // FFmpeg's levels grow with verbosity, so everything above AV_LOG_ERROR is less severe than an
    // error.
    if (level > AV_LOG_ERROR)
        return;
    // Codec threads may log at the same time, hence the atomic. fetch_add gives each message its
    // own number, so the notice is written once per count; no other data depends on it, so relaxed
    // order is enough.
    const int seen = ffmpeg_errors_of_file.fetch_add(1, std::memory_order_relaxed);
    if (seen == max_ffmpeg_errors_logged)
        log::error(log_target, "ffmpeg: further errors of this file are not logged");
    if (seen >= max_ffmpeg_errors_logged)
        return;
    char line[1024];
    // Asks for the "[reader @ address]" prefix that names the FFmpeg object the message comes
    // from. Text beyond the buffer is cut off.
    int prefix = 1;
    av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
    std::string_view text(line);
    // FFmpeg's messages bring their own line break, which would split the log entry.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    log::error(log_target, "ffmpeg: {}", text);
}

void install_ffmpeg_log() {
    static std::once_flag once;
    // The callback is a single global setting of FFmpeg, so it is installed once however many
    // files are opened.
    std::call_once(once, [] { av_log_set_callback(route_ffmpeg_log); });
}

// The containers an audio file may come in. Any other reader FFmpeg has is refused: some of
// them follow references to other files or URLs (playlists, concat lists), and a file's
// contents choose the reader, not its name.
constexpr std::array allowed_containers{"wav",  "mp3", "mov", "mp4",  "m4a",      "aac",
                                        "flac", "ogg", "caf", "aiff", "matroska", "webm"};

bool container_allowed(std::string_view names) {
    // A reader's name lists the kinds it reads, separated by commas ("mov,mp4,m4a,3gp,3g2,mj2").
    while (!names.empty()) {
        // Whole entries are compared and one match is enough: "matroska,webm" passes on its first
        // entry, while "concat" matches nothing and is refused.
        const auto comma = names.find(',');
        const auto name = names.substr(0, comma);
        for (std::string_view allowed : allowed_containers)
            if (name == allowed)
                return true;
        // After the last entry comma is npos; the empty view ends the loop.
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    return false;
}

// Refuses every file or URL a container asks to open beside the one we opened.
int refuse_nested_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    log::warn(log_target, "refused to open a file the audio file refers to");
    return AVERROR(EPERM);
}

// Each integer format is divided by half its range, so full scale maps to -1.0 up to about 1.0.
// Only the specialisations below exist, so another sample type fails at link time.
template <class T> float sample_value(T v);
template <> float sample_value(std::uint8_t v) {
    // Unsigned 8-bit audio has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
    // 0.9921875.
    return (static_cast<float>(v) - 128.0f) / 128.0f;
}
template <> float sample_value(std::int16_t v) {
    return static_cast<float>(v) / 32768.0f;
}
template <> float sample_value(std::int32_t v) {
    // A float holds 24 significant bits, so the low bits of large samples are rounded away; the
    // largest value, 2147483647, becomes exactly 1.0.
    return static_cast<float>(v) / 2147483648.0f;
}
template <> float sample_value(std::int64_t v) {
    return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
template <> float sample_value(float v) {
    // Float samples are passed on as they are: values beyond 1.0 are not clipped.
    return v;
}
template <> float sample_value(double v) {
    return static_cast<float>(v);
}

// Appends the frame's samples interleaved, whether the decoder gave them planar or packed.
template <class T>
void convert(const AVFrame &frame, std::size_t channels, bool planar, std::vector<float> &out) {
    // nb_samples counts per channel: 1024 stereo samples give 2048 floats. The vector is resized
    // to this frame and filled from index 0, so what it held before is overwritten.
    const auto count = static_cast<std::size_t>(frame.nb_samples);
    out.resize(count * channels);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            T value;
            // Planar audio has one plane per channel, packed audio has everything in plane 0. For
            // 16-bit stereo, sample 2 of channel 1 is at byte 4 of plane 1 when planar and at byte
            // (2 * 2 + 1) * 2 = 10 when packed. extended_data is used because data has room for
            // eight planes only. memcpy makes no demand on alignment.
            if (planar)
                std::memcpy(&value, frame.extended_data[c] + i * sizeof(T), sizeof(T));
            else
                std::memcpy(&value, frame.extended_data[0] + (i * channels + c) * sizeof(T),
                            sizeof(T));
            out[i * channels + c] = sample_value(value);
        }
    }
}

MeetingResult<void> to_floats(const AVFrame &frame, std::vector<float> &out) {
    const auto channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // The planar formats are mapped to their packed twins, so one case serves both layouts and the
    // planar flag tells convert() how to read them.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        convert<std::uint8_t>(frame, channels, planar, out);
        return {};
    case AV_SAMPLE_FMT_S16:
        convert<std::int16_t>(frame, channels, planar, out);
        return {};
    case AV_SAMPLE_FMT_S32:
        convert<std::int32_t>(frame, channels, planar, out);
        return {};
    case AV_SAMPLE_FMT_S64:
        convert<std::int64_t>(frame, channels, planar, out);
        return {};
    case AV_SAMPLE_FMT_FLT:
        convert<float>(frame, channels, planar, out);
        return {};
    case AV_SAMPLE_FMT_DBL:
        convert<double>(frame, channels, planar, out);
        return {};
    default:
        return fail(MeetingError::decode(
            fmt::format("unsupported sample format {}", static_cast<int>(format))));
    }
}

} // namespace

struct AudioFileDecoder::Impl {
    sys::Fd file;
    std::uint64_t size = 0;
    // Borrowed: the flag must outlive the decoder. Null means that the decoding cannot be
    // cancelled.
    const std::atomic<bool> *cancel = nullptr;
    // The streams the container had when it was opened; an audio stream that appears later is a
    // change of format.
    unsigned streams_at_open = 0;
    AVIOContext *io = nullptr;
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    int stream = -1;
    // Set once the container has no more packets; from then on the codec only gives out frames it
    // still holds.
    bool draining = false;
    // Stays set, so calls of next() after the end return nothing without touching the codec.
    bool ended = false;

    ~Impl() {
        // FFmpeg's free functions accept null pointers, so this also cleans up after an open()
        // that returned half-way.
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        // The format context does not own our I/O context (custom I/O): it goes after it.
        avformat_close_input(&format);
        if (io != nullptr) {
            // The buffer is freed through the context, not through the pointer given at creation,
            // because FFmpeg may have replaced it while probing. avio_context_free leaves it to
            // us.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_acquire); }

    static int read(void *opaque, std::uint8_t *buffer, int size) {
        auto &self = *static_cast<Impl *>(opaque);
        // Every read, the container's probing included, ends at once when the import is
        // cancelled, so a large file of junk cannot hold a cancel or quit.
        if (self.cancelled())
            return AVERROR_EXIT;
        auto got = sys::read(
            self.file, std::span(reinterpret_cast<char *>(buffer), static_cast<std::size_t>(size)));
        // An error without a system error number becomes EIO: AVERROR(0) is 0 and would not count
        // as a failure.
        if (!got)
            return AVERROR(got.error().os_error() != 0 ? got.error().os_error() : EIO);
        // FFmpeg expects the end of the file as AVERROR_EOF, not as a read of 0 bytes.
        if (*got == 0)
            return AVERROR_EOF;
        return static_cast<int>(*got);
    }

    static std::int64_t seek(void *opaque, std::int64_t offset, int whence) {
        auto &self = *static_cast<Impl *>(opaque);
        // This is a question for the file's size and must not move the position. The answer is the
        // size measured by open().
        if ((whence & AVSEEK_SIZE) != 0)
            return static_cast<std::int64_t>(self.size);
        // AVSEEK_FORCE is a flag of FFmpeg's own that lseek would take for an unknown whence.
        const off_t at = ::lseek(self.file.get(), offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }

    // Hands the decoder the next packet of our stream, or starts draining at the end. Invalid
    // packets are skipped.
    MeetingResult<void> feed() {
        for (;;) {
            if (cancelled())
                return fail(MeetingError::decode(av_error_text(AVERROR_EXIT)));
            const int read = av_read_frame(format, packet);
            // av_read_frame can report a failed or cancelled read as the end of the file. The I/O
            // context keeps the real error; without this test a broken read would pass for a
            // complete, shorter recording.
            if (read == AVERROR_EOF && format->pb->error < 0 && format->pb->error != AVERROR_EOF)
                return fail(MeetingError::decode(av_error_text(format->pb->error)));
            if (read == AVERROR_EOF) {
                draining = true;
                // A null packet tells the codec that no input follows, so that it releases the
                // frames it has delayed. AVERROR_EOF means it was told before.
                const int sent = avcodec_send_packet(codec, nullptr);
                if (sent < 0 && sent != AVERROR_EOF)
                    return fail(MeetingError::decode(av_error_text(sent)));
                return {};
            }
            if (read < 0)
                return fail(MeetingError::decode(av_error_text(read)));
            if (packet->stream_index != stream) {
                // The index is taken out first, because av_packet_unref resets the packet's
                // fields. With two streams at open, a packet of stream 1 that is not ours is
                // dropped, while an audio packet of stream 2 ends the decoding.
                const auto index = static_cast<unsigned>(packet->stream_index);
                const bool new_audio =
                    index >= streams_at_open && index < format->nb_streams &&
                    format->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
                av_packet_unref(packet);
                if (new_audio)
                    return fail(MeetingError::decode("audio stream changed format mid-file"));
                continue;
            }
            // New parameters or codec data attached to a packet announce another format. The test
            // comes before the packet is sent, so no frame of the new format reaches the caller.
            const bool changed =
                av_packet_get_side_data(packet, AV_PKT_DATA_PARAM_CHANGE, nullptr) != nullptr ||
                av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
            if (changed) {
                av_packet_unref(packet);
                return fail(MeetingError::decode("audio stream changed format mid-file"));
            }
            // The codec can take a packet here because next() calls feed() only after
            // avcodec_receive_frame returned EAGAIN. The codec keeps its own reference to the
            // data, so ours is dropped whatever the result.
            const int sent = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            if (sent == AVERROR_INVALIDDATA) {
                log::debug(log_target, "skipped an undecodable audio packet");
                continue;
            }
            if (sent < 0)
                return fail(MeetingError::decode(av_error_text(sent)));
            return {};
        }
    }
};

AudioFileDecoder::AudioFileDecoder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The special members are defined here, where Impl is complete, as unique_ptr needs that to delete
// it. A moved-from decoder has no Impl: it may be destroyed or assigned to, but next() must not be
// called on it.
AudioFileDecoder::AudioFileDecoder(AudioFileDecoder &&) noexcept = default;
AudioFileDecoder &AudioFileDecoder::operator=(AudioFileDecoder &&) noexcept = default;
AudioFileDecoder::~AudioFileDecoder() = default;

MeetingResult<AudioFileDecoder> AudioFileDecoder::open(const std::filesystem::path &path,
                                                       const std::atomic<bool> *cancel) {
    install_ffmpeg_log();
    // Gives each file its own allowance of logged errors.
    ffmpeg_errors_of_file.store(0, std::memory_order_relaxed);
    auto impl = std::make_unique<Impl>();
    // Set before any I/O starts, since probing already reads through the callback that tests the
    // flag.
    impl->cancel = cancel;
    // Non-blocking, so that a FIFO cannot hold the open; the checks below refuse it anyway.
    auto file = sys::open(path.string(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!file)
        return fail(MeetingError::storage(path.string(), file.error()));
    auto info = sys::fstat(*file);
    if (!info)
        return fail(MeetingError::storage(path.string(), info.error()));
    const auto size = static_cast<std::uint64_t>(info->st_size);
    if (!S_ISREG(info->st_mode) || size == 0 || size > max_audio_file_bytes)
        return fail(MeetingError::too_large(std::string(wrong_file_text)));
    // O_NONBLOCK was wanted for the open alone.
    if (auto blocking = sys::set_nonblocking(*file, false); !blocking)
        return fail(MeetingError::storage(path.string(), blocking.error()));
    impl->file = std::move(*file);
    impl->size = size;

    // The buffer must come from FFmpeg's allocator, because FFmpeg may free or replace it. Once
    // avio_alloc_context succeeds, Impl's destructor frees it; until then it is ours to free.
    auto *buffer = static_cast<std::uint8_t *>(av_malloc(audio_read_buffer_bytes));
    if (buffer == nullptr)
        return fail(MeetingError::decode("out of memory for the audio read buffer"));
    impl->io = avio_alloc_context(buffer, static_cast<int>(audio_read_buffer_bytes), 0, impl.get(),
                                  &Impl::read, nullptr, &Impl::seek);
    if (impl->io == nullptr) {
        av_free(buffer);
        return fail(MeetingError::decode("out of memory for the audio reader"));
    }
    const auto name = path.filename().string();
    const AVInputFormat *container = nullptr;
    // Probing rewinds the I/O context, so that avformat_open_input below starts at the first byte
    // again.
    if (int probed = av_probe_input_buffer2(impl->io, &container, name.c_str(), nullptr, 0, 0);
        probed < 0)
        return fail(MeetingError::unsupported_audio(av_error_text(probed)));
    // Tested before avformat_open_input, so a refused reader never gets to parse the file.
    if (!container_allowed(container->name))
        return fail(MeetingError::unsupported_audio(
            fmt::format("{} files are not audio files this program reads", container->name)));
    impl->format = avformat_alloc_context();
    if (impl->format == nullptr)
        return fail(MeetingError::decode("out of memory for the audio container"));
    // The I/O context and the hook must be in place before the container is opened, as its reader
    // may ask for other files while it parses the header. Passing the probed container keeps
    // FFmpeg from choosing another reader.
    impl->format->pb = impl->io;
    impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    impl->format->io_open = &refuse_nested_open;
    if (int opened = avformat_open_input(&impl->format, name.c_str(), container, nullptr);
        opened < 0)
        return fail(MeetingError::unsupported_audio(av_error_text(opened)));
    // Only audio is examined: other streams' packets are neither decoded nor kept.
    for (unsigned i = 0; i < impl->format->nb_streams; ++i)
        if (impl->format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            impl->format->streams[i]->discard = AVDISCARD_ALL;
    if (int found = avformat_find_stream_info(impl->format, nullptr); found < 0)
        return fail(MeetingError::unsupported_audio(av_error_text(found)));
    // Counted after avformat_find_stream_info, which can itself discover streams; those belong to
    // the file as opened and are no change of format.
    impl->streams_at_open = impl->format->nb_streams;

    const AVCodec *decoder = nullptr;
    for (unsigned i = 0; i < impl->format->nb_streams; ++i) {
        AVStream *stream = impl->format->streams[i];
        // The first audio stream with a decoder wins: of video, audio in an unknown codec, AAC and
        // MP3, stream 2 is taken and the rest discarded. Once a stream is chosen the condition
        // stops at its first test, so decoder keeps pointing to that stream's codec.
        if (impl->stream < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            (decoder = avcodec_find_decoder(stream->codecpar->codec_id)) != nullptr) {
            impl->stream = static_cast<int>(i);
            continue;
        }
        stream->discard = AVDISCARD_ALL;
    }
    if (impl->stream < 0)
        return fail(MeetingError::unsupported_audio("file contains no audio track"));
    impl->codec = avcodec_alloc_context3(decoder);
    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (impl->codec == nullptr || impl->packet == nullptr || impl->frame == nullptr)
        return fail(MeetingError::decode("out of memory for the audio decoder"));
    // The codec needs the container's sample rate, channels and setup data before avcodec_open2.
    if (int copied = avcodec_parameters_to_context(impl->codec,
                                                   impl->format->streams[impl->stream]->codecpar);
        copied < 0)
        return fail(MeetingError::unsupported_audio(av_error_text(copied)));
    if (int started = avcodec_open2(impl->codec, decoder, nullptr); started < 0)
        return fail(MeetingError::unsupported_audio(av_error_text(started)));
    return AudioFileDecoder(std::move(impl));
}

MeetingResult<std::optional<DecodedAudio>> AudioFileDecoder::next() {
    auto &d = *m_impl;
    while (!d.ended) {
        // Tested for each frame too, as frames the codec already holds need no read.
        if (d.cancelled())
            return fail(MeetingError::decode(av_error_text(AVERROR_EXIT)));
        // One packet can yield several frames, so the codec is emptied before feed() is asked for
        // more.
        const int received = avcodec_receive_frame(d.codec, d.frame);
        if (received == AVERROR_EOF) {
            d.ended = true;
            break;
        }
        if (received == AVERROR(EAGAIN)) {
            // The codec wants input but none is left. Taking this as the end keeps the loop from
            // feeding a drained codec.
            if (d.draining) {
                d.ended = true;
                break;
            }
            TRY(d.feed());
            continue;
        }
        if (received == AVERROR_INVALIDDATA) {
            log::debug(log_target, "skipped an undecodable audio frame");
            continue;
        }
        if (received < 0)
            return fail(MeetingError::decode(av_error_text(received)));
        DecodedAudio block;
        // A negative value would turn into a huge unsigned number; it becomes 0.
        block.sample_rate = static_cast<std::uint32_t>(std::max(d.frame->sample_rate, 0));
        block.channels = static_cast<std::uint32_t>(std::max(d.frame->ch_layout.nb_channels, 0));
        auto converted = to_floats(*d.frame, block.samples);
        // Released before the result is looked at, so a failed conversion does not keep the
        // frame's buffers.
        av_frame_unref(d.frame);
        TRY(converted);
        // An empty frame carries nothing; a frame without channels is the caller's to refuse.
        if (block.samples.empty() && block.channels > 0)
            continue;
        return std::optional<DecodedAudio>(std::move(block));
    }
    return std::optional<DecodedAudio>();
}

} // namespace quillsong::meetings
