/*
 * Turns launch at login on and off through XdgLaunchAtLogin, with the entry file in a temporary
 * directory and a scripted session in place of the real one. Tests queue the session's outcomes
 * first, call set, then check the error text, the file and the recorded session calls. Objects
 * made by launch share one entry path and one backend, so loaded state and recorded calls carry
 * over between them within a test. The failure cases follow the order of steps: unload, change the
 * file, load, and on failure put the earlier state back.
 */
#include "app/desktop/autostart.h"

#include "core/sys.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quillsong::AutostartBackend;
using quillsong::Result;
using quillsong::XdgLaunchAtLogin;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;

// A session that keeps a loaded state; each call takes the next scripted outcome.
class ScriptedBackend final : public AutostartBackend {
public:
    bool is_loaded() override { return loaded; }
    Result<void, std::string> unload() override { return step("unload", false); }
    Result<void, std::string> load() override { return step("load", true); }

    bool loaded = false;
    // Once the queue is empty every further call succeeds, so a test needs to script outcomes only
    // up to its last failure.
    std::deque<std::string> failures; // "" succeeds
    std::vector<std::string> calls;

private:
    // The call is recorded before its outcome is known, so refused calls appear in calls too. A
    // refusal returns before loaded is assigned, so a failed unload leaves the session loaded.
    Result<void, std::string> step(const std::string &name, bool loaded_after) {
        calls.push_back(name);
        std::string failure;
        if (!failures.empty()) {
            failure = failures.front();
            failures.pop_front();
        }
        if (!failure.empty())
            return quillsong::fail(failure);
        loaded = loaded_after;
        return {};
    }
};

// desktop-file-validate's verdict: its output, empty when the entry is valid.
std::string validate(const fs::path &entry) {
    // The single quotes keep the shell from interpreting the path, which must therefore hold no
    // single quote itself. The awkward names go into the program's path, not this one. Standard
    // error is merged in because popen reads only standard output.
    const std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "could not run desktop-file-validate";
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    // The shell exits with 127 when it cannot find the command. Returning text here makes the
    // calling test fail instead of taking silence for a valid entry.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127)
        return "desktop-file-validate is not installed";
    // A rejection without output would otherwise look like the empty string that means valid.
    if (WEXITSTATUS(status) != 0 && out.empty())
        out = "rejected";
    return out;
}

class Autostart : public ::testing::Test {
protected:
    // The executable lookup is a callback returning a fixed path, so a second launch with another
    // path acts as the same program moved elsewhere.
    XdgLaunchAtLogin launch(const fs::path &exe) {
        return XdgLaunchAtLogin({m_entry, [exe] { return exe; }, m_backend});
    }

    // Must stay declared before m_entry, whose initializer uses it, because members are
    // initialized in declaration order.
    TempDir m_dir;
    fs::path m_entry = m_dir / "config" / "autostart" / "app.quillsong.Quillsong.desktop";
    std::shared_ptr<ScriptedBackend> m_backend = std::make_shared<ScriptedBackend>();
};

TEST_F(Autostart, AwkwardPathsRoundTripThroughAValidEntry) {
    // These stress both the shell-like quoting of Exec and the entry format's own escapes. For
    // example, a backslash followed by s would be read back as a space if the backslash were not
    // escaped.
    const std::vector<std::string> names = {
        "plain",     "with space",  "a&b",    "it's",    "say \"hi\"", "cost$HOME",
        "back`tick", "back\\slash", "tab\\s", "ünïcödé", "日本語",     "a=b",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const fs::path exe = m_dir / "apps" / name / "quillsong";
        XdgLaunchAtLogin login = launch(exe);
        ASSERT_TRUE(login.set(true).has_value());
        EXPECT_EQ(validate(m_entry), "") << read_file(m_entry);
        EXPECT_TRUE(login.matches_current_exe()) << read_file(m_entry);
        // The entry written for another place does not match this program.
        EXPECT_FALSE(launch(m_dir / "moved" / name / "quillsong").matches_current_exe());
    }
}

