#pragma once

// Dictation's microphone: MicrophoneCapture resolves the microphone that the settings name,
// opens an input stream on it for each recording, lets the data path fill a 16 kHz mono buffer
// from the stream's callbacks and hands the buffer over when the recording stops.
//
// Selectors (the settings field input_device): absent or empty means the system's default input
// device; "quillsong-audio-device:" followed by a device id text names one device by identity
// (never by name); any other text names a device by its exact name.
//
// Thread contract: every operation of MicrophoneCapture is called from one thread (the engine
// worker). The stream's callbacks run on the facility's audio thread; they share the buffer
// lock, the first-error lock (never held together with the buffer lock), the first-callback
// flag and the level meter with that thread. start blocks for at most the first-callback
// deadline (2 s).

#include "core/traits.h"
#include "platform/audio_data_path.h"
#include "platform/audio_facility.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::audio {

inline constexpr std::string_view selector_prefix = "quillsong-audio-device:";

// The waits of capture. Tests shorten them; the messages name the deadline actually used.
struct CaptureTimings {
    std::chrono::milliseconds first_callback_deadline{2000};
    // Audio per callback asked of the facility.
    std::chrono::milliseconds fragment{10};
};

// The texts a device resolution fails with; microphone capture and meeting capture word them
// differently.
struct ResolveMessages {
    std::string no_default;
    // Followed by ": " and the facility's error text.
    std::string enumerate_failed;
    std::string unavailable;
    // Given the selection.
    std::function<std::string(std::string_view)> ambiguous;
};

// Microphone capture's wording.
const ResolveMessages &microphone_resolve_messages();

// Resolves a selector to a device with the given wording (errors are QuillsongError::Audio). Only
// an input-capable device is ever the result: a default input that is the monitor of an output
// fails like a missing default.
QResult<DeviceHandle> resolve_device(AudioHost &host, const std::optional<std::string> &selection,
                                     const ResolveMessages &messages);

// resolve_device with microphone capture's wording.
QResult<DeviceHandle> resolve_input_device(AudioHost &host,
                                           const std::optional<std::string> &selection);

// One display line for a device name or any text: control characters become spaces, white-space
// runs collapse to one space, the ends are trimmed, at most 256 characters are kept; nothing left
// gives "Unnamed microphone".
std::string device_label(std::string_view text);

using LevelMeter = std::atomic<std::uint16_t>;

class MicrophoneCapture final : public AudioCapture {
public:
    // Resolves the microphone and reads its default input configuration; opens no stream.
    static QResult<std::unique_ptr<MicrophoneCapture>>
    new_for_with_level(std::shared_ptr<AudioHost> host, std::optional<std::string> selection,
                       std::shared_ptr<LevelMeter> level, CaptureTimings timings = {});

    ~MicrophoneCapture() override;
    MicrophoneCapture(const MicrophoneCapture &) = delete;
    MicrophoneCapture &operator=(const MicrophoneCapture &) = delete;

    QResult<void> start() override;
    QResult<AudioRecording> stop() override;
    bool is_active() const override { return m_stream != nullptr; }
    QResult<AudioRecording> snapshot() override { return snapshot_since(0); }
    QResult<AudioRecording> snapshot_since(std::uint64_t offset) override;
    // Both copy only what they return while holding the buffer lock the audio thread takes.
    QResult<AudioTail> tail_since(std::uint64_t offset, std::size_t window) override;
    QResult<AudioRecording> snapshot_range(std::uint64_t offset, std::uint64_t count) override;
    std::optional<std::string> take_error() override;

    // The configuration that the last construction or start read.
    const StreamConfig &config() const { return m_config; }

private:
    MicrophoneCapture(std::shared_ptr<AudioHost> host, std::optional<std::string> selection,
                      std::shared_ptr<LevelMeter> level, CaptureTimings timings);
    std::optional<std::string> take_first_error();
    void close_stream();

    std::shared_ptr<AudioHost> m_host;
    std::optional<std::string> m_selection;
    DeviceHandle m_device;
    std::shared_ptr<Guarded<CaptureBuffer>> m_buffer;
    std::shared_ptr<LevelMeter> m_level;
    std::shared_ptr<FirstError> m_first_error;
    std::unique_ptr<InputStream> m_stream;
    StreamConfig m_config;
    CaptureTimings m_timings;
};

} // namespace quillsong::audio
