// The self-update through the real program, end to end on the rigs. A 1.2.1 build of the
// program, installed by scripts/install-bundle into a temporary home, runs on the rig's display;
// the test's HTTPS server is its update server and serves a 1.2.2 release made by
// scripts/make-release (the versions are the build's settings), both signed with the key this build
// tree generated. The user clicks Update on the settings page; the program downloads, proves and
// swaps in the new bundle, ends, and the new version starts from the same path. The test only
// clicks, serves files and reads the log, the file system and the processes.

#include "app/models/sha256.h"
#include "app/update/app_bundle.h"
#include "testing/dictation_rig.h"
#include "testing/eventually.h"
#include "testing/main_window.h"
#include "testing/page_records.h"
#include "testing/pulse_rig.h"
#include "testing/rig.h"
#include "testing/x11_rig.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

using testing::activate_main_window;
using testing::DictationRig;
using testing::eventually;
using testing::HttpsReply;
using testing::HttpsRequestRecord;
using testing::screenshot;

constexpr std::string_view old_version = QUILLSONG_UPDATE_E2E_INSTALLED_VERSION;
constexpr std::string_view new_version = QUILLSONG_UPDATE_E2E_RELEASE_VERSION;
const std::string archive_path = fmt::format("/Quillsong-{}.tar.xz", new_version);

int run_shell(const std::string &command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A build tree as install-bundle and make-release read it: the program (without its debug
// sections, which would only make the archive slow to pack and unpack), the speech libraries of
// this build tree and the version.
fs::path make_build_tree(const fs::path &at, const fs::path &program, std::string_view version) {
    fs::create_directories(at / "app");
    fs::create_directories(at / "lib");
    EXPECT_EQ(run_shell(fmt::format("objcopy --strip-debug '{}' '{}'", program.string(),
                                    (at / "app/quillsong").string())),
              0);
    fs::create_directory_symlink(fs::path(QUILLSONG_UPDATE_E2E_BUILD) / "lib/sherpa-onnx",
                                 at / "lib/sherpa-onnx");
    testing::write_file(at / "CMakeCache.txt",
                        fmt::format("CMAKE_PROJECT_VERSION:STATIC={}\n", version));
    return at;
}

std::string sha256_hex(std::string_view data) {
    Sha256 digest;
    digest.update(data);
    return digest.finish_hex();
}

// The pinned key, as the programs under test were built with it.
UpdateTrust test_trust() {
    const auto raw = parse_public_key_hex(QUILLSONG_UPDATE_E2E_PUBLIC_KEY);
    EXPECT_TRUE(raw.has_value()) << "unusable test key " << QUILLSONG_UPDATE_E2E_PUBLIC_KEY;
    return UpdateTrust{raw.value_or("")};
}

// The installed version's build tree and the offered release, made once for every scenario.
struct Releases {
    testing::TempDir dir;
    fs::path installed_tree;
    std::string archive;
    std::string signature;
    std::string manifest;
};

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    // It ended and waits to be reaped: it runs nothing any more.
    bool ended = false;
    fs::path program;
};

// Every process, from /proc.
std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        ProcessEntry process;
        process.pid = std::stoi(name);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        rest >> state >> process.parent;
        process.ended = state == 'Z';
        std::error_code error;
        process.program = fs::read_symlink(entry.path() / "exe", error);
        found.push_back(process);
    }
    return found;
}

// The running processes of the program at path.
std::vector<pid_t> processes_of(const fs::path &program) {
    std::vector<pid_t> found;
    for (const auto &process : processes())
        if (!process.ended && process.program == program)
            found.push_back(process.pid);
    return found;
}

// The processes, other than this one, whose command line names something under path: the
// programs installed there and a relaunch script, whose arguments name the workspace and the
// program, whatever its parent has become.
std::vector<pid_t> processes_under(const fs::path &path) {
    std::vector<pid_t> found;
    for (const auto &process : processes()) {
        if (process.ended || process.pid == ::getpid())
            continue;
        std::ifstream file(fs::path("/proc") / std::to_string(process.pid) / "cmdline");
        const std::string command_line{std::istreambuf_iterator<char>(file), {}};
        if (command_line.find(path.string()) != std::string::npos)
            found.push_back(process.pid);
    }
    return found;
}