TEST_F(Autostart, PathsAnEntryCannotHoldAreRefused) {
    for (const std::string &bad : {std::string("line\nbreak"), std::string("\xff\xfe"),
                                   std::string("100%"), std::string("%u field")}) {
        auto set = launch(m_dir / bad).set(true);
        ASSERT_FALSE(set.has_value());
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(set.error().message().rfind("current executable: ", 0), 0u)
            << set.error().message();
        EXPECT_FALSE(fs::exists(m_entry));
    }
}

TEST_F(Autostart, DisablingRemovesTheEntryAndMissingIsFine) {
    XdgLaunchAtLogin login = launch(m_dir / "q");
    EXPECT_TRUE(login.set(false).has_value());
    ASSERT_TRUE(login.set(true).has_value());
    EXPECT_TRUE(fs::exists(m_entry));
    EXPECT_TRUE(login.set(false).has_value());
    EXPECT_FALSE(fs::exists(m_entry));
    EXPECT_FALSE(login.matches_current_exe());
    // Three set calls make only two session calls: the first disable found nothing loaded and so
    // had nothing to unload.
    EXPECT_EQ(m_backend->calls, (std::vector<std::string>{"load", "unload"}));
}

TEST_F(Autostart, HiddenOrDisabledEntriesDoNotMatch) {
    XdgLaunchAtLogin login = launch(m_dir / "q");
    ASSERT_TRUE(login.set(true).has_value());
    const std::string written = read_file(m_entry);
    // The rest of the entry still names this program, so only the added line can cause the
    // mismatch.
    write_file(m_entry, written + "Hidden=true\n");
    EXPECT_FALSE(login.matches_current_exe());
    std::string disabled = written;
    // If the key were absent, find would return npos and replace would throw, so the test cannot
    // pass on an unchanged entry.
    disabled.replace(disabled.find("X-GNOME-Autostart-enabled=true"),
                     std::string("X-GNOME-Autostart-enabled=true").size(),
                     "X-GNOME-Autostart-enabled=false");
    write_file(m_entry, disabled);
    EXPECT_FALSE(login.matches_current_exe());
}

TEST_F(Autostart, AFailedLoadWithoutAPreviousEntryRemovesTheNewOne) {
    // Nothing is loaded, so no unload comes first and this single outcome goes to the load.
    m_backend->failures = {"session refused"};
    auto set = launch(m_dir / "q").set(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "load autostart entry: session refused");
    EXPECT_FALSE(fs::exists(m_entry));
}

TEST_F(Autostart, AFailedLoadPutsThePreviousEntryBackAndReloadsIt) {
    fs::create_directories(m_entry.parent_path());
    const std::string previous = "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/q\n";
    write_file(m_entry, previous);
    m_backend->loaded = true;
    // In order: the old entry unloads, the new one is refused, and the restored old one loads. The
    // third success is what leaves loaded true at the end.
    m_backend->failures = {"", "session refused", ""};
    auto set = launch(m_dir / "q").set(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "load autostart entry: session refused");
    EXPECT_EQ(read_file(m_entry), previous);
    EXPECT_EQ(m_backend->calls, (std::vector<std::string>{"unload", "load", "load"}));
    EXPECT_TRUE(m_backend->loaded);
}

