/*
 * Sorts system error numbers into the kinds callers test and renders both forms of error, with a
 * zero error number marking one that carries its own message.
 */
#include "core/io_error.h"

#include <cerrno>
#include <system_error>

namespace quillsong {

IoErrorKind io_error_kind_for_errno(int error_number) {
    switch (error_number) {
    case ENOENT:
        return IoErrorKind::NotFound;
    case EEXIST:
        return IoErrorKind::AlreadyExists;
    case ETIMEDOUT:
        return IoErrorKind::TimedOut;
    case EINVAL:
        return IoErrorKind::InvalidInput;
    case EWOULDBLOCK:
        return IoErrorKind::WouldBlock;
    case EINTR:
        return IoErrorKind::Interrupted;
    default:
        return IoErrorKind::Other;
    }
}

// Needs a nonzero error number: no message is stored here, so zero would display as empty text.
IoError IoError::from_errno(int error_number, std::string context) {
    return IoError(io_error_kind_for_errno(error_number), error_number, {}, std::move(context));
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
    return IoError(kind, 0, std::move(message), {});
}

std::string IoError::display() const {
    if (m_os_error == 0)
        return m_message;
    // On Linux, ENOENT (2) gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", std::system_category().message(m_os_error), m_os_error);
}

} // namespace quillsong
