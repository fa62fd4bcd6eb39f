#pragma once

// One running instance per user. The first instance holds an exclusive flock on
// ".instance-{key}.lock" in the data root for its whole run and listens on the Unix socket
// ".i-{key}.s" beside it; a later launch finds the lock taken, sends the show request over the
// socket and ends. The key hashes the real user id, so users who share a data root never block
// each other.
//
// The guard removes its socket when released, but only the socket it bound itself (same device
// and inode): after the data was removed, a newer instance may have bound a new socket at the same
// path, and deleting that one would leave every later launch talking to nobody.
//
// Thread contract: check_single_instance and the guard run on the main thread; the listener runs
// on its own thread and shares only its stop request and the ShowRequests with the main thread.
// ShowRequests may be used from any thread.

#include "core/guarded.h"
#include "core/io_error.h"
#include "core/sys.h"
#include "core/thread.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillsong {

// The request a later launch sends; nothing is answered.
inline constexpr std::string_view show_request = "QUILLSONG_SHOW_V1";

// The timings of the protocol, shortened by tests.
struct SingleInstanceTimings {
    // How often the listener looks for a connection.
    std::chrono::milliseconds accept_poll{15};
    // How long one connection may take to deliver its request.
    std::chrono::milliseconds receive_timeout{100};
    // A later launch's attempts to reach a first instance that is still starting.
    int connect_attempts = 10;
    std::chrono::milliseconds connect_retry{20};
};

// The first 16 lower-case hexadecimal characters of the SHA-256 of the 40 bytes
// "Quillsong instance" NUL "quillsong-gui-v2" NUL uid (32 bits, little-endian).
std::string single_instance_key(std::uint32_t uid);

struct InstancePaths {
    std::filesystem::path lock_file;
    std::filesystem::path socket;
};
InstancePaths instance_paths(const std::filesystem::path &data_root, std::uint32_t uid);

// The show-request queue: holds at most one pending request; offering never waits, and an offer
// while one is pending is dropped.
class ShowRequests {
public:
    // True when the request was queued, false when one was already pending. Runs the waker
    // either way, so a sleeping event loop takes the request.
    bool offer() {
        const bool queued = !m_pending.exchange(true);
        m_waker.with_lock([](const std::function<void()> &waker) {
            if (waker)
                waker();
        });
        return queued;
    }
    // Takes the pending request, if any.
    bool take() { return m_pending.exchange(false); }
    // Installed by the event loop while it runs; it must only wake the loop.
    void set_waker(std::function<void()> waker) {
        m_waker.with_lock([&](std::function<void()> &slot) { slot = std::move(waker); });
    }

private:
    std::atomic<bool> m_pending{false};
    Guarded<std::function<void()>> m_waker;
};

// Held by the first instance for its whole run. Releasing it (or dropping it) stops and joins the
// listener, removes the socket it bound and lets the instance lock go; the lock file stays.
class InstanceGuard {
public:
    InstanceGuard(InstanceGuard &&other) noexcept;
    InstanceGuard &operator=(InstanceGuard &&other) noexcept;
    ~InstanceGuard();

    const std::filesystem::path &socket_path() const { return m_socket_path; }
    const std::shared_ptr<ShowRequests> &show_requests() const { return m_show_requests; }
    void release();

private:
    friend IoResult<std::optional<InstanceGuard>>
    check_single_instance(const std::filesystem::path &, const SingleInstanceTimings &);
    InstanceGuard() = default;

    std::filesystem::path m_socket_path;
    dev_t m_socket_device = 0;
    ino_t m_socket_inode = 0;
    sys::Fd m_lock;
    std::shared_ptr<ShowRequests> m_show_requests;
    std::unique_ptr<std::stop_source> m_stop;
    WorkerThread m_listener;
    bool m_released = true;
};

// The single-instance check of start-up, on an existing data root: prepares the data root
// (refusing one that is not a directory owned by the user, taking group and other write
// permission away), takes the instance lock and starts the listener. Nothing (an empty optional)
// when another instance holds the lock: the show request was sent (its outcome ignored) and the
// caller ends successfully.
IoResult<std::optional<InstanceGuard>>
check_single_instance(const std::filesystem::path &data_root,
                      const SingleInstanceTimings &timings = {});

// Asks the instance listening at socket_path to show its window. Retries a socket that is not
// there yet, refuses or is busy; any other failure returns at once.
IoResult<void> send_show_request(const std::filesystem::path &socket_path,
                                 const SingleInstanceTimings &timings = {});

// Removes a socket left at socket_path by an instance that ended without releasing its guard.
// Anything else at the path is refused and left in place.
IoResult<void> remove_stale_instance_socket(const std::filesystem::path &socket_path);

} // namespace quillsong
