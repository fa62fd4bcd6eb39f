// The self-update through the real program, end to end on the rigs. A 1.2.1 build of the
// program, installed by scripts/install-bundle into a temporary home, runs on the rig's display;
// the test's HTTPS server is its update server and serves a 1.2.2 release made by
// scripts/make-release (the versions are the build's settings), both signed with the key this build
// tree generated. The user clicks Update on the settings page; the program downloads, proves and
// swaps in the new bundle, ends, and the new version starts from the same path. The test only
// clicks, serves files and reads the log, the file system and the processes.

#include "app/update/app_bundle.h"
#include "testing/dictation_rig.h"
#include "testing/page_records.h"
#include "testing/pulse_rig.h"
#include "testing/rig.h"
#include "testing/x11_rig.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

using testing::DictationRig;
using testing::HttpsReply;

constexpr std::string_view old_version = QUILLSONG_UPDATE_E2E_INSTALLED_VERSION;
constexpr std::string_view new_version = QUILLSONG_UPDATE_E2E_RELEASE_VERSION;
const std::string archive_path = fmt::format("/Quillsong-{}.tar.xz", new_version);

// Polls done until it holds or the deadline passes; whether it held.
bool eventually(const std::function<bool()> &done,
                std::chrono::milliseconds deadline = DictationRig::default_deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The pinned key, as the programs under test were built with it.
UpdateTrust test_trust() {
    FILE *file = std::fopen(QUILLSONG_UPDATE_E2E_KEY, "r");
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return {};
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    EXPECT_NE(key, nullptr);
    if (key == nullptr)
        return {};
    std::string raw(ed25519_public_key_size, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &size);
    EVP_PKEY_free(key);
    return UpdateTrust{raw, "org.quillsong.Quillsong"};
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

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto &process : processes())
        if (process.parent == parent)
            found.push_back(process.pid);
    return found;
}

// A shell command that finds the main window of process pid (not its recording indicator, which
// is no managed window), puts its id into $w and gives it the focus; it fails when there is none.
std::string activate_main_window(pid_t pid) {
    return fmt::format(
        "w=$(timeout 10 xdotool search --all --onlyvisible --pid {} --name '^Quillsong$' | "
        "head -n1) && [ -n \"$w\" ] && timeout 10 xdotool windowactivate --sync $w",
        pid);
}

// Whether a progress record is of the update's download part way through.
bool is_update_partway(const std::string &shown) {
    static const std::regex partway(R"(.*"label":"update".*"pct":([0-9.]+).*)");
    std::smatch match;
    if (!std::regex_match(shown, match, partway))
        return false;
    const double percent = std::stod(match[1]);
    return percent > 0 && percent < 100;
}

// The requests for the release's archive so far.
std::size_t archive_requests(testing::HttpsTestServer &server) {
    const auto requests = server.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [](const auto &request) { return request.path == archive_path; }));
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
        // gone, and the relaunched program is no child of this test: both are ended by their
        // process ids.
        if (rig && rig->program().wait(std::chrono::milliseconds(0)) == std::nullopt)
            for (pid_t child : children_of(rig->program().pid()))
                ::kill(child, SIGKILL);
        rig.reset();
        for (pid_t pid : processes_of(m_program))
            ::kill(pid, SIGKILL);
        ::unsetenv("TMPDIR");
    }

    void serve(const std::string &archive, const std::string &manifest) {
        rig->server().add_file("/latest.json", manifest);
        rig->server().add_file(archive_path, archive);
        rig->server().add_file(archive_path + ".sig", s_releases->signature);
    }

    // Starts the installed program and waits until it offers the update.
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
    }

    // Clicks Update at the foot of the settings page's sidebar, where the page shows the button
    // only while it has an offer, until the program asks for the archive. The window is the
    // one the program opens at every start; the sidebar's width is the page's own setting.
    bool click_update(std::string_view shot) {
        const std::string css =
            testing::read_file(fs::path(QUILLSONG_SOURCE_DIR) / "app/web/main.css");
        std::smatch side;
        if (!std::regex_search(css, side, std::regex(R"(--side:\s*([0-9]+)px)")))
            return false;
        const int x = std::stoi(side[1]) / 2;
        const std::string window = activate_main_window(rig->program().pid());
        if (!testing::run_command(window))
            return false;
        screenshot(shot);
        const std::size_t before = archive_requests(rig->server());
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The button is the last thing in the sidebar: its centre sits above the sidebar's
            // bottom padding and the foot's.
            (void)testing::run_command(fmt::format(
                "{} && eval $(timeout 10 xdotool getwindowgeometry --shell $w) && timeout 10 "
                "xdotool mousemove --window $w {} $((HEIGHT - 28)) click 1",
                window, x));
            if (eventually([&] { return archive_requests(rig->server()) > before; },
                           std::chrono::seconds(5)))
                return true;
        }
        return false;
    }

    // Takes a picture of the display for a person to look at, when a folder is named for them.
    void screenshot(std::string_view name) {
        const char *folder = std::getenv("QUILLSONG_SHOTS_DIR");
        if (folder == nullptr || *folder == '\0')
            return;
        // A page just shown or just given new state is drawn a moment later.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        (void)testing::run_command(
            fmt::format("import -window root '{}/{}.png'", folder, std::string(name)));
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
        EXPECT_TRUE(eventually([&] {
            return testing::run_command(activate_main_window(relaunched)).has_value();
        })) << rig->diagnostics();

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
    // One whole download, from the first byte.
    std::vector<std::string> ranges;
    for (const auto &request : rig->server().requests())
        if (request.path == archive_path)
            ranges.push_back(request.range);
    EXPECT_THAT(ranges, ::testing::ElementsAre("bytes=0-"));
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
    const bool shown_partway = eventually([&] {
        const auto shown = testing::downloads_shown(rig->log());
        return std::any_of(shown.begin(), shown.end(), is_update_partway);
    });
    screenshot("update-downloading");
    rig->server().release_hold();
    ASSERT_TRUE(shown_partway) << rig->diagnostics();
    ASSERT_NO_FATAL_FAILURE(expect_updated_and_relaunched());
    std::vector<std::string> ranges;
    for (const auto &request : rig->server().requests())
        if (request.path == archive_path)
            ranges.push_back(request.range);
    EXPECT_THAT(ranges, ::testing::ElementsAre("bytes=0-", fmt::format("bytes={}-", half)));
}

// An archive changed after it was signed, with a manifest that names its new digest and size (as
// a server in other hands would serve it): the signature refuses it before anything is unpacked,
// the installed bundle stays as it was and the page is told why.
TEST_F(UpdateE2eX11Rig, ATamperedArchiveIsRefusedAndNothingChanges) {
    std::string tampered = s_releases->archive;
    tampered[tampered.size() / 2] ^= 0x01;
    std::string manifest = s_releases->manifest;
    manifest = std::regex_replace(manifest, std::regex(R"("sha256": "[0-9a-f]{64}")"),
                                  fmt::format(R"("sha256": "{}")", sha256_hex(tampered)));
    serve(tampered, manifest);
    ASSERT_NO_FATAL_FAILURE(start_with_offer());
    ASSERT_TRUE(click_update("tampered-offer")) << rig->diagnostics();

    const std::string refusal = "update install failed: ";
    ASSERT_TRUE(eventually([&] { return rig->log_count(refusal) > 0; })) << rig->diagnostics();
    const std::string log = rig->log();
    const std::string reason = log.substr(log.find(refusal) + refusal.size());
    EXPECT_THAT(reason.substr(0, reason.find('\n')), ::testing::HasSubstr("signature is invalid"));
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