// The requests for the release's archive so far.
std::vector<HttpsRequestRecord> archive_requests(testing::HttpsTestServer &server) {
    auto requests = server.requests();
    std::erase_if(requests, [](const auto &request) { return request.path != archive_path; });
    return requests;
}

// Where a request's "bytes=N-" range starts; nothing for any other range.
std::optional<std::size_t> range_start(const HttpsRequestRecord &request) {
    static const std::regex open_range(R"(bytes=([0-9]+)-)");
    std::smatch match;
    if (!std::regex_match(request.range, match, open_range))
        return std::nullopt;
    return std::stoull(match[1]);
}

// The archive was fetched once, in requests that each continue where the bytes sent before them
// end: the first from byte 0, never from 0 again, and the last up to the end. Every update
// request has a time limit, so on a slow machine there may be any number of them. A request the
// program broke off may have had bytes in flight that it never read, so the next may start a
// little before the end of what was sent, but never before where the broken one started.
void expect_fetched_once_in_sequence(const std::vector<HttpsRequestRecord> &requests,
                                     std::size_t size) {
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().range, "bytes=0-");
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const HttpsRequestRecord &before = requests[i - 1];
        const auto start = range_start(requests[i]);
        const auto previous = range_start(before);
        ASSERT_TRUE(start && previous) << requests[i].range << " after " << before.range;
        const std::size_t sent_end = *previous + before.bytes_sent;
        EXPECT_GT(*start, 0u) << "request " << i << " fetched the archive from 0 again";
        if (before.complete)
            EXPECT_EQ(*start, sent_end) << "request " << i << " after a whole reply";
        else
            EXPECT_TRUE(*start >= *previous && *start <= sent_end)
                << "request " << i << " starts at " << *start << ", the one before it started at "
                << *previous << " and was sent up to " << sent_end;
    }
    const auto last = range_start(requests.back());
    ASSERT_TRUE(last);
    EXPECT_TRUE(requests.back().complete);
    EXPECT_EQ(*last + requests.back().bytes_sent, size);
}

