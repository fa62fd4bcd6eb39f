#pragma once

// The error of every engine-interface operation: a kind and a message. Each kind displays with a
// fixed prefix; a Message shows alone (it is already a sentence for the user) and Other shows the
// wrapped lower-layer error's own text unchanged.

#include "core/result.h"

#include <fmt/format.h>

#include <string>

namespace quillsong {

class QuillsongError {
public:
    enum class Kind { Audio, Asr, Inject, Hotkey, Config, Message, Other };

    QuillsongError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    static QuillsongError audio(std::string m) { return {Kind::Audio, std::move(m)}; }
    static QuillsongError asr(std::string m) { return {Kind::Asr, std::move(m)}; }
    static QuillsongError inject(std::string m) { return {Kind::Inject, std::move(m)}; }
    static QuillsongError hotkey(std::string m) { return {Kind::Hotkey, std::move(m)}; }
    static QuillsongError config(std::string m) { return {Kind::Config, std::move(m)}; }
    static QuillsongError message(std::string m) { return {Kind::Message, std::move(m)}; }
    // Wraps a lower layer's error by its display text.
    static QuillsongError other(std::string wrapped_text) {
        return {Kind::Other, std::move(wrapped_text)};
    }

    Kind kind() const { return m_kind; }
    const std::string &message() const { return m_message; }
    std::string display() const;

    bool operator==(const QuillsongError &) const = default;

private:
    Kind m_kind;
    std::string m_message;
};

template <class T> using QResult = Result<T, QuillsongError>;

} // namespace quillsong

template <> struct fmt::formatter<quillsong::QuillsongError> : fmt::formatter<std::string> {
    auto format(const quillsong::QuillsongError &error, fmt::format_context &ctx) const {
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};
