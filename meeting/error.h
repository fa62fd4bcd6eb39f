#pragma once

// The error of every meeting-library operation. Each kind displays with its fixed prefix; a
// storage error names the path that failed and the operating system's error.
//
// Thread contract: a plain value, safe to copy and move between threads.

#include "core/io_error.h"
#include "core/result.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quillsong::meeting {

class MeetingError {
public:
    enum class Kind { Invalid, TooLarge, UnsupportedAudio, Decode, Storage, Json, Wav };

    static MeetingError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
    static MeetingError too_large(std::string m) { return {Kind::TooLarge, std::move(m)}; }
    static MeetingError unsupported_audio(std::string m) {
        return {Kind::UnsupportedAudio, std::move(m)};
    }
    static MeetingError decode(std::string m) { return {Kind::Decode, std::move(m)}; }
    static MeetingError json(std::string m) { return {Kind::Json, std::move(m)}; }
    static MeetingError wav(std::string m) { return {Kind::Wav, std::move(m)}; }
    static MeetingError storage(std::string path, IoError cause) {
        MeetingError error{Kind::Storage, std::move(path)};
        error.m_cause = std::move(cause);
        return error;
    }

    Kind kind() const { return m_kind; }
    // The message; for a storage error, the path that failed.
    const std::string &message() const { return m_message; }
    // The operating system's error of a storage error.
    const std::optional<IoError> &cause() const { return m_cause; }
    // "meeting data is invalid: {}", "meeting storage failed at {}: {}", ...
    std::string display() const;

private:
    MeetingError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind;
    std::string m_message;
    std::optional<IoError> m_cause;
};

template <class T> using MeetingResult = Result<T, MeetingError>;

} // namespace quillsong::meeting

template <> struct fmt::formatter<quillsong::meeting::MeetingError> : fmt::formatter<std::string> {
    auto format(const quillsong::meeting::MeetingError &error, fmt::format_context &ctx) const {
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};
