/*
 * Lists PulseAudio sources, finds the default source and sink, and opens record streams on them.
 * Each query obtains a live connection from connected, takes its lock, sends a request with a
 * pointer to a local result struct, and sleeps until the callback has filled it. The resulting
 * PulseDevice carries the name, sample layout and channel map that build_input_stream later needs.
 * An opened stream keeps its callbacks' state and a share of the connection, so it outlasts a
 * reconnect by the host. Samples flow from on_stream_read on the main loop's thread straight to
 * the caller's data callback, once play has uncorked the stream.
 */
#include "platform/linux/pulse/pulse_host.h"

#include "core/log.h"
#include "platform/linux/pulse/pulse_connection.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace quillsong::audio {
namespace pulse {
namespace {

constexpr std::string_view log_target = "quillsong_platform::audio";

// The functions that pass this their userdata run on the main loop's thread, where the lock is
// held, so the waiting thread goes on only after the lock is given up.
void signal_loop(void *userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(userdata), 0);
}

// The format a device reports for a server sample format; formats capture cannot take directly
// (packed 24-bit, A-law, mu-law, the other byte order) are asked for as floats and converted by
// the server.
struct FormatChoice {
    SampleFormat format;
    pa_sample_format_t request;
};

FormatChoice choose_format(pa_sample_format_t server) {
    switch (server) {
    case PA_SAMPLE_U8:
        return {SampleFormat::U8, PA_SAMPLE_U8};
    case PA_SAMPLE_S16NE:
        return {SampleFormat::I16, PA_SAMPLE_S16NE};
    // The sample sits in the low 24 bits of a 32-bit word, so each one takes four bytes in the
    // stream.
    case PA_SAMPLE_S24_32NE:
        return {SampleFormat::I24, PA_SAMPLE_S24_32NE};
    case PA_SAMPLE_S32NE:
        return {SampleFormat::I32, PA_SAMPLE_S32NE};
    default:
        return {SampleFormat::F32, PA_SAMPLE_FLOAT32NE};
    }
}

// The way back from choose_format: each format that one reports has an entry here, so a device's
// default config can be requested unchanged. Formats PulseAudio has no match for give nullopt,
// which build_input_stream turns into an error.
std::optional<pa_sample_format_t> server_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::U8:
        return PA_SAMPLE_U8;
    case SampleFormat::I16:
        return PA_SAMPLE_S16NE;
    case SampleFormat::I24:
        return PA_SAMPLE_S24_32NE;
    case SampleFormat::I32:
        return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I8:
    case SampleFormat::I64:
    case SampleFormat::U16:
    case SampleFormat::U24:
    case SampleFormat::U32:
    case SampleFormat::U64:
    case SampleFormat::F64:
    case SampleFormat::DsdU8:
    case SampleFormat::DsdU16:
    case SampleFormat::DsdU32:
        return std::nullopt;
    }
    // Reached only by a value outside the enumerators listed above.
    return std::nullopt;
}

// Keeps the server's rate and channel count and changes only the format where needed: an A-law
// device at 8000 Hz with one channel is reported as 8000 Hz, one channel, F32.
StreamConfig config_from(const pa_sample_spec &sample_spec) {
    return StreamConfig{sample_spec.rate, sample_spec.channels,
                        choose_format(sample_spec.format).format};
}

enum class DeviceKind { Source, Sink };

// A snapshot of one source or sink, copied out of the server's reply, whose pointers are valid
// only during the callback. It holds no connection, so it stays usable after a reconnect, but it
// does not follow later changes on the server.
class PulseDevice final : public AudioDevice {
public:
    DeviceKind kind = DeviceKind::Source;
    std::string name;
    std::string description_text;
    pa_sample_spec sample_spec{};
    // The device's own channel positions. Streams ask for them, so the server passes every
    // channel through; channels without a speaker position (aux0, aux1, ...) would otherwise be
    // remixed to nothing.
    pa_channel_map channel_map{};
    // Monitors are left out of input_capable, since they carry what is being played and not a
    // microphone.
    bool monitor = false;       // a source that monitors a sink
    // Empty when the server names none; loopback_available is then false.
    std::string monitor_source; // for a sink

