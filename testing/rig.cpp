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
    const std::string path = std::string(rig != nullptr ? rig : "/tmp") + "/" + name + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        ADD_FAILURE() << "could not open " << path;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << what << " stayed busy for a minute";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RigLock::~RigLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace quillsong::testing
