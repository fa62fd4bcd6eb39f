/*
 * Builds the text afresh from kind and message on each call, so the stored message stays free of
 * the prefix.
 */
#include "core/error.h"

namespace quillsong {

std::string QuillsongError::display() const {
    switch (m_kind) {
    case Kind::Audio:
        return fmt::format("audio device error: {}", m_message);
    case Kind::Asr:
        return fmt::format("speech recognition error: {}", m_message);
    case Kind::Inject:
        return fmt::format("text injection error: {}", m_message);
    case Kind::Hotkey:
        return fmt::format("hotkey/input error: {}", m_message);
    case Kind::Config:
        return fmt::format("configuration error: {}", m_message);
    case Kind::Message:
    case Kind::Other:
        return m_message;
    }
    // Reached only if m_kind holds none of the listed values; the message then shows without a
    // prefix.
    return m_message;
}

} // namespace quillsong