    FacilityResult<std::string> id_text() const override { return "pulse:" + name; }
    FacilityResult<DeviceDescription> description() const override {
        return DeviceDescription{description_text, description_text};
    }
    bool input_capable() const override { return kind == DeviceKind::Source && !monitor; }
    // A sink is refused here even though it can be recorded: the layout for loopback comes from
    // default_output_config, which describes the sink its monitor follows.
    FacilityResult<StreamConfig> default_input_config() const override {
        if (kind == DeviceKind::Sink)
            return std::unexpected(fmt::format("{} is an output device without input", name));
        return config_from(sample_spec);
    }
    FacilityResult<StreamConfig> default_output_config() const override {
        if (kind == DeviceKind::Source)
            return std::unexpected(fmt::format("{} is not an output device", name));
        return config_from(sample_spec);
    }
    bool loopback_available() const override {
        return kind == DeviceKind::Sink && !monitor_source.empty();
    }
    // The source a record stream on this device reads.
    const std::string &record_source() const {
        return kind == DeviceKind::Sink ? monitor_source : name;
    }
};

// Filled by add_listed_device on the loop's thread while the requesting thread, whose local it is,
// sleeps in wait_operation.
struct SourceList {
    pa_threaded_mainloop *loop;
    std::vector<std::shared_ptr<PulseDevice>> devices;
};

// Adds one listed source or sink with what both report alike; finish fills what only its kind
// has. The end of the list wakes the waiting thread.
template <class Info, class Finish>
void add_listed_device(void *userdata, const Info *info, int eol, DeviceKind kind, Finish finish) {
    auto *list = static_cast<SourceList *>(userdata);
    // eol is positive at the end of the list and negative on an error, such as a name the server
    // does not know; neither brings an entry. A failed lookup by name therefore shows as an empty
    // list.
    if (eol != 0 || info == nullptr) {
        signal_loop(list->loop);
        return;
    }
    // An exception must not pass through the C library that called this. The device is pushed
    // last, so a failure part way never leaves a half-filled one in the list.
    try {
        auto device = std::make_shared<PulseDevice>();
        device->kind = kind;
        // The library may give null for text it lacks, and a std::string must not be built from
        // null.
        device->name = info->name != nullptr ? info->name : "";
        device->description_text = info->description != nullptr ? info->description : "";
        device->sample_spec = info->sample_spec;
        device->channel_map = info->channel_map;
        finish(*device, *info);
        list->devices.push_back(std::move(device));
    } catch (...) {
        // Out of memory while listing: the device is left out.
    }
}

extern "C" void on_source_info(pa_context *, const pa_source_info *info, int eol, void *userdata) {
    add_listed_device(userdata, info, eol, DeviceKind::Source,
                      [](PulseDevice &device, const pa_source_info &source) {
                          // A source that monitors no sink has PA_INVALID_INDEX here.
                          device.monitor = source.monitor_of_sink != PA_INVALID_INDEX;
                      });
}

extern "C" void on_sink_info(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
    add_listed_device(userdata, info, eol, DeviceKind::Sink,
                      [](PulseDevice &device, const pa_sink_info &sink) {
                          device.monitor_source =
                              sink.monitor_source_name != nullptr ? sink.monitor_source_name : "";
                      });
}

struct ServerDefaults {
    pa_threaded_mainloop *loop;
    std::string source;
    std::string sink;
};

// Leaves both names empty when there is no info; default_input and default_output report an empty
// name as a missing default.
extern "C" void on_server_info(pa_context *, const pa_server_info *info, void *userdata) {
    auto *defaults = static_cast<ServerDefaults *>(userdata);
    try {
        if (info != nullptr) {
            defaults->source =
                info->default_source_name != nullptr ? info->default_source_name : "";
            defaults->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        }
    } catch (...) {
    }
    // Outside the try block, so the waiting thread is woken even when copying a name failed.
    signal_loop(defaults->loop);
}

