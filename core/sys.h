#pragma once

// Each system call the project makes on files is wrapped once here. A wrapper retries
// interruptions where that is safe, returns IoResult with the call and its arguments as context,
// and is the seam where tests inject failures (CI runs as root, so permissions cannot make a
// write fail). Every descriptor is opened close-on-exec.

#include "core/io_error.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillsong::sys {

// The path of the running executable (/proc/self/exe), or an empty path when the system does not
// say. Bundled files are found relative to it, so an installed or moved copy runs as built. A
// program file replaced since it started (a package upgrade) still gives its path, without the
// kernel's " (deleted)" mark.
std::filesystem::path executable_path();

// An owned file descriptor, closed when dropped. Remembers the path it was opened with, for
// messages and for the fault seam.
class Fd {
public:
    Fd() = default;
    Fd(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    Fd(Fd &&other) noexcept;
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    // Gives up ownership without closing.
    int release();
    // Closes now; the result of close is reported (dropping ignores it).
    IoResult<void> close();

private:
    int m_fd = -1;
    std::string m_path;
};

IoResult<Fd> open(const std::string &path, int flags, mode_t mode = 0);
IoResult<Fd> openat(const Fd &dir, const std::string &name, int flags, mode_t mode = 0);
// Reads at most buffer.size() bytes; 0 means end of file.
IoResult<std::size_t> read(const Fd &fd, std::span<char> buffer);
// Writes at most data.size() bytes; returns how many were written.
IoResult<std::size_t> write(const Fd &fd, std::span<const char> data);
// Writes all of data, continuing after partial writes; a write that takes no bytes fails with
// kind WriteZero "failed to write whole buffer".
IoResult<void> write_all(const Fd &fd, std::span<const char> data);
IoResult<void> fsync(const Fd &fd);
// Cuts or extends the file to length bytes.
IoResult<void> ftruncate(const Fd &fd, std::uint64_t length);
IoResult<struct stat> fstat(const Fd &fd);
IoResult<struct stat> lstat(const std::string &path);
IoResult<struct stat> stat(const std::string &path);
IoResult<void> fchmod(const Fd &fd, mode_t mode);
IoResult<void> rename(const std::string &from, const std::string &to);
IoResult<void> link(const std::string &from, const std::string &to);
IoResult<void> unlink(const std::string &path);
IoResult<void> rmdir(const std::string &path);
IoResult<void> mkdir(const std::string &path, mode_t mode);
// flock(2) with the given operation (LOCK_EX, LOCK_NB, LOCK_UN ...).
IoResult<void> flock(const Fd &fd, int operation);
// The same call returning 0 or the error number. It builds no error, so a poll that keeps
// meeting a held lock allocates nothing.
int flock_error(const Fd &fd, int operation);
IoResult<void> set_nonblocking(const Fd &fd, bool nonblocking);
// Whether a process with this id runs (kill with no signal; one of another user counts too).
bool process_exists(pid_t pid);

// The fault seam. A hook, when set, is asked before each wrapped call with the call and its
// subject (the path, or the path a descriptor was opened with) and may make it fail with an
// error number or, for reads and writes, transfer fewer bytes than asked.
enum class Call : std::uint8_t {
    Open,
    Read,
    Write,
    Fsync,
    Fstat,
    Lstat,
    Stat,
    Chmod,
    Rename,
    Link,
    Unlink,
    Rmdir,
    Mkdir,
    Flock,
    SpawnThread,
    Truncate,
};

struct Fault {
    // The error number the call fails with; 0 lets the call run.
    int error = 0;
    // For Read and Write when error is 0: transfer at most this many bytes.
    std::optional<std::size_t> limit;
};

using FaultHook = std::function<std::optional<Fault>(Call call, std::string_view subject)>;

// The error number the hook makes a call fail with, or 0: for calls made outside this file
// (thread creation asks with the thread's name).
int injected_error(Call call, std::string_view subject);

// Installs (or, with an empty hook, removes) the process-wide hook. For tests only.
void set_fault_hook(FaultHook hook);

// Installs a hook for the lifetime of the guard.
class ScopedFaultHook {
public:
    explicit ScopedFaultHook(FaultHook hook) { set_fault_hook(std::move(hook)); }
    ~ScopedFaultHook() { set_fault_hook({}); }
    ScopedFaultHook(const ScopedFaultHook &) = delete;
    ScopedFaultHook &operator=(const ScopedFaultHook &) = delete;
};

std::string_view call_name(Call call);

// The error a failed call reports: its error number, with the call and its subject ("flock
// /path/to/lock").
IoError os_error(int error_number, Call call, std::string_view subject);

} // namespace quillsong::sys
