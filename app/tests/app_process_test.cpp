// The program itself, started as real processes on a temporary data root.

#include "app/lifecycle/single_instance.h"

#include "testing/process_tree.h"
#include "testing/program_process.h"
#include "testing/temp_dir.h"
#include "testing/x11_rig.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillsong::testing::ProgramProcess;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;

std::size_t count_of(const std::string &text, const std::string &needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The program runs its windows, so it needs the X11 rig's display.
class ProgramInstancesX11Rig : public ::testing::Test {
protected:
    void SetUp() override { QUILLSONG_REQUIRE_X11_RIG(); }

    ProgramProcess start(const std::string &name, std::vector<std::string> args = {},
                         bool close_standard_descriptors = false,
                         std::vector<std::string> extra_environment = {}) {
        ProgramProcess::Options options;
        options.args = std::move(args);
        options.environment = {"XDG_DATA_HOME=" + (m_dir / "data").string(),
                               "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
                               // No desktop services to probe: the tests need none of them.
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                               "PULSE_SERVER=unix:/nonexistent",
                               // The window toolkit keeps allocations for the life of the
                               // process, which the leak checker would report at exit.
                               "ASAN_OPTIONS=detect_leaks=0"};
        options.environment.insert(options.environment.end(), extra_environment.begin(),
                                   extra_environment.end());
        options.stderr_file = m_dir / (name + ".stderr");
        options.close_standard_descriptors = close_standard_descriptors;
        return ProgramProcess(QUILLSONG_PROGRAM, options);
    }

    // Waits until the log holds text; false at the deadline.
    bool wait_for_log(const std::string &text, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_of(log_text(), text) >= times)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string log_text() { return read_file(m_root / "quillsong.log"); }

    TempDir m_dir;
    fs::path m_root = m_dir / "data" / "Quillsong";
    fs::path m_socket = quillsong::instance_paths(m_root, ::getuid()).socket;
};

// The names of the threads of pid.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(std::move(name));
    }
    return names;
}

constexpr const char *running = "user interface running";
constexpr const char *shown = "show request from a later launch";

TEST_F(ProgramInstancesX11Rig, ASecondLaunchShowsTheFirstAndEndsWithZero) {
    ProgramProcess first = start("first");
    ASSERT_TRUE(wait_for_log(running)) << read_file(m_dir / "first.stderr");

    ProgramProcess second = start("second");
    EXPECT_EQ(second.exit_code(), 0) << read_file(m_dir / "second.stderr");
    ASSERT_TRUE(wait_for_log(shown));

    first.signal(SIGTERM);
    EXPECT_EQ(first.exit_code(), 0) << read_file(m_dir / "first.stderr");
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, shown), 1u) << log;
    EXPECT_EQ(count_of(log, "starting — log at"), 1u) << "the second launch started nothing";
    EXPECT_NE(log.find("quit requested by a signal"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_socket));
}

// The program's own start-up starts the indicator demo when asked for it, and only then.
TEST_F(ProgramInstancesX11Rig, TheIndicatorDemoRunsOnlyWhenAskedFor) {
    constexpr const char *demo = "indicator demo: cycling the indicator's phases";
    std::size_t runs = 0;
    for (const std::string value : {"1", "true"}) {
        SCOPED_TRACE(value);
        ProgramProcess first = start("first", {}, false, {"QUILLSONG_OVERLAY_DEMO=" + value});
        // The log is the same file for both runs.
        ASSERT_TRUE(wait_for_log(running, ++runs)) << read_file(m_dir / "first.stderr");
        if (value == "1")
            EXPECT_TRUE(wait_for_log(demo));
        else
            EXPECT_EQ(count_of(log_text(), demo), 1u) << "the demo ran without being asked for";
        first.signal(SIGTERM);
        EXPECT_EQ(first.exit_code(), 0) << read_file(m_dir / "first.stderr");
    }
}