// Tells a refused request from a completed one: an operation counts as DONE once the server has
// answered, whatever the answer, so play checks both.
struct SuccessWait {
    pa_threaded_mainloop *loop;
    bool success = false;
};

extern "C" void on_success(pa_stream *, int success, void *userdata) {
    auto *wait = static_cast<SuccessWait *>(userdata);
    wait->success = success != 0;
    signal_loop(wait->loop);
}

// What a stream's callbacks need; owned by the stream object and outlived by no callback.
struct StreamState {
    // Keeps the main loop alive for as long as the stream, even after the host has moved on to a
    // new connection.
    std::shared_ptr<PulseConnection> connection;
    pa_stream *stream = nullptr;
    SampleFormat format = SampleFormat::F32;
    // Bytes of one sample of one channel, set together with format; on_stream_read divides by it.
    std::size_t sample_bytes = 4;
    DataCallback on_data;
    ErrorCallback on_error;
    bool built = false; // reached READY; from then on failures go to on_error
};

extern "C" void on_stream_state(pa_stream *stream, void *userdata) {
    auto *state = static_cast<StreamState *>(userdata);
    const auto stream_state = pa_stream_get_state(stream);
    // Before built is set, build_input_stream is still waiting and returns the failure itself, so
    // on_error would report it twice.
    if (stream_state == PA_STREAM_FAILED && state->built) {
        try {
            state->on_error(state->connection->last_error());
        } catch (...) {
        }
    }
    signal_loop(state->connection->loop());
}

extern "C" void on_stream_read(pa_stream *stream, std::size_t, void *userdata) {
    auto *state = static_cast<StreamState *>(userdata);
    try {
        // One call may find several fragments buffered, so it reads until peek returns nothing.
        // Each fragment must be dropped before the next peek, or the same one comes back.
        for (;;) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                state->on_error(state->connection->last_error());
                return;
            }
            if (bytes == 0)
                return; // nothing buffered
            // A hole (data missing from the server's buffer) has no samples to hand on.
            if (data != nullptr)
                state->on_data(SampleBlock{state->format, data, bytes / state->sample_bytes});
            // A hole is dropped too: it has a length but no data, and would otherwise stay at the
            // front of the buffer.
            pa_stream_drop(stream);
        }
    } catch (...) {
        // The callbacks do not throw; an escape must not reach the C library either way.
    }
}

class PulseInputStream final : public InputStream {
public:
    // Takes a state whose stream is already connected; the destructor uses the stream without a
    // null check.
    explicit PulseInputStream(std::unique_ptr<StreamState> state) : m_state(std::move(state)) {}
    // Takes the main loop lock, so a stream must not be destroyed from inside its own data or
    // error callback, which runs on the loop's thread.
    ~PulseInputStream() override {
        {
            PulseLock lock(*m_state->connection);
            pa_stream *stream = m_state->stream;
            // Callbacks go first, so that the disconnect below cannot call on_stream_state for a
            // stream that is being closed.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                pa_stream_disconnect(stream);
            // The lock scope ends before m_state is destroyed: that may drop the last share of the
            // connection, whose destructor joins the loop's thread.
            pa_stream_unref(stream);
        }
        // Callbacks run only under the lock, so none can be running or start now.
    }

    // Blocks until the server confirms the uncork, so it must not be called from a stream
    // callback.
    FacilityResult<void> play() override {
        PulseLock lock(*m_state->connection);
        // Safe to keep on the stack because wait_operation returns only after the operation has
        // ended or been cancelled.
        SuccessWait wait{m_state->connection->loop()};
        pa_operation *op = pa_stream_cork(m_state->stream, 0, on_success, &wait);
        if (!m_state->connection->wait_operation(op, server_deadline()) || !wait.success)
            return std::unexpected(m_state->connection->last_error());
        return {};
    }

private:
    std::unique_ptr<StreamState> m_state;
};

