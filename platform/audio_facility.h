#pragma once

// The audio device input facility: the narrow view of the sound system that microphone capture,
// the input device list and meeting capture are written against. The real implementation talks
// to PulseAudio and comes from the platform factory (platform/backends.h); tests use the
// scriptable fake in testing/.
//
// Errors of the facility are plain texts (the sound system's own wording); callers put their
// context in front.
//
// Thread contract: an AudioHost and its devices may be used from one thread at a time. The data
// and error callbacks of a stream run on the facility's own audio thread, one at a time per
// stream, and must not block for long or throw. Destroying an InputStream closes it; once the
// destructor has returned no callback of that stream runs any more. A stream must never be
// destroyed from inside one of its own callbacks.

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::audio {

// Every sample format a device can report. Capture accepts the first twelve; the DSD formats
// are refused with a message naming them.
enum class SampleFormat {
    I8,
    I16,
    I24,
    I32,
    I64,
    U8,
    U16,
    U24,
    U32,
    U64,
    F32,
    F64,
    DsdU8,
    DsdU16,
    DsdU32,
};

// "I8", "I16", ... "DsdU32".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample as delivered to a data callback (24-bit formats sit in 32-bit containers).
std::size_t sample_format_bytes(SampleFormat format);
// Whether capture can convert the format to floats (everything but DSD).
bool is_pcm_format(SampleFormat format);

template <class T> using FacilityResult = Result<T, std::string>;

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;

    bool operator==(const StreamConfig &) const = default;
};

// A device's description: its name and the display form ("name", "name via Aggregate").
struct DeviceDescription {
    std::string name;
    std::string text;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // The device id text: the host's name, a colon and the device's stable identifier.
    virtual FacilityResult<std::string> id_text() const = 0;
    virtual FacilityResult<DeviceDescription> description() const = 0;
    // Whether the device has at least one input configuration (monitors of outputs do not).
    virtual bool input_capable() const = 0;
    virtual FacilityResult<StreamConfig> default_input_config() const = 0;
    virtual FacilityResult<StreamConfig> default_output_config() const = 0;
    // Whether what the device plays can be recorded through a loopback stream built on it.
    virtual bool loopback_available() const = 0;
};

using DeviceHandle = std::shared_ptr<const AudioDevice>;

// One block of interleaved samples in the stream's format: `samples` values of
// sample_format_bytes(format) bytes each. The memory is valid only during the callback.
struct SampleBlock {
    SampleFormat format;
    const void *data;
    std::size_t samples;
};

using DataCallback = std::function<void(const SampleBlock &)>;
using ErrorCallback = std::function<void(std::string_view)>;

struct StreamRequest {
    StreamConfig config;
    // How much audio each callback should carry. Without it PulseAudio hands out 2-second
    // fragments, so ask for short ones: capture waits for the first callback and the level
    // meter moves once per callback.
    std::chrono::milliseconds fragment{10};
};

class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts delivering callbacks.
    virtual FacilityResult<void> play() = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The devices the facility offers for recording (monitors of outputs included, but not
    // input capable), in the order the system lists them.
    virtual FacilityResult<std::vector<DeviceHandle>> devices() = 0;
    virtual FacilityResult<DeviceHandle> default_input() = 0;
    virtual FacilityResult<DeviceHandle> default_output() = 0;
    // Builds a stream that records from the device: its input, or for an output device without
    // input its loopback. The stream stays silent until play.
    virtual FacilityResult<std::unique_ptr<InputStream>>
    build_input_stream(const DeviceHandle &device, const StreamRequest &request,
                       DataCallback on_data, ErrorCallback on_error) = 0;
};

} // namespace quillsong::audio
