/*
 * Keeps one running instance per user and data root. A launch tries an exclusive lock on a file in
 * the data root; the winner clears a leftover socket, binds its own and starts a listener thread,
 * while a loser sends the show request to that socket and gets no guard. The lock alone decides
 * who is first, so the winner touches the socket path only while holding it. The guard owns the
 * lock and the thread, shares the ShowRequests object with the listener, and stops the thread
 * before it gives up the lock.
 */
#include "app/lifecycle/single_instance.h"

#include "app/models/sha256.h"
#include "app/paths.h"
#include "core/stop_wakeup.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view listener_thread_name = "quillsong-instance-listener";

IoError message(IoErrorKind kind, std::string text) {
    return IoError::with_message(kind, std::move(text));
}

IoResult<sockaddr_un> socket_address(const fs::path &path) {
    const std::string &text = path.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // System calls read the path up to its first zero byte, so an embedded one would silently bind
    // a shorter path.
    if (text.find('\0') != std::string::npos)
        return fail(message(IoErrorKind::InvalidInput,
                            fmt::format("instance socket path {} holds a zero byte", text)));
    // One byte stays free for the terminator, which the zeroed address already holds. With Linux's
    // 108-byte sun_path, 107 characters pass and 108 fail.
    if (text.size() >= sizeof address.sun_path)
        return fail(message(IoErrorKind::InvalidInput,
                            fmt::format("instance socket path {} is longer than the {} bytes a "
                                        "socket address holds",
                                        text, sizeof address.sun_path - 1)));
    text.copy(address.sun_path, text.size());
    return address;
}

IoResult<sys::Fd> new_socket(const fs::path &path, int extra_flags) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
    if (fd < 0)
        return fail(IoError::from_errno(errno, fmt::format("socket {}", path.string())));
    return sys::Fd(fd, path.string());
}

const sockaddr *as_sockaddr(const sockaddr_un &address) {
    return reinterpret_cast<const sockaddr *>(&address);
}

// Prepares the data root: created when missing, a real directory owned by the user, and not
// writable by the group or others.
IoResult<void> prepare_data_root(const fs::path &root) {
    if (!ensure_data_root(root))
        return fail(
            message(IoErrorKind::Other,
                    fmt::format("untrusted Quillsong app-data directory {}", root.string())));
    const struct stat st = TRY(sys::lstat(root.string()));
    // Mode 0755 has no write bit for the group or others and is kept; 0775 has one and becomes
    // 0700.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    while (::chmod(root.c_str(), 0700) != 0) {
        if (errno != EINTR)
            return fail(IoError::from_errno(errno, fmt::format("chmod {}", root.string())));
    }
    return {};
}