class PulseHost final : public AudioHost {
public:
    FacilityResult<std::vector<DeviceHandle>> devices() override {
        // connected has released the lock again by the time it returns. If the connection dies
        // before the next line takes it, the request fails and the query returns an error; the
        // query after that reconnects.
        auto connection = TRY(connected());
        PulseLock lock(*connection);
        SourceList list{connection->loop(), {}};
        if (!connection->wait_operation(
                pa_context_get_source_info_list(connection->context(), on_source_info, &list),
                server_deadline()))
            return std::unexpected(connection->last_error());
        return std::vector<DeviceHandle>(list.devices.begin(), list.devices.end());
    }

    FacilityResult<DeviceHandle> default_input() override {
        auto connection = TRY(connected());
        PulseLock lock(*connection);
        auto defaults = TRY(server_defaults(*connection));
        if (defaults.source.empty())
            return std::unexpected(std::string("the sound server names no default source"));
        // The default source can itself be a monitor; the handle is still returned, with
        // input_capable false.
        return find_source(*connection, defaults.source);
    }

    FacilityResult<DeviceHandle> default_output() override {
        auto connection = TRY(connected());
        PulseLock lock(*connection);
        auto defaults = TRY(server_defaults(*connection));
        if (defaults.sink.empty())
            return std::unexpected(std::string("the sound server names no default sink"));
        SourceList list{connection->loop(), {}};
        if (!connection->wait_operation(pa_context_get_sink_info_by_name(connection->context(),
                                                                         defaults.sink.c_str(),
                                                                         on_sink_info, &list),
                                        server_deadline()) ||
            list.devices.empty())
            return std::unexpected(connection->last_error());
        return DeviceHandle(list.devices.front());
    }

