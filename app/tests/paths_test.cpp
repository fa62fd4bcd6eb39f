/*
 * Exercises the application's data directory: how its path is chosen, which directories are
 * accepted or refused, how its size is counted and how it is emptied. Most cases run in a fixture
 * that points XDG_DATA_HOME into a temporary directory, because functions such as app_data_root
 * and uninstall_cleanup find the root from the environment. Two lock files beside the root tie
 * instances and removals together: an instance holds the lifecycle lock shared, while a removal
 * holds the transition lock as it waits for the lifecycle lock exclusively. Other processes are
 * played by flock commands that signal through a ready file.
 */
#include "app/paths.h"

#include "core/log.h"
#include "core/sys.h"
#include "testing/app/fake_launch_at_login.h"
#include "testing/background_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using namespace quillsong;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace qt = quillsong::testing;

namespace {

// Sets an environment variable for the lifetime of the guard.
class ScopedEnv {
public:
    // A null value unsets the variable for the guard's lifetime, which is not the same as setting
    // it to an empty string.
    ScopedEnv(const char *name, const char *value) : m_name(name) {
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive a change to the environment.
        if (const char *old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Guards on the same variable must end in the reverse order of their creation, or an outer
    // value would be overwritten by an inner one.
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    // A copy would restore the variable a second time, perhaps after a later guard had set it.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string m_name;
    // Empty when the variable was not set at all, so that the destructor unsets it again instead
    // of leaving an empty string.
    std::optional<std::string> m_old;
};

// Success becomes plain text as well, so a test that expects a refusal fails with a readable
// comparison instead of reading the error of a result that has none.
std::string error_of(const IoResult<fs::path> &result) {
    return result ? "no error" : result.error().display();
}

std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before tests compare them
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A data root under a temporary XDG_DATA_HOME.
class DataRootTest : public ::testing::Test {
public:
    // The fixture does not create this directory; the code under test has to cope with its
    // absence.
    fs::path share() const { return m_dir.path() / "share"; }
    fs::path root() const { return share() / "Quillsong"; }
    // The lock functions take a point in time, not a duration, so this is worked out anew at each
    // call and a slow earlier step does not eat into the wait.
    auto soon() const { return std::chrono::steady_clock::now() + 5s; }

    // Must stay declared before m_xdg, whose initialiser reads this path. Destruction runs in
    // reverse, so the environment is restored before the directory object goes.
    qt::TempDir m_dir;
    // The temporary string behind c_str() lives until the initialiser is finished, which is long
    // enough because setenv copies the value.
    ScopedEnv m_xdg{"XDG_DATA_HOME", (m_dir.path() / "share").c_str()};
    // Takes the place of the real login entry: tests preset its failure and installed state and
    // read back which calls were made.
    qt::FakeLaunchAtLogin m_launch;
};

} // namespace

TEST(DataRootPath, ComesFromAnAbsoluteXdgDataHomeOrTheHomeDirectory) {
    struct Case {
        const char *xdg;
        const char *home;
        std::string expected;
    };
    // A relative, empty or unset XDG_DATA_HOME falls back to .local/share under HOME. With
    // "relative/share" and "/home/u" the result is /home/u/.local/share/Quillsong, with no trace
    // of the relative path.
    const std::vector<Case> cases = {
        {"/data/share", "/home/u", "/data/share/Quillsong"},
        {"relative/share", "/home/u", "/home/u/.local/share/Quillsong"},
        {"", "/home/u", "/home/u/.local/share/Quillsong"},
        {nullptr, "/home/u", "/home/u/.local/share/Quillsong"},
    };
    for (const auto &c : cases) {
        // Both guards end with the loop body, so one case's environment does not leak into the
        // next.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(data_root_path().value(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST_F(DataRootTest, EnsureCreatesTheRootAndRefusesAnythingButARealDirectory) {
    EXPECT_EQ(app_data_root().value(), root());
    EXPECT_TRUE(fs::is_directory(root()));
    // A second call must accept the directory that the first one made.
    EXPECT_EQ(app_data_root().value(), root());

    // This remove works on a directory only while it is empty, so the root must not have gained
    // any content by now.
    fs::remove(root());
    fs::create_directory(m_dir.path() / "elsewhere");
    fs::create_directory_symlink(m_dir.path() / "elsewhere", root());
    // The link leads to a perfectly good directory. A check that followed links would accept it,
    // so the refusal shows that the root itself is inspected.
    EXPECT_EQ(error_of(ensure_data_root(root())),
              "refusing redirected or non-directory data root " + root().string());

    // Takes away the link and leaves its target in place, freeing the name for a regular file.
    fs::remove(root());
    qt::write_file(root(), "a file");
    // Just the start is compared, because the text after the colon describes the underlying
    // failure.
    EXPECT_TRUE(
        error_of(ensure_data_root(root()))
            .starts_with("could not create trusted data directory " + root().string() + ": "));
}

// A data directory behind a symbolic link (a dotfile manager, data on another disk) is the
// user's choice when the link and its directory are the user's and nobody else may write there.
TEST_F(DataRootTest, ALinkedParentOfTheUsersOwnIsAccepted) {
    struct Case {
        const char *name;
        // Runs after the link is in place and changes what the link leads to.
        std::function<void(const fs::path &target)> arrange;
        bool accepted;
    };
    // Write permission for the group or for others is what decides; read and search permission for
    // them does no harm.
    const std::vector<Case> cases = {
        {"private directory", [](const fs::path &t) { fs::permissions(t, fs::perms::owner_all); },
         true},
        {"readable by others",
         [](const fs::path &t) {
             fs::permissions(t, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
         },
         true},
        {"writable by the group",
         [](const fs::path &t) { fs::permissions(t, fs::perms::owner_all | fs::perms::group_all); },
         false},
        {"writable by others", [](const fs::path &t) { fs::permissions(t, fs::perms::all); },
         false},
        {"a file",
         [](const fs::path &t) {
             // The target is still empty here, so a plain remove is enough. The link then leads to
             // a regular file under the same name.
             fs::remove(t);
             qt::write_file(t, "x");
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = m_dir.path() / "disk" / "share";
        // Clears what the previous round left, including the root that an accepted case created in
        // the target. The link is dangling once its target is gone, and remove_all on share() then
        // deletes the link itself.
        fs::remove_all(m_dir.path() / "disk");
        fs::remove_all(share());
        fs::create_directories(target);
        fs::create_directory_symlink(target, share());
        c.arrange(target);
        auto parent = app_data_parent();
        if (c.accepted) {
            ASSERT_TRUE(parent.has_value()) << parent.error().display();
            // The parent comes back under the link's own path, not resolved to the directory on
            // the other side.
            EXPECT_EQ(*parent, share());
            // Taking the lock goes further than checking the parent: it also creates the root,
            // which must appear in the link's target.
            auto lock = lock_app_data_shared(soon());
            ASSERT_TRUE(lock.has_value()) << lock.error().display();
            EXPECT_TRUE(fs::is_directory(target / "Quillsong"));
        } else {
            ASSERT_FALSE(parent.has_value());
            // A link to a file already fails where the directory is created.
            if (std::string_view(c.name) != "a file") {
                EXPECT_EQ(parent.error().display(),
                          "refusing redirected or non-directory app-data parent " +
                              share().string());
            }
        }
    }
    // Giving files away needs root. The cases above have already run, so the test ends here as
    // passed instead of being marked as skipped.
    if (::geteuid() != 0)
        return;
    // A link or a directory of another user stays refused.
    for (const bool link_of_another : {true, false}) {
        SCOPED_TRACE(link_of_another ? "link of another user" : "directory of another user");
        const fs::path target = m_dir.path() / "disk" / "share";
        fs::remove_all(m_dir.path() / "disk");
        fs::remove_all(share());
        fs::create_directories(target);
        // Private permissions rule out the writable-by-others refusal, leaving ownership as the
        // one thing wrong.
        fs::permissions(target, fs::perms::owner_all);
        fs::create_directory_symlink(target, share());
        // lchown changes the link itself, while chown is applied to the directory. Each round
        // therefore has exactly one of the two owned by the other user.
        if (link_of_another)
            ASSERT_EQ(::lchown(share().c_str(), 4242, 4242), 0);
        else
            ASSERT_EQ(::chown(target.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(app_data_parent().has_value());
    }
}

TEST_F(DataRootTest, ARootOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the root to another user needs root";
    // Made by hand instead of through app_data_root, so that the owner can be changed before the
    // code under test first looks at it.
    fs::create_directories(root());
    ASSERT_EQ(::chown(root().c_str(), 4242, 4242), 0);
    EXPECT_EQ(error_of(ensure_data_root(root())),
              "untrusted Quillsong app-data directory " + root().string());
}

TEST_F(DataRootTest, TrustedSubdirectoriesArePlainNamesAndRealDirectories) {
    const fs::path base = app_data_root().value();
    // Both levels are missing at this point, so one call has to create webview and then settings
    // inside it.
    auto made = trusted_data_dir(base, "webview/settings");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, base / "webview" / "settings");
    EXPECT_TRUE(fs::is_directory(*made));
    // Asking again for directories that already exist is not an error.
    EXPECT_TRUE(trusted_data_dir(base, "webview/settings"));

    fs::create_directory(m_dir.path() / "elsewhere");
    fs::create_directory_symlink(m_dir.path() / "elsewhere", base / "linked");
    const std::string components =
        "trusted data subdirectory must contain only normal relative components: ";
    struct Case {
        fs::path root;
        fs::path relative;
        std::string error;
    };
    // The rule is about the components as written, not about where they lead: "./webview" would
    // stay inside the root and is still refused. With "linked/overlay" the error names the link
    // and not overlay, so the walk stops at the first bad component. The last case puts the same
    // link in the place of the root.
    const std::vector<Case> cases = {
        {base, "../outside", components + "../outside"},
        {base, "webview/../../outside", components + "webview/../../outside"},
        {base, "/tmp/absolute", components + "/tmp/absolute"},
        {base, "./webview", components + "./webview"},
        {base, "", "trusted data subdirectory cannot be empty"},
        {"relative/root", "webview", "trusted data root must be absolute: relative/root"},
        {base, "linked/overlay",
         "refusing untrusted data directory " + (base / "linked").string() +
             ": the path is a redirect or is not a directory"},
        {base / "linked", "overlay",
         "refusing untrusted data directory " + (base / "linked").string() +
             ": the path is a redirect or is not a directory"},
    };
    for (const auto &c : cases) {
        auto refused = trusted_data_dir(c.root, c.relative);
        ASSERT_FALSE(refused) << c.relative;
        EXPECT_EQ(refused.error().display(), c.error);
    }
    // Neither of the two cases that go through the link may have created overlay behind it before
    // refusing.
    EXPECT_TRUE(fs::is_empty(m_dir.path() / "elsewhere"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "outside"));
}

TEST_F(DataRootTest, DirectorySizeCountsRegularFilesOnlyAndNeverFollowsLinks) {
    const fs::path base = app_data_root().value();
    // Directories add nothing of their own, so a fresh root measures zero.
    EXPECT_EQ(directory_size(base), 0u);
    qt::write_file(base / "settings.toml", std::string(100, 's'));
    fs::create_directories(base / "models" / "small");
    qt::write_file(base / "models" / "small" / "weights", std::string(5000, 'w'));
    // Each outside file is 1048576 bytes, so following either link would swamp the expected total.
    qt::write_file(m_dir.path() / "large", std::string(1 << 20, 'l'));
    fs::create_directory(m_dir.path() / "outside");
    qt::write_file(m_dir.path() / "outside" / "big", std::string(1 << 20, 'b'));
    fs::create_symlink(m_dir.path() / "large", base / "link-to-large");
    fs::create_directory_symlink(m_dir.path() / "outside", base / "models" / "link-to-dir");
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    // 100 bytes of settings plus 5000 of weights; the two links and the fifo add nothing.
    EXPECT_EQ(directory_size(base), 5100u);
    EXPECT_EQ(directory_size(base / "models"), 5000u);
    // A missing path gives zero, and so does a path that names a file, even one of 100 bytes.
    EXPECT_EQ(directory_size(base / "missing"), 0u);
    EXPECT_EQ(directory_size(base / "settings.toml"), 0u);
}

TEST_F(DataRootTest, RemovalEmptiesTheRootAndNeverFollowsLinks) {
    const fs::path base = app_data_root().value();
    qt::write_file(base / "settings.toml", "x");
    fs::create_directories(base / "models" / "small" / "deep");
    qt::write_file(base / "models" / "small" / "deep" / "weights", "w");
    fs::create_directory(m_dir.path() / "outside");
    qt::write_file(m_dir.path() / "outside" / "keep", "k");
    fs::create_directory_symlink(m_dir.path() / "outside", base / "link-to-outside");
    // One link sits directly in the root and another two levels down, so both the top level and
    // the recursion are tested against following links.
    fs::create_directory(base / "models" / "linkdir");
    fs::create_directory_symlink(m_dir.path() / "outside", base / "models" / "linkdir" / "l");
    m_launch.installed = true;
    // Capturing has to begin before the removal, which writes its record while it runs.
    log::CaptureRecords records;

    auto removed = uninstall_cleanup(m_launch, 5s);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_TRUE(fs::is_empty(base));
    EXPECT_EQ(qt::read_file(m_dir.path() / "outside" / "keep"), "k");
    // A single false means that the login entry was switched off exactly once and never switched
    // on.
    EXPECT_EQ(m_launch.calls, std::vector<bool>{false});
    EXPECT_FALSE(m_launch.installed);
    EXPECT_TRUE(
        records.contains(log::Level::Info, "removing " + base.string() + " at the user's request"));
    // The root stays as an empty directory and the lock files lie beside it, so emptying the root
    // cannot delete a lock that is in use. The dots sort before the capital Q.
    EXPECT_EQ(names_in(share()),
              (std::vector<std::string>{".quillsong-data-lifecycle.lock",
                                        ".quillsong-data-transition.lock", "Quillsong"}));
}

TEST_F(DataRootTest, RemovalRefusesBeforeDeletingAnything) {
    struct Case {
        std::string name;
        // The lambdas reach the fixture through a DataRootTest reference, which is why its members
        // are public; protected access would not allow that from the derived test class.
        std::function<fs::path(DataRootTest &)> arrange; // returns the executable's path
        std::function<std::string(DataRootTest &)> error;
    };
    // Four refusals, each with its own message: the fake's failure, an executable below the root,
    // an executable directly in the root, and a root that is a link.
    const std::vector<Case> cases = {
        {"launch at login cannot be turned off",
         [](DataRootTest &t) {
             t.m_launch.failure = "the autostart entry is read-only";
             return fs::path("/usr/bin/quillsong");
         },
         [](DataRootTest &) {
             return std::string("Could not disable launch at login: the autostart entry is "
                                "read-only");
         }},
        {"the application lives in the data root",
         [](DataRootTest &t) {
             fs::create_directories(t.root() / "bin");
             return t.root() / "bin" / "quillsong";
         },
         [](DataRootTest &t) {
             return "refusing to remove the application directory " + (t.root() / "bin").string();
         }},
        {"the application directory is the data root",
         [](DataRootTest &t) { return t.root() / "quillsong"; },
         [](DataRootTest &t) {
             return "refusing to remove the application directory " + t.root().string();
         }},
        {"the data root is a link",
         [](DataRootTest &t) {
             fs::remove_all(t.root());
             fs::create_directory_symlink(t.m_dir.path() / "target", t.root());
             return fs::path("/usr/bin/quillsong");
         },
         [](DataRootTest &t) {
             return "refusing redirected or non-directory data root " + t.root().string();
         }},
    };
    fs::create_directory(m_dir.path() / "target");
    qt::write_file(m_dir.path() / "target" / "keep", "k");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a real root holding one file, with the fake's failure, state and
        // call list cleared, since an earlier case may have changed them.
        fs::remove_all(root());
        fs::create_directories(root());
        qt::write_file(root() / "settings.toml", "x");
        m_launch.failure.reset();
        m_launch.installed = true;
        m_launch.calls.clear();
        const fs::path exe = c.arrange(*this);
        auto removed = remove_app_data(soon(), m_launch, exe);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), c.error(*this));
        // A refused removal changed nothing, the login entry included.
        EXPECT_TRUE(m_launch.installed);
        // Where the fake was not told to fail, the refusal must come before the login entry is
        // even asked to change.
        if (!m_launch.failure) {
            EXPECT_TRUE(m_launch.calls.empty());
        }
        // Through the link, the root shows the target's file.
        EXPECT_TRUE(fs::exists(root() / (fs::is_symlink(root()) ? "keep" : "settings.toml")));
    }
    // The last case left the root as a link, so this removes the link and must not reach the
    // target's file.
    fs::remove(root());
    EXPECT_EQ(qt::read_file(m_dir.path() / "target" / "keep"), "k");

    // A sibling whose name merely starts with the root's name is not inside it.
    fs::create_directories(root());
    fs::create_directories(share() / "Quillsong2");
    // The fake's failure was cleared in the later rounds, so nothing but the executable's path
    // could cause a refusal here.
    auto removed = remove_app_data(soon(), m_launch, share() / "Quillsong2" / "quillsong");
    EXPECT_TRUE(removed) << removed.error();
}

TEST_F(DataRootTest, AMissingRootIsCreatedAndAnEmptyRootRemovesCleanly) {
    // Nothing has created the data directory or its parent yet, so the removal has to make them
    // before it can lock and empty them.
    auto removed = remove_app_data(soon(), m_launch, "/usr/bin/quillsong");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(fs::is_empty(root()));
}

// An entry that cannot be removed is reported with what is left, while everything else goes;
// the log that the removal itself writes must not come back in the emptied root.
TEST_F(DataRootTest, WhatCannotBeRemovedIsNamedAndTheLogStaysGone) {
    const fs::path base = app_data_root().value();
    // Log records go to /dev/null for the length of the test instead of into its output.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::set_stderr_fd(devnull);
    log::start_file_logging(base);
    log::info("quillsong_app", "running");
    // The record must have reached the disk before the next check looks for the file.
    ASSERT_TRUE(log::flush_file_logging());
    ASSERT_TRUE(fs::exists(base / "quillsong.log"));
    fs::create_directories(base / "stuck" / "inner");
    for (const char *name : {"a", "b", "c", "totals.json", "settings.toml"})
        qt::write_file(base / name, name);
    const std::string stuck = (base / "stuck").string();
    // Refuses to open the stuck directory and nothing else. A permission bit would not do, because
    // root ignores it.
    sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
        return call == sys::Call::Open && subject == stuck
                   ? std::optional<sys::Fault>(sys::Fault{EACCES, std::nullopt})
                   : std::nullopt;
    });

    auto removed = remove_app_data(soon(), m_launch, "/usr/bin/quillsong");
    // Written once the root has been emptied; if file logging were still on, this record could
    // bring quillsong.log back.
    log::warn("quillsong_app", "a record after the removal");
    // The logger lets go of the descriptor before it is closed, so that no record goes to a number
    // that has been reused.
    log::set_stderr_fd(-1);
    ::close(devnull);

    ASSERT_FALSE(removed);
    // The stuck path appears twice: first in the list of what is left, then in the brackets next
    // to its own error.
    EXPECT_EQ(removed.error(), fmt::format("some app data could not be removed: {} ({}: {})", stuck,
                                           stuck, IoError::from_errno(EACCES).display()));
    EXPECT_EQ(names_in(base), std::vector<std::string>{"stuck"});
    EXPECT_FALSE(log::file_logging_enabled());
}

TEST_F(DataRootTest, RemovalWaitsForARunningInstanceAndThenGivesUp) {
    // Also creates the parent directory, which flock needs before it can open the lock file there.
    const fs::path base = app_data_root().value();
    qt::write_file(base / "settings.toml", "x");
    const fs::path ready = m_dir.path() / "ready";
    // The shell command runs once flock has the shared lock, so the ready file proves that the
    // lock is held. The sleep then keeps it held.
    qt::BackgroundProcess instance({"flock", "-s",
                                    (share() / ".quillsong-data-lifecycle.lock").string(), "-c",
                                    "touch '" + ready.string() + "'; exec sleep 60"});
    ASSERT_TRUE(qt::wait_for_file(ready));

    auto removed =
        remove_app_data(std::chrono::steady_clock::now() + 300ms, m_launch, "/usr/bin/quillsong");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "could not obtain exclusive app-data lock: timed out waiting for "
                               "the exclusive app-data lifecycle lock");
    EXPECT_TRUE(fs::exists(base / "settings.toml"));
    // The login entry is left alone too, so a removal that gives up in the wait has had no effect.
    EXPECT_TRUE(m_launch.calls.empty());