IoResult<sys::Fd> open_lock_file(const fs::path &path) {
    // O_NOFOLLOW makes a symbolic link at this path an error. The 0600 applies only to a newly
    // created file, so an existing one has its type and mode checked through the open descriptor.
    sys::Fd fd = TRY(sys::open(path.string(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    const struct stat st = TRY(sys::fstat(fd));
    if (!S_ISREG(st.st_mode))
        return fail(message(IoErrorKind::InvalidData,
                            fmt::format("{} is not a regular file", path.string())));
    if ((st.st_mode & 077) != 0)
        TRY(sys::fchmod(fd, 0600));
    return fd;
}

// A listening socket with the device and inode of its file, which InstanceGuard::release compares
// before it unlinks the path.
struct BoundSocket {
    sys::Fd fd;
    dev_t device;
    ino_t inode;
};

IoResult<BoundSocket> bind_listener(const fs::path &path) {
    const sockaddr_un address = TRY(socket_address(path));
    // Non-blocking, because a client may be gone between poll and accept4; a blocking accept would
    // then sleep where the stop wake-up cannot reach it.
    sys::Fd fd = TRY(new_socket(path, SOCK_NONBLOCK));
    if (::bind(fd.get(), as_sockaddr(address), sizeof address) != 0)
        return fail(IoError::from_errno(errno, fmt::format("bind {}", path.string())));
    // The socket's identity, taken before anything else can replace the path, tells release
    // whether the socket there is still this instance's.
    const struct stat st = TRY(sys::lstat(path.string()));
    if (::listen(fd.get(), 16) != 0)
        return fail(IoError::from_errno(errno, fmt::format("listen {}", path.string())));
    // bind gives the file a mode that depends on the umask. On Linux a connect needs write
    // permission on the socket file, so 0600 keeps other ordinary users out.
    while (::chmod(path.c_str(), 0600) != 0) {
        if (errno != EINTR)
            return fail(IoError::from_errno(errno, fmt::format("chmod {}", path.string())));
    }
    return BoundSocket{std::move(fd), st.st_dev, st.st_ino};
}

void write_stderr(const std::string &text) {
    (void)!::write(2, text.data(), text.size());
}

// Reads what one client sends until it closes or the receive timeout passes, keeping at most 64
// bytes, and tells whether that was exactly the show request.
bool receive_show_request(const sys::Fd &connection, std::chrono::milliseconds timeout) {
    std::array<char, 64> buffer{};
    std::size_t received = 0;
    // One deadline covers the whole exchange, so a client that sends a byte at a time cannot
    // stretch it. The remaining time is cut to whole milliseconds, and less than one counts as
    // expired.
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{connection.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout or a close only ends the reading; the comparison below still accepts a
        // complete request from a client that kept its connection open.
        if (ready <= 0)
            break;
        const ssize_t n = ::recv(connection.get(), buffer.data() + received,
                                 buffer.size() - received, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        received += static_cast<std::size_t>(n);
        // One byte too many settles the answer without waiting for the close. It also keeps the
        // buffer from filling up, so a recv result of 0 can only mean that the client closed.
        if (received > show_request.size())
            return false;
    }
    return std::string_view(buffer.data(), received) == show_request;
}

// Clients are served one at a time: a slow one holds the thread for up to the receive timeout,
// during which others wait in the backlog and a stop request is not yet seen.
void run_listener(sys::Fd listener, std::unique_ptr<StopWakeup> wakeup,
                  std::shared_ptr<ShowRequests> requests, SingleInstanceTimings timings,
                  std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> waits{pollfd{listener.get(), POLLIN, 0},
                                    pollfd{wakeup->fd(), POLLIN, 0}};
        // There is no timeout, so only a connection, the wake-up descriptor or a signal ends the
        // wait. After EINTR the code goes on to accept4, which reports EAGAIN when nobody is
        // waiting.
        if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
            write_stderr(fmt::format("single-instance Unix socket listener stopped: {}\n",
                                     IoError::from_errno(errno)));
            return;
        }
        if (stop.stop_requested())
            return;
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one connection or none at all, so the loop goes on. Any other
            // ends the listener, while the guard keeps its lock.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            write_stderr(fmt::format("single-instance Unix socket listener stopped: {}\n",
                                     IoError::from_errno(errno)));
            return;
        }
        const sys::Fd connection(fd, listener.path());
        if (receive_show_request(connection, timings.receive_timeout))
            requests->offer();
    }
}

// ENOENT and ECONNREFUSED fit an owner that holds the lock but has not yet bound its socket or
// called listen; EAGAIN means that its backlog is full.
bool retryable(int error) {
    return error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
}

} // namespace

// The zero bytes keep the fields apart, and the uid is appended lowest byte first: 1000 (0x3e8)
// gives e8 03 00 00. Changing any input changes the file names, and instances with different names
// do not find each other.
std::string single_instance_key(std::uint32_t uid) {
    std::string bytes;
    bytes.append("Quillsong instance");
    bytes.push_back('\0');
    bytes.append("quillsong-gui-v2");
    bytes.push_back('\0');
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((uid >> shift) & 0xff));
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex().substr(0, 16);
}

