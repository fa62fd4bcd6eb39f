/*
 * Runs the whole update install against a local HTTPS server and a real bundle in a temporary
 * folder. The suite makes two signed releases once, 1.2.1 to be the installed app and 1.2.2 to be
 * offered, and SetUp gives each test a fresh copy with a setup whose callbacks record what would
 * have reached the browser, the app or the shell. Outcomes are read from AppShared, where the
 * install puts its result and status and looks for the quit flag, and from the folders it leaves
 * behind. Failures that are hard to bring about are injected through the setup's functions or a
 * fault hook on system calls.
 */
#include "app/update/update_install.h"

#include "app/models/sha256.h"
#include "app/tests/update_test_support.h"
#include "app/update/app_bundle.h"
#include "core/log.h"
#include "core/sys.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace quillsong;
using quillsong::testing::HttpsTestServer;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using quillsong::update_test::make_test_release;
using quillsong::update_test::TestSigningKey;
using quillsong::update_test::untar;
namespace fs = std::filesystem;

namespace {

// What the install did to the outside world.
struct Calls {
    // The callbacks run on the worker thread when start_update_install is used. The tests read the
    // fields without the lock, after the install has returned or its worker was joined.
    std::mutex lock;
    std::vector<std::string> opened;
    std::vector<std::string> scripts;
    // The status line while the relaunch was being started.
    std::string status_at_relaunch;
    int restarts = 0;
};

// The HTTPS rig serving a release 1.2.2 made by the release script, and an installed 1.2.1
// bundle in a temporary folder.
class UpdateInstallTest : public ::testing::Test {
public:
    // The server has to start first, because its base URL goes into the releases made below. The
    // releases are shared by the suite and must not be changed by a test.
    static void SetUpTestSuite() {
        s_key = new TestSigningKey;
        s_releases = new TempDir;
        auto started = HttpsTestServer::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        s_server = started->release();
        for (const char *version : {"1.2.1", "1.2.2"}) {
            const fs::path out = s_releases->path() / version;
            fs::create_directories(out);
            make_test_release(*s_key, version, out, s_server->base_url());
        }
        // Unpacked once here; SetUp copies the tree for each test.
        untar(s_releases->path() / "1.2.1/Quillsong-1.2.1.tar.xz",
              s_releases->path() / "installed");
        const auto manifest =
            nlohmann::json::parse(read_file(s_releases->path() / "1.2.2/latest.json"))["linux"];
        // Version, address, digest and size come from the release's own manifest, so the unchanged
        // offer is one the install accepts.
        s_offer = new UpdateInstallRequest{manifest["version"], manifest["url"], manifest["sha256"],
                                           manifest["size"]};
    }
    // If the server did not start, the pointers not yet set are null and deleting them does
    // nothing.
    static void TearDownTestSuite() {
        delete s_server;
        delete s_offer;
        delete s_releases;
        delete s_key;
    }