// The windows draw without OpenGL, so the toolkit loads no GL driver for them, WebKit's side of
// the program no EGL driver, and no software renderer starts its threads in the program, not
// even once the page has drawn; the web process, which draws, keeps its drivers. Unless the user
// set GDK_GL: that choice is theirs, and what the program starts (its web process here) gets it.
TEST_F(ProgramInstancesX11Rig, TheToolkitStaysOffGLUnlessTheUserChoseOtherwise) {
    struct Case {
        // The session's GDK_GL, as ProgramProcess takes it: a bare name leaves it out.
        std::string session;
        bool gl_driver;
    };
    std::size_t runs = 0;
    for (const Case &c : {Case{"GDK_GL", false}, Case{"GDK_GL=gles", true}}) {
        SCOPED_TRACE(c.session);
        ProgramProcess first = start("first", {}, false, {c.session});
        // The log is the same file for every run.
        ++runs;
        ASSERT_TRUE(wait_for_log("settings page ready", runs)) << read_file(m_dir / "first.stderr");
        std::optional<pid_t> web;
        for (pid_t child : quillsong::testing::descendants(first.pid()))
            if (quillsong::testing::process_name(child) == "WebKitWebProces")
                web = child;
        ASSERT_TRUE(web.has_value()) << "the pages' web process is not the program's";

        const std::string self = "/proc/" + std::to_string(first.pid());
        const std::string maps = read_file(self + "/maps");
        EXPECT_EQ(maps.find("/libGLX_") != std::string::npos, c.gl_driver)
            << "whether a GLX driver is loaded";
        // Its entries end with a zero byte; one more in front marks the start of the first.
        const std::string environment =
            '\0' + read_file("/proc/" + std::to_string(*web) + "/environ");
        EXPECT_EQ(environment.find('\0' + std::string("__EGL_VENDOR_LIBRARY_FILENAMES=")),
                  std::string::npos)
            << "the web process would find no EGL driver";
        if (!c.gl_driver) {
            EXPECT_EQ(maps.find("/libEGL_mesa"), std::string::npos) << "an EGL driver is loaded";
            EXPECT_EQ(maps.find("/libLLVM"), std::string::npos) << "a software renderer is loaded";
            for (const std::string &name : thread_names(first.pid()))
                EXPECT_FALSE(name.starts_with("llvmpipe")) << name;
        } else {
            EXPECT_NE(environment.find('\0' + c.session + '\0'), std::string::npos)
                << "the user's GDK_GL did not reach the web process";
        }

        first.signal(SIGTERM);
        EXPECT_EQ(first.exit_code(), 0) << read_file(m_dir / "first.stderr");
    }
}

TEST_F(ProgramInstancesX11Rig, InterruptEndsTheProgramLikeQuit) {
    ProgramProcess first = start("first");
    ASSERT_TRUE(wait_for_log(running));
    first.signal(SIGINT);
    EXPECT_EQ(first.exit_code(), 0) << read_file(m_dir / "first.stderr");
}

TEST_F(ProgramInstancesX11Rig, AStaleSocketAfterAKillIsReplaced) {
    {
        ProgramProcess first = start("first");
        ASSERT_TRUE(wait_for_log(running));
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait(30s).has_value());
    }
    ASSERT_TRUE(fs::is_socket(m_socket));
    ProgramProcess again = start("again");
    ASSERT_TRUE(wait_for_log(running, 2)) << read_file(m_dir / "again.stderr");
    ProgramProcess later = start("later");
    EXPECT_EQ(later.exit_code(), 0);
    ASSERT_TRUE(wait_for_log(shown));
    again.signal(SIGTERM);
    EXPECT_EQ(again.exit_code(), 0) << read_file(m_dir / "again.stderr");
}

// With descriptors 0 to 2 closed, the first files opened would take them, and every record
// written to standard error would land in one of them.
TEST_F(ProgramInstancesX11Rig, ClosedStandardDescriptorsAreNeverReused) {
    ProgramProcess first = start("first", {}, true);
    ASSERT_TRUE(wait_for_log(running));
    first.signal(SIGTERM);
    EXPECT_EQ(first.exit_code(), 0);
    for (const fs::path &file :
         {m_root / "quillsong.toml", m_root.parent_path() / ".quillsong-data-lifecycle.lock",
          m_root.parent_path() / ".quillsong-data-transition.lock",
          quillsong::instance_paths(m_root, ::getuid()).lock_file}) {
        EXPECT_EQ(read_file(file).find("INFO"), std::string::npos) << file;
    }
}

TEST_F(ProgramInstancesX11Rig, ARefusedWordEndsWithStatusOne) {
    ProgramProcess refused = start("refused", {"keyprobe"});
    EXPECT_EQ(refused.exit_code(), 1);
    EXPECT_EQ(read_file(m_dir / "refused.stderr"),
              "Error: the 'keyprobe' test harness is not included in production builds\n");
    EXPECT_FALSE(fs::exists(m_root));
}

} // namespace
