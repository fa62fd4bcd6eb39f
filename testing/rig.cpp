/*
 * Serialises test processes through an flock on a file whose path either constructor builds and
 * hands to acquire. The lock lives as long as the descriptor in m_fd, so closing it in the
 * destructor is the release.
 */
#include "testing/rig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quillsong::testing {

bool running_under_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

RigLock::RigLock(const std::string &name, const std::string &what) {
    const char *rig = std::getenv("QUILLSONG_RIG_DIR");
    acquire(std::string(rig != nullptr ? rig : "/tmp") + "/" + name + ".lock", what);
}

RigLock::RigLock(const std::string &folder, const std::string &name, const std::string &what) {
    acquire(folder + "/" + name + ".lock", what);
}

void RigLock::acquire(const std::string &path, const std::string &what) {
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        FAIL() << "could not open " << path;
    const auto deadline = std::chrono::steady_clock::now() + rig_lock_deadline;
    // flock belongs to the opened file, so two locks on one path exclude each other even within
    // one process. Non-blocking tries let the wait end at the deadline.
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(m_fd);
            m_fd = -1;
            FAIL() << what << " stayed busy for " << rig_lock_deadline.count() << " minutes";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RigLock::~RigLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace quillsong::testing
