/*
 * Turns a stop request or a notify call into a readable eventfd, opened non-blocking so that
 * draining an empty one returns at once.
 */
#include "core/stop_wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quillsong {
namespace {

void write_one(int fd) {
    const std::uint64_t one = 1;
    if (fd >= 0)
        (void)!::write(fd, &one, sizeof one);
}

} // namespace

StopWakeup::StopWakeup(std::stop_token stop) : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // If stop was requested already, the callback runs during this construction, so fd() starts
    // out readable.
    m_callback.emplace(std::move(stop), [fd = m_fd] { write_one(fd); });
}

StopWakeup::~StopWakeup() {
    m_callback.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void StopWakeup::notify() const {
    write_one(m_fd);
}

void StopWakeup::drain() const {
    std::uint64_t count = 0;
    if (m_fd >= 0)
        (void)!::read(m_fd, &count, sizeof count);
}

} // namespace quillsong
