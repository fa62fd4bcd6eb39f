#pragma once

// The five interfaces between the dictation engine and the platform, and the two substitutes
// that stand in for the microphone or the recogniser when opening them failed.
//
// Thread contract: the engine owns one instance of each (except the listener) and calls it from
// the engine worker thread only.

#include "core/error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

class TriggerEventSender;

// Mono 32-bit float samples in capture order and their rate in hertz.
struct AudioRecording {
    std::vector<float> samples;
    std::uint32_t sample_rate = 16000;
};

// The end of the audio after an offset: how many samples arrived after it, and the last of them.
struct AudioTail {
    std::uint64_t available = 0;
    // The last min(available, window) samples.
    std::vector<float> last;
    std::uint32_t sample_rate = 16000;
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Begins a new recording; the offsets of snapshot_since count from here.
    virtual QResult<void> start() = 0;
    // Ends the recording and hands over every sample captured since start.
    virtual QResult<AudioRecording> stop() = 0;
    // Whether a capture stream is open.
    virtual bool is_active() const = 0;
    // All samples of the running recording so far, without stopping it.
    virtual QResult<AudioRecording> snapshot() = 0;
    // The samples after the given offset, without stopping.
    virtual QResult<AudioRecording> snapshot_since(std::uint64_t offset) = 0;
    // How much audio arrived after offset and its last window samples, without copying the rest
    // (live captions look for a pause this way on every tick of a long recording). The default
    // reads a snapshot; a capture that holds minutes of audio overrides it.
    virtual QResult<AudioTail> tail_since(std::uint64_t offset, std::size_t window);
    // The first count samples after offset (fewer when the recording holds fewer), without
    // stopping. The default reads a snapshot and cuts it.
    virtual QResult<AudioRecording> snapshot_range(std::uint64_t offset, std::uint64_t count);
    // Takes and clears a pending failure of the capture stream; nothing when healthy.
    virtual std::optional<std::string> take_error() = 0;
};

class Asr {
public:
    virtual ~Asr() = default;
    virtual QResult<std::string> transcribe(std::span<const float> samples,
                                            std::uint32_t sample_rate) = 0;
    // Display text of the recogniser.
    virtual std::string_view name() const = 0;
};

class TextCleaner {
public:
    virtual ~TextCleaner() = default;
    virtual QResult<std::string> clean(std::string_view text) = 0;
};

// What goes before a delivered text when it is typed or pasted into the field: a space that
// parts it from the field's text before it, or nothing.
enum class Separator { NoSpace, Space };

class TextInjector {
public:
    virtual ~TextInjector() = default;
    // Remembers the focused text element when a recording starts.
    virtual QResult<void> begin_utterance() = 0;
    // Forgets it; called after every finished, cancelled or failed recording.
    virtual void end_utterance() = 0;
    // Delivers text into the remembered element, after the separator. Text that goes to the
    // clipboard instead (no text field, the keyboard held elsewhere) goes without it.
    virtual QResult<void> inject_text(std::string_view text, Separator separator) = 0;
    // Presses Return in the focused application.
    virtual QResult<void> send_enter() = 0;
    // Presses Backspace count times.
    virtual QResult<void> backspace(std::size_t count) = 0;
    // The last few characters before the place inject_text would put text now, as far as the
    // injector can tell; "" when there are none or it cannot tell (the default), so a
    // dictation can be spaced from the one before it in the same field.
    virtual std::string text_before_insertion() { return {}; }
};

class HotkeyListener {
public:
    virtual ~HotkeyListener() = default;
    // Feeds trigger events into the bus until stop is requested. A listener blocked in poll()
    // registers a std::stop_callback that wakes it (an eventfd polled beside its descriptor).
    virtual QResult<void> run(TriggerEventSender sender, std::stop_token stop) = 0;
};

// Fails every recording with the reason the microphone could not be opened.
class UnavailableAudioCapture final : public AudioCapture {
public:
    explicit UnavailableAudioCapture(std::string message) : m_message(std::move(message)) {}
    QResult<void> start() override;
    QResult<AudioRecording> stop() override;
    bool is_active() const override { return false; }
    QResult<AudioRecording> snapshot() override;
    QResult<AudioRecording> snapshot_since(std::uint64_t offset) override;
    std::optional<std::string> take_error() override { return std::nullopt; }

private:
    std::string m_message;
};

// Fails every recognition with the reason the speech model could not be prepared; its name is
// that reason, so status lines that show the recogniser's name show why.
class UnavailableAsr final : public Asr {
public:
    explicit UnavailableAsr(std::string message) : m_message(std::move(message)) {}
    QResult<std::string> transcribe(std::span<const float> samples,
                                    std::uint32_t sample_rate) override;
    std::string_view name() const override { return m_message; }

private:
    std::string m_message;
};

} // namespace quillsong
