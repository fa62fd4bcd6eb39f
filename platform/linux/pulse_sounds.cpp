/*
 * Turns a WAV file into a named sample on the sound server and hands out a number that later plays
 * it. Registering reads the file, checks and slices it with parse_wav, gets the shared connection
 * and sends the samples over an upload stream. The number is an index into the list of uploaded
 * names, so playing only looks up a name and sends one request. The mutex guards the connection
 * pointer and that list, PulseLock covers the PulseAudio calls, and where both are held the mutex
 * is taken first.
 */
#include "platform/linux/pulse_sounds.h"

#include "core/log.h"
#include "core/safe_file.h"
#include "platform/linux/pulse_connection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace quillsong::cue {
namespace {

using audio::pulse::PulseConnection;
using audio::pulse::PulseLock;
using audio::pulse::server_deadline;

constexpr std::string_view kLogTarget = "quillsong_platform::cue::imp";
// Far more than a chime needs; a larger file is not a cue.
constexpr std::uint64_t kMaxWavBytes = 4 * 1024 * 1024;

// The data is a view into the buffer given to parse_wav, so that buffer must outlive it.
struct Pcm16 {
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::string_view data;
};

// Little-endian whatever the host: bytes 44 AC 00 00 (hex) give 0xAC44, a rate of 44100. The cast
// to unsigned char keeps a byte such as AC from being sign-extended. The caller checks that four
// bytes exist at this offset.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The samples of a RIFF/WAVE file of 16-bit little-endian PCM.
audio::FacilityResult<Pcm16> parse_wav(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return std::unexpected(std::string("not a RIFF/WAVE file"));
    Pcm16 pcm;
    bool have_format = false;
    // Walks the chunks after the 12-byte header and skips unknown ones; a tail too short for an
    // 8-byte chunk header ends the walk.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const auto id = bytes.substr(at, 4);
        const std::uint64_t size = read_u32(bytes, at + 4);
        const std::size_t body = at + 8;
        // The loop condition ensures body is within the file, so the subtraction cannot wrap;
        // adding the file's own size to body first could overflow where size_t has 32 bits.
        if (size > bytes.size() - body)
            return std::unexpected(std::string("truncated WAV chunk"));
        if (id == "fmt ") {
            // The size test comes first because the bit depth is read from bytes 14 and 15 of the
            // chunk. Format tag 1 is plain PCM.
            if (size < 16 || read_u16(bytes, body) != 1 || read_u16(bytes, body + 14) != 16)
                return std::unexpected(std::string("not 16-bit PCM"));
            const auto channels = read_u16(bytes, body + 2);
            // Zero channels would make the frame size below zero and the remainder undefined; the
            // upper limit also makes the narrowing to eight bits lossless.
            if (channels == 0 || channels > PA_CHANNELS_MAX)
                return std::unexpected(std::string("unsupported channel count"));
            pcm.channels = static_cast<std::uint8_t>(channels);
            pcm.rate = read_u32(bytes, body + 4);
            have_format = true;
        } else if (id == "data") {
            if (!have_format)
                return std::unexpected(std::string("WAV data before its format"));
            pcm.data = bytes.substr(body, static_cast<std::size_t>(size));
            // Drops a partial last frame: in stereo a frame is 4 bytes, so 10 bytes of data become
            // 8.
            pcm.data = pcm.data.substr(0, pcm.data.size() - pcm.data.size() % (2u * pcm.channels));
            if (pcm.data.empty())
                return std::unexpected(std::string("WAV file without samples"));
            return pcm;
        }
        // Chunks are padded to an even length that their size field leaves out: a 5-byte chunk is
        // followed by the next one 6 bytes after its body.
        at = body + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::unexpected(std::string("WAV file without data"));
}

struct Upload {
    pa_threaded_mainloop *loop;
};

// PulseAudio calls this on its mainloop thread at each state change. It only wakes the waiting
// upload, which reads the stream's state itself.
extern "C" void on_upload_state(pa_stream *, void *userdata) {
    pa_threaded_mainloop_signal(static_cast<Upload *>(userdata)->loop, 0);
}

class PulseSystemSounds final : public SystemSounds {
public:
    // A failure is reported as no id, with the reason only in the debug log.
    std::optional<std::uint32_t> register_sound(const std::filesystem::path &wav) override {
        auto registered = upload(wav);
        if (!registered) {
            log::debug(kLogTarget, "could not upload {}: {}", wav.string(), registered.error());
            return std::nullopt;
        }
        return *registered;
    }

