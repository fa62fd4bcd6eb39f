#pragma once

// What every test rig shares: the CI switch that turns a missing rig into a failure, and an
// exclusive hold on something one rig offers to test processes running in parallel.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillsong::testing {

bool running_under_ci();

// Skips the test when the rig is missing, or fails it when CI=true: CI must never pass a test
// that did not run. `missing` is an optional<string> naming why the rig cannot be used.
#define QUILLSONG_REQUIRE_RIG(missing)                                                             \
    do {                                                                                           \
        if (auto quillsong_missing_ = (missing)) {                                                 \
            if (::quillsong::testing::running_under_ci())                                          \
                FAIL() << *quillsong_missing_;                                                     \
            GTEST_SKIP() << *quillsong_missing_;                                                   \
        }                                                                                          \
    } while (0)

// How long a test waits for a rig's shared resource before it fails. Every other holder may be
// ahead of it in the queue, each for as long as its test takes, so this is far above any such
// queue; it still ends before CTest's own timeout of ten minutes, so that the failure names the
// resource rather than being a bare timeout.
inline constexpr std::chrono::minutes rig_lock_deadline{8};

// Exclusive use of one shared resource of a rig across test processes, through a lock file in
// the rig's directory; waits up to rig_lock_deadline, then fails the test fatally without holding
// the resource (construct it under ASSERT_NO_FATAL_FAILURE, so that the test stops before it
// touches what another test holds).
class RigLock {
public:
    // `name` names the lock file in the test's rig directory; `what` is said in the failure.
    RigLock(const std::string &name, const std::string &what);
    // The same in `folder`: for a resource of a rig shared beyond the test's own rig directory.
    RigLock(const std::string &folder, const std::string &name, const std::string &what);
    ~RigLock();
    RigLock(const RigLock &) = delete;
    RigLock &operator=(const RigLock &) = delete;

private:
    void acquire(const std::string &path, const std::string &what);
    int m_fd = -1;
};

} // namespace quillsong::testing
