/*
 * Checks how the program's arguments are read, first by calling the parser directly and then by
 * running the built program. The table test compares the helper mode, update notice, usage reason
 * or error that comes out of each argument list. The process tests point the XDG directories into
 * a temporary directory, so that what the program creates or removes can be looked at afterwards
 * along with its exit status and output. The purge tests turn on the helper's standard input:
 * while it stays open the helper has to wait, and closing it stands for the parent's exit.
 */
#include "app/lifecycle/command_line.h"

#include "testing/program_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quillsong::CommandLine;
using quillsong::HelperMode;
using quillsong::parse_command_line;
using quillsong::UsageReason;
using quillsong::testing::ProgramProcess;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;

// One row of the table. When error is set, the parse must fail with exactly that text and the
// other fields are not looked at. Otherwise helper, notice and usage must all match, and an empty
// one means the parser has to leave it empty.
struct ArgumentCase {
    std::vector<std::string> args;
    std::optional<HelperMode> helper;
    std::optional<std::string> notice;
    std::optional<std::string> error;
    // Defaults to nothing, so only the rows about help and unknown options have to name it.
    std::optional<UsageReason> usage = std::nullopt;
};

// Expected when --update-failed comes without a reason: the word "unknown" stands where a row
// further down has the code 7.
const std::string kUnknownNotice = "The update installer exited with code unknown. Quillsong was "
                                   "reopened without completing the update.";

TEST(CommandLine, WordsAndPositionsGiveModeNoticeOrError) {
    // The first element of each row is the program's own path. The internal usage errors repeat
    // it, which is why "/opt/q" turns up in their text.
    const std::vector<ArgumentCase> cases = {
        {{"/opt/q"}, std::nullopt, std::nullopt, std::nullopt},
        {{"/opt/q", "--purge-after-parent-exit"}, HelperMode::PurgeAfterParentExit, {}, {}},
        {{"/opt/q", "--uninstall-cleanup"}, HelperMode::UninstallCleanup, {}, {}},
        {{"/opt/q", "x", "--purge-after-parent-exit"},
         {},
         {},
         "internal usage: /opt/q --purge-after-parent-exit"},
        {{"/opt/q", "--uninstall-cleanup", "y"},
         {},
         {},
         "internal usage: /opt/q --uninstall-cleanup"},
        // The purge word is looked for first, wherever it stands.
        {{"/opt/q", "--uninstall-cleanup", "--purge-after-parent-exit"},
         {},
         {},
         "internal usage: /opt/q --purge-after-parent-exit"},
        {{"/opt/q", "--update-failed"}, {}, kUnknownNotice, {}},
        {{"/opt/q", "--update-failed", "parent-exit-timeout", "extra"},
         {},
         "Quillsong did not finish shutting down within 5 minutes, so the update was not started. "
         "Close Quillsong and retry the update.",
         {}},
        {{"/opt/q", "--update-failed", "installer-timeout"},
         {},
         "The update installer did not finish within 15 minutes and was stopped. Quillsong was "
         "reopened without completing the update.",
         {}},
        {{"/opt/q", "--update-failed", "helper-launch-error"},
         {},
         "The update helper could not start a required process. Quillsong was reopened so you "
         "can retry or install the update manually.",
         {}},
        {{"/opt/q", "--update-failed", "7"},
         {},
         "The update installer exited with code 7. Quillsong was reopened without completing the "
         "update.",
         {}},
        // Only the first argument counts for these words.
        {{"/opt/q", "x", "--update-failed"}, {}, {}, {}},
        {{"/opt/q", "keyprobe"},
         {},
         {},
         "the 'keyprobe' test harness is not included in production builds"},
        {{"/opt/q", "transcribe", "a"},
         {},
         {},
         "the 'transcribe' test harness is not included in production builds"},
        {{"/opt/q", "punct"},
         {},
         {},
         "the 'punct' test harness is not included in production builds"},
        // Help wins wherever it stands; any other option is unknown, even before a refused word.
        {{"/opt/q", "--help"}, {}, {}, {}, UsageReason::Asked},
        {{"/opt/q", "x", "-h"}, {}, {}, {}, UsageReason::Asked},
        {{"/opt/q", "--verbose", "--help"}, {}, {}, {}, UsageReason::Asked},
        {{"/opt/q", "--verbose", "keyprobe"}, {}, {}, {}, UsageReason::UnknownOption},
        {{"/opt/q", "keyprobe", "-v"}, {}, {}, {}, UsageReason::UnknownOption},
        {{"/opt/q", "--help=yes"}, {}, {}, {}, UsageReason::UnknownOption},
        // A failed update's reason is never an option, not even help.
        {{"/opt/q", "--update-failed", "-1"},
         {},
         "The update installer exited with code -1. Quillsong was reopened without completing "
         "the update.",
         {}},
        {{"/opt/q", "--update-failed", "--help"},
         {},
         "The update installer exited with code --help. Quillsong was reopened without "
         "completing the update.",
         {}},
        // A lone "-" is a word, not an option.
        {{"/opt/q", "-"}, {}, {}, {}},
        {{"/opt/q", "Keyprobe"}, {}, {}, {}},
        // Bytes that are not UTF-8 are compared as bytes and ignored.
        {{"/opt/q", "\xff\xfe", "\xc3"}, {}, {}, {}},
    };
    for (const ArgumentCase &c : cases) {
        // All rows share the same assertions, so the trace is what tells which argument list
        // failed.
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto line = parse_command_line(c.args);
        // A row that expects an error ends here, because a failed result has no parsed line for
        // the checks below to read.
        if (c.error) {
            ASSERT_FALSE(line.has_value());
            EXPECT_EQ(line.error(), *c.error);
            continue;
        }
        // The message is only put together when the assertion fails, so error() is not read from a
        // successful result.
        ASSERT_TRUE(line.has_value()) << line.error();
        EXPECT_EQ(line->helper, c.helper);
        EXPECT_EQ(line->update_failed_notice, c.notice);
        EXPECT_EQ(line->usage, c.usage);
    }
}

