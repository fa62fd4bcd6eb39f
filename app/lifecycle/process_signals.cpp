/*
 * Carries SIGTERM and SIGINT from the handler through one eventfd to a watcher thread, where
 * ordinary code may run. Installing creates the eventfd, so it has to come before the watcher
 * starts; a watcher that finds no descriptor returns at once.
 */
#include "app/lifecycle/process_signals.h"

#include "core/stop_wakeup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace quillsong {
namespace {

// Written by the handler, read by the watcher. -1 until the handlers are installed.
std::atomic<int> g_signal_fd{-1};
// The handler may interrupt any thread, so an atomic built on a lock could deadlock there.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_quit_signal(int) {
    // The write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = g_signal_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    errno = saved;
}

} // namespace

void ensure_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free descriptor, which is this one: the lower ones are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

IoResult<void> install_quit_signal_handlers() {
    if (g_signal_fd.load() < 0) {
        // Non-blocking, so the handler's write can never hang the thread it interrupted.
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            return fail(IoError::from_errno(errno, "eventfd for quit signals"));
        g_signal_fd.store(fd);
    }
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted calls that can be restarted go on by themselves; poll is not one of them, hence
    // the EINTR check in the watcher.
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGTERM, SIGINT}) {
        if (::sigaction(signal_number, &action, nullptr) != 0)
            return fail(IoError::from_errno(errno, "sigaction"));
    }
    return {};
}

void run_quit_signal_watcher(std::stop_token stop, const std::function<void()> &on_quit) {
    const int signal_fd = g_signal_fd.load();
    const StopWakeup wakeup(stop);
    if (signal_fd < 0 || wakeup.fd() < 0)
        return;
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> waits{pollfd{signal_fd, POLLIN, 0}, pollfd{wakeup.fd(), POLLIN, 0}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Reading an eventfd returns the sum and resets it to zero: three signals before this read
        // give a count of 3 and one call.
        std::uint64_t count = 0;
        if ((waits[0].revents & POLLIN) != 0 &&
            ::read(signal_fd, &count, sizeof count) == sizeof count && !stop.stop_requested())
            on_quit();
    }
}

} // namespace quillsong
