/*
 * Installs, recovers and relaunches app updates against real bundles on disk, then judges each
 * result by which version verifies at the install path and which of the staged, old and record
 * entries remain. The release script's two bundles are built and signed once, and the transaction
 * cases copy them into a fresh folder. Installs are stopped through step callbacks or injected
 * system call faults, in a forked child where a crash is needed, and recovery then runs on what is
 * left. The relaunch cases run the generated shell script against sleeping child processes and
 * read a marker file written by the started program.
 */
#include "app/update/update_transaction.h"

#include "app/tests/update_test_support.h"
#include "app/update/app_bundle.h"
#include "app/update/update_preflight.h"
#include "app/update/update_recovery.h"
#include "core/log.h"
#include "core/own_environment.h"
#include "core/sys.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

using namespace quillsong;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using quillsong::update_test::make_test_release;
using quillsong::update_test::TestSigningKey;
using quillsong::update_test::untar;
namespace fs = std::filesystem;

namespace {

// Two releases made by the release script, shared by every case: each case copies its bundles.
// Public, so that the cases' tables can prepare the fixture's paths.
class UpdateTransactionTest : public ::testing::Test {
public:
    // Runs once, before the first case of the fixture. The key has to exist before the loop, since
    // it signs both releases, and the same key later supplies the trust that the cases verify
    // against.
    static void SetUpTestSuite() {
        s_key = new TestSigningKey;
        s_releases = new TempDir;
        for (const char *version : {"1.2.1", "1.2.2"}) {
            // Each version gets its own folder because make_test_release puts its input under out
            // and deletes it afterwards, and because both archives unpack to the same folder name,
            // Quillsong.
            const fs::path out = s_releases->path() / version;
            fs::create_directories(out);
            untar(make_test_release(*s_key, version, out, "https://127.0.0.1:1"), out / "unpacked");
        }
    }
    static void TearDownTestSuite() {
        delete s_releases;
        delete s_key;
    }

    // Only the empty Apps folder and the path names are prepared here; each case decides what is
    // installed or left over. The three dot names must be the ones the installer and recovery use,
    // or leftovers() would look in the wrong place and report nothing.
    void SetUp() override {
        m_apps = m_dir.path() / "Apps";
        fs::create_directories(m_apps);
        m_installed = m_apps / "Quillsong";
        m_staged = m_apps / ".Quillsong-update-staged";
        m_old = m_apps / ".Quillsong-update-old";
        m_record = m_apps / ".Quillsong-update-transaction.json";
    }

