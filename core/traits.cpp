#include "core/traits.h"

namespace quillsong {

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
