#pragma once

// Meeting capture: the microphone, the system audio (what the default output plays), or both,
// each as its own input stream whose every callback becomes one MeetingAudioBlock, offered to
// the caller's bounded channel without ever waiting. A block that does not fit is not waited for
// and not dropped silently: it becomes the capture's first error, and the caller ends the
// recording when take_error hands it out.
//
// Thread contract: start_meeting_audio runs on the caller's thread and blocks for at most the
// first-callback deadline (3 s). Each stream's callbacks run on the facility's audio thread; the
// only lock this module takes is the first-error slot, held just to test, store or take a text.
// MeetingAudioCapture is owned by one thread; releasing it closes the streams (microphone first)
// and with them the last senders this module was given.

#include "core/channel.h"
#include "core/error.h"
#include "platform/audio_data_path.h"
#include "platform/audio_facility.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::audio {

struct MeetingAudioBlock {
    std::uint8_t track = 0; // 0 microphone, 1 system audio
    // Interleaved samples as floats; never empty, a whole number of frames.
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::size_t channels = 0;
    // Frames this stream delivered before the block, in milliseconds (truncated).
    std::uint64_t start_ms = 0;
};

inline constexpr std::size_t meeting_channel_capacity = 2048;

struct MeetingTimings {
    std::chrono::milliseconds first_callback_deadline{3000};
    std::chrono::milliseconds fragment{20};
};

class MeetingAudioCapture {
public:
    MeetingAudioCapture(MeetingAudioCapture &&) noexcept = default;
    MeetingAudioCapture &operator=(MeetingAudioCapture &&) noexcept = default;
    ~MeetingAudioCapture();

    // The first failure of any stream since the last call, without a prefix; taking it lets the
    // next failure be stored.
    std::optional<std::string> take_error();

private:
    friend QResult<MeetingAudioCapture> start_meeting_audio(AudioHost &, std::optional<std::string>,
                                                            bool, bool, Sender<MeetingAudioBlock>,
                                                            MeetingTimings);
    MeetingAudioCapture(std::vector<std::unique_ptr<InputStream>> streams,
                        std::shared_ptr<FirstError> first_error)
        : m_streams(std::move(streams)), m_first_error(std::move(first_error)) {}

    std::vector<std::unique_ptr<InputStream>> m_streams;
    std::shared_ptr<FirstError> m_first_error;
};

// Opens, starts and waits for one stream per requested source. On failure nothing stays open
// and the sender is released.
QResult<MeetingAudioCapture> start_meeting_audio(AudioHost &host,
                                                 std::optional<std::string> selection,
                                                 bool microphone, bool system_audio,
                                                 Sender<MeetingAudioBlock> sender,
                                                 MeetingTimings timings = {});

// start_ms of a block that follows frames earlier frames: frames × 1000 (saturating) / rate.
std::uint64_t meeting_start_ms(std::uint64_t frames, std::uint32_t rate);

} // namespace quillsong::audio
