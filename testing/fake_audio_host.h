#pragma once

// A scriptable audio device input facility for unit tests. A test lists devices with their
// identity, description and configurations (any of the fifteen sample formats, DSD included),
// picks the defaults, arms failures, and drives each built stream by hand: deliver blocks of any
// format, report errors, or stay silent. What play does is scripted (by default it delivers one
// empty block, so a capture's start sees its first callback at once).
//
// Thread contract: the host is used from the test's thread; FakeStream::deliver and fail may be
// called from any thread, and a stream's callbacks never run after the stream was closed.

#include "platform/audio_facility.h"
#include "testing/call_log.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillsong::testing {

struct FakeDeviceSpec {
    std::string id; // the part after "fake:" in the id text
    std::string name = {};
    // The description's display form; the name when empty.
    std::string text = {};
    bool input_capable = true;
    bool loopback = true;
    audio::FacilityResult<audio::StreamConfig> input_config =
        audio::StreamConfig{48000, 1, audio::SampleFormat::F32};
    audio::FacilityResult<audio::StreamConfig> output_config =
        audio::StreamConfig{48000, 2, audio::SampleFormat::F32};
    std::optional<std::string> id_error = {};
    std::optional<std::string> description_error = {};
};

class FakeAudioDevice final : public audio::AudioDevice {
public:
    explicit FakeAudioDevice(FakeDeviceSpec device_spec) : setup(std::move(device_spec)) {}
    audio::FacilityResult<std::string> id_text() const override;
    audio::FacilityResult<audio::DeviceDescription> description() const override;
    bool input_capable() const override { return setup.input_capable; }
    audio::FacilityResult<audio::StreamConfig> default_input_config() const override {
        return setup.input_config;
    }
    audio::FacilityResult<audio::StreamConfig> default_output_config() const override {
        return setup.output_config;
    }
    bool loopback_available() const override { return setup.loopback; }

    FakeDeviceSpec setup;
};

// One built stream, shared between the host's list and the stream object the caller holds.
class FakeStream {
public:
    std::string device_id; // FakeDeviceSpec::id
    audio::StreamRequest request;

    // Delivers one block through the data callback; false when the stream is closed.
    template <class T> bool deliver(std::span<const T> samples) {
        return deliver_raw(samples.data(), samples.size());
    }
    template <class T> bool deliver(std::initializer_list<T> samples) {
        return deliver_raw(std::data(samples), samples.size());
    }
    bool deliver_raw(const void *data, std::size_t samples);
    // Reports a stream error through the error callback; false when the stream is closed.
    bool fail(std::string_view text);

    bool played() const;
    bool closed() const;

private:
    friend class FakeAudioHost;
    friend class FakeInputStream;
    mutable std::mutex m_mutex; // held while a callback runs, so close waits for it
    audio::DataCallback m_on_data;
    audio::ErrorCallback m_on_error;
    bool m_played = false;
    bool m_closed = false;
};

class FakeAudioHost final : public audio::AudioHost {
public:
    // Adds a device and returns it (shared with the host's list).
    std::shared_ptr<FakeAudioDevice> add(FakeDeviceSpec setup);

    audio::FacilityResult<std::vector<audio::DeviceHandle>> devices() override;
    audio::FacilityResult<audio::DeviceHandle> default_input() override;
    audio::FacilityResult<audio::DeviceHandle> default_output() override;
    audio::FacilityResult<std::unique_ptr<audio::InputStream>>
    build_input_stream(const audio::DeviceHandle &device, const audio::StreamRequest &request,
                       audio::DataCallback on_data, audio::ErrorCallback on_error) override;

    std::vector<std::shared_ptr<FakeAudioDevice>> device_list;
    std::optional<std::string> enumerate_error;
    // Index into device_list; nothing makes the query fail.
    std::optional<std::size_t> default_input_index = 0;
    std::optional<std::size_t> default_output_index;
    // Failures armed until cleared, each for the device with that id (or every device when the
    // id is empty).
    std::optional<std::pair<std::string, std::string>> build_error;
    std::optional<std::pair<std::string, std::string>> play_error;
    // Runs inside play once the stream plays; by default delivers one empty block. Replace it to
    // stay silent, fail or deliver something else.
    std::function<void(FakeStream &)> on_play = [](FakeStream &s) { s.deliver_raw(nullptr, 0); };

    // Every stream built, in order.
    std::vector<std::shared_ptr<FakeStream>> streams;
    // "build ID", "play ID", "close ID".
    std::shared_ptr<CallLog> log = make_call_log();
    // Counts calls of devices(), default_input() and default_output().
    int queries = 0;
};

} // namespace quillsong::testing
