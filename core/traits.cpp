/*
 * Supplies default ways to read part of a recording, both built on snapshot_since, and the bodies
 * of the substitutes for a missing microphone or recogniser. Starting, stopping and transcribing
 * fail with the stored message, while the snapshots succeed with an empty recording.
 */
#include "core/traits.h"

#include <algorithm>

namespace quillsong {

QResult<AudioTail> AudioCapture::tail_since(std::uint64_t offset, std::size_t window) {
    auto fresh = TRY(snapshot_since(offset));
    // With 5 new samples and a window of 3, available is 5 and last holds the final 3; an empty
    // snapshot gives an empty last.
    const std::size_t keep = std::min(fresh.samples.size(), window);
    AudioTail tail;
    tail.available = fresh.samples.size();
    tail.last.assign(fresh.samples.end() - static_cast<std::ptrdiff_t>(keep), fresh.samples.end());
    tail.sample_rate = fresh.sample_rate;
    return tail;
}

QResult<AudioRecording> AudioCapture::snapshot_range(std::uint64_t offset, std::uint64_t count) {
    auto fresh = TRY(snapshot_since(offset));
    // The check also keeps resize from padding a shorter recording with zeros.
    if (fresh.samples.size() > count)
        fresh.samples.resize(static_cast<std::size_t>(count));
    return fresh;
}

QResult<void> UnavailableAudioCapture::start() {
    return fail(QuillsongError::audio(m_message));
}

QResult<AudioRecording> UnavailableAudioCapture::stop() {
    return fail(QuillsongError::audio(m_message));
}

QResult<AudioRecording> UnavailableAudioCapture::snapshot() {
    return AudioRecording{};
}

QResult<AudioRecording> UnavailableAudioCapture::snapshot_since(std::uint64_t) {
    return AudioRecording{};
}

QResult<std::string> UnavailableAsr::transcribe(std::span<const float>, std::uint32_t) {
    return fail(QuillsongError::asr(m_message));
}

} // namespace quillsong
