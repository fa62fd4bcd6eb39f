#pragma once

#include "core/traits.h"
#include "testing/call_log.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace quillsong::testing {

// A capture that plays scripted recordings. Each start takes the next recording from
// `recordings` into `current` (an empty recording when none is left); a test may append samples
// to `current` while it runs, as a microphone would. Failures are armed one at a time: the next
// call of that operation fails with the armed error and disarms it.
class FakeAudioCapture final : public AudioCapture {
public:
    explicit FakeAudioCapture(std::shared_ptr<CallLog> call_log = make_call_log())
        : log(std::move(call_log)) {}

    QResult<void> start() override;
    QResult<AudioRecording> stop() override;
    bool is_active() const override { return active; }
    QResult<AudioRecording> snapshot() override;
    QResult<AudioRecording> snapshot_since(std::uint64_t offset) override;
    QResult<AudioTail> tail_since(std::uint64_t offset, std::size_t window) override;
    QResult<AudioRecording> snapshot_range(std::uint64_t offset, std::uint64_t count) override;
    std::optional<std::string> take_error() override;

    std::deque<AudioRecording> recordings;
    AudioRecording current;
    bool active = false;

    std::optional<QuillsongError> fail_next_start;
    std::optional<QuillsongError> fail_next_stop;
    std::optional<QuillsongError> fail_next_snapshot;
    // A failure of the running stream, handed out (once) by take_error.
    std::optional<std::string> stream_error;

    // Receives "audio.start", "audio.stop", "audio.snapshot_since N", "audio.tail_since N" and
    // "audio.snapshot_range N COUNT" (take_error is polled too often to be worth recording). An
    // armed snapshot failure fails whichever of the three reads comes first.
    std::shared_ptr<CallLog> log;
};

} // namespace quillsong::testing
