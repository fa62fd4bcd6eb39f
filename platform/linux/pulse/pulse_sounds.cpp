#include "platform/linux/pulse/pulse_sounds.h"

#include "core/decimal.h"
#include "core/log.h"
#include "core/safe_file.h"
#include "platform/linux/pulse/pulse_connection.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace quillsong::cue {
namespace {

using audio::pulse::PulseConnection;
using audio::pulse::PulseLock;
using audio::pulse::server_deadline;

constexpr std::string_view log_target = "quillsong_platform::cue::imp";
// Far more than a chime needs; a larger file is not a cue.
constexpr std::uint64_t max_wav_bytes = 4 * 1024 * 1024;

struct Pcm16 {
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::string_view data;
};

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
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const auto id = bytes.substr(at, 4);
        const std::uint64_t size = read_u32(bytes, at + 4);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body)
            return std::unexpected(std::string("truncated WAV chunk"));
        if (id == "fmt ") {
            if (size < 16 || read_u16(bytes, body) != 1 || read_u16(bytes, body + 14) != 16)
                return std::unexpected(std::string("not 16-bit PCM"));
            const auto channels = read_u16(bytes, body + 2);
            if (channels == 0 || channels > PA_CHANNELS_MAX)
                return std::unexpected(std::string("unsupported channel count"));
            pcm.channels = static_cast<std::uint8_t>(channels);
            pcm.rate = read_u32(bytes, body + 4);
            have_format = true;
        } else if (id == "data") {
            if (!have_format)
                return std::unexpected(std::string("WAV data before its format"));
            pcm.data = bytes.substr(body, static_cast<std::size_t>(size));
            pcm.data = pcm.data.substr(0, pcm.data.size() - pcm.data.size() % (2u * pcm.channels));
            if (pcm.data.empty())
                return std::unexpected(std::string("WAV file without samples"));
            return pcm;
        }
        at = body + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::unexpected(std::string("WAV file without data"));
}

constexpr std::string_view sample_prefix = "quillsong-cue-";

// The process id in a sample name of ours, "quillsong-cue-{pid}-{id}".
std::optional<pid_t> owner_of_sample(std::string_view name) {
    if (!name.starts_with(sample_prefix))
        return std::nullopt;
    name.remove_prefix(sample_prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !parse_decimal_digits(name.substr(dash + 1)))
        return std::nullopt;
    const auto pid = parse_decimal_digits(name.substr(0, dash));
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

bool process_is_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// One registered sound: its name on the server and what it takes to upload it again.
struct Sample {
    std::string name;
    pa_sample_spec format;
    std::string pcm;
};

struct Upload {
    pa_threaded_mainloop *loop;
};

extern "C" void on_upload_state(pa_stream *, void *userdata) {
    pa_threaded_mainloop_signal(static_cast<Upload *>(userdata)->loop, 0);
}

extern "C" void on_operation_done(pa_context *, int, void *userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(userdata), 0);
}

struct SampleList {
    pa_threaded_mainloop *loop;
    std::vector<std::string> names;
};

extern "C" void on_sample_info(pa_context *, const pa_sample_info *info, int eol, void *userdata) {
    auto *list = static_cast<SampleList *>(userdata);
    if (eol == 0 && info != nullptr && info->name != nullptr)
        list->names.emplace_back(info->name);
    if (eol != 0)
        pa_threaded_mainloop_signal(list->loop, 0);
}

// A play the server refused (its samples are gone, for one) marks the samples for upload again.
extern "C" void on_played(pa_context *, int success, void *userdata) {
    if (success == 0)
        static_cast<std::atomic<bool> *>(userdata)->store(true, std::memory_order_release);
}

// Uploads the samples into the server's sample cache under their names, and plays them from
// there. The samples are kept here too: when the server restarts (PulseAudio or PipeWire
// restarted, common on a desktop) its cache is empty and the connection dead, so the next play
// connects again and uploads every sample again under the same name, so that the ids handed out
// stay good. Samples of ours leave the server with this object; the first connection also
// removes those of our naming whose process has ended (left behind by a crash).
class PulseSystemSounds final : public SystemSounds {
public:
    PulseSystemSounds() = default;
    PulseSystemSounds(const PulseSystemSounds &) = delete;
    PulseSystemSounds &operator=(const PulseSystemSounds &) = delete;

    ~PulseSystemSounds() override {
        std::lock_guard guard(m_mutex);
        if (!m_connection)
            return;
        PulseLock lock(*m_connection);
        if (!m_connection->ready())
            return;
        const auto deadline = server_deadline();
        for (const Sample &sample : m_samples)
            (void)m_connection->wait_operation(
                pa_context_remove_sample(m_connection->context(), sample.name.c_str(),
                                         on_operation_done, m_connection->loop()),
                deadline);
    }

    std::optional<std::uint32_t> register_sound(const std::filesystem::path &wav) override {
        auto registered = add_sample(wav);
        if (!registered) {
            log::debug(log_target, "could not upload {}: {}", wav.string(), registered.error());
            return std::nullopt;
        }
        return *registered;
    }