// The socket's name is kept short because of the address limit: 3 + 16 + 2 = 21 characters, which
// with the separator leaves 85 of 107 for the data root.
InstancePaths instance_paths(const fs::path &data_root, std::uint32_t uid) {
    const std::string key = single_instance_key(uid);
    return {data_root / fmt::format(".instance-{}.lock", key),
            data_root / fmt::format(".i-{}.s", key)};
}

// Call this only with the instance lock held; otherwise it could remove the socket of a running
// instance. A missing path is success, and anything other than a socket is left in place.
IoResult<void> remove_stale_instance_socket(const fs::path &socket_path) {
    auto st = sys::lstat(socket_path.string());
    if (!st) {
        if (st.error().kind() == IoErrorKind::NotFound)
            return {};
        return fail(st.error());
    }
    if (!S_ISSOCK(st->st_mode))
        return fail(message(IoErrorKind::Other,
                            fmt::format("refusing to replace non-socket instance endpoint {}",
                                        socket_path.string())));
    return sys::unlink(socket_path.string());
}

IoResult<void> send_show_request(const fs::path &socket_path,
                                 const SingleInstanceTimings &timings) {
    // Returned as it stands when connect_attempts is zero or less.
    IoError last = message(IoErrorKind::NotFound, "instance socket not ready");
    const sockaddr_un address = TRY(socket_address(socket_path));
    for (int attempt = 0; attempt < timings.connect_attempts; ++attempt) {
        // Non-blocking: a blocking connect to an instance that never accepts (its backlog full)
        // would wait for ever; this one fails with "would block" and is tried again.
        sys::Fd fd = TRY(new_socket(socket_path, SOCK_NONBLOCK));
        if (::connect(fd.get(), as_sockaddr(address), sizeof address) == 0) {
            std::string_view rest = show_request;
            while (!rest.empty()) {
                // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a
                // SIGPIPE that could end the process.
                const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n < 0) {
                    // Saved because the poll below may overwrite errno.
                    const int error = errno;
                    if (error == EINTR)
                        continue;
                    // A fresh connection's buffer takes 17 bytes at once; a full one is a peer
                    // that reads nothing, given the same short wait as a connect.
                    pollfd writable{fd.get(), POLLOUT, 0};
                    if (error == EAGAIN &&
                        ::poll(&writable, 1, static_cast<int>(timings.connect_retry.count())) > 0)
                        continue;
                    return fail(
                        IoError::from_errno(error, fmt::format("send {}", socket_path.string())));
                }
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            // Returning closes the socket, and that end of input lets the listener compare at once
            // instead of waiting for its timeout.
            return {};
        }
        const int error = errno;
        last = IoError::from_errno(error, fmt::format("connect {}", socket_path.string()));
        if (!retryable(error))
            return fail(last);
        std::this_thread::sleep_for(timings.connect_retry);
    }
    return fail(last);
}