class UpdateE2eX11Rig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_releases = new Releases;
        const fs::path &dir = s_releases->dir.path();
        s_releases->installed_tree =
            make_build_tree(dir / "installed", QUILLSONG_UPDATE_E2E_INSTALLED, old_version);
        const fs::path release_tree =
            make_build_tree(dir / "release", QUILLSONG_UPDATE_E2E_RELEASE, new_version);
        // The fastest compression: the archive's size is no part of what is tested.
        const std::string command = fmt::format(
            "XZ_OPT=-0 QUILLSONG_RELEASE_BUILD='{}' UPDATE_ORIGIN='https://127.0.0.1:{}' bash "
            "'{}/scripts/make-release' '{}' '{}' '{}' >/dev/null",
            release_tree.string(), QUILLSONG_E2E_MODEL_PORT, QUILLSONG_SOURCE_DIR,
            QUILLSONG_UPDATE_E2E_KEY, new_version, (dir / "out").string());
        ASSERT_EQ(run_shell(command), 0) << command;
        const fs::path archive = dir / "out" / archive_path.substr(1);
        s_releases->archive = testing::read_file(archive);
        s_releases->signature = testing::read_file(archive.string() + ".sig");
        s_releases->manifest = testing::read_file(dir / "out/latest.json");
    }
    static void TearDownTestSuite() {
        delete s_releases;
        s_releases = nullptr;
    }

    void SetUp() override {
        QUILLSONG_REQUIRE_ATSPI_RIG();
        ASSERT_NE(s_releases, nullptr);
        ASSERT_FALSE(s_releases->archive.empty()) << "the release was not made";
        ASSERT_NO_FATAL_FAILURE(m_display.emplace());
        fs::create_directories(m_home / "tmp");
        const std::string command = fmt::format(
            "HOME='{}' XDG_DATA_HOME='{}' QUILLSONG_SIGNING_KEY='{}' bash "
            "'{}/scripts/install-bundle' '{}' >/dev/null",
            m_home.path().string(), (m_home / "share").string(), QUILLSONG_UPDATE_E2E_KEY,
            QUILLSONG_SOURCE_DIR, s_releases->installed_tree.string());
        ASSERT_EQ(run_shell(command), 0) << command;
        ASSERT_TRUE(verify_update_bundle(m_bundle, old_version, m_trust, m_never));
        m_installed_manifest = testing::read_file(m_bundle / "bundle.json");

        auto made = DictationRig::create({m_program.string(), QUILLSONG_E2E_CA_FILE,
                                          QUILLSONG_E2E_MODEL_PORT, QUILLSONG_E2E_MODEL_DIR});
        ASSERT_TRUE(made) << made.error();
        rig = std::move(*made);
        // The program makes its workspace in the temporary directory it inherits.
        ::setenv("TMPDIR", (m_home / "tmp").c_str(), 1);
    }

    void TearDown() override {
        // A relaunch script still waiting would start the new version once the old program is
        // gone, and neither it nor the relaunched program need be a child of anything this test
        // knows: both name this test's home on their command lines. The script goes first, then
        // the rig's program, then whatever the script started before it was ended.
        const pid_t started = rig ? rig->program().pid() : 0;
        for (pid_t pid : processes_under(m_home.path()))
            if (pid != started)
                ::kill(pid, SIGKILL);
        rig.reset();
        for (pid_t pid : processes_under(m_home.path()))
            ::kill(pid, SIGKILL);
        ::unsetenv("TMPDIR");
    }

    void serve(const std::string &archive, const std::string &manifest) {
        rig->server().add_file("/latest.json", manifest);
        rig->server().add_file(archive_path, archive);
        rig->server().add_file(archive_path + ".sig", s_releases->signature);
    }

    // Starts the installed program and waits until its settings page has loaded and shows the
    // offer, so the Update button is there to be clicked.
    void start_with_offer() {
        ASSERT_TRUE(rig->write_settings(DictationRig::f13_settings()));
        rig->start_program();
        auto ready = rig->wait_until_ready();
        ASSERT_TRUE(ready) << ready.error();
        EXPECT_THAT(rig->log(),
                    ::testing::HasSubstr(fmt::format("Quillsong {} starting", old_version)));
        ASSERT_TRUE(eventually([&] {
            return rig->log_count(fmt::format("update available: {}", new_version)) > 0;
        })) << rig->diagnostics();
        ASSERT_TRUE(eventually([&] { return rig->log_count("settings page ready") > 0; }))
            << rig->diagnostics();
        const std::string offered = fmt::format("\"{}\"", new_version);
        ASSERT_TRUE(eventually([&] {
            const auto shown = testing::update_offers_shown(rig->log());
            return !shown.empty() && shown.back() == offered;
        })) << rig->diagnostics();
    }

    // Clicks Update at the foot of the settings page's sidebar, where the page shows the button
    // only while it has an offer, until the program asks for the archive. The window is the
    // one the program opens at every start; the sidebar's width is the page's own setting. A
    // page just given the offer may draw the button a moment later, so the click is repeated.
    bool click_update(std::string_view shot) {
        const std::string css =
            testing::read_file(fs::path(QUILLSONG_SOURCE_DIR) / "app/web/main.css");
        std::smatch side;
        if (!std::regex_search(css, side, std::regex(R"(--side:\s*([0-9]+)px)")))
            return false;
        const int x = std::stoi(side[1]) / 2;
        if (!activate_main_window(rig->program().pid()))
            return false;
        screenshot(shot);
        const std::size_t before = archive_requests(rig->server()).size();
        const auto until = std::chrono::steady_clock::now() + DictationRig::default_deadline;
        while (std::chrono::steady_clock::now() < until) {
            // The button is the last thing in the sidebar: its centre sits above the sidebar's
            // bottom padding and the foot's.
            (void)testing::run_command(testing::main_window_command(
                rig->program().pid(),
                fmt::format("timeout 10 xdotool windowactivate --sync $w && eval $(timeout 10 "
                            "xdotool getwindowgeometry --shell $w) && timeout 10 xdotool "
                            "mousemove --window $w {} $((HEIGHT - 28)) click 1",
                            x)));
            if (eventually([&] { return archive_requests(rig->server()).size() > before; },
                           std::chrono::seconds(5)))
                return true;
        }
        return false;
    }

    // The entries beside the installed bundle.
    std::vector<std::string> beside_bundle() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(m_bundle.parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> in_temporary_directory() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(m_home / "tmp"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // The whole update once the page offers it: the old program ends and the new version starts
    // from the installed path, clears the old copy and finds itself current.
    void expect_updated_and_relaunched() {
        EXPECT_EQ(rig->program().exit_code(DictationRig::default_deadline), 0)
            << rig->diagnostics();
        ASSERT_TRUE(eventually([&] {
            return rig->log_count(fmt::format("Quillsong {} starting", new_version)) > 0;
        })) << rig->diagnostics();
        ASSERT_TRUE(eventually([&] { return processes_of(m_program).size() == 1; }))
            << "the new version is not running from " << m_program << "\n"
            << rig->diagnostics();
        const pid_t relaunched = processes_of(m_program).front();
        EXPECT_NE(relaunched, rig->program().pid());
        // It opens its window, as at every start.
        EXPECT_TRUE(eventually([&] { return activate_main_window(relaunched); }))
            << rig->diagnostics();

        // It found the finished install and removed the previous bundle and the record.
        EXPECT_TRUE(eventually([&] {
            return rig->log_count(fmt::format("up to date at {}", new_version)) > 0;
        })) << rig->diagnostics();
        const std::string log = rig->log();
        EXPECT_THAT(log, ::testing::HasSubstr(
                             fmt::format("update sha256 ok: {}", sha256_hex(s_releases->archive))));
        EXPECT_THAT(log, ::testing::HasSubstr("update installed; restarting"));
        EXPECT_THAT(log, ::testing::HasSubstr(fmt::format(
                             "removed committed update leftover {}",
                             (m_bundle.parent_path() / ".Quillsong-update-old").string())));
        // The new version logs its start after the old one's last record.
        EXPECT_LT(log.find("update installed; restarting"),
                  log.find(fmt::format("Quillsong {} starting", new_version)));
        EXPECT_TRUE(verify_update_bundle(m_bundle, new_version, m_trust, m_never));
        EXPECT_THAT(beside_bundle(), ::testing::ElementsAre(".Quillsong-update.lock", "Quillsong"));
        // The relaunch removed the install's workspace once the old program had ended.
        EXPECT_TRUE(eventually([&] { return in_temporary_directory().empty(); }))
            << ::testing::PrintToString(in_temporary_directory());
        screenshot("updated");

        // The new version runs on like any start: a logout ends it.
        ::kill(relaunched, SIGTERM);
        EXPECT_TRUE(eventually([&] { return processes_of(m_program).empty(); }))
            << rig->diagnostics();
    }

    std::optional<testing::X11DisplayLock> m_display;
    testing::TempDir m_home;
    const fs::path m_bundle = m_home / ".local/opt/Quillsong";
    const fs::path m_program = m_bundle / "bin/quillsong";
    const UpdateTrust m_trust = test_trust();
    const std::atomic<bool> m_never{false};
    std::string m_installed_manifest;
    std::unique_ptr<DictationRig> rig;

    static Releases *s_releases;
};

Releases *UpdateE2eX11Rig::s_releases = nullptr;

TEST_F(UpdateE2eX11Rig, ClickingUpdateInstallsTheNewVersionAndRestartsIt) {
    serve(s_releases->archive, s_releases->manifest);
    ASSERT_NO_FATAL_FAILURE(start_with_offer());
    ASSERT_TRUE(click_update("offer")) << rig->diagnostics();
    ASSERT_NO_FATAL_FAILURE(expect_updated_and_relaunched());
    expect_fetched_once_in_sequence(archive_requests(rig->server()), s_releases->archive.size());
}

TEST_F(UpdateE2eX11Rig, ADownloadCutHalfwayResumesWhereItStopped) {
    serve(s_releases->archive, s_releases->manifest);
    ASSERT_NO_FATAL_FAILURE(start_with_offer());
    // The manifest and the model were fetched: the next request is the archive's. It stops a
    // quarter of the way until the program has given its page the download under way, then
    // breaks off at half.
    const std::size_t half = s_releases->archive.size() / 2;
    HttpsReply cut;
    cut.drop_after = half;
    rig->server().script({cut});
    rig->server().hold_at(archive_path, half / 2);
    ASSERT_TRUE(click_update("offer-before-cut-download")) << rig->diagnostics();
    const bool shown_partway =
        eventually([&] { return testing::download_shown_partway(rig->log(), "update"); });
    screenshot("update-downloading");
    rig->server().release_hold();
    ASSERT_TRUE(shown_partway) << rig->diagnostics();
    ASSERT_NO_FATAL_FAILURE(expect_updated_and_relaunched());
    // The cut request sent no more than half, and a resume followed it (at half exactly, unless
    // the program had already given up on the held request itself).
    const auto requests = archive_requests(rig->server());
    ASSERT_GE(requests.size(), 2u);
    EXPECT_LE(requests.front().bytes_sent, half);
    expect_fetched_once_in_sequence(requests, s_releases->archive.size());
}

// An archive changed after it was signed, with a manifest that names its new digest (as a server
// in other hands would serve it): the archive's signature refuses it before anything is
// unpacked, the installed bundle stays as it was and the page is told why.
TEST_F(UpdateE2eX11Rig, ATamperedArchiveIsRefusedAndNothingChanges) {
    std::string tampered = s_releases->archive;
    tampered[tampered.size() / 2] ^= 0x01;
    std::string manifest = s_releases->manifest;
    manifest = std::regex_replace(manifest, std::regex(R"("sha256": "[0-9a-f]{64}")"),
                                  fmt::format(R"("sha256": "{}")", sha256_hex(tampered)));
    ASSERT_NE(manifest, s_releases->manifest) << "the manifest names no digest to replace";
    serve(tampered, manifest);
    ASSERT_NO_FATAL_FAILURE(start_with_offer());
    ASSERT_TRUE(click_update("tampered-offer")) << rig->diagnostics();

    // The archive's own signature refused it, not the check of a bundle unpacked from it.
    const std::string refusal = "update disk image signature is invalid";
    ASSERT_TRUE(eventually([&] { return !testing::update_results_shown(rig->log()).empty(); }))
        << rig->diagnostics();
    const std::string log = rig->log();
    const std::string failed = "update install failed: ";
    ASSERT_NE(log.find(failed), std::string::npos) << rig->diagnostics();
    const std::string reason = log.substr(log.find(failed) + failed.size());
    EXPECT_THAT(reason.substr(0, reason.find('\n')), ::testing::HasSubstr(refusal));
    EXPECT_THAT(log,
                ::testing::Not(::testing::HasSubstr("update disk image accepted before mount")));
    const auto results = testing::update_results_shown(log);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results.front().ok);
    EXPECT_THAT(results.front().message, ::testing::HasSubstr(refusal));
    screenshot("tampered");

    // Still the old program, running, with its bundle byte for byte and nothing left over.
    EXPECT_EQ(rig->program().wait(std::chrono::seconds(2)), std::nullopt) << rig->diagnostics();
    EXPECT_EQ(testing::read_file(m_bundle / "bundle.json"), m_installed_manifest);
    EXPECT_TRUE(verify_update_bundle(m_bundle, old_version, m_trust, m_never));
    EXPECT_THAT(beside_bundle(), ::testing::ElementsAre(".Quillsong-update.lock", "Quillsong"));
    EXPECT_TRUE(eventually([&] { return in_temporary_directory().empty(); }))
        << ::testing::PrintToString(in_temporary_directory());
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
    EXPECT_EQ(rig->log_count(fmt::format("Quillsong {} starting", new_version)), 0u);
}

} // namespace
} // namespace quillsong