    FacilityResult<std::unique_ptr<InputStream>>
    build_input_stream(const DeviceHandle &device, const StreamRequest &request,
                       DataCallback on_data, ErrorCallback on_error) override {
        // Handles are shared by all audio hosts, so one made by another host can arrive here and
        // gives null.
        const auto *pulse_device = dynamic_cast<const PulseDevice *>(device.get());
        if (pulse_device == nullptr)
            return std::unexpected(std::string("not a PulseAudio device"));
        const auto format = server_format(request.config.format);
        if (!format)
            return std::unexpected(fmt::format("PulseAudio cannot deliver {} samples",
                                               sample_format_name(request.config.format)));
        const pa_sample_spec sample_spec{*format, request.config.sample_rate,
                                         static_cast<std::uint8_t>(request.config.channels)};
        // The channel count is checked before it was narrowed: 258 would become 2 in the 8-bit
        // field and pass as valid, but is above PA_CHANNELS_MAX.
        if (request.config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec))
            return std::unexpected(fmt::format("invalid sample layout: {} Hz, {} channels",
                                               request.config.sample_rate,
                                               request.config.channels));
        // The device's own map fits only when the channel count is the same. Asking a six-channel
        // device for two channels takes the default map for two instead; counts without a standard
        // layout are filled up with aux positions.
        pa_channel_map map = pulse_device->channel_map;
        if ((map.channels != sample_spec.channels || !pa_channel_map_valid(&map)) &&
            pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT) ==
                nullptr)
            return std::unexpected(std::string("no channel map for that many channels"));

        auto connection = TRY(connected());
        auto state = std::make_unique<StreamState>();
        state->connection = connection;
        state->format = request.config.format;
        state->sample_bytes = sample_format_bytes(request.config.format);
        state->on_data = std::move(on_data);
        state->on_error = std::move(on_error);

        // Declared after state, so on an early return the lock is released before the state and
        // its share of the connection go.
        PulseLock lock(*connection);
        state->stream =
            pa_stream_new(connection->context(), "Quillsong capture", &sample_spec, &map);
        if (state->stream == nullptr)
            return std::unexpected(connection->last_error());
        // The callbacks keep this raw pointer. It stays valid when state moves into
        // PulseInputStream, since only the unique_ptr moves and not the object.
        pa_stream_set_state_callback(state->stream, on_stream_state, state.get());
        pa_stream_set_read_callback(state->stream, on_stream_read, state.get());

        const auto fragment_us = static_cast<pa_usec_t>(request.fragment.count()) * 1000;
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server. tlength, prebuf and minreq matter only for
        // playback; fragsize sets how much a recording delivers at a time.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // A fragment of 10 gives 10,000 microseconds; at 48,000 Hz with two I16 channels that is
        // 480 frames of 4 bytes, or 1920 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_us, &sample_spec));
        // Starting corked means no samples reach on_data before the caller holds the stream and
        // calls play.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        // For the failure paths only, with the lock held. Clearing the callbacks first keeps them
        // from using state, which is freed on return.
        auto unref = [&] {
            pa_stream_set_state_callback(state->stream, nullptr, nullptr);
            pa_stream_set_read_callback(state->stream, nullptr, nullptr);
            pa_stream_disconnect(state->stream);
            pa_stream_unref(state->stream);
        };
        if (pa_stream_connect_record(state->stream, pulse_device->record_source().c_str(), &attr,
                                     flags) < 0) {
            // The text is copied before unref, as later calls on the context may replace its last
            // error.
            std::string error = connection->last_error();
            unref();
            return std::unexpected(error);
        }
        // The wait gives up the lock while it sleeps, which lets the loop's thread run
        // on_stream_state and wake it.
        const bool settled = connection->wait(server_deadline(), [&] {
            const auto s = pa_stream_get_state(state->stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        // Covers both a timeout and a stream that settled by failing. After a timeout the context
        // has no error that describes it, hence the separate text.
        if (!settled || pa_stream_get_state(state->stream) != PA_STREAM_READY) {
            std::string error =
                settled ? connection->last_error() : std::string("timed out opening the stream");
            unref();
            return std::unexpected(error);
        }
        // The lock has been held since the READY check, so no failure can slip in between
        // unreported: an earlier one is returned above, a later one goes to on_error.
        state->built = true;
        log::debug(log_target, "record stream on {}: {} Hz, {} ch, {}, fragment {} bytes",
                   pulse_device->record_source(), sample_spec.rate, sample_spec.channels,
                   sample_format_name(request.config.format), attr.fragsize);
        return std::unique_ptr<InputStream>(std::make_unique<PulseInputStream>(std::move(state)));
    }

private:
    // Returns a connection that was ready when checked, making a new one if there is none or the
    // old one has died. Call it without the lock, since it takes the lock itself and may wait for
    // the server.
    FacilityResult<std::shared_ptr<PulseConnection>> connected() {
        // The lock is confined to this block because the reset below may destroy the connection,
        // and that must happen unlocked.
        if (m_connection) {
            PulseLock lock(*m_connection);
            if (m_connection->ready())
                return m_connection;
        }
        // Streams on the old connection keep it alive until they close.
        m_connection.reset();
        // If this fails, m_connection stays null and the next query tries again.
        m_connection = TRY(PulseConnection::connect("Quillsong"));
        return m_connection;
    }

    // The caller holds the lock, here and in find_source.
    static FacilityResult<ServerDefaults> server_defaults(PulseConnection &connection) {
        ServerDefaults defaults{connection.loop(), {}, {}};
        if (!connection.wait_operation(
                pa_context_get_server_info(connection.context(), on_server_info, &defaults),
                server_deadline()))
            return std::unexpected(connection.last_error());
        return defaults;
    }

    static FacilityResult<DeviceHandle> find_source(PulseConnection &connection,
                                                    const std::string &name) {
        SourceList list{connection.loop(), {}};
        if (!connection.wait_operation(pa_context_get_source_info_by_name(connection.context(),
                                                                          name.c_str(),
                                                                          on_source_info, &list),
                                       server_deadline()) ||
            list.devices.empty())
            return std::unexpected(connection.last_error());
        return DeviceHandle(list.devices.front());
    }

    // Null until the first query and after a failed connect; shared with each open stream.
    std::shared_ptr<PulseConnection> m_connection;
};

} // namespace
} // namespace pulse

// Does not contact the sound server, so it succeeds without one; the first query reports the
// failure.
std::shared_ptr<AudioHost> make_pulse_host() {
    return std::make_shared<pulse::PulseHost>();
}

} // namespace quillsong::audio