// Three results are possible: a guard for the first instance, an empty optional when another
// process holds the lock, and an error when neither could be settled.
IoResult<std::optional<InstanceGuard>> check_single_instance(const fs::path &data_root,
                                                             const SingleInstanceTimings &timings) {
    TRY(prepare_data_root(data_root));
    const InstancePaths paths = instance_paths(data_root, ::getuid());
    sys::Fd lock = TRY(open_lock_file(paths.lock_file));
    // The kernel drops a flock when its holder dies, so a crash leaves the file behind but not the
    // lock.
    if (auto locked = sys::flock(lock, LOCK_EX | LOCK_NB); !locked) {
        if (locked.error().kind() != IoErrorKind::WouldBlock)
            return fail(locked.error());
        (void)send_show_request(paths.socket, timings);
        // The answer is the same when the show request failed: the other process still holds the
        // lock.
        return std::optional<InstanceGuard>();
    }
    // With the lock held, a socket found here is a leftover of an ended run. It must go first,
    // since bind fails on an existing path.
    TRY(remove_stale_instance_socket(paths.socket));
    BoundSocket bound = TRY(bind_listener(paths.socket));
    auto stop = std::make_unique<std::stop_source>();
    // The listener sleeps in poll until a launch connects: without its wake-up it could not be
    // stopped.
    auto wakeup = std::make_unique<StopWakeup>(stop->get_token());
    if (wakeup->fd() < 0) {
        const int error = errno;
        (void)sys::unlink(paths.socket.string());
        return fail(IoError::from_errno(error, "eventfd"));
    }

    // The guard is complete before the thread starts. If spawning fails, its destructor removes
    // the socket and frees the lock; clearing m_released is what arms that clean-up.
    InstanceGuard guard;
    guard.m_socket_path = paths.socket;
    guard.m_socket_device = bound.device;
    guard.m_socket_inode = bound.inode;
    guard.m_lock = std::move(lock);
    guard.m_show_requests = std::make_shared<ShowRequests>();
    guard.m_stop = std::move(stop);
    guard.m_released = false;
    // The thread gets the descriptor, the wake-up, a share of the requests and a token, but no
    // pointer to the guard, so the guard can be moved while it runs.
    auto listener = spawn_thread(
        std::string(listener_thread_name),
        [fd = std::move(bound.fd), wakeup = std::move(wakeup), requests = guard.m_show_requests,
         timings, stop = guard.m_stop->get_token()]() mutable {
            run_listener(std::move(fd), std::move(wakeup), std::move(requests), timings, stop);
        });
    if (!listener)
        return fail(listener.error());
    guard.m_listener = std::move(*listener);
    return std::optional<InstanceGuard>(std::move(guard));
}

// The source is marked released, so its destructor leaves the listener, socket and lock to the new
// owner.
InstanceGuard::InstanceGuard(InstanceGuard &&other) noexcept
    : m_socket_path(std::move(other.m_socket_path)), m_socket_device(other.m_socket_device),
      m_socket_inode(other.m_socket_inode), m_lock(std::move(other.m_lock)),
      m_show_requests(std::move(other.m_show_requests)), m_stop(std::move(other.m_stop)),
      m_listener(std::move(other.m_listener)), m_released(std::exchange(other.m_released, true)) {}

InstanceGuard &InstanceGuard::operator=(InstanceGuard &&other) noexcept {
    if (this != &other) {
        // Whatever this guard already holds is shut down first; its listener has to be joined
        // before the members are overwritten.
        release();
        m_socket_path = std::move(other.m_socket_path);
        m_socket_device = other.m_socket_device;
        m_socket_inode = other.m_socket_inode;
        m_lock = std::move(other.m_lock);
        m_show_requests = std::move(other.m_show_requests);
        m_stop = std::move(other.m_stop);
        m_listener = std::move(other.m_listener);
        m_released = std::exchange(other.m_released, true);
    }
    return *this;
}

// Runs its steps once; later calls return at the flag. The stop request wakes the listener's poll,
// and the join can still wait for a client that is being read.
void InstanceGuard::release() {
    if (m_released)
        return;
    m_released = true;
    if (m_stop)
        m_stop->request_stop();
    if (m_listener.joinable())
        (void)m_listener.join();
    // Only the socket this instance bound is removed: a newer instance may own the path now.
    if (auto st = sys::lstat(m_socket_path.string()); st && S_ISSOCK(st->st_mode) &&
                                                      st->st_dev == m_socket_device &&
                                                      st->st_ino == m_socket_inode)
        (void)sys::unlink(m_socket_path.string());
    // Unlocking comes after the unlink, so a new launch cannot bind this path between the identity
    // check and the removal. The lock file itself stays on disk.
    if (m_lock.valid())
        (void)sys::flock(m_lock, LOCK_UN);
    (void)m_lock.close();
}

InstanceGuard::~InstanceGuard() {
    release();
}

} // namespace quillsong
