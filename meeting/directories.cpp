/*
 * Creates directories and accepts a path only when its own entry is a directory; the creating
 * function ends in the checking one, so both apply one rule.
 */
#include "meeting/directories.h"

#include "core/sys.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace quillsong::meeting {

MeetingResult<void> ensure_real_directory(const std::filesystem::path &path,
                                          std::string_view not_real) {
    // lstat describes a link itself, where stat would report the directory it points to.
    auto st = sys::lstat(path.string());
    if (!st)
        return fail(MeetingError::storage(path.string(), std::move(st).error()));
    if (!S_ISDIR(st->st_mode))
        return fail(MeetingError::invalid(std::string(not_real)));
    return {};
}

MeetingResult<void> make_real_directory(const std::filesystem::path &path,
                                        std::string_view not_real) {
    std::error_code code;
    std::filesystem::create_directories(path, code);
    if (code)
        return fail(MeetingError::storage(path.string(), IoError::from_errno(code.value())));
    // Creation also succeeds on an existing link to a directory, so the check must follow.
    return ensure_real_directory(path, not_real);
}

} // namespace quillsong::meeting