// The real program prints the usage and ends without opening anything: on standard output with
// status 0 when asked, on standard error with status 2 for an option it lacks.
TEST(CommandLineProcess, HelpAndUnknownOptionsPrintTheUsageAndEnd) {
    struct Case {
        std::string arg;
        int status;
        // Picks the stream that must carry the whole usage text; the other one must stay empty.
        bool on_stdout;
    };
    for (const Case &c :
         {Case{"--help", 0, true}, Case{"-h", 0, true}, Case{"--bogus", 2, false}}) {
        SCOPED_TRACE(c.arg);
        // A new directory for each argument keeps one run's output files and data directory out of
        // the next run's checks.
        TempDir dir;
        ProgramProcess program(QUILLSONG_PROGRAM,
                               {{c.arg},
                                {"XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(), "DISPLAY="},
                                dir / "stderr",
                                dir / "stdout"});
        // Gives the program an end of input, so that reading standard input could not keep it from
        // exiting.
        program.close_stdin();
        EXPECT_EQ(program.exit_code(), c.status);
        const std::string usage(quillsong::usage_text());
        // Only these opening words are fixed here. The output itself is compared with whatever
        // usage_text() returns, so rewording the usage needs no change to the test.
        EXPECT_TRUE(usage.starts_with("Usage: quillsong"));
        EXPECT_EQ(read_file(dir / "stdout"), c.on_stdout ? usage : "");
        EXPECT_EQ(read_file(dir / "stderr"), c.on_stdout ? "" : usage);
        // Nothing of the application was set up.
        EXPECT_FALSE(fs::exists(dir / "data" / "Quillsong"));
    }
}

// The purge helper as the real program: it removes the data only once its input ends.
class PurgeHelperProcess : public ::testing::Test {
protected:
    // Puts a plain file and a nested meeting directory under the data root, so a removal has to
    // deal with both.
    void SetUp() override {
        fs::create_directories(m_root);
        write_file(m_root / "quillsong.toml", "talk = []\n");
        fs::create_directories(m_root / "meetings" / "m1");
        write_file(m_root / "meetings" / "m1" / "meeting.json", "{}");
    }

    // Leaves the helper's input open. Each test then decides whether to write to it or to close
    // it.
    ProgramProcess start() {
        return ProgramProcess(QUILLSONG_PROGRAM,
                              {{"--purge-after-parent-exit"},
                               {"XDG_DATA_HOME=" + (m_dir / "data").string(),
                                "XDG_CONFIG_HOME=" + (m_dir / "config").string()},
                               m_dir / "stderr"});
    }

    // Must stay above m_root, whose initialiser uses it: members are initialised in the order of
    // declaration.
    TempDir m_dir;
    fs::path m_root = m_dir / "data" / "Quillsong";
};

// Only the end of the input counts as the parent's exit. A byte makes the helper fail with status
// 1 before it removes anything.
TEST_F(PurgeHelperProcess, AByteOnItsInputRemovesNothing) {
    ProgramProcess helper = start();
    helper.write_stdin("x");
    EXPECT_EQ(helper.exit_code(), 1);
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
    EXPECT_TRUE(fs::exists(m_root / "meetings" / "m1" / "meeting.json"));
    EXPECT_EQ(read_file(m_dir / "stderr"),
              "Quillsong could not start: Could not remove Quillsong data: detached purge helper "
              "received unexpected parent control data\n"
              "Error: detached purge helper received unexpected parent control data\n");
}

TEST_F(PurgeHelperProcess, TheEndOfItsInputRemovesTheData) {
    ProgramProcess helper = start();
    // Still waiting: nothing may go while the parent lives.
    EXPECT_FALSE(helper.wait(std::chrono::milliseconds(300)).has_value());
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
    // Nothing else changes between the two sets of checks, so the removal that follows is due to
    // the end of the input.
    helper.close_stdin();
    EXPECT_EQ(helper.exit_code(), 0) << read_file(m_dir / "stderr");
    // The root directory itself stays; only what it held is removed.
    ASSERT_TRUE(fs::is_directory(m_root));
    EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(PurgeHelperProcess, OtherArgumentsAreAnInternalUsageError) {
    // Started by hand, since start() passes the purge word alone. The extra argument must be
    // refused before any purging, so not even the closed input removes the data.
    ProgramProcess helper(QUILLSONG_PROGRAM, {{"--purge-after-parent-exit", "x"},
                                              {"XDG_DATA_HOME=" + (m_dir / "data").string()},
                                              m_dir / "stderr"});
    helper.close_stdin();
    EXPECT_EQ(helper.exit_code(), 1);
    // The error names the program by the path it was started with, so the expected text is built
    // from that same path.
    EXPECT_EQ(read_file(m_dir / "stderr"), std::string("Error: internal usage: ") +
                                               QUILLSONG_PROGRAM + " --purge-after-parent-exit\n");
    EXPECT_TRUE(fs::exists(m_root / "quillsong.toml"));
}

} // namespace
