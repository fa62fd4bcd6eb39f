/*
 * Checks that a second start on the same data root hands over to the first. check_single_instance
 * gives the first caller an InstanceGuard that listens on a Unix socket; a later caller sends it a
 * fixed 17-byte request and gets back an empty optional, and the guard's holder picks the request
 * up from show_requests(). Both sides run inside the test process, with the real sender or a raw
 * socket client as the later launch. Other tests cover what stands in the way at the path, the
 * rights on the data root, the release, and a listener that is absent or stuck.
 */
#include "app/lifecycle/single_instance.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillsong::check_single_instance;
using quillsong::instance_paths;
using quillsong::InstanceGuard;
using quillsong::send_show_request;
using quillsong::single_instance_key;
using quillsong::SingleInstanceTimings;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;

// The keys are written out and not recomputed, so any change to the hashed bytes or to how the
// user id enters them shows here. Each key is 16 hexadecimal digits.
TEST(SingleInstanceKey, HashesTheFortyBytesWithTheUserId) {
    EXPECT_EQ(single_instance_key(0), "4ccdf5895ecb7584");
    EXPECT_EQ(single_instance_key(1000), "3f9edc21dbf630ae");
    EXPECT_EQ(single_instance_key(501), "acdaa4decc4b7efc");
}

// A client that talks to the listener byte by byte, as no real launch would.
class RawClient {
public:
    explicit RawClient(const fs::path &socket) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed because copy() writes no terminating null: the path must be shorter than
        // sun_path, so that a zero byte follows it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.native().copy(address.sun_path, socket.native().size());
        m_connected =
            ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    // Closing matters to the tests: leaving a client's block ends the connection, so the listener
    // sees the end of a request that is too short.
    ~RawClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // A listener that already closed the connection must fail the write, not end the test.
    void send(const std::string &bytes) {
        (void)!::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

class SingleInstance : public ::testing::Test {
protected:
    InstanceGuard take_instance() {
        // Two layers: the outer one carries an error if the check itself failed, the inner one is
        // empty if another instance already runs. Call this only where the start should succeed.
        // ASSERT cannot be used here, as it needs a function returning void.
        auto checked = check_single_instance(m_root);
        EXPECT_TRUE(checked.has_value()) << checked.error().display();
        EXPECT_TRUE(checked.has_value() && checked->has_value());
        return std::move(**checked);
    }

    // Whether a show request arrives within a generous deadline.
    static bool show_arrives(const InstanceGuard &guard) {
        // Returns at the first request found, so the full 5 seconds pass only when none comes.
        // take() consumes the request it reports.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (guard.show_requests()->take())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Whether a show request is pending after the listener had ample time for the connection.
    static bool show_pending_after_settling(const InstanceGuard &guard) {
        // An absence cannot be polled for, so the whole time is waited out before the single look.
        // That look also clears what it finds, leaving nothing over for the next check.
        std::this_thread::sleep_for(400ms);
        return guard.show_requests()->take();
    }

    TempDir m_dir;
    // Not created here: a test that needs the directory beforehand makes it, the others leave that
    // to check_single_instance.
    fs::path m_root = m_dir / "Quillsong";
};

TEST_F(SingleInstance, ASecondCheckSendsTheShowRequestAndEnds) {
    InstanceGuard first = take_instance();
    auto second = check_single_instance(m_root);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    // A success without a guard: the check worked, and this caller is not the first instance.
    EXPECT_FALSE(second->has_value());
    EXPECT_TRUE(show_arrives(first));
    // The request was consumed by show_arrives, and the second check must have sent no more than
    // one.
    EXPECT_FALSE(first.show_requests()->take());
}

TEST_F(SingleInstance, OnlyTheExactRequestCounts) {
    InstanceGuard guard = take_instance();
    {
        // Each client lives in its own block so that its connection is closed before the outcome
        // is checked.
        RawClient client(guard.socket_path());
        ASSERT_TRUE(client.connected());
        client.send("QUILLSONG_SHOW_V1\n");
    }
    // The first 17 bytes are right, so a listener that stopped reading there would wrongly accept
    // this.
    EXPECT_FALSE(show_pending_after_settling(guard)) << "18 bytes with a line feed";
    {
        RawClient client(guard.socket_path());
        client.send("QUILLSONG_SHOW_V");
    }
    EXPECT_FALSE(show_pending_after_settling(guard)) << "16 bytes";
    {
        RawClient client(guard.socket_path());
        client.send("QUILLSONG_SHOW_V2");
    }
    EXPECT_FALSE(show_pending_after_settling(guard)) << "other bytes";
    {
        // A stream socket keeps no message boundaries. The pause makes it likely that the halves,
        // 10 and 7 bytes, are read separately, so the listener has to gather them. Coming last,
        // this also shows that the three refused clients did not stop it.
        RawClient client(guard.socket_path());
        client.send("QUILLSONG_");
        std::this_thread::sleep_for(50ms);
        client.send("SHOW_V1");
    }
    EXPECT_TRUE(show_arrives(guard)) << "a request split into two writes";
}

TEST_F(SingleInstance, ASilentClientIsDroppedAndTheNextServed) {
    InstanceGuard guard = take_instance();
    // Stays connected and says nothing until the test ends, so the real request below arrives only
    // if this client does not hold up the listener for good.
    RawClient silent(guard.socket_path());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(send_show_request(guard.socket_path()).has_value());
    EXPECT_TRUE(show_arrives(guard));
}

TEST_F(SingleInstance, RapidRequestsLeaveAtMostOnePending) {
    InstanceGuard guard = take_instance();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(send_show_request(guard.socket_path()).has_value());
    // All ten connections should be dealt with before the first take; one handled between the two
    // takes would leave a second request pending.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(guard.show_requests()->take());
    EXPECT_FALSE(guard.show_requests()->take());
}

TEST_F(SingleInstance, ARegularFileAtTheSocketPathIsRefusedAndKept) {
    fs::create_directories(m_root);
    // Computed with the same root and user id as the check uses, so the file stands exactly where
    // the socket would go.
    const fs::path socket = instance_paths(m_root, ::getuid()).socket;
    write_file(socket, "not a socket");
    auto checked = check_single_instance(m_root);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(),
              "refusing to replace non-socket instance endpoint " + socket.string());
    // The refusal must come before anything is deleted or overwritten.
    EXPECT_EQ(read_file(socket), "not a socket");
    // The lock was let go with the failure: the next start is not told another instance runs.
    fs::remove(socket);
    EXPECT_TRUE(check_single_instance(m_root).value().has_value());
}

TEST_F(SingleInstance, TheDataRootLosesGroupAndOtherWrite) {
    fs::create_directories(m_root);
    ::chmod(m_root.c_str(), 0777);
    // The rights are set with chmod above because the umask may narrow those of a newly created
    // directory.
    InstanceGuard guard = take_instance();
    struct stat st {};
    ASSERT_EQ(::lstat(m_root.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so none of them may be left. From 0777 the
    // group and others lose reading and searching along with writing.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SingleInstance, ADataRootOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a directory's owner needs root";
    fs::create_directories(m_root);
    // The test runs as root at this point, so 12345 is a different user.
    ASSERT_EQ(::chown(m_root.c_str(), 12345, 12345), 0);
    auto checked = check_single_instance(m_root);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(),
              "untrusted Quillsong app-data directory " + m_root.string());
}

TEST_F(SingleInstance, ReleaseRemovesItsSocketAndKeepsTheLockFile) {
    const auto paths = instance_paths(m_root, ::getuid());
    {
        // The guard is released by its destructor at the end of this block.
        InstanceGuard guard = take_instance();
        EXPECT_TRUE(fs::is_socket(paths.socket));
    }
    EXPECT_FALSE(fs::exists(paths.socket));
    EXPECT_TRUE(fs::is_regular_file(paths.lock_file));
    // A lock file left behind does not block a start: what counts is the lock held on it, not that
    // it exists.
    EXPECT_TRUE(check_single_instance(m_root).value().has_value());
}

// After the data was removed under a running instance, a newer instance binds a new socket at the
// same path; the older instance's release must leave that socket alone.
TEST_F(SingleInstance, ReleaseLeavesANewerInstancesSocketAlone) {
    const auto paths = instance_paths(m_root, ::getuid());
    InstanceGuard older = take_instance();
    // With both files gone, the next start creates new ones, and the older guard's lock does not
    // cover the new lock file. That is how two guards can exist at once here.
    fs::remove(paths.socket);
    fs::remove(paths.lock_file);
    InstanceGuard newer = take_instance();
    older.release();
    ASSERT_TRUE(fs::is_socket(paths.socket));
    // A socket file alone would not prove much; the request shows that the newer instance still
    // answers behind it.
    ASSERT_TRUE(send_show_request(paths.socket).has_value());
    EXPECT_TRUE(show_arrives(newer));
}

TEST(SingleInstanceShowRequest, NoListenerGivesUpAfterTheAttempts) {
    TempDir dir;
    SingleInstanceTimings quick;
    // Shortens the pause between attempts so that running through them takes little time.
    quick.connect_retry = 1ms;
    // Nothing was ever bound at this path, so connecting fails because the file does not exist,
    // and that error is what the caller gets.
    auto sent = send_show_request(dir / ".i-none.s", quick);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), quillsong::IoErrorKind::NotFound);
}

// A first instance that listens but never accepts (stopped, or hung) fills its backlog: a later
// launch gives up after its attempts instead of waiting in connect for ever.
TEST(SingleInstanceShowRequest, AListenerThatNeverAcceptsIsGivenUpOn) {
    TempDir dir;
    const fs::path path = dir / ".i-stuck.s";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, path.native().size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    // The system may still admit a connection with a backlog of 0, so the loop below connects
    // until it is turned away and relies on no fixed number.
    ASSERT_EQ(::listen(listener, 0), 0);
    // Connections nobody accepts, until the backlog is full.
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that a full backlog fails the connect at once; a blocking socket would
        // hang the test right here.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    SingleInstanceTimings quick;
    quick.connect_retry = 1ms;
    // Runs on another thread so that the test can put a limit of 10 seconds on a call that might
    // never return.
    auto sending = std::async(std::launch::async, [&] { return send_show_request(path, quick); });
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "the launch waited in connect";
    const auto sent = sending.get();
    ASSERT_FALSE(sent.has_value());
    // The error is that of a full backlog, unlike NotFound for a missing socket, so the caller can
    // tell a stuck instance from an absent one.
    EXPECT_EQ(sent.error().kind(), quillsong::IoErrorKind::WouldBlock) << sent.error().display();
    for (const int fd : waiting)
        ::close(fd);
    ::close(listener);
}

} // namespace
