#pragma once

// The data root and its lifecycle. Everything Quillsong keeps for the user lives under one
// directory, the data root: "$XDG_DATA_HOME/Quillsong", or "~/.local/share/Quillsong" when that
// variable is not an absolute path. Every check refuses a symbolic link or anything else that is
// not a real directory where a directory is expected, so that a redirected path never makes the
// application write into, or delete from, a place the user did not choose.
//
// Running instances and a removal of the data keep out of each other's way with two flock files
// beside the data root: every instance holds ".quillsong-data-lifecycle.lock" shared for its whole
// run and a removal holds it exclusively; ".quillsong-data-transition.lock" is held exclusively
// while one lifecycle lock is being taken, so an instance that starts while a removal waits queues
// behind the removal instead of starting on data that is about to disappear.
//
// Thread contract: start-up and removal run on the main thread (or in a removal process); the
// functions keep no state and take no in-process locks.

#include "app/desktop/launch_at_login.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/safe_file.h"
#include "core/sys.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

// The user's home directory: $HOME when absolute, else the password database's entry when
// absolute, else nothing.
std::optional<std::filesystem::path> home_directory();

// The data root path, not yet created. Kind NotFound "Linux did not return an absolute user data
// directory" when neither $XDG_DATA_HOME nor the home directory is absolute.
IoResult<std::filesystem::path> data_root_path();

// Creates root and its missing parents (0777 less the umask) and returns it once it is a real
// directory owned by the real user of the process. Errors (start-up ends with their message):
// "could not create trusted data directory {}: {}" and "could not inspect trusted data directory
// {}: {}" with the system's kind, and kind InvalidData "refusing redirected or non-directory data
// root {}" and "untrusted Quillsong app-data directory {}".
IoResult<std::filesystem::path> ensure_data_root(const std::filesystem::path &root);

// data_root_path followed by ensure_data_root: the way every other module finds the data root.
IoResult<std::filesystem::path> app_data_root();

// The data root's parent, created and verified; it holds the two lifecycle lock files. It may be
// a symbolic link when the link and the directory it resolves to are the user's and that
// directory is not writable by group or others; otherwise kind InvalidData "refusing redirected
// or non-directory app-data parent {}".
IoResult<std::filesystem::path> app_data_parent();

// The transition lock, held exclusively.
IoResult<LockFileGuard> lock_app_data_transition(std::chrono::steady_clock::time_point deadline);

// The shared lifecycle lock, with the data root created and verified. An instance keeps it for
// its whole run and must let it go before it removes the data itself.
IoResult<LockFileGuard> lock_app_data_shared(std::chrono::steady_clock::time_point deadline);

// Creates and verifies relative (plain names only, such as "webview/settings") below the data
// root, level by level, and returns its full path.
IoResult<std::filesystem::path> trusted_data_dir(const std::filesystem::path &root,
                                                 const std::filesystem::path &relative);

// The total size in bytes of the regular files below dir, as reported without following links:
// symbolic links and other kinds of entry count 0, and so do entries (or the whole directory)
// that cannot be read. Used to show how much the data root holds.
std::uint64_t directory_size(const std::filesystem::path &dir);

// Removes every entry of the data root at the user's request, after turning launch at login off;
// the root itself stays, empty. Takes the exclusive lifecycle lock by deadline (the caller's own
// shared lock must be gone). Either stops before deleting anything with one message, or deletes
// what it can and names what is left in one message. Writing to the log file stops for the rest
// of the run before the first entry is deleted, so the log does not come back in the emptied
// root. Refuses when the executable's directory is the data root or lies inside it.
Result<void, std::string>
remove_app_data(std::chrono::steady_clock::time_point deadline, LaunchAtLogin &launch_at_login,
                const std::filesystem::path &executable = sys::executable_path());

// The data removal of the command line: waits (at most lock_wait) until no other removal runs
// and the data root exists, then removes the data with the same deadline.
Result<void, std::string>
uninstall_cleanup(LaunchAtLogin &launch_at_login,
                  std::chrono::seconds lock_wait = std::chrono::seconds(30));

} // namespace quillsong
