/*
 * Builds an error's readable text from a prefix chosen by kind and the stored message, which is
 * the path for a storage error.
 */
#include "meeting/error.h"

namespace quillsong::meeting {

std::string MeetingError::display() const {
    switch (m_kind) {
    case Kind::Invalid:
        return fmt::format("meeting data is invalid: {}", m_message);
    case Kind::TooLarge:
        return fmt::format("meeting data is too large: {}", m_message);
    case Kind::UnsupportedAudio:
        return fmt::format("unsupported audio: {}", m_message);
    case Kind::Decode:
        return fmt::format("audio decode failed: {}", m_message);
    case Kind::Storage:
        // The storage factory sets the cause; the fallback keeps an empty optional from being
        // dereferenced.
        return fmt::format("meeting storage failed at {}: {}", m_message,
                           m_cause ? m_cause->display() : std::string("unknown error"));
    case Kind::Json:
        return fmt::format("meeting JSON is invalid: {}", m_message);
    case Kind::Wav:
        return fmt::format("meeting WAV operation failed: {}", m_message);
    }
    // The named kinds have all returned above.
    return m_message;
}

} // namespace quillsong::meeting