    // Another instance may start beside the running one.
    EXPECT_TRUE(lock_app_data_shared(soon()));
}

// An instance that starts while a removal waits queues behind the removal.
TEST_F(DataRootTest, AnInstanceStartingDuringARemovalWaitsForIt) {
    ASSERT_TRUE(app_data_root().has_value());
    // Must stay alive to the end of the test, as it is what keeps the removal below waiting.
    auto running = lock_app_data_shared(soon());
    ASSERT_TRUE(running);
    const fs::path ready = m_dir.path() / "ready";
    // A removal from another process holds the transition lock while it waits for the running
    // instance's shared lock to go.
    qt::BackgroundProcess removal(
        {"flock", (share() / ".quillsong-data-transition.lock").string(), "-c",
         "touch '" + ready.string() + "'; flock '" +
             (share() / ".quillsong-data-lifecycle.lock").string() + "' sleep 60"});
    // The ready file is touched between the two locks, since the inner flock cannot finish while
    // the shared lock is held.
    ASSERT_TRUE(qt::wait_for_file(ready));
    // The lifecycle lock alone would let another shared holder in at once. The transition lock is
    // what stops new instances from keeping a waiting removal out for good.
    auto starting = lock_app_data_shared(std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(starting);
    EXPECT_EQ(starting.error().display(),
              "timed out waiting for the app-data lifecycle transition lock");
}

// The command-line removal first waits for any removal in progress; when that wait ends at the
// deadline, nothing is touched.
TEST_F(DataRootTest, UninstallGivesUpWhenAnotherRemovalKeepsTheTransitionLock) {
    const fs::path base = app_data_root().value();
    qt::write_file(base / "settings.toml", "x");
    m_launch.installed = true;
    const fs::path ready = m_dir.path() / "ready";
    qt::BackgroundProcess removal({"flock", (share() / ".quillsong-data-transition.lock").string(),
                                   "-c", "touch '" + ready.string() + "'; exec sleep 60"});
    ASSERT_TRUE(qt::wait_for_file(ready));

    auto removed = uninstall_cleanup(m_launch, 1s);
    ASSERT_FALSE(removed);
    // The message names the migration, which shows that this step comes first and needs the
    // transition lock itself.
    EXPECT_EQ(removed.error(), "could not migrate legacy app data before cleanup: timed out "
                               "waiting for the app-data lifecycle transition lock");
    EXPECT_TRUE(fs::exists(base / "settings.toml"));
    EXPECT_TRUE(m_launch.calls.empty());
}