    // Links are copied as links rather than followed. No overwrite option is given, so fs::copy
    // throws when a file already exists at the target; cases that loop must clear the target
    // first.
    static void copy_release(const std::string &version, const fs::path &to) {
        fs::copy(s_releases->path() / version / "unpacked/Quillsong", to,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // A bundle signed by someone else.
    static void copy_foreign(const fs::path &to) {
        // Only the signature is replaced: files and manifest remain those of 1.2.1. The new
        // signature is valid for the manifest and names the other key's id, so the signer is the
        // one thing that sets this bundle apart.
        copy_release("1.2.1", to);
        const TestSigningKey other;
        write_file(to / "bundle.sig", other.detached(read_file(to / "bundle.json")));
    }
    // The unpacked image of version, as the install worker would have it.
    fs::path mount(const std::string &version) {
        // Returns the folder that holds Quillsong, not the bundle itself. A second call for the
        // same version in one test needs the earlier folder removed, because copy_release does not
        // overwrite.
        const fs::path point = m_dir.path() / ("mount-" + version);
        fs::create_directories(point);
        copy_release(version, point / "Quillsong");
        return point;
    }
    // Which version the bundle at path is, when it verifies as a whole bundle of one of the two.
    static std::string whole_version(const fs::path &path) {
        // Never set, so no verification here is cut short by a quit request, even in the test that
        // sets m_quit.
        const std::atomic<bool> quit{false};
        // The expected version is part of the check, so a whole 1.2.2 bundle fails the first round
        // and is named by the second. A partial or foreign bundle passes neither.
        for (const char *version : {"1.2.1", "1.2.2"})
            if (verify_update_bundle(path, version, s_key->trust(), quit))
                return version;
        return "neither";
    }
    // Uses lstat so that a link counts as present even when its target is missing. With a plain
    // existence test, the dangling staged link case would look empty.
    std::set<std::string> leftovers() const {
        std::set<std::string> found;
        for (const auto &[name, path] : {std::pair{"staged", m_staged}, std::pair{"old", m_old},
                                         std::pair{"record", m_record}})
            if (sys::lstat(path.string()))
                found.insert(name);
        return found;
    }
    // Recovery is given the path of the program inside the bundle, as at a real start, and has to
    // work out the bundle and its neighbours from that.
    void recover() { recover_update_leftovers(m_installed / "bin/quillsong", s_key->trust()); }

    static TestSigningKey *s_key;
    static TempDir *s_releases;
    // A new fixture object is made for each test, so the folder is fresh and m_quit starts as
    // false every time. The releases above are static and must not be changed by a case.
    TempDir m_dir;
    fs::path m_apps, m_installed, m_staged, m_old, m_record;
    std::atomic<bool> m_quit{false};
};

TestSigningKey *UpdateTransactionTest::s_key = nullptr;
TempDir *UpdateTransactionTest::s_releases = nullptr;

// Builds the record text by hand, so that the tests do not check the encoder against itself. The
// doubled braces are fmt escapes: record("ready") gives
// {"version":1,"expected_version":"1.2.2","phase":"ready"}. The default version is the one being
// installed, not the one running.
std::string record(const char *phase, const char *version = "1.2.2") {
    return fmt::format(R"({{"version":1,"expected_version":"{}","phase":"{}"}})", version, phase);
}

// Key order and the absence of spaces are part of what is checked, since other tests compare the
// record file with record() byte for byte.
TEST(UpdateTransactionRecord, HasExactBytes) {
    EXPECT_EQ(encode_update_transaction("1.3.0", UpdatePhase::Ready),
              R"({"version":1,"expected_version":"1.3.0","phase":"ready"})");
    EXPECT_EQ(encode_update_transaction("1.3.0", UpdatePhase::Preparing),
              R"({"version":1,"expected_version":"1.3.0","phase":"preparing"})");
    // A quote inside the version must be escaped, or it would end the JSON string early: 1"2 is
    // written as 1\"2.
    EXPECT_EQ(encode_update_transaction("1\"2", UpdatePhase::Ready),
              R"({"version":1,"expected_version":"1\"2","phase":"ready"})");
}

// The stage copy keeps files, folders and modes, and refuses anything else (a verified bundle
// holds no links), leaving the caller to discard the partial copy.
TEST(CopyBundleTree, CopiesFilesAndFoldersAndRefusesOtherEntries) {
    const TempDir dir;
    const fs::path from = dir.path() / "from";
    fs::create_directories(from / "bin");
    write_file(from / "bin/quillsong", "program");
    // The execute bits are what a copy that creates files with a default mode would lose, so the
    // program is given 0755 and the copy is checked for exactly that.
    fs::permissions(from / "bin/quillsong", fs::perms(0755));
    std::atomic<bool> quit{false};
    ASSERT_TRUE(copy_bundle_tree(from, dir.path() / "copy", quit).has_value());
    EXPECT_EQ(read_file(dir.path() / "copy/bin/quillsong"), "program");
    EXPECT_EQ(fs::status(dir.path() / "copy/bin/quillsong").permissions(), fs::perms(0755));

    // The link points to a file that exists beside it, so the refusal comes from its being a link
    // and not from a missing target. The second copy goes to a new folder, apart from the first
    // result.
    fs::create_symlink("quillsong", from / "bin/link");
    auto linked = copy_bundle_tree(from, dir.path() / "with-link", quit);
    ASSERT_FALSE(linked.has_value());
    EXPECT_NE(linked.error().find("bin/link is not a file or directory"), std::string::npos)
        << linked.error();
}

TEST_F(UpdateTransactionTest, InstallSwapsInTheNewBundleAndKeepsTheOldOne) {
    // The starting point is a verified 1.2.1. After the install that same bundle has to be found
    // whole at m_old, which shows it was moved aside and not rebuilt or deleted.
    copy_release("1.2.1", m_installed);
    auto done =
        stage_and_publish_update(mount("1.2.2"), "1.2.2", m_quit, m_installed, s_key->trust());
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(whole_version(m_installed), "1.2.2");
    EXPECT_EQ(whole_version(m_old), "1.2.1");
    // The record stays behind on purpose: the next start compares its expected version, 1.2.2,
    // with the running bundle to learn that the swap was committed and the old copy may go.
    EXPECT_EQ(read_file(m_record), record("ready"));
    EXPECT_EQ(leftovers(), (std::set<std::string>{"old", "record"}));

    // The next start finishes the install.
    log::CaptureRecords logs;
    recover();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(logs.contains(log::Level::Info, "removed committed update leftover"));
    EXPECT_EQ(whole_version(m_installed), "1.2.2");
}

// Each case prepares the parent directory, runs an install that must fail with the text and
// then checks that the installed bundle and what was there before are untouched.
TEST_F(UpdateTransactionTest, RefusedInstallsLeaveTheInstalledBundleAlone) {
    // One refused install. leftovers_after lists what must still exist: entries put there by
    // prepare have to survive, and for an install that began with none the set is empty, so no
    // stage or record may be left either.
    struct Case {
        const char *name;
        // Takes the fixture as an argument, so the table's lambdas need no capture of this and can
        // still reach the paths.
        std::function<void(UpdateTransactionTest &)> prepare;
        const char *offered;
        const char *error;
        std::set<std::string> leftovers_after;
    };
    // In the first three rows the offered image is good and something already in the folder causes
    // the refusal. In the last row the folder is clear, but the image holds 1.2.2 while 1.2.3 was
    // offered.
    const std::vector<Case> cases = {
        {"old copy left",
         [](auto &t) { copy_release("1.2.1", t.m_old); },
         "1.2.2",
         "a previous update left recovery copies at",
         {"old"}},
        {"dangling staged link",
         [](auto &t) { fs::create_symlink(t.m_dir.path() / "gone", t.m_staged); },
         "1.2.2",
         "a previous update left recovery copies at",
         {"staged"}},
        {"record left",
         [](auto &t) { write_file(t.m_record, record("ready")); },
         "1.2.2",
         "a previous update transaction remains at",
         {"record"}},
        {"image of another version",
         [](auto &) {},
         "1.2.3",
         "bundle version 1.2.2 does not match offered update 1.2.3",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        // Removes the previous row's bundle and leftovers, which would otherwise make copy_release
        // throw or cause the next refusal for the wrong reason.
        fs::remove_all(m_apps);
        fs::create_directories(m_apps);
        copy_release("1.2.1", m_installed);
        c.prepare(*this);
        auto done = stage_and_publish_update(mount("1.2.2"), c.offered, m_quit, m_installed,
                                             s_key->trust());
        // Done before the assertions and on every pass, because the next pass mounts the same
        // version at the same path.
        fs::remove_all(m_dir.path() / "mount-1.2.2");
        ASSERT_FALSE(done.has_value());
        EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
        EXPECT_EQ(whole_version(m_installed), "1.2.1");
        EXPECT_EQ(leftovers(), c.leftovers_after);
    }
}

// Failures after the record was written discard the stage and the record.
TEST_F(UpdateTransactionTest, FailuresDuringTheCopyOrBeforeTheSwapDiscardTheStage) {
    copy_release("1.2.1", m_installed);
    const auto image = mount("1.2.2");
    {
        // Fails writes with EIO only for paths inside the stage's bin folder. The transaction
        // record has a different path, so it is still written and the failure falls in the middle
        // of the copy. The enclosing block ends the fault before the second install.
        sys::ScopedFaultHook fault([](sys::Call call, std::string_view subject) {
            return call == sys::Call::Write && subject.find("update-staged/bin") != subject.npos
                       ? std::optional<sys::Fault>(sys::Fault{EIO, {}})
                       : std::nullopt;
        });
        auto done = stage_and_publish_update(image, "1.2.2", m_quit, m_installed, s_key->trust());
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with("could not stage the update: ")) << done.error();
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(whole_version(m_installed), "1.2.1");

    // The second run uses the same image without faults. The callback asks to quit once the stage
    // has been verified, the point where a complete stage exists but nothing has been swapped, so
    // the install must still throw the stage away.
    auto done = stage_and_publish_update(image, "1.2.2", m_quit, m_installed, s_key->trust(),
                                         [this](StageStep step) {
                                             if (step == StageStep::StageVerified)
                                                 m_quit = true;
                                         });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "update cancelled because Quillsong is quitting");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(whole_version(m_installed), "1.2.1");
}

// A child process runs the install and ends abruptly (no destructors, the lock released by the
// kernel) at each point; the next start's recovery must leave one whole bundle and nothing else.
TEST_F(UpdateTransactionTest, RecoveryAfterACrashAtAnyPointLeavesOneWholeBundle) {
    struct Case {
        const char *name;
        // Empty when the child stops inside the copy instead. An empty optional never equals a
        // StageStep, so the callback then lets every step pass.
        std::optional<StageStep> stop_at;
        bool stop_in_copy;
        const char *installed_after;
    };
    // The swap is the commit point: a stop at any earlier step must leave 1.2.1 installed, and a
    // stop at the swap or later must leave 1.2.2. Recovery never moves a bundle from one side to
    // the other.
    const std::vector<Case> cases = {
        {"after locking", StageStep::Locked, false, "1.2.1"},
        {"after the preparing record", StageStep::RecordPreparing, false, "1.2.1"},
        {"in the middle of the copy", std::nullopt, true, "1.2.1"},
        {"after the copy", StageStep::Copied, false, "1.2.1"},
        {"after proving the stage", StageStep::StageVerified, false, "1.2.1"},
        {"after the ready record", StageStep::RecordReady, false, "1.2.1"},
        {"after the swap", StageStep::Swapped, false, "1.2.2"},
        {"after moving the old copy", StageStep::OldMoved, false, "1.2.2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_apps);
        fs::create_directories(m_apps);
        copy_release("1.2.1", m_installed);
        const auto image = mount("1.2.2");
        // The child has its own copy of memory, so its fault hook and flags do not reach the
        // parent. Its changes on disk are shared, and those are what recovery is tested on.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int copied = 0;
            sys::set_fault_hook([&](sys::Call call, std::string_view subject) {
                // The counter comes last in the condition, so only opens inside the stage raise
                // it. Ending at the second one leaves the copy begun but unfinished.
                if (c.stop_in_copy && call == sys::Call::Open &&
                    subject.find("update-staged/") != subject.npos && ++copied == 2)
                    ::_exit(0);
                // An empty result injects no fault and lets the call go ahead.
                return std::optional<sys::Fault>();
            });
            (void)stage_and_publish_update(image, "1.2.2", m_quit, m_installed, s_key->trust(),
                                           [&](StageStep step) {
                                               if (c.stop_at == step)
                                                   ::_exit(0);
                                           });
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit status 0 comes only from the chosen stop point. Status 3 means the install returned
        // without reaching it, in which case the checks below would prove nothing about a crash.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not stop";
        // Checked before recovery as well as after, because the program has to be whole at every
        // moment for a next start to be possible at all.
        EXPECT_EQ(whole_version(m_installed), c.installed_after);
        // Guards the test itself: if the stage were already complete here, the row would no longer
        // cover an interrupted copy.
        if (c.stop_in_copy) {
            EXPECT_EQ(whole_version(m_staged), "neither") << "the copy was not partial";
        }

        recover();
        EXPECT_EQ(whole_version(m_installed), c.installed_after);
        EXPECT_TRUE(leftovers().empty()) << fmt::format("{}", fmt::join(leftovers(), ", "));
        // Lets the next row mount 1.2.2 at the same path again.
        fs::remove_all(image);
    }
}

// A swap that fails leaves a stage that was never published; a crash while it is being removed
// must leave what recovery removes, not a half-removed stage under a "ready" record, which it
// could only keep (and every later install would be refused).
TEST_F(UpdateTransactionTest, ACrashWhileDiscardingAFailedStageLeavesWhatRecoveryRemoves) {
    copy_release("1.2.1", m_installed);
    const auto image = mount("1.2.2");
    // The installed bundle is parked here for a moment. It lies in the same folder, so a plain
    // rename moves it away and back.
    const fs::path aside = m_apps / "aside";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)stage_and_publish_update(image, "1.2.2", m_quit, m_installed, s_key->trust(),
                                       [&](StageStep step) {
                                           // Without the installed bundle the exchange fails.
                                           if (step == StageStep::RecordReady)
                                               fs::rename(m_installed, aside);
                                           // This step is reported after the failed swap, once the
                                           // record has been set back. The child restores the
                                           // installed bundle, deletes one file from the stage to
                                           // imitate a removal cut short, and exits.
                                           if (step == StageStep::MarkedUncommitted) {
                                               fs::rename(aside, m_installed);
                                               fs::remove(m_staged / "bin/quillsong");
                                               ::_exit(0);
                                           }
                                       });
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not stop";
    // The order matters: the record must say "preparing" before the first file of the stage is
    // removed. Recovery removes a partial stage under "preparing" but keeps one under "ready".
    EXPECT_EQ(read_file(m_record), record("preparing"));
    EXPECT_EQ(whole_version(m_staged), "neither");

    recover();
    EXPECT_EQ(whole_version(m_installed), "1.2.1");
    EXPECT_TRUE(leftovers().empty()) << fmt::format("{}", fmt::join(leftovers(), ", "));
}

// The branch table of start-up recovery: what each situation leaves and what it logs.
TEST_F(UpdateTransactionTest, RecoveryRemovesOnlyWhatItCanProve) {
    // One recovery situation. When log is null the level is not used, and the check becomes that
    // no warning mentioning "update" was logged.
    struct Case {
        const char *name;
        std::function<void(UpdateTransactionTest &)> prepare;
        std::set<std::string> leftovers_after;
        log::Level level;
        const char *log;
    };
    const auto running = [](const char *version) {
        return [version](UpdateTransactionTest &t) { copy_release(version, t.m_installed); };
    };
    // Joins two preparation steps and runs a before b. Rows with three steps nest it, as in
    // with(running(...), with(old_copy, record_text(...))).
    const auto with = [](std::function<void(UpdateTransactionTest &)> a,
                         std::function<void(UpdateTransactionTest &)> b) {
        return [a, b](UpdateTransactionTest &t) {
            a(t);
            b(t);
        };
    };
    const auto record_text = [](std::string text) {
        return [text](UpdateTransactionTest &t) { write_file(t.m_record, text); };
    };
    const auto old_copy = [](UpdateTransactionTest &t) { copy_release("1.2.1", t.m_old); };
    const auto new_stage = [](UpdateTransactionTest &t) { copy_release("1.2.2", t.m_staged); };
    const auto old_stage = [](UpdateTransactionTest &t) { copy_release("1.2.1", t.m_staged); };
    // Holds a program but no manifest or signature, so it cannot verify as a bundle of either
    // version.
    const auto partial_stage = [](UpdateTransactionTest &t) {
        fs::create_directories(t.m_staged / "bin");
        write_file(t.m_staged / "bin/quillsong", "#!/bin/sh\n");
    };
    // Without a record, copies go only if they and the running bundle verify. With one, a running
    // version equal to the expected version means committed, and verified copies go. Otherwise
    // "ready" needs a stage that verifies, while "preparing" allows a partial folder but not a
    // link. Whenever a copy is kept, its record is kept too. For example, running 1.2.1 with a
    // "ready" record for 1.2.2 and a whole 1.2.2 stage ends with nothing left.
    const std::vector<Case> cases = {
        {"record too large",
         with(running("1.2.1"), with(old_copy, record_text(std::string(20'000, ' ')))),
         {"old", "record"},
         log::Level::Warn,
         "could not read update transaction: file exceeds"},
        {"no record, unverified running bundle",
         with([](auto &t) { copy_foreign(t.m_installed); }, old_copy),
         {"old"},
         log::Level::Warn,
         "preserving update leftovers: this bundle is not a verified install"},
        {"nothing left, unverified running bundle",
         [](auto &t) { copy_foreign(t.m_installed); },
         {},
         log::Level::Warn,
         nullptr},
        {"no record, verified copies",
         with(running("1.2.1"), with(old_copy, new_stage)),
         {},
         log::Level::Info,
         "removed verified orphan update leftover"},
        {"no record, foreign copy",
         with(running("1.2.1"), [](auto &t) { copy_foreign(t.m_old); }),
         {"old"},
         log::Level::Warn,
         "preserving unowned update leftover"},
        {"record of version 2",
         with(running("1.2.2"),
              with(old_copy,
                   record_text(R"({"version":2,"expected_version":"1.2.2","phase":"ready"})"))),
         {"old", "record"},
         log::Level::Warn,
         "preserving malformed update transaction: invalid update transaction version or release"},
        {"record not JSON",
         with(running("1.2.2"), with(old_copy, record_text("{"))),
         {"old", "record"},
         log::Level::Warn,
         "preserving malformed update transaction"},
        {"committed, old copy",
         with(running("1.2.2"), with(old_copy, record_text(record("ready")))),
         {},
         log::Level::Info,
         "removed committed update leftover"},
        {"committed as an array, previous bundle still staged",
         with(running("1.2.2"), with(old_stage, record_text(R"([1,"1.2.2","ready"])"))),
         {},
         log::Level::Info,
         "removed committed update leftover"},
        {"committed, foreign old copy",
         with(running("1.2.2"),
              with([](auto &t) { copy_foreign(t.m_old); }, record_text(record("ready")))),
         {"old", "record"},
         log::Level::Warn,
         "preserving unowned update leftover"},
        {"not committed, old copy present",
         with(running("1.2.1"), with(old_copy, record_text(record("ready")))),
         {"old", "record"},
         log::Level::Warn,
         "update transaction does not match the canonical bundle"},
        {"ready, stage verifies",
         with(running("1.2.1"), with(new_stage, record_text(record("ready")))),
         {},
         log::Level::Warn,
         nullptr},
        {"ready, stage does not verify",
         with(running("1.2.1"), with(partial_stage, record_text(record("ready")))),
         {"staged", "record"},
         log::Level::Warn,
         "preserving an update stage that cannot be proven uncommitted"},
        {"preparing, partial stage",
         with(running("1.2.1"), with(partial_stage, record_text(record("preparing")))),
         {},
         log::Level::Warn,
         nullptr},
        {"preparing, stage is a link",
         with(running("1.2.1"), with([](auto &t) { fs::create_symlink(t.m_installed, t.m_staged); },
                                     record_text(record("preparing")))),
         {"staged", "record"},
         log::Level::Warn,
         "preserving an update stage that cannot be proven uncommitted"},
        {"preparing, no stage",
         with(running("1.2.1"), record_text(record("preparing"))),
         {},
         log::Level::Warn,
         nullptr},
        {"ready, no stage",
         with(running("1.2.1"), record_text(record("ready"))),
         {},
         log::Level::Warn,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_apps);
        fs::create_directories(m_apps);
        c.prepare(*this);
        // The program's text is compared instead of the verified version, because some rows run a
        // foreign bundle, for which whole_version would say "neither" both before and after.
        const std::string running_before = read_file(m_installed / "bin/quillsong");
        // Capturing starts after the preparation, so only what recovery logs is counted.
        log::CaptureRecords logs;
        recover();
        EXPECT_EQ(leftovers(), c.leftovers_after);
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.level, c.log));
        } else {
            EXPECT_FALSE(logs.contains(log::Level::Warn, "update"));
        }
        EXPECT_EQ(read_file(m_installed / "bin/quillsong"), running_before);
    }
}

// The running bundle is genuine but its folder is called Other. The old copy and record beside it
// belong to a bundle named Quillsong, so recovery must leave them alone and log nothing, even
// though the copy would verify.
TEST_F(UpdateTransactionTest, RecoveryOutsideABundleDoesNothing) {
    copy_release("1.2.1", m_apps / "Other");
    copy_release("1.2.1", m_old);
    write_file(m_record, record("ready"));
    log::CaptureRecords logs;
    recover_update_leftovers(m_apps / "Other/bin/quillsong", s_key->trust());
    EXPECT_EQ(leftovers(), (std::set<std::string>{"old", "record"}));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(UpdateTransactionTest, PreflightNamesWhyAnUpdateCannotHappenInPlace) {
    copy_release("1.2.1", m_installed);
    copy_release("1.2.1", m_apps / "Renamed");
    fs::create_directories(m_dir.path() / "build/app");
    // An empty file is enough, as this row turns on where the program lies and not on its content.
    write_file(m_dir.path() / "build/app/quillsong", "");
    struct Case {
        fs::path executable;
        const char *error;
    };
    // A null error marks the row that must pass. The Renamed row is a complete, signed bundle, so
    // the folder name alone causes its refusal; the empty path stands for a program path that
    // could not be read.
    const std::vector<Case> cases = {
        {m_installed / "bin/quillsong", nullptr},
        {m_dir.path() / "build/app/quillsong", "Quillsong is not running from an app bundle"},
        {{}, "could not read the path of the running program"},
        {m_apps / "Renamed/bin/quillsong",
         "Rename the app folder to Quillsong, or download the update manually."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.executable.string());
        auto bundle = check_update_preflight(c.executable);
        if (c.error == nullptr) {
            ASSERT_TRUE(bundle.has_value()) << bundle.error();
            // The result is the bundle's root folder, two levels above the program that was passed
            // in.
            EXPECT_EQ(*bundle, m_installed);
        } else {
            ASSERT_FALSE(bundle.has_value());
            EXPECT_EQ(bundle.error(), c.error);
        }
    }
    // A folder that takes no new file (the tests run as root, so the refusal is injected).
    sys::ScopedFaultHook read_only([](sys::Call call, std::string_view subject) {
        // Only the probe file's creation is refused, with EROFS as on a read-only file system. The
        // same executable passed in the table above, so this refusal can come from nothing else.
        return call == sys::Call::Open && subject.find(".quillsong-update-probe-") != subject.npos
                   ? std::optional<sys::Fault>(sys::Fault{EROFS, {}})
                   : std::nullopt;
    });
    auto refused = check_update_preflight(m_installed / "bin/quillsong");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              fmt::format("Quillsong cannot update itself in {}", m_apps.string()));
    // The probe never stays behind.
    for (const auto &entry : fs::directory_iterator(m_apps))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".quillsong-update-probe"));
}

// Waits for a child of this process with a generous deadline; nothing when it did not end.
std::optional<int> wait_exit(pid_t pid) {
    // The steady clock is not moved by changes to the system time, so the deadline holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs, and the loop tries again. A child
        // ended by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137,
        // which cannot be taken for the script's 0 or 75.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Stands in for the running app that the relaunch script waits on. The caller has to reap it with
// wait_exit, since an ended child keeps its process id until then. Status 127 means sleep could
// not be started.
pid_t start_sleeper(const char *seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", seconds, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

class RelaunchScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Quotes and spaces in every path the script names.
        m_workspace = m_dir.path() / "work 'space'";
        fs::create_directories(m_workspace / "mount");
        m_executable = m_dir.path() / "it's here/bin/quillsong";
        fs::create_directories(m_executable.parent_path());
        // The marker's existence shows that the program was started, and its text shows how. Field
        // 6 of /proc/PID/stat is the session id, which equals the process id only for a session
        // leader.
        m_marker = m_dir.path() / "started";
        // It notes its arguments, folder, session and the probe variable below.
        write_file(m_executable, fmt::format("#!/bin/sh\nsid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                                             "echo \"$# $(pwd) ${{QUILLSONG_RELAUNCH_PROBE-unset}} "
                                             "$([ \"$sid\" = $$ ] && echo own-session)\" > '{}'\n",
                                             m_marker.string()));
        fs::permissions(m_executable, fs::perms(0755));
    }

    TempDir m_dir;
    fs::path m_workspace, m_executable, m_marker;
};

// The new copy starts in a session of its own, in /, with the session's environment rather than
// what this copy set for itself.
TEST_F(RelaunchScriptTest, StartsTheNewProgramAfterTheParentEnds) {
    // Set through the app's own call, so the started program must not inherit it. The marker then
    // reads "unset"; "ours" would mean this process's private settings had leaked.
    set_own_environment("QUILLSONG_RELAUNCH_PROBE", "ours");
    // One second is long enough for the check at 300 ms to find the parent still running, and
    // short enough to keep the test quick.
    const pid_t parent = start_sleeper("1");
    auto script = start_detached_shell(relaunch_script(m_executable, m_workspace, parent));
    ASSERT_TRUE(script.has_value()) << script.error();
    // The script keeps waiting while the parent runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(m_workspace));
    EXPECT_FALSE(fs::exists(m_marker));
    // The parent is reaped before the script is waited for, because as an unreaped child it would
    // still hold its process id and could look alive to the script.
    ASSERT_EQ(wait_exit(parent), 0);
    ASSERT_EQ(wait_exit(*script), 0);
    EXPECT_FALSE(fs::exists(m_workspace));
    // Reads as no arguments, working folder /, probe variable unset, and a session of its own.
    EXPECT_EQ(read_file(m_marker), "0 / unset own-session\n");
}

TEST_F(RelaunchScriptTest, GivesUpWithStatus75WhenTheParentDoesNotEnd) {
    // The sleeper far outlasts the shortened wait passed below, so the script must give up while
    // its parent is still alive.
    const pid_t parent = start_sleeper("60");
    auto script = start_detached_shell(
        relaunch_script(m_executable, m_workspace, parent, RelaunchWait{3, "0.05"}));
    ASSERT_TRUE(script.has_value()) << script.error();
    EXPECT_EQ(wait_exit(*script), 75);
    ::kill(parent, SIGKILL);
    (void)wait_exit(parent);
    // On giving up, the workspace is kept with the reason written into it, whereas a successful
    // relaunch deletes it. The new program must not start while the old one still runs.
    EXPECT_EQ(read_file(m_workspace / "relaunch-failure.txt"), "parent-exit-timeout\n");
    EXPECT_TRUE(fs::exists(m_workspace / "mount"));
    EXPECT_FALSE(fs::exists(m_marker));
}

// A process id that now names another process (its start time changed) ends the wait at once.
TEST_F(RelaunchScriptTest, AReusedProcessIdEndsTheWait) {
    const pid_t parent = start_sleeper("60");
    // A fake ps is handed to the script in place of the real one, because a reused process id
    // cannot be produced on demand. Its calls are logged to a file, one line each.
    const fs::path ps = m_dir.path() / "ps";
    const fs::path calls = m_dir.path() / "ps-calls";
    // Each call answers with how often it was called: the second answer differs from the first.
    write_file(ps, fmt::format("#!/bin/sh\necho x >> '{0}'\nwc -l < '{0}'\n", calls.string()));
    fs::permissions(ps, fs::perms(0755));
    auto script = start_detached_shell(relaunch_script(m_executable, m_workspace, parent,
                                                       RelaunchWait{1500, "0.05", ps.string()}));
    ASSERT_TRUE(script.has_value()) << script.error();
    // The sleeper is still alive at this point, so status 0 shows that the changed answer ended
    // the wait, not the parent's exit.
    EXPECT_EQ(wait_exit(*script), 0);
    ::kill(parent, SIGKILL);
    (void)wait_exit(parent);
    // Exactly two calls: the first answer, 1, is the one remembered, and the second, 2, differs
    // from it and stops the loop.
    EXPECT_EQ(read_file(calls), "x\nx\n");
    EXPECT_FALSE(fs::exists(m_workspace));
    EXPECT_EQ(read_file(m_marker), "0 / unset own-session\n");
}

TEST(ShellQuote, SurvivesQuotes) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote is added and a new string is opened: 'a', then \', then 'b'.
    EXPECT_EQ(shell_quote("a'b"), R"('a'\''b')");
    // Empty text still needs a pair of quotes, or the shell would drop the argument and shift
    // those after it.
    EXPECT_EQ(shell_quote(""), "''");
}

} // namespace