TEST_F(Autostart, ARestoreThatFailsToo) {
    m_backend->loaded = true;
    // The session is loaded but no file exists. A further load would succeed, since the script is
    // used up by then, so the restore error comes from the missing file and not from the session.
    m_backend->failures = {"", "session refused"};
    auto set = launch(m_dir / "q").set(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(),
              "load autostart entry: session refused; restoring the previous "
              "autostart entry also failed: the previously loaded autostart entry "
              "had no file to restore");
    EXPECT_FALSE(fs::exists(m_entry));

    // The first half unloaded the session and never loaded it again, so the flag is set anew. This
    // time there is a file to put back, and the third outcome refuses it.
    m_backend->loaded = true;
    fs::create_directories(m_entry.parent_path());
    write_file(m_entry, "[Desktop Entry]\nExec=/old/q\n");
    m_backend->failures = {"", "refused again", "still refused"};
    set = launch(m_dir / "q").set(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(),
              "load autostart entry: refused again; restoring the previous autostart "
              "entry also failed: load autostart entry: still refused");
}

TEST_F(Autostart, AFailedUnloadChangesNothing) {
    m_backend->loaded = true;
    m_backend->failures = {"busy"};
    auto set = launch(m_dir / "q").set(false);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "unload autostart entry: busy");
}

TEST_F(Autostart, AFailedRemovalReloadsAndSaysHowThatWent) {
    ASSERT_TRUE(launch(m_dir / "q").set(true).has_value());
    const std::string subject = m_entry.string();
    // Installed after the entry has been written. It fails only the unlink of this exact path;
    // other calls get no fault.
    quillsong::sys::ScopedFaultHook hook(
        [subject](quillsong::sys::Call call,
                  std::string_view path) -> std::optional<quillsong::sys::Fault> {
            if (call == quillsong::sys::Call::Unlink && path == subject)
                return quillsong::sys::Fault{EBUSY, {}};
            return std::nullopt;
        });
    const std::string busy = quillsong::IoError::from_errno(EBUSY).display();
    m_backend->loaded = true;
    // The unload succeeds, the removal hits the fault, and the second success is the reload that
    // brings loaded back to true.
    m_backend->failures = {"", ""};
    auto set = launch(m_dir / "q").set(false);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "remove autostart entry: " + busy);
    EXPECT_TRUE(m_backend->loaded);

    // The session is loaded again from the previous step, so the same path runs, but now the
    // reload is refused and its error is appended to the removal error.
    m_backend->failures = {"", "gone"};
    set = launch(m_dir / "q").set(false);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "remove autostart entry: " + busy +
                                         "; restoring the autostart state also failed: gone");
    EXPECT_TRUE(fs::exists(m_entry));
}

TEST_F(Autostart, AnOversizedPreviousEntryStopsBeforeAnyChange) {
    fs::create_directories(m_entry.parent_path());
    // One byte over the limit is enough for refusal. The old entry is read before the session is
    // touched, which is why no calls are recorded.
    const std::string big(quillsong::autostart_entry_read_limit + 1, '#');
    write_file(m_entry, big);
    m_backend->loaded = true;
    auto set = launch(m_dir / "q").set(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message().rfind("read existing autostart entry: ", 0), 0u)
        << set.error().message();
    EXPECT_EQ(read_file(m_entry), big);
    EXPECT_TRUE(m_backend->calls.empty());
}

TEST(AutostartExec, ExecValuesFollowTheQuotingRules) {
    EXPECT_EQ(quillsong::desktop_exec_value("/a b/q").value(), "\"/a b/q\"");
    // Two layers of escaping apply. Quoting the argument puts one backslash before the quote mark,
    // and the entry's string format then doubles that backslash, giving two. A literal backslash
    // becomes two by quoting and four in the file.
    EXPECT_EQ(quillsong::desktop_exec_value("/a\"b").value(), "\"/a\\\\\"b\"");
    EXPECT_EQ(quillsong::desktop_exec_value("/a$b").value(), "\"/a\\\\$b\"");
    EXPECT_EQ(quillsong::desktop_exec_value("/a\\b").value(), "\"/a\\\\\\\\b\"");
    EXPECT_EQ(quillsong::desktop_exec_value("/a%b").error(),
              "the path \"/a%b\" holds a percent sign, which desktops do not accept in an "
              "autostart entry's command");
}

} // namespace
