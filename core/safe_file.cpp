/*
 * Writes files so that the target name changes only once the contents are complete, reads regular
 * files within a byte limit, and takes advisory locks by polling. Both atomic writers share one
 * path: make the parent directories, fill and flush a temporary file beside the target, publish it
 * by rename or link, then flush the directory. The readers share one open step that checks the
 * file type and one bounded read loop. Temporary names carry the process id and a shared counter,
 * which the stale-file cleanup later parses to tell whether the writer still runs.
 */
#include "core/safe_file.h"

#include "core/decimal.h"
#include "core/thread.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace quillsong {
namespace {

namespace fs = std::filesystem;

constexpr int temp_attempts = 128;
constexpr auto lock_poll_step = std::chrono::milliseconds(10);

// Shared by all threads, so saves running at once in this process get different numbers and do not
// compete for one temporary name.
std::atomic<std::uint64_t> g_temp_counter{0};

// The path as text with trailing slashes removed (the root stays "/").
std::string without_trailing_slashes(const fs::path &path) {
    std::string text = path.string();
    // The size check keeps one character: "a//" becomes "a", while "//" stops at "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

IoError not_regular(const fs::path &path) {
    return IoError::with_message(IoErrorKind::InvalidData,
                                 fmt::format("{} is not a regular file", path.string()));
}

IoError exceeds_limit(std::uint64_t limit) {
    return IoError::with_message(IoErrorKind::InvalidData,
                                 fmt::format("file exceeds the {}-byte safety limit", limit));
}

// Creates dir and its missing ancestors (0777 before the umask); existing directories are fine.
IoResult<void> create_dir_all(const fs::path &dir) {
    const std::string text = dir.string();
    if (text.empty() || text == "." || text == "/")
        return {};
    // stat follows symbolic links, so a link that leads to a directory counts as an existing
    // directory.
    if (auto st = sys::stat(text); st && S_ISDIR(st->st_mode))
        return {};
    // The recursion creates the outermost missing directory first. For "a/b" it goes to "a" and
    // then to ".", which returns at once.
    const auto parent = parent_of(dir);
    if (parent)
        TRY(create_dir_all(*parent));
    auto made = sys::mkdir(text, 0777);
    if (!made) {
        // Another writer may have created it meanwhile; only a directory is acceptable.
        if (made.error().kind() == IoErrorKind::AlreadyExists) {
            if (auto st = sys::stat(text); st && S_ISDIR(st->st_mode))
                return {};
        }
        return fail(made.error());
    }
    return {};
}

// The temporary file is made in the target's own directory because neither rename nor link works
// across file systems. On a failed publish the temporary file is unlinked, and the error returned
// is that of the publish, not of the cleanup.
IoResult<void> write_then_publish(const fs::path &target, std::string_view contents, bool replace) {
    const fs::path parent = TRY(parent_of(target));
    TRY(create_dir_all(parent));
    const fs::path temp = TRY(create_unique_temp_file(target, contents));
    if (replace) {
        if (auto renamed = sys::rename(temp.string(), target.string()); !renamed) {
            (void)sys::unlink(temp.string());
            return fail(renamed.error());
        }
    } else {
        // publish_by_link removes the temporary file only when publishing succeeded.
        if (auto published = publish_by_link(temp, target); !published) {
            (void)sys::unlink(temp.string());
            return fail(published.error());
        }
    }
    // This comes after the publish because it is the changed directory entry that must reach
    // storage; the file's own bytes were flushed before the temporary file was closed.
    full_fsync_path(parent);
    return {};
}

} // namespace

IoResult<fs::path> parent_of(const fs::path &path) {
    const std::string text = without_trailing_slashes(path);
    if (text.empty() || text == "/")
        return fail(IoError::with_message(IoErrorKind::InvalidInput, "path has no parent"));
    const auto slash = text.rfind('/');
    // Three cases: "notes" gives ".", "/notes" gives "/", and "a/b/" loses its trailing slash
    // first and gives "a".
    if (slash == std::string::npos)
        return fs::path(".");
    if (slash == 0)
        return fs::path("/");
    return fs::path(text.substr(0, slash));
}

IoResult<std::string> file_name_of(const fs::path &path) {
    const std::string text = without_trailing_slashes(path);
    const auto slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return fail(IoError::with_message(IoErrorKind::InvalidInput, "path has no file name"));
    return name;
}

IoResult<void> write_atomic(const fs::path &target, std::string_view contents) {
    return write_then_publish(target, contents, true);
}

IoResult<void> write_atomic_new(const fs::path &target, std::string_view contents) {
    return write_then_publish(target, contents, false);
}

// Tries fresh counter values until an exclusive create succeeds. Only a name that is already taken
// leads to another attempt; other errors end the call. After a failed write, flush or close the
// file is unlinked, so the caller owns a leftover file only when a path is returned.
IoResult<fs::path> create_unique_temp_file(const fs::path &target, std::string_view contents) {
    const fs::path parent = TRY(parent_of(target));
    const std::string name = TRY(file_name_of(target));
    // Bytes that are not UTF-8 are replaced for the temporary name only. remove_stale_temporaries
    // must build its prefix with the same conversion, or it would not find these files.
    const std::string shown_name = utf8::lossy(name);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int attempt = 0; attempt < temp_attempts; ++attempt) {
        const std::uint64_t n = g_temp_counter.fetch_add(1);
        const fs::path temp = parent / fmt::format(".{}.tmp-{}-{}", shown_name, pid, n);
        // O_EXCL makes the create fail if the name exists, even as a symbolic link, so an existing
        // file is never opened and overwritten here.
        auto opened = sys::open(temp.string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!opened) {
            if (opened.error().kind() == IoErrorKind::AlreadyExists)
                continue;
            return fail(opened.error());
        }
        sys::Fd fd = std::move(*opened);
        auto written = sys::write_all(fd, contents);
        // The flush must precede the rename or link; otherwise a crash could leave the target name
        // pointing at contents that never reached storage.
        if (written)
            written = sys::fsync(fd);
        if (!written) {
            // Assigning an empty Fd closes the descriptor before the name is removed.
            fd = sys::Fd();
            (void)sys::unlink(temp.string());
            return fail(written.error());
        }
        // Some file systems report a failed write only at close, so its result decides whether the
        // file may be published.
        if (auto closed = fd.close(); !closed) {
            (void)sys::unlink(temp.string());
            return fail(closed.error());
        }
        return temp;
    }
    return fail(IoError::with_message(IoErrorKind::NamesExhausted,
                                      "could not allocate a unique temporary file"));
}