    void play(std::uint32_t id) override {
        std::lock_guard guard(m_mutex);
        if (id >= m_samples.size())
            return;
        if (!m_connection || !m_connection->ready() ||
            m_play_failed.exchange(false, std::memory_order_acq_rel)) {
            if (!restore_locked())
                return;
        }
        PulseLock lock(*m_connection);
        pa_operation *op =
            pa_context_play_sample(m_connection->context(), m_samples[id].name.c_str(), nullptr,
                                   PA_VOLUME_NORM, on_played, &m_play_failed);
        if (op != nullptr)
            pa_operation_unref(op);
        else
            m_play_failed.store(true, std::memory_order_release);
    }

private:
    audio::FacilityResult<std::uint32_t> add_sample(const std::filesystem::path &wav) {
        auto bytes = read_file_limited(wav, max_wav_bytes);
        if (!bytes)
            return std::unexpected(bytes.error().display());
        const auto pcm = TRY(parse_wav(*bytes));
        const pa_sample_spec format{PA_SAMPLE_S16LE, pcm.rate, pcm.channels};
        if (!pa_sample_spec_valid(&format))
            return std::unexpected(std::string("invalid WAV sample layout"));

        std::lock_guard guard(m_mutex);
        if (!m_connection || !m_connection->ready())
            TRY(connect_locked());
        const auto id = static_cast<std::uint32_t>(m_samples.size());
        Sample sample{fmt::format("{}{}-{}", sample_prefix, ::getpid(), id), format,
                      std::string(pcm.data)};
        TRY(upload_locked(sample));
        m_samples.push_back(std::move(sample));
        return id;
    }

    // A lost connection (or a refused play) is mended by connecting again and uploading every
    // sample again; the first time this happens it is logged, and again only after it worked.
    bool restore_locked() {
        if (!m_restore_logged) {
            log::warn(log_target, "cue: the sound server lost the cue sounds; connecting again "
                                  "and uploading them again");
            m_restore_logged = true;
        }
        if (auto connected = connect_locked(); !connected) {
            log::debug(log_target, "could not connect to the sound server: {}", connected.error());
            return false;
        }
        for (const Sample &sample : m_samples) {
            if (auto uploaded = upload_locked(sample); !uploaded) {
                log::debug(log_target, "could not upload {} again: {}", sample.name,
                           uploaded.error());
                // The next play tries again.
                m_play_failed.store(true, std::memory_order_release);
                return false;
            }
        }
        log::info(log_target, "cue: the cue sounds are back on the sound server");
        m_restore_logged = false;
        return true;
    }

    audio::FacilityResult<void> connect_locked() {
        m_connection.reset();
        auto connection = PulseConnection::connect("Quillsong cues");
        if (!connection)
            return std::unexpected(connection.error());
        m_connection = std::move(*connection);
        if (!m_swept) {
            m_swept = true;
            remove_leftovers_locked();
        }
        return {};
    }

    // Samples of our naming whose process no longer runs stay in the server until it restarts;
    // each launch that crashed would leave two more.
    void remove_leftovers_locked() {
        PulseLock lock(*m_connection);
        const auto deadline = server_deadline();
        SampleList list{m_connection->loop(), {}};
        if (!m_connection->wait_operation(
                pa_context_get_sample_info_list(m_connection->context(), on_sample_info, &list),
                deadline))
            return;
        for (const std::string &name : list.names) {
            const auto owner = owner_of_sample(name);
            if (!owner || *owner == ::getpid() || !process_is_gone(*owner))
                continue;
            if (m_connection->wait_operation(
                    pa_context_remove_sample(m_connection->context(), name.c_str(),
                                             on_operation_done, m_connection->loop()),
                    deadline))
                log::debug(log_target, "removed the cue sound {} of an ended process", name);
        }
    }

    audio::FacilityResult<void> upload_locked(const Sample &sample) {
        PulseConnection &connection = *m_connection;
        PulseLock lock(connection);
        pa_stream *stream =
            pa_stream_new(connection.context(), sample.name.c_str(), &sample.format, nullptr);
        if (stream == nullptr)
            return std::unexpected(connection.last_error());
        Upload state{connection.loop()};
        pa_stream_set_state_callback(stream, on_upload_state, &state);
        auto finish = [&](std::optional<std::string> error) -> audio::FacilityResult<void> {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            if (error)
                return std::unexpected(*error);
            return {};
        };
        if (pa_stream_connect_upload(stream, sample.pcm.size()) < 0)
            return finish(connection.last_error());
        const auto deadline = server_deadline();
        if (!connection.wait(deadline,
                             [&] {
                                 const auto s = pa_stream_get_state(stream);
                                 return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
                             }) ||
            pa_stream_get_state(stream) != PA_STREAM_READY)
            return finish(connection.last_error());
        if (pa_stream_write(stream, sample.pcm.data(), sample.pcm.size(), nullptr, 0,
                            PA_SEEK_RELATIVE) < 0 ||
            pa_stream_finish_upload(stream) < 0)
            return finish(connection.last_error());
        // A finished upload ends the stream: TERMINATED on success, FAILED otherwise.
        if (!connection.wait(deadline,
                             [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }) ||
            pa_stream_get_state(stream) != PA_STREAM_TERMINATED)
            return finish(connection.last_error());
        return finish(std::nullopt);
    }

    // Guards everything below; held across server requests (register, play, restore), never
    // taken by the connection's own thread, whose callbacks touch only m_play_failed.
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
    bool m_swept = false;
    bool m_restore_logged = false;
    // Set from the connection's thread when the server refused a play.
    std::atomic<bool> m_play_failed{false};
    // Declared last, so that it goes first: its thread is stopped before the state its
    // callbacks use.
    std::shared_ptr<PulseConnection> m_connection;
};

} // namespace

std::shared_ptr<SystemSounds> make_pulse_system_sounds() {
    return std::make_shared<PulseSystemSounds>();
}

} // namespace quillsong::cue
