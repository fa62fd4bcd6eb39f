/*
 * Wraps system calls so that failures come back as IoError values naming the call and its subject,
 * and calls interrupted by a signal are retried where that is allowed. Most wrappers go through
 * one helper, which first asks an optional process-wide fault hook whether to fail without making
 * the call. Reads, writes and locks consult the hook themselves, because they also honour a byte
 * limit or return a bare error number. Fd owns a descriptor and keeps its path for those messages.
 */
#include "core/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace quillsong::sys {

std::filesystem::path executable_path() {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).native();
    if (ec)
        return {};
    // After a package upgrade replaced the file, the link names the old one with this suffix.
    constexpr std::string_view deleted = " (deleted)";
    // Only the suffix is cut, so the result is the path where the replacement program now stands.
    if (exe.ends_with(deleted))
        exe.resize(exe.size() - deleted.size());
    return exe;
}
namespace {

// Lets calls skip the mutex while no hook is set. It is only a hint: the hook itself is read under
// the mutex and checked again for being empty.
std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mutex;
FaultHook g_hook;

std::optional<Fault> injected(Call call, std::string_view subject) {
    if (!g_hook_set.load(std::memory_order_acquire))
        return std::nullopt;
    FaultHook hook;
    {
        // The hook is copied under the lock and called after it is released, so a hook may itself
        // use these wrappers or replace the hook without deadlock.
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (!hook)
        return std::nullopt;
    return hook(call, subject);
}

// Runs a call that returns -1 with errno on failure, retrying interruptions.
template <class F> IoResult<long> checked(Call call, std::string_view subject, F &&f) {
    // An injected error replaces the real call entirely. The hook is asked once per operation, not
    // again for each retry after EINTR.
    if (auto fault = injected(call, subject); fault && fault->error != 0)
        return fail(os_error(fault->error, call, subject));
    for (;;) {
        const long rc = f();
        if (rc >= 0)
            return rc;
        if (errno == EINTR)
            continue;
        return fail(os_error(errno, call, subject));
    }
}

} // namespace

IoError os_error(int error_number, Call call, std::string_view subject) {
    return IoError::from_errno(error_number, fmt::format("{} {}", call_name(call), subject));
}

std::string_view call_name(Call call) {
    switch (call) {
    case Call::Open:
        return "open";
    case Call::Read:
        return "read";
    case Call::Write:
        return "write";
    case Call::Fsync:
        return "fsync";
    case Call::Fstat:
        return "fstat";
    case Call::Lstat:
        return "lstat";
    case Call::Stat:
        return "stat";
    case Call::Chmod:
        return "fchmod";
    case Call::Rename:
        return "rename";
    case Call::Link:
        return "link";
    case Call::Unlink:
        return "unlink";
    case Call::Rmdir:
        return "rmdir";
    case Call::Mkdir:
        return "mkdir";
    case Call::Flock:
        return "flock";
    case Call::SpawnThread:
        return "spawn thread";
    case Call::Truncate:
        return "ftruncate";
    }
    return "call";
}

// Gives code that makes a call outside these wrappers the same fault injection; zero means no
// error was injected.
int injected_error(Call call, std::string_view subject) {
    auto fault = injected(call, subject);
    return fault ? fault->error : 0;
}

void set_fault_hook(FaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    // The flag and the hook change under one lock. A thread that sees the flag early waits for the
    // mutex and then finds the new hook.
    g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    g_hook = std::move(hook);
}

Fd::Fd(Fd &&other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    // Marks the source as empty; otherwise both destructors would close the same number, which
    // might by then belong to another file.
    other.m_fd = -1;
}

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before it is overwritten, with its result ignored.
        // Callers that need to know about a failed close use close() first.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Hands the descriptor to the caller, who must close it from then on.
int Fd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

IoResult<void> Fd::close() {
    if (m_fd < 0)
        return {};
    // Ownership is given up before the call, so even a failed close is not repeated by the
    // destructor. Closing an empty Fd succeeds.
    const int fd = release();
    // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR)
        return fail(IoError::from_errno(errno, fmt::format("close {}", m_path)));
    return {};
}

IoResult<Fd> open(const std::string &path, int flags, mode_t mode) {
    // O_CLOEXEC is added to every open, so programs started by this process do not inherit the
    // descriptor. Setting it later would leave a gap in which another thread could fork.
    const long fd = TRY(
        checked(Call::Open, path, [&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
    return Fd(static_cast<int>(fd), path);
}

IoResult<Fd> openat(const Fd &dir, const std::string &name, int flags, mode_t mode) {
    // Only the messages and the fault hook use this joined path; the open itself resolves name
    // relative to dir.
    std::string subject = dir.path() + "/" + name;
    const long fd = TRY(checked(Call::Open, subject, [&] {
        return ::openat(dir.get(), name.c_str(), flags | O_CLOEXEC, mode);
    }));
    return Fd(static_cast<int>(fd), std::move(subject));
}

IoResult<std::size_t> read(const Fd &fd, std::span<char> buffer) {
    auto fault = injected(Call::Read, fd.path());
    // An injected limit shortens the request to imitate a short read. A limit of zero makes read
    // return 0, which callers take for the end of the file.
    if (fault && fault->limit && *fault->limit < buffer.size())
        buffer = buffer.first(*fault->limit);
    if (fault && fault->error != 0)
        return fail(os_error(fault->error, Call::Read, fd.path()));
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail(os_error(errno, Call::Read, fd.path()));
    }
}

IoResult<std::size_t> write(const Fd &fd, std::span<const char> data) {
    auto fault = injected(Call::Write, fd.path());
    if (fault && fault->error != 0)
        return fail(os_error(fault->error, Call::Write, fd.path()));
    if (fault && fault->limit) {
        // Reports zero bytes written without making the call, which write_all turns into a
        // WriteZero error.
        if (*fault->limit == 0)
            return std::size_t{0};
        if (*fault->limit < data.size())
            data = data.first(*fault->limit);
    }
    for (;;) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail(os_error(errno, Call::Write, fd.path()));
    }
}

IoResult<void> write_all(const Fd &fd, std::span<const char> data) {
    // Each turn drops what was accepted: of 10 bytes, a write that takes 4 leaves 6 for the next.
    // Zero progress is an error, since retrying could loop forever. On failure, earlier parts may
    // already be in the file.
    while (!data.empty()) {
        const std::size_t n = TRY(write(fd, data));
        if (n == 0)
            return fail(
                IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
        data = data.subspan(n);
    }
    return {};
}

IoResult<void> fsync(const Fd &fd) {
    TRY(checked(Call::Fsync, fd.path(), [&] { return ::fsync(fd.get()); }));
    return {};
}

IoResult<void> ftruncate(const Fd &fd, std::uint64_t length) {
    TRY(checked(Call::Truncate, fd.path(),
                [&] { return ::ftruncate(fd.get(), static_cast<off_t>(length)); }));
    return {};
}

IoResult<struct stat> fstat(const Fd &fd) {
    struct stat st {};
    TRY(checked(Call::Fstat, fd.path(), [&] { return ::fstat(fd.get(), &st); }));
    return st;
}

IoResult<struct stat> lstat(const std::string &path) {
    struct stat st {};
    TRY(checked(Call::Lstat, path, [&] { return ::lstat(path.c_str(), &st); }));
    return st;
}

IoResult<struct stat> stat(const std::string &path) {
    struct stat st {};
    TRY(checked(Call::Stat, path, [&] { return ::stat(path.c_str(), &st); }));
    return st;
}

IoResult<void> fchmod(const Fd &fd, mode_t mode) {
    TRY(checked(Call::Chmod, fd.path(), [&] { return ::fchmod(fd.get(), mode); }));
    return {};
}

IoResult<void> rename(const std::string &from, const std::string &to) {
    // Errors and the fault hook name the destination, not the source; link does the same.
    TRY(checked(Call::Rename, to, [&] { return ::rename(from.c_str(), to.c_str()); }));
    return {};
}

IoResult<void> link(const std::string &from, const std::string &to) {
    TRY(checked(Call::Link, to, [&] { return ::link(from.c_str(), to.c_str()); }));
    return {};
}

bool process_exists(pid_t pid) {
    // Signal 0 delivers nothing and only checks the process. EPERM means it exists but belongs to
    // someone else. Zero and negative numbers are excluded because kill treats them as process
    // groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

IoResult<void> unlink(const std::string &path) {
    TRY(checked(Call::Unlink, path, [&] { return ::unlink(path.c_str()); }));
    return {};
}

IoResult<void> rmdir(const std::string &path) {
    TRY(checked(Call::Rmdir, path, [&] { return ::rmdir(path.c_str()); }));
    return {};
}

IoResult<void> mkdir(const std::string &path, mode_t mode) {
    TRY(checked(Call::Mkdir, path, [&] { return ::mkdir(path.c_str(), mode); }));
    return {};
}

// Returns the bare errno value, so a caller that polls can test for a busy lock without building
// an error message each time.
int flock_error(const Fd &fd, int operation) {
    if (auto fault = injected(Call::Flock, fd.path()); fault && fault->error != 0)
        return fault->error;
    for (;;) {
        if (::flock(fd.get(), operation) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

IoResult<void> flock(const Fd &fd, int operation) {
    if (const int error = flock_error(fd, operation); error != 0)
        return fail(os_error(error, Call::Flock, fd.path()));
    return {};
}

IoResult<void> set_nonblocking(const Fd &fd, bool nonblocking) {
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear others such as O_APPEND.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0)
        return fail(IoError::from_errno(errno, fmt::format("fcntl {}", fd.path())));
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd.get(), F_SETFL, wanted) < 0)
        return fail(IoError::from_errno(errno, fmt::format("fcntl {}", fd.path())));
    return {};
}

} // namespace quillsong::sys
