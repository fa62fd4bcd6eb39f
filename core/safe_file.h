#pragma once

// Durable file writes, bounded reads and advisory lock files.
//
// A reader never sees a half-written file: new contents go to a unique temporary file beside the
// target (created exclusively, mode 0600), are flushed to stable storage and then moved into
// place by a rename (write_atomic) or a hard link that never replaces anything
// (write_atomic_new), after which the directory is flushed too. Reads never take more than their
// byte limit and refuse anything that is not a regular file (a FIFO would block forever).
// Writers of one file, in this process or another, exclude each other with an flock on a lock
// file taken with a deadline. All functions may run on any thread at once.

#include "core/io_error.h"
#include "core/sys.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillsong {

IoResult<void> write_atomic(const std::filesystem::path &target, std::string_view contents);
// Like write_atomic but never replaces: kind AlreadyExists when anything exists at target.
IoResult<void> write_atomic_new(const std::filesystem::path &target, std::string_view contents);
// Writes contents to a new temporary file ".{name}.tmp-{pid}-{n}" beside target, flushed, and
// returns its path. Kind NamesExhausted after 128 names that were all taken.
IoResult<std::filesystem::path> create_unique_temp_file(const std::filesystem::path &target,
                                                        std::string_view contents);
// Removes the temporary files ".{name}.tmp-{pid}-{n}" beside target that writers killed in the
// middle of a save left behind: regular files of that exact naming whose process no longer runs.
// Returns how many went; what cannot be inspected or removed stays (a leftover is harmless).
std::size_t remove_stale_temporaries(const std::filesystem::path &target);
// Links temp to target (never replacing) and removes temp.
IoResult<void> publish_by_link(const std::filesystem::path &temp,
                               const std::filesystem::path &target);
// Flushes a directory to stable storage; failures are ignored (the write already succeeded).
void full_fsync_path(const std::filesystem::path &path);
// Renames source onto target, where target must be missing or a regular file (a symbolic link,
// directory or other kind of file at target is refused and nothing moves). Used for log rotation.
IoResult<void> move_onto_regular_file(const std::filesystem::path &source,
                                      const std::filesystem::path &target);
// At most limit bytes of a regular file; kind InvalidData "file exceeds the {}-byte safety
// limit" when it is larger. Follows symbolic links.
IoResult<std::string> read_file_limited(const std::filesystem::path &path, std::uint64_t limit);
// The first most bytes of a regular file (all of a shorter one), with read_file_limited's
// refusals. Follows symbolic links.
IoResult<std::string> read_file_prefix(const std::filesystem::path &path, std::uint64_t most);
// read_file_limited, then a UTF-8 check: kind InvalidData "file is not valid UTF-8: {}".
// A byte-order mark is passed through.
IoResult<std::string> read_text_file_limited(const std::filesystem::path &path,
                                             std::uint64_t limit);

enum class LockMode { Shared, Exclusive };

// Takes an flock on an open lock file, trying again every 10 ms until deadline (a lock obtained
// only after the deadline is let go again): kind TimedOut "timed out waiting for {what}" when it
// stays busy, kind Interrupted "stopped waiting for {what}" when stop is requested first (which
// ends the wait at once). This is the one wait for a lock file: flock itself cannot wait with a
// deadline.
IoResult<void> lock_file_with_deadline(const sys::Fd &fd,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string_view what, LockMode mode = LockMode::Exclusive,
                                       std::stop_token stop = {});

// Owns an open lock file on which this process holds an flock. Dropping it unlocks and
// closes; the lock file itself is never deleted.
class LockFileGuard {
public:
    explicit LockFileGuard(sys::Fd fd) : m_fd(std::move(fd)) {}
    LockFileGuard(LockFileGuard &&) noexcept = default;
    LockFileGuard &operator=(LockFileGuard &&other) noexcept;
    LockFileGuard(const LockFileGuard &) = delete;
    LockFileGuard &operator=(const LockFileGuard &) = delete;
    ~LockFileGuard();

private:
    void release();
    sys::Fd m_fd;
};

// Opens (creating with mode when missing) the lock file at path for reading and writing and takes
// its lock with lock_file_with_deadline.
IoResult<LockFileGuard> acquire_lock_file(const std::filesystem::path &path, mode_t mode,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::string_view what);

// The parent of a path by its components: the path without its last component, which must be a
// normal name, "." or "..". Kind InvalidInput "path has no parent" for the root or an empty path.
// An empty parent (a bare file name) is ".".
IoResult<std::filesystem::path> parent_of(const std::filesystem::path &path);
// The last component of a path when it is a normal name (not empty, "." or ".."), after
// trailing slashes are removed. Kind InvalidInput "path has no file name" otherwise.
IoResult<std::string> file_name_of(const std::filesystem::path &path);

namespace safe_file_testing {
// The next value of the process-wide temporary-name counter, without taking it.
std::uint64_t peek_temp_counter();
} // namespace safe_file_testing

} // namespace quillsong