    void play(std::uint32_t id) override {
        std::shared_ptr<PulseConnection> connection;
        std::string name;
        {
            // Copies what it needs and releases the mutex before taking the PulseAudio lock. The
            // copied name stays valid if a registration makes the vector reallocate. An unknown id
            // is silently ignored.
            std::lock_guard lock(m_mutex);
            if (!m_connection || id >= m_names.size())
                return;
            connection = m_connection;
            name = m_names[id];
        }
        PulseLock lock(*connection);
        if (!connection->ready())
            return;
        // The null device selects the default sink, and without a callback nobody learns the
        // outcome. Releasing the operation does not cancel it.
        pa_operation *op = pa_context_play_sample(connection->context(), name.c_str(), nullptr,
                                                  PA_VOLUME_NORM, nullptr, nullptr);
        if (op != nullptr)
            pa_operation_unref(op);
    }

private:
    audio::FacilityResult<std::uint32_t> upload(const std::filesystem::path &wav) {
        auto bytes = read_file_limited(wav, kMaxWavBytes);
        if (!bytes)
            return std::unexpected(bytes.error().display());
        auto pcm = TRY(parse_wav(*bytes));
        // Must come before the mutex is taken below, since connection_for_upload locks the same
        // non-recursive mutex.
        auto connection = TRY(connection_for_upload());

        // Held until the upload ends, so no other registration can take the same id or sample
        // name.
        std::lock_guard guard(m_mutex);
        const auto id = static_cast<std::uint32_t>(m_names.size());
        std::string name = fmt::format("quillsong-cue-{}-{}", ::getpid(), id);

        PulseLock lock(*connection);
        const pa_sample_spec sample_spec{PA_SAMPLE_S16LE, pcm.rate, pcm.channels};
        // Catches what parse_wav lets through, such as a rate of zero.
        if (!pa_sample_spec_valid(&sample_spec))
            return std::unexpected(std::string("invalid WAV sample layout"));
        pa_stream *stream =
            pa_stream_new(connection->context(), name.c_str(), &sample_spec, nullptr);
        if (stream == nullptr)
            return std::unexpected(connection->last_error());
        Upload state{connection->loop()};
        pa_stream_set_state_callback(stream, on_upload_state, &state);
        // Each exit after the stream exists goes through here, with the PulseAudio lock still
        // held. The callback is removed first because it points at state, a local of this call.
        // The name is stored only on success, so a failed upload leaves its id for the next
        // attempt.
        auto finish =
            [&](std::optional<std::string> error) -> audio::FacilityResult<std::uint32_t> {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            if (error)
                return std::unexpected(*error);
            m_names.push_back(name);
            return id;
        };
        // The server is told the exact length up front, and the write below sends that many bytes.
        if (pa_stream_connect_upload(stream, pcm.data.size()) < 0)
            return finish(connection->last_error());
        const auto deadline = server_deadline();
        // Waiting also ends when the stream fails, so the state is checked again to tell READY
        // from failure.
        if (!connection->wait(deadline,
                              [&] {
                                  const auto s = pa_stream_get_state(stream);
                                  return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
                              }) ||
            pa_stream_get_state(stream) != PA_STREAM_READY)
            return finish(connection->last_error());
        // With no free callback, PulseAudio copies the data, so the file buffer may go when this
        // call returns.
        if (pa_stream_write(stream, pcm.data.data(), pcm.data.size(), nullptr, 0,
                            PA_SEEK_RELATIVE) < 0 ||
            pa_stream_finish_upload(stream) < 0)
            return finish(connection->last_error());
        // A finished upload ends the stream: TERMINATED on success, FAILED otherwise.
        if (!connection->wait(deadline,
                              [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }) ||
            pa_stream_get_state(stream) != PA_STREAM_TERMINATED)
            return finish(connection->last_error());
        return finish(std::nullopt);
    }

    audio::FacilityResult<std::shared_ptr<PulseConnection>> connection_for_upload() {
        std::lock_guard lock(m_mutex);
        // A failed connect stores nothing, so the next registration tries again.
        if (!m_connection) {
            auto connection = PulseConnection::connect("Quillsong cues");
            if (!connection)
                return std::unexpected(connection.error());
            m_connection = *connection;
        }
        return m_connection;
    }

    std::mutex m_mutex; // guards the connection pointer and the names
    std::shared_ptr<PulseConnection> m_connection;
    // Indexed by the id that register_sound returned; entries are only appended, so an id keeps
    // its meaning.
    std::vector<std::string> m_names;
};

} // namespace

std::shared_ptr<SystemSounds> make_pulse_system_sounds() {
    return std::make_shared<PulseSystemSounds>();
}

} // namespace quillsong::cue