IoResult<void> publish_by_link(const fs::path &temp, const fs::path &target) {
    // link fails when the target name exists, which gives the no-replace guarantee without a
    // separate check that another writer could slip past. Once it succeeds both names refer to the
    // same file, so dropping the temporary name loses nothing.
    TRY(sys::link(temp.string(), target.string()));
    (void)sys::unlink(temp.string());
    return {};
}

void full_fsync_path(const fs::path &path) {
    auto fd = sys::open(path.string(), O_RDONLY);
    if (fd)
        (void)sys::fsync(*fd);
}

IoResult<void> move_onto_regular_file(const fs::path &source, const fs::path &target) {
    // Opened read-only and non-blocking so that a directory or FIFO at the target reaches the
    // type check below instead of failing to open or blocking the caller.
    auto opened = sys::open(target.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (opened) {
        auto st = sys::fstat(*opened);
        if (!st && st.error().kind() != IoErrorKind::NotFound)
            return fail(st.error());
        if (st) {
            if (!S_ISREG(st->st_mode))
                return fail(not_regular(target));
            // Any group or other permission bit leads to 0600: a mode of 0644 is narrowed, 0600 is
            // left alone. The change goes through the open descriptor, so it applies to the very
            // file whose type was checked.
            if ((st->st_mode & 0077) != 0)
                TRY(sys::fchmod(*opened, 0600));
            (void)opened->close();
        }
    } else if (opened.error().kind() != IoErrorKind::NotFound) {
        // A symbolic link at the target ends up here, since O_NOFOLLOW makes the open fail. A
        // missing target is not an error and goes on to the rename.
        return fail(opened.error());
    }
    // The rename replaces a regular file at the target in one step. Removing the target first
    // would lose it whenever the rename then fails (the source gone, a full or failing disk).
    return sys::rename(source.string(), target.string());
}

namespace {

// A regular file opened for reading, and its size. The open does not block: a FIFO planted at a
// settings path must not hang start-up; only a regular file is read, in blocking mode again.
IoResult<std::pair<sys::Fd, std::uint64_t>> open_regular_for_reading(const fs::path &path) {
    sys::Fd fd = TRY(sys::open(path.string(), O_RDONLY | O_NONBLOCK));
    // The type is read from the open descriptor, not the path, so the file checked is the file
    // read even if the name is replaced meanwhile.
    const struct stat st = TRY(sys::fstat(fd));
    if (!S_ISREG(st.st_mode))
        return fail(not_regular(path));
    TRY(sys::set_nonblocking(fd, false));
    return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Reads until the end of the file or most bytes, whichever comes first.
IoResult<std::string> read_up_to(const sys::Fd &fd, std::uint64_t most, std::uint64_t expected) {
    std::string bytes;
    // The expected size only sizes the first allocation. Capping it by the byte limit keeps a huge
    // file from reserving more memory than the caller allows.
    bytes.reserve(static_cast<std::size_t>(std::min(most, expected)));
    char buffer[64 * 1024];
    while (bytes.size() < most) {
        const std::uint64_t room = most - bytes.size();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buffer));
        // A read may return fewer bytes than asked for, so only zero ends the loop early. With 100
        // KiB allowed, the first request is for 64 KiB and, if that is filled, the next for 36
        // KiB.
        const std::size_t n = TRY(sys::read(fd, std::span<char>(buffer, want)));
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

} // namespace

IoResult<std::string> read_file_limited(const fs::path &path, std::uint64_t limit) {
    auto [fd, size] = TRY(open_regular_for_reading(path));
    // Rejects a file already too large before reading any of it. The size can change afterwards,
    // so the bytes actually read are checked again below.
    if (size > limit)
        return fail(exceeds_limit(limit));
    // One byte past the limit shows that the file grew; a limit with no room above it needs none.
    const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    std::string bytes = TRY(read_up_to(fd, most, size));
    // With a limit of 10, up to 11 bytes are read: 10 pass, while an 11th proves the file is too
    // large. The result is an error, never a silently shortened text.
    if (bytes.size() > limit)
        return fail(exceeds_limit(limit));
    return bytes;
}

// A larger file is not an error here, unlike in read_file_limited; the reading simply stops at the
// requested count.
IoResult<std::string> read_file_prefix(const fs::path &path, std::uint64_t most) {
    auto [fd, size] = TRY(open_regular_for_reading(path));
    return read_up_to(fd, most, size);
}

IoResult<std::string> read_text_file_limited(const fs::path &path, std::uint64_t limit) {
    std::string bytes = TRY(read_file_limited(path, limit));
    if (const auto error = utf8::validate(bytes))
        return fail(
            IoError::with_message(IoErrorKind::InvalidData,
                                  fmt::format("file is not valid UTF-8: {}", error->describe())));
    return bytes;
}

IoResult<void> lock_file_with_deadline(const sys::Fd &fd,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string_view what, LockMode mode, std::stop_token stop) {
    const auto failure = [&](IoErrorKind kind, std::string_view wording) {
        return IoError::with_message(kind, fmt::format("{} waiting for {}", wording, what));
    };
    // LOCK_NB makes a busy lock return EWOULDBLOCK at once, which leaves the waiting to this loop,
    // where the deadline and the stop request can be seen.
    const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (;;) {
        // Stop is tested before the deadline, so when both hold the caller gets Interrupted. A
        // deadline already past fails without trying the lock, even if it is free.
        if (stop.stop_requested())
            return fail(failure(IoErrorKind::Interrupted, "stopped"));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(failure(IoErrorKind::TimedOut, "timed out"));
        // The error is built only when it is reported: a lock held elsewhere costs this loop no
        // allocation, so a fork made while a thread waits here cannot catch it in the allocator.
        const int error = sys::flock_error(fd, operation);
        if (error == 0) {
            // The clock is read again because time may have passed during the call. Success
            // therefore means the lock was held before the deadline.
            if (std::chrono::steady_clock::now() < deadline)
                return {};
            (void)sys::flock(fd, LOCK_UN);
            return fail(failure(IoErrorKind::TimedOut, "timed out"));
        }
        if (error != EWOULDBLOCK)
            return fail(sys::os_error(error, sys::Call::Flock, fd.path()));
        const auto left = deadline - std::chrono::steady_clock::now();
        // The wait below is cut to the time left: with 4 ms remaining it lasts 4 ms at most, not
        // the full 10.
        if (left <= std::chrono::steady_clock::duration::zero())
            return fail(failure(IoErrorKind::TimedOut, "timed out"));
        // flock has no wake-up of its own: try again after a short wait, which a stop request
        // ends at once.
        (void)wait_for_stop(stop,
                            std::min<std::chrono::steady_clock::duration>(left, lock_poll_step));
    }
}

LockFileGuard &LockFileGuard::operator=(LockFileGuard &&other) noexcept {
    if (this != &other) {
        // The lock held so far must be released first, because taking over the other descriptor
        // closes this one.
        release();
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

LockFileGuard::~LockFileGuard() {
    release();
}

void LockFileGuard::release() {
    // A moved-from guard holds no valid descriptor, so its destructor does nothing and the lock is
    // released once, by the new owner.
    if (!m_fd.valid())
        return;
    (void)sys::flock(m_fd, LOCK_UN);
    m_fd = sys::Fd();
}

std::size_t remove_stale_temporaries(const fs::path &target) {
    auto parent = parent_of(target);
    auto name = file_name_of(target);
    if (!parent || !name)
        return 0;
    const std::string prefix = fmt::format(".{}.tmp-", utf8::lossy(*name));
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(*parent, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (!entry.starts_with(prefix))
            continue;
        // For target "notes" and entry ".notes.tmp-412-7" the rest is "412-7": process 412,
        // counter 7. Both parts must parse as numbers, so a file that merely shares the prefix is
        // kept.
        const std::string_view rest = std::string_view(entry).substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos)
            continue;
        const auto pid = parse_decimal_digits(rest.substr(0, dash));
        // Zero and values above INT32_MAX are refused before the cast to pid_t, which could
        // otherwise turn them into another number.
        if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX) ||
            !parse_decimal_digits(rest.substr(dash + 1)))
            continue;
        // A live process may still be writing its file. If the number now belongs to an unrelated
        // process, the file stays until a later call finds that process gone.
        if (sys::process_exists(static_cast<pid_t>(*pid)))
            continue;
        // lstat looks at the entry itself, so a symbolic link with a matching name is skipped
        // instead of being judged by what it points to.
        auto status = sys::lstat(it->path().string());
        if (!status || !S_ISREG(status->st_mode))
            continue;
        if (sys::unlink(it->path().string()))
            ++removed;
    }
    return removed;
}

IoResult<LockFileGuard> acquire_lock_file(const fs::path &path, mode_t mode,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::string_view what) {
    // If locking fails, fd goes out of scope and is closed, but a lock file created here remains.
    sys::Fd fd = TRY(sys::open(path.string(), O_RDWR | O_CREAT, mode));
    TRY(lock_file_with_deadline(fd, deadline, what));
    return LockFileGuard(std::move(fd));
}

namespace safe_file_testing {
std::uint64_t peek_temp_counter() {
    return g_temp_counter.load();
}
} // namespace safe_file_testing

} // namespace quillsong
