#pragma once

// The directories of the meeting store and of recorded audio: made when missing, and trusted only
// when the path itself is a directory (a link or anything else is refused), so every file the
// meeting code writes stays inside the folder it means.
//
// Thread contract: pure functions over the file system, callable from any thread.

#include "meeting/error.h"

#include <filesystem>
#include <string_view>

namespace quillsong::meeting {

// Refuses a link or anything else that is not itself a directory, with not_real as the message.
MeetingResult<void>
ensure_real_directory(const std::filesystem::path &path,
                      std::string_view not_real = "meeting path is not a real directory");

// Creates the directory and its missing parents, then refuses it as ensure_real_directory does.
MeetingResult<void> make_real_directory(const std::filesystem::path &path,
                                        std::string_view not_real);

} // namespace quillsong::meeting
