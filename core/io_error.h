#pragma once

// The error of file, process and system operations: a kind that callers test, and either an
// operating-system error number or a message. Displayed as the message, or as the system's text
// for the error number followed by " (os error N)".

#include "core/result.h"

#include <fmt/format.h>

#include <string>

namespace quillsong {

enum class IoErrorKind {
    NotFound,
    AlreadyExists,
    TimedOut,
    InvalidInput,
    InvalidData,
    WouldBlock,
    WriteZero,
    Interrupted,
    // Every attempt at a unique temporary name met an existing entry. Kept apart from
    // AlreadyExists, which callers read as "another writer created the target first".
    NamesExhausted,
    Other,
};

class IoError {
public:
    // An error reported by the operating system; the kind follows from the error number.
    static IoError from_errno(int error_number, std::string context = {});
    // An error of our own, with a message.
    static IoError with_message(IoErrorKind kind, std::string message);

    IoErrorKind kind() const { return m_kind; }
    // The operating-system error number, or 0 for an error of our own.
    int os_error() const { return m_os_error; }
    // The context the wrapper added (the call and its arguments), for logs; not in display().
    const std::string &context() const { return m_context; }
    std::string display() const;

private:
    IoError(IoErrorKind kind, int os_error, std::string message, std::string context)
        : m_kind(kind), m_os_error(os_error), m_message(std::move(message)),
          m_context(std::move(context)) {}

    IoErrorKind m_kind;
    int m_os_error;
    std::string m_message;
    std::string m_context;
};

IoErrorKind io_error_kind_for_errno(int error_number);

template <class T> using IoResult = Result<T, IoError>;

} // namespace quillsong

template <> struct fmt::formatter<quillsong::IoError> : fmt::formatter<std::string> {
    auto format(const quillsong::IoError &error, fmt::format_context &ctx) const {
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};