    // Also called by hand from the loops below, so it has to bring back everything a case may have
    // changed, once the folders have been removed.
    void SetUp() override {
        const fs::path release = s_releases->path() / "1.2.2";
        // Puts the genuine archive back after a case that served a tampered one.
        s_server->add_file("/Quillsong-1.2.2.tar.xz",
                           read_file(release / "Quillsong-1.2.2.tar.xz"));
        s_server->add_file("/Quillsong-1.2.2.tar.xz.sig",
                           read_file(release / "Quillsong-1.2.2.tar.xz.sig"));
        m_apps = m_dir.path() / "Apps";
        m_installed = m_apps / "Quillsong";
        fs::create_directories(m_dir.path() / "temp");
        fs::create_directories(m_apps);
        // Links are copied as links, so that the copy is the same tree as the bundle that was
        // signed.
        fs::copy(s_releases->path() / "installed/Quillsong", m_installed,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        m_setup.origin = s_server->base_url();
        // Lets the download accept the certificate of the test server.
        m_setup.ca_file = s_server->ca_file().string();
        m_setup.trust = s_key->trust();
        // The install finds the bundle to replace from this path, which is why some cases below
        // change only the executable.
        m_setup.executable = m_installed / "bin/quillsong";
        m_setup.temp_dir = m_dir.path() / "temp";
        m_setup.open_url = [this](std::string_view url) {
            std::lock_guard lock(m_calls.lock);
            m_calls.opened.emplace_back(url);
        };
        m_setup.request_restart = [this] {
            std::lock_guard lock(m_calls.lock);
            ++m_calls.restarts;
        };
        m_setup.free_space = available_space;
        // Starts no process and reports success with a made-up process id. The status is noted
        // here because install_update has put the old one back by the time it returns.
        m_setup.start_relaunch = [this](const std::string &script) -> Result<pid_t, std::string> {
            std::lock_guard lock(m_calls.lock);
            m_calls.scripts.push_back(script);
            m_calls.status_at_relaunch = status();
            return 1;
        };
        // No waiting before the restart request.
        m_setup.restart_pause = std::chrono::milliseconds(0);
        // A known status from before the install; the tests check that it comes back.
        m_shared.status.with_lock([](std::string &status) { status = "Model ready."; });
    }

    // Returns a copy and leaves the slot filled, so it can be asked repeatedly.
    std::optional<UpdateResult> result() {
        return m_shared.update_result.with_lock(
            [](std::optional<UpdateResult> &slot) { return slot; });
    }
    std::string status() {
        return m_shared.status.with_lock([](std::string &status) { return status; });
    }
    // Tries the full bundle verification for both versions instead of reading a version number. A
    // damaged or half-replaced bundle therefore gives "neither" and fails the comparison.
    std::string installed_version() const {
        const std::atomic<bool> quit{false};
        for (const char *version : {"1.2.1", "1.2.2"})
            if (verify_update_bundle(m_installed, version, s_key->trust(), quit))
                return version;
        return "neither";
    }
    // Top level only, hidden names included, sorted because directory order is not fixed.
    std::vector<std::string> entries(const fs::path &dir) const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Shared by the whole suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static TestSigningKey *s_key;
    static TempDir *s_releases;
    static HttpsTestServer *s_server;
    static UpdateInstallRequest *s_offer;
    TempDir m_dir;
    fs::path m_apps, m_installed;
    UpdateInstallSetup m_setup;
    AppShared m_shared{Config{}};
    Calls m_calls;
};

TestSigningKey *UpdateInstallTest::s_key = nullptr;
TempDir *UpdateInstallTest::s_releases = nullptr;
HttpsTestServer *UpdateInstallTest::s_server = nullptr;
UpdateInstallRequest *UpdateInstallTest::s_offer = nullptr;

TEST_F(UpdateInstallTest, InstallSwapsTheBundleAndStartsTheRelaunch) {
    // The digest is compared without regard to case.
    UpdateInstallRequest offer = *s_offer;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char &c : offer.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Has to exist before the install, whose log lines are checked below.
    log::CaptureRecords logs;
    install_update(offer, m_shared, m_setup);

    // A successful install that restarts leaves no result for the page.
    EXPECT_EQ(result(), std::nullopt);
    EXPECT_EQ(m_calls.restarts, 1);
    EXPECT_TRUE(m_calls.opened.empty());
    EXPECT_EQ(installed_version(), "1.2.2");
    // The phase is "ready" and the old bundle still lies beside the new one: the install ends with
    // the swap done but its traces kept.
    EXPECT_EQ(read_file(m_apps / ".Quillsong-update-transaction.json"),
              R"({"version":1,"expected_version":"1.2.2","phase":"ready"})");
    EXPECT_EQ(entries(m_apps), (std::vector<std::string>{".Quillsong-update-old",
                                                         ".Quillsong-update-transaction.json",
                                                         ".Quillsong-update.lock", "Quillsong"}));
    EXPECT_EQ(m_calls.status_at_relaunch, update_installing_status);
    EXPECT_EQ(status(), "Model ready.");
    EXPECT_TRUE(logs.contains(log::Level::Info, "update installed; restarting"));

    // The workspace is left to the script, which names it and the new executable.
    const auto workspaces = entries(m_dir.path() / "temp");
    ASSERT_EQ(workspaces.size(), 1u);
    const fs::path workspace = m_dir.path() / "temp" / workspaces[0];
    // The folder name carries the id of this process, followed by a part that is not checked.
    EXPECT_TRUE(workspaces[0].starts_with(fmt::format("Quillsong-update-{}-", ::getpid())));
    EXPECT_TRUE(entries(workspace).empty()) << "the archive and the unpacked tree stay behind";
    // Access for the owner alone, 0700. The mask leaves out the set-id and sticky bits.
    EXPECT_EQ((fs::status(workspace).permissions() & fs::perms::all), fs::perms::owner_all);
    ASSERT_EQ(m_calls.scripts.size(), 1u);
    // Compared as a whole with the script for the new executable, this workspace and this process.
    EXPECT_EQ(m_calls.scripts[0],
              relaunch_script(m_installed / "bin/quillsong", workspace, ::getpid()));
}

// Each case changes the offer or the setup; the install must stop with the page's text, open the
// download page where it says so, and leave the installed bundle and the temporary folder alone.
TEST_F(UpdateInstallTest, RefusalsChangeNothing) {
    const std::string tampered = [] {
        std::string bytes = read_file(s_releases->path() / "1.2.2/Quillsong-1.2.2.tar.xz");
        // One flipped bit keeps the length, so the offered size still fits and the digest or the
        // signature has to catch the change.
        bytes[bytes.size() / 2] ^= 0x01;
        return bytes;
    }();
    // Used to make an offer whose digest fits the tampered archive, so that the signature is the
    // check left to refuse it.
    const auto digest_of = [](const std::string &bytes) {
        Sha256 sha;
        sha.update(std::span<const char>(bytes.data(), bytes.size()));
        return sha.finish_hex();
    };
    struct Case {
        const char *name;
        std::function<void(UpdateInstallRequest &, UpdateInstallTest &)> change;
        std::string result;
        // If set, the offer's own address is what must have been opened.
        bool opens_browser;
        // Whether a request may reach the server. False means that the refusal has to come before
        // the download starts.
        bool contacts_server;
    };
    // The first seven cases stop before any request, the last two after the download. In the
    // first, the address is on the right server but names the archive of 1.2.1 while the offer
    // says 1.2.2. A digest of 63 characters cannot be a SHA-256 in hex, which has 64.
    const std::vector<Case> cases = {
        {"another version's archive",
         [](auto &offer, auto &) { offer.url = s_server->base_url() + "/Quillsong-1.2.1.tar.xz"; },
         "The update link was rejected as unsafe.", false, false},
        {"another origin",
         [](auto &offer, auto &t) {
             t.m_setup.origin = "https://127.0.0.1:1";
             (void)offer;
         },
         "The update link was rejected as unsafe.", false, false},
        {"63-character digest", [](auto &offer, auto &) { offer.sha256.pop_back(); },
         "Automatic verification was unavailable; the download page was opened instead.", true,
         false},
        {"renamed bundle",
         [](auto &, auto &t) {
             fs::rename(t.m_installed, t.m_apps / "Dictation");
             t.m_setup.executable = t.m_apps / "Dictation/bin/quillsong";
         },
         "Rename the app folder to Quillsong, or download the update manually.", true, false},
        {"running from a build tree",
         [](auto &, auto &t) { t.m_setup.executable = t.m_dir.path() / "build/app/quillsong"; },
         "Quillsong is not running from an app bundle", true, false},
        {"low free space",
         [](auto &offer, auto &t) {
             // Short only where the download goes: another folder's figure would let it on.
             t.m_setup.free_space = [size = offer.size, temp = t.m_setup.temp_dir](
                                        const fs::path &path) -> IoResult<std::uint64_t> {
                 // The path asked about lies directly inside the temporary folder. Any other path
                 // is given 2^50 bytes, more than enough.
                 if (path.parent_path() != temp)
                     return std::uint64_t{1} << 50;
                 // One byte less than the archive plus the margin, the largest amount that is
                 // still refused.
                 return size + update_free_space_margin - 1;
             };
         },
         fmt::format("Update download failed: not enough free space for the update (need {} "
                     "bytes, have {})",
                     s_offer->size + update_free_space_margin,
                     s_offer->size + update_free_space_margin - 1),
         false, false},
        {"free space unknown",
         [](auto &, auto &t) {
             t.m_setup.free_space = [](const fs::path &) -> IoResult<std::uint64_t> {
                 // EIO is error 5 on Linux, which gives the text expected below.
                 return fail(IoError::from_errno(EIO));
             };
         },
         "Update download failed: could not verify free space for the update: Input/output "
         "error (os error 5)",
         false, false},
        {"archive not signed by the maker",
         [&](auto &offer, auto &) {
             s_server->add_file("/Quillsong-1.2.2.tar.xz", tampered);
             // With the digest matching, the download passes and the message has to be about the
             // signature.
             offer.sha256 = digest_of(tampered);
         },
         "Update failed: the update disk image signature is invalid: the image does not match "
         "its signature",
         false, true},
        {"archive other than offered",
         [&](auto &, auto &) { s_server->add_file("/Quillsong-1.2.2.tar.xz", tampered); },
         fmt::format("Update download failed: sha256 mismatch: expected {}, got {}",
                     s_offer->sha256, digest_of(tampered)),
         false, true},
    };
    // The test framework calls SetUp once per test, so the loop resets the state itself. Scripts
    // and restarts are not cleared, because no case may add to them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        m_calls.opened.clear();
        m_shared.update_result.with_lock([](auto &slot) { slot.reset(); });
        // Removes the whole folder, since one case renames the bundle and a plain copy would leave
        // the renamed one behind.
        fs::remove_all(m_apps);
        fs::remove_all(m_dir.path() / "temp");
        // Drops what the previous case changed in the setup before SetUp fills it again.
        m_setup = {};
        SetUp();
        UpdateInstallRequest offer = *s_offer;
        c.change(offer, *this);
        // The server keeps its requests from earlier cases, so only growth from here counts.
        const std::size_t requests_before = s_server->requests().size();
        install_update(offer, m_shared, m_setup);

        const auto shown = result();
        ASSERT_TRUE(shown.has_value());
        EXPECT_FALSE(shown->ok);
        EXPECT_EQ(shown->message, c.result);
        EXPECT_EQ(m_calls.opened, c.opens_browser ? std::vector<std::string>{offer.url}
                                                  : std::vector<std::string>{});
        EXPECT_EQ(s_server->requests().size() > requests_before, c.contacts_server);
        EXPECT_EQ(m_calls.restarts, 0);
        EXPECT_TRUE(m_calls.scripts.empty());
        EXPECT_TRUE(entries(m_dir.path() / "temp").empty());
        // The case that renames the bundle has nothing at this path.
        if (fs::exists(m_installed)) {
            EXPECT_EQ(installed_version(), "1.2.1");
            // The lock file may stay, but neither an old bundle nor a transaction file may be
            // there.
            for (const auto &name : entries(m_apps))
                EXPECT_TRUE(name == "Quillsong" || name == ".Quillsong-update.lock") << name;
        }
        EXPECT_EQ(status(), "Model ready.");
    }
}

// Quitting during the download or between the steps after it ends the install without a result
// for the page, which is going away, and leaves the installed bundle and the temporary folder.
TEST_F(UpdateInstallTest, QuittingEndsTheInstallWithoutAResult) {
    for (const bool during_download : {true, false}) {
        SCOPED_TRACE(during_download ? "during the download" : "after the download");
        TearDown();
        fs::remove_all(m_apps);
        fs::remove_all(m_dir.path() / "temp");
        m_setup = {};
        SetUp();
        // The previous round raised the flag, and with it still set this one would end at once.
        m_shared.quit = false;
        m_shared.update_result.with_lock([](auto &slot) { slot.reset(); });
        log::CaptureRecords logs;
        // The archive is opened and written by the download, then opened again to be checked:
        // quit is raised at its first write, or at that second open.
        int image_opens = 0;
        // Serves as a clock and not as a source of errors: it watches which file operation is
        // under way and returns no fault, so each call goes on as usual.
        sys::ScopedFaultHook quit_hook([&](sys::Call call, std::string_view subject) {
            // The signature's name contains the archive's name, so its operations have to be left
            // out or they would upset the count.
            if (subject.find("Quillsong-update.tar.xz") != std::string_view::npos &&
                !subject.ends_with(".sig")) {
                if (call == sys::Call::Open)
                    ++image_opens;
                // Later writes set the flag again, which changes nothing.
                if (during_download ? call == sys::Call::Write : image_opens == 2)
                    m_shared.quit = true;
            }
            return std::optional<sys::Fault>();
        });
        install_update(*s_offer, m_shared, m_setup);

        EXPECT_EQ(result(), std::nullopt);
        EXPECT_EQ(m_calls.restarts, 0);
        EXPECT_EQ(installed_version(), "1.2.1");
        EXPECT_TRUE(entries(m_dir.path() / "temp").empty());
        EXPECT_EQ(status(), "Model ready.");
        // The two messages show that the install stopped in the intended stage and not merely
        // somewhere.
        EXPECT_TRUE(logs.contains(log::Level::Info,
                                  during_download ? "update download cancelled during shutdown"
                                                  : "update installation cancelled during "
                                                    "shutdown"));
    }
}

TEST_F(UpdateInstallTest, ReadOnlyFolderOpensTheDownloadPage) {
    // The tests run as root, for whom permissions do not stop a write: the refusal is injected.
    sys::ScopedFaultHook read_only([](sys::Call call, std::string_view subject) {
        // Fails just the opening of the probe file, as on a read-only file system; other calls go
        // through.
        return call == sys::Call::Open && subject.find(".quillsong-update-probe-") != subject.npos
                   ? std::optional<sys::Fault>(sys::Fault{EROFS, {}})
                   : std::nullopt;
    });
    log::CaptureRecords logs;
    install_update(*s_offer, m_shared, m_setup);
    // The message names the folder that holds the bundle, not the bundle.
    EXPECT_EQ(result(), (UpdateResult{false, fmt::format("Quillsong cannot update itself in {}",
                                                         m_apps.string())}));
    // The user is sent to the offer's address, since the update cannot be done in place.
    EXPECT_EQ(m_calls.opened, std::vector<std::string>{s_offer->url});
    EXPECT_TRUE(logs.contains(log::Level::Warn, "cannot update in place (Quillsong cannot update "
                                                "itself in"));
    EXPECT_EQ(installed_version(), "1.2.1");
}

// The swap is finished before the relaunch is tried, so a relaunch that fails must not be reported
// as a failed update: the result is ok, the new version is in place, and the user is asked to
// reopen the app.
TEST_F(UpdateInstallTest, RelaunchThatCannotStartStillReportsTheInstall) {
    m_setup.start_relaunch = [this](const std::string &) -> Result<pid_t, std::string> {
        // A newer status set meanwhile is left alone.
        m_shared.status.with_lock([](std::string &status) { status = "Model missing."; });
        return fail(std::string("could not start /bin/sh: No such file or directory"));
    };
    install_update(*s_offer, m_shared, m_setup);
    EXPECT_EQ(result(),
              (UpdateResult{true, "Update installed — quit and reopen Quillsong to use it."}));
    // No restart is requested, as no script is waiting to open the app again.
    EXPECT_EQ(m_calls.restarts, 0);
    EXPECT_EQ(installed_version(), "1.2.2");
    // In the normal case the workspace is left to the script; without one, the install has to
    // remove it itself.
    EXPECT_TRUE(entries(m_dir.path() / "temp").empty());
    EXPECT_EQ(status(), "Model missing.");
}

TEST_F(UpdateInstallTest, ASecondInstallWhileOneRunsStartsNoWorker) {
    // The held download keeps the first install running until release_hold, so the second start is
    // sure to meet it.
    s_server->hold_at("/Quillsong-1.2.2.tar.xz", 1000);
    auto setup = std::make_shared<const UpdateInstallSetup>(m_setup);
    auto first = start_update_install(m_shared, setup, *s_offer);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The value tells whether an install was already running. Meeting one is not an error: the
    // second call succeeds with true.
    EXPECT_FALSE(*first);
    auto second = start_update_install(m_shared, setup, *s_offer);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(*second);
    // Must come before the wait below, or the first install could not finish its download.
    s_server->release_hold();

    // Takes the worker out of the slot under the lock and waits for it afterwards, so that the
    // lock is not held during the wait.
    auto worker = m_shared.update_worker.with_lock(
        [](std::optional<WorkerThread> &slot) { return std::exchange(slot, std::nullopt); });
    ASSERT_TRUE(worker.has_value());
    // The limit turns a hang into a failure.
    ASSERT_TRUE(worker->wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(worker->join(), std::nullopt);
    EXPECT_FALSE(m_shared.update_install_running.load());
    // One restart for two starts: the second did not run an install of its own.
    EXPECT_EQ(m_calls.restarts, 1);
    EXPECT_EQ(installed_version(), "1.2.2");

    // Once it has ended, a new start is refused only while quitting.
    m_shared.quit = true;
    auto third = start_update_install(m_shared, setup, *s_offer);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "Quillsong is shutting down");
    // A refused start must leave the flag clear, or later starts would be told that an install is
    // running.
    EXPECT_FALSE(m_shared.update_install_running.load());
}

} // namespace
