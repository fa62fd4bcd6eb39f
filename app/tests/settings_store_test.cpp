/*
 * Runs start-up loading, recovery of invalid files and conditional saving against real files in a
 * private temporary directory. A test plants bytes at the settings path, calls the store, then
 * compares the returned Config or error text with the bytes left on disk. Conditions that are hard
 * to get from a real filesystem come from sys::ScopedFaultHook or from the before-create hook,
 * while competing processes are real forks. Passes of a loop share one directory, so a pass that
 * leaves a recovery directory deletes it before the next pass counts them.
 */
#include "app/settings/settings_store.h"

#include "core/log.h"
#include "core/sys.h"
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using quillsong::testing::text_from_child;
namespace fs = std::filesystem;

namespace {

// Owns one fresh directory and deletes it with everything inside when the object goes out of
// scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, so the pattern must
        // be a writable string and the X's must stay at its end.
        std::string pattern = (fs::temp_directory_path() / "quillsong-store.XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload reports filesystem failures through its argument instead of
        // throwing; an exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
};

// Returns the raw bytes, following symbolic links. A file that cannot be opened gives an empty
// string, the same as an empty file, so a caller that cares about the difference has to check for
// it.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces the whole content. The explicit length lets bytes that are not text through, and the
// stream closes on return, so the data is in the file before the store is called.
void write_file(const fs::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists the recovery directories directly below root. Iteration order is unspecified, so callers
// that index the result first assert that it has exactly one entry.
std::vector<fs::path> recovery_dirs(const fs::path &root) {
    std::vector<fs::path> dirs;
    for (const auto &entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("quillsong.toml.invalid-"))
            dirs.push_back(entry.path());
    return dirs;
}

// Gives the exact bytes expected in a settings file for this config, so files can be compared as
// plain strings.
std::string render(const Config &config) {
    return serialize_settings(config, SettingsRendering::File).value();
}

// Starts from a default Config and sets only the language. The save tests plant it as the document
// already on disk.
Config english() {
    Config config;
    config.language = "en";
    return config;
}

// GoogleTest builds a new fixture object for each test, so tests do not see each other's files;
// only the passes of a loop inside one test share the directory.
class SettingsStore : public ::testing::Test {
protected:
    // Must name the file that load_startup_settings looks for inside the root it is given. The
    // path is only composed here; the file need not exist.
    fs::path settings() const { return m_root.path() / "quillsong.toml"; }
    const fs::path &root() const { return m_root.path(); }

    TempDir m_root;
};

} // namespace

TEST_F(SettingsStore, StartUpRemovesTemporariesOfKilledSaves) {
    // The child exits at once to provide a pid that belonged to a real process. _exit skips the
    // exit handlers and stream flushing that the child inherited from the test program.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    // Reaping matters: until waitpid collects it, the dead child remains a zombie and its pid
    // still counts as in use.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // The name carries the saving process's pid and then a number: for pid 4242 it is
    // ".quillsong.toml.tmp-4242-0".
    const fs::path stale = root() / (".quillsong.toml.tmp-" + std::to_string(gone) + "-0");
    write_file(stale, "half a save");
    // No settings file exists here, so this start also takes the first-start path and returns
    // defaults; the clean-up is seen only through the missing temporary.
    EXPECT_EQ(load_startup_settings(root()).value(), Config{});
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(SettingsStore, FirstStartWritesTheDefaultDocument) {
    log::CaptureRecords records;
    EXPECT_EQ(load_startup_settings(root()).value(), Config{});
    EXPECT_EQ(read_file(settings()), render(Config{}));
    // Creating the defaults must log nothing. The check has to come before the second start, which
    // does add an Info record.
    EXPECT_TRUE(records.records().empty());
    // The second start reads what the first one wrote.
    EXPECT_EQ(load_startup_settings(root()).value(), Config{});
    EXPECT_TRUE(records.contains(log::Level::Info, "loaded config from"));
}

// These files are refused rather than recovered: start-up returns an error, the bytes stay in
// place and no recovery directory appears, unlike for a document that is merely invalid.
TEST_F(SettingsStore, UnusableFilesStopStartUpAndStayUnchanged) {
    // Builds app0 to app32, which is 33 entries and one above the limit of 32. TOML allows the
    // trailing comma in an array, so only the count is at issue.
    std::string many_apps = "ignored_meeting_apps = [";
    for (int i = 0; i < 33; ++i)
        many_apps += fmt::format("\"app{}\",", i);
    many_apps += "]\n";
    struct Case {
        std::string bytes;
        std::string message_start;
    };
    // The limits are probed just past their edge: version 5 against 4, and 1048577 bytes against
    // 1048576. The oversized file is all '#', a plain TOML comment, so its length is what gets it
    // refused. The byte 0xff cannot occur in valid UTF-8.
    const std::vector<Case> cases = {
        {"config_version = 5\ntalk = 7\n",
         "settings at " + settings().string() +
             " were written by a newer Quillsong config version 5 (this build supports through "
             "4); the file was left byte-for-byte unchanged."},
        {"config_version = 5\n", "settings at " + settings().string() + " were written by a newer"},
        {std::string(1048577, '#'), "could not read settings from " + settings().string() +
                                        "; the existing path was left untouched: file exceeds "
                                        "the 1048576-byte safety limit"},
        {"model = \"\xff\"\n", "could not read settings from " + settings().string() +
                                   "; the existing path was left untouched: file is not valid "
                                   "UTF-8"},
        {many_apps, "settings at " + settings().string() +
                        " are outside supported safety bounds (ignored_meeting_apps has 33 "
                        "entries; at most 32 are allowed); the file was left byte-for-byte "
                        "unchanged"},
    };
    for (const auto &c : cases) {
        write_file(settings(), c.bytes);
        auto loaded = load_startup_settings(root());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().starts_with(c.message_start)) << loaded.error();
        EXPECT_EQ(read_file(settings()), c.bytes);
        EXPECT_TRUE(recovery_dirs(root()).empty());
    }
}

// The check works on the text passed in; no settings file is written in this test. Passing it
// means only that no newer integer version was found, not that the document is valid.
TEST_F(SettingsStore, VersionCheckLooksOnlyAtIntegers) {
    struct Case {
        std::string text;
        bool refused;
    };
    // With 4 as the newest supported version, 5 is refused while 4 and -9 pass. The string "9",
    // the float 9.0, a document that does not parse and a missing key pass too, leaving any
    // complaint to later steps. A string version such as "4" ends in recovery at start-up, as the
    // recovery test below shows.
    const std::vector<Case> cases = {
        {"config_version = 5", true},
        {"config_version = 4", false},
        {"config_version = -9", false},
        {"config_version = \"9\"", false},
        {"config_version = 9.0", false},
        {"config_version = 9\nx = [", false},
        {"talk = 1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(!check_config_version(settings(), c.text).has_value(), c.refused) << c.text;
}

TEST_F(SettingsStore, OlderFilesMigrateInMemoryOnly) {
    log::CaptureRecords records;
    Config old = english();
    // Rendering with version 3 produces an older document, whose bytes are kept to compare with
    // the file after loading.
    old.config_version = 3;
    old.language = "zh";
    const auto bytes = render(old);
    write_file(settings(), bytes);
    const auto loaded = load_startup_settings(root()).value();
    EXPECT_EQ(loaded.config_version, 4u);
    EXPECT_EQ(loaded.model, "sensevoice");
    EXPECT_TRUE(records.contains(log::Level::Info, "migrated config from " + settings().string() +
                                                       " to v4 in memory"));
    // The upgrade lives only in the returned Config. Start-up must not rewrite the file, so
    // version 3 stays on disk even though the loaded value says 4.
    EXPECT_EQ(read_file(settings()), bytes);
}

namespace {

// About 200 KB each, nesting 100,000 levels: the TOML library would overflow the stack on them.
std::string deep_document(std::string_view name) {
    // A corpus file that cannot be read would come back as an empty string, which is why the
    // recovery test asserts that its bytes are not empty before using them.
    return read_file(fs::path(QUILLSONG_SOURCE_DIR) / "core/fuzz/corpus/settings_document_fuzz" /
                     name);
}

} // namespace

// Unlike the refused files above, an invalid document does not stop start-up: its bytes move to
// "contents" in a new recovery directory, defaults take its place, and a warning names the copy.
TEST_F(SettingsStore, InvalidFileIsMovedIntoRecoveryWithItsExactBytes) {
    for (const std::string &bytes :
         {std::string("talk = ["), std::string("config_version = \"4\"\n"),
          deep_document("deep_dotted_key.toml"), deep_document("deep_table_header.toml")}) {
        ASSERT_FALSE(bytes.empty());
        log::CaptureRecords records;
        write_file(settings(), bytes);
        // Read before loading, because the load uses this value in the directory name: pid 4242
        // with counter 3 gives a name ending in "-4242-3". Earlier recoveries in this process may
        // have advanced it, so the test cannot assume a fixed number.
        const auto counter = settings_store_testing::peek_recovery_counter();
        EXPECT_EQ(load_startup_settings(root()).value(), Config{});
        const auto dirs = recovery_dirs(root());
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_TRUE(
            dirs[0].filename().string().ends_with(fmt::format("-{}-{}", ::getpid(), counter)));
        EXPECT_EQ(read_file(dirs[0] / "contents"), bytes);
        EXPECT_EQ(read_file(settings()), render(Config{}));
        EXPECT_TRUE(records.contains(log::Level::Warn,
                                     fmt::format("exact source preserved as {} and defaults "
                                                 "installed",
                                                 (dirs[0] / "contents").string())));
        // The next pass again expects exactly one recovery directory, so this one has to go.
        fs::remove_all(dirs[0]);
    }
}

// Calls the recovery step directly with bytes that differ from the file, as if the file had
// changed between being read and being moved. Defaults must then not replace content that nobody
// has judged invalid.
TEST_F(SettingsStore, RecoveryPutsBackWhatDoesNotMatchTheBytesRead) {
    struct Case {
        std::string on_disk;
        std::string read_earlier;
        std::string message_part;
    };
    // Three expected bytes are checked by reading at most four: the fourth byte of "abcdef"
    // already proves a mismatch, but the rest is unread, so the complete file is restored. "ab"
    // and "xyz" are read in full, and the message speaks of restoring the moved bytes.
    const std::vector<Case> cases = {
        {"abcdef", "abc",
         "(verification stopped after 4 bytes), so defaults were not installed and the complete "
         "moved file was also restored to the source path"},
        {"ab", "abc", "so defaults were not installed and the moved bytes were also restored"},
        {"xyz", "abc", "so defaults were not installed and the moved bytes were also restored"},
    };
    for (const auto &c : cases) {
        write_file(settings(), c.on_disk);
        auto result = recover_invalid_file(settings(), c.read_earlier, "defaults");
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
        EXPECT_EQ(read_file(settings()), c.on_disk);
        const auto dirs = recovery_dirs(root());
        ASSERT_EQ(dirs.size(), 1u);
        // The content ends up in both places: back at the settings path and still in the recovery
        // directory.
        EXPECT_EQ(read_file(dirs[0] / "contents"), c.on_disk);
        fs::remove_all(dirs[0]);
    }
}

TEST_F(SettingsStore, RecoveryRestoresTheOriginalWhenDefaultsCannotBePublished) {
    struct Case {
        int failing_links; // create-only publications at the settings path that fail
        std::string note;
    };
    // The first failing link is the one that installs the defaults. With one failure, the
    // following link puts the original back; with two, that restore fails as well and the recovery
    // copy is the only one left.
    const std::vector<Case> cases = {
        {1, "; the original invalid source was restored"},
        {2, "; the original remains available only in recovery because restoring it failed: "},
    };
    for (const auto &c : cases) {
        write_file(settings(), "talk = [");
        int left = c.failing_links;
        const auto target = settings().string();
        // Only links whose subject is the settings path use up the budget, so other calls are
        // unaffected. The lambda holds references to left and target, which must therefore be
        // declared before the hook and outlive it.
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            std::optional<sys::Fault> fault;
            if (call == sys::Call::Link && subject == target && left > 0) {
                --left;
                fault = sys::Fault{EIO, std::nullopt};
            }
            return fault;
        });
        auto result = recover_invalid_file(settings(), "talk = [", "defaults");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("the invalid source was preserved at "))
            << result.error();
        EXPECT_NE(result.error().find(c.note), std::string::npos) << result.error();
        // The settings path exists again only when the restore got through, which is the
        // single-failure case.
        EXPECT_EQ(fs::exists(settings()), c.failing_links == 1);
        if (c.failing_links == 1) {
            EXPECT_EQ(read_file(settings()), "talk = [");
        }
        // The recovery copy must survive in both cases. recovery_dirs returns a finished list, so
        // deleting directories here does not disturb a running directory iteration.
        for (const auto &dir : recovery_dirs(root())) {
            EXPECT_EQ(read_file(dir / "contents"), "talk = [");
            fs::remove_all(dir);
        }
        // After two failures there is nothing at this path; fs::remove then just returns false, so
        // the call suits both cases.
        fs::remove(settings());
    }
}

TEST_F(SettingsStore, RecoveryLeavesTheSourceInPlaceWhenItCannotBeMoved) {
    write_file(settings(), "talk = [");
    // Fails only the rename into the recovery directory. EXDEV is errno 18 on Linux, which is
    // where "os error 18" in the expected message comes from.
    sys::ScopedFaultHook hook([](sys::Call call, std::string_view subject) {
        std::optional<sys::Fault> fault;
        if (call == sys::Call::Rename && subject.ends_with("/contents"))
            fault = sys::Fault{EXDEV, std::nullopt};
        return fault;
    });
    auto loaded = load_startup_settings(root());
    ASSERT_FALSE(loaded.has_value());
    const auto &message = loaded.error();
    // The message is checked in pieces because the parser's detail in parentheses and the
    // generated recovery path are not fixed text.
    EXPECT_TRUE(message.starts_with("invalid settings in " + settings().string() + " ("))
        << message;
    EXPECT_NE(message.find("); could not atomically move " + settings().string() +
                           " to its reserved recovery path "),
              std::string::npos)
        << message;
    EXPECT_TRUE(message.ends_with("(os error 18); the source was left untouched")) << message;
    EXPECT_EQ(read_file(settings()), "talk = [");
    // The reserved directory was empty and goes again.
    EXPECT_TRUE(recovery_dirs(root()).empty());
}

TEST_F(SettingsStore, UnverifiableMoveRestoresARelativeLink) {
    // The settings path is a relative symbolic link: moving it into the recovery directory makes
    // it dangle, so the moved bytes cannot be read back. The link must come back, or the next
    // start would find no file and install defaults over the user's settings.
    fs::create_directory(root() / "real");
    write_file(root() / "real" / "settings.toml", "talk = [");
    fs::create_symlink("real/settings.toml", settings());
    // The second start repeats the first one's checks: had the first lost the link, this one would
    // find no file and load defaults instead of failing.
    for (int start = 0; start < 2; ++start) {
        auto loaded = load_startup_settings(root());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_NE(loaded.error().find("could not verify the source moved from"), std::string::npos)
            << loaded.error();
        EXPECT_NE(loaded.error().find("defaults were not installed and the moved file was "
                                      "restored to the source path"),
                  std::string::npos)
            << loaded.error();
        // is_symlink looks at the path itself, while read_file follows it. Together they show that
        // the link is back and still reaches the user's bytes.
        EXPECT_TRUE(fs::is_symlink(settings()));
        EXPECT_EQ(read_file(settings()), "talk = [");
    }
}

TEST_F(SettingsStore, MovedLinkThatReadsAnotherFileIsPutBackAsALink) {
    // From the recovery directory, one level deeper, the relative link names another file. Its
    // bytes must not be written to the settings path in place of the user's link.
    const auto data = root() / "data";
    fs::create_directories(data / "target");
    fs::create_directories(root() / "target");
    write_file(root() / "target" / "settings.toml", "talk = [");
    write_file(data / "target" / "settings.toml", "x = 1\n");
    const auto path = data / "quillsong.toml";
    // From data/ the link resolves to root/target/settings.toml, holding "talk = [". Moved to
    // data/<recovery directory>/contents, its ".." means data/, so it resolves to
    // data/target/settings.toml, holding "x = 1". Both files exist, so the moved link can be read
    // but yields the wrong bytes.
    fs::create_symlink("../target/settings.toml", path);
    auto loaded = load_startup_settings(data);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().ends_with(
        "so defaults were not installed and the moved link was also restored to the source path"))
        << loaded.error();
    // An ASSERT, because read_symlink on the next line throws if the path is not a link.
    ASSERT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), "../target/settings.toml");
    EXPECT_EQ(read_file(path), "talk = [");
    EXPECT_EQ(read_file(data / "target" / "settings.toml"), "x = 1\n");
}

TEST_F(SettingsStore, DanglingLinkIsReportedPlainly) {
    fs::create_symlink("missing.toml", settings());
    auto loaded = load_startup_settings(root());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "settings path " + settings().string() +
                                  " is a symbolic link to a missing file; it was left untouched");
    // Writing defaults through the link would have created its target, so the target must still be
    // absent.
    EXPECT_FALSE(fs::exists(root() / "missing.toml"));
}

TEST_F(SettingsStore, ConcurrentFirstStartAdoptsTheOtherWritersFile) {
    log::CaptureRecords records;
    const auto theirs = render(english());
    // The hook runs after start-up has found no file and before it creates one, which makes the
    // race happen on each run instead of by luck.
    settings_store_testing::set_before_create_hook([&] { write_file(settings(), theirs); });
    auto loaded = load_startup_settings(root());
    // The hook is set through a free function and refers to locals of this test, so it must be
    // cleared before the test ends. Clearing it right after the load means that no later failure
    // can skip this step.
    settings_store_testing::set_before_create_hook({});
    EXPECT_EQ(loaded.value(), english());
    EXPECT_EQ(read_file(settings()), theirs);
    EXPECT_TRUE(records.contains(log::Level::Info, "adopted settings concurrently created at " +
                                                       settings().string()));
}

// A file that another start creates between our look and our create is adopted only when it is
// usable; anything else stops start-up and stays exactly as written.
TEST_F(SettingsStore, ConcurrentlyCreatedFilesThatCannotBeAdoptedAreLeftAlone) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string message_start;
    };
    // "talk = [" is the same content that normally goes to recovery. Here it arrived during this
    // very start, so it is reported and left in place instead of being moved.
    const std::vector<Case> cases = {
        {"invalid", "talk = [",
         "settings appeared concurrently at " + settings().string() + ", but are invalid ("},
        {"newer", "config_version = 5\n",
         "settings at " + settings().string() +
             " were written by a newer Quillsong config version 5 (this build supports through "
             "4); the file was left byte-for-byte unchanged."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings_store_testing::set_before_create_hook([&] { write_file(settings(), c.bytes); });
        auto loaded = load_startup_settings(root());
        // Cleared before the ASSERT below, which returns from the test on failure and would leave
        // the hook pointing at dead locals.
        settings_store_testing::set_before_create_hook({});
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().starts_with(c.message_start)) << loaded.error();
        EXPECT_EQ(read_file(settings()), c.bytes);
        EXPECT_TRUE(recovery_dirs(root()).empty());
        // The next pass must start without a settings file, or the load would read it directly and
        // never reach the create step.
        fs::remove(settings());
    }
}

// Every recovery name may already be taken (by earlier recoveries of this process or by another
// program); the last of the 128 tries still counts, and when all are taken the invalid file
// stays where it is.
TEST_F(SettingsStore, RecoveryTriesOneHundredAndTwentyEightNames) {
    struct Case {
        int taken;
        bool recovered;
    };
    // These are the two sides of the limit: with 127 names taken, the 128th try succeeds; with 128
    // taken, none is left.
    for (const Case c : {Case{127, true}, Case{128, false}}) {
        SCOPED_TRACE(c.taken);
        write_file(settings(), "talk = [");
        int refused = 0;
        sys::ScopedFaultHook hook(
            [&](sys::Call call, std::string_view subject) -> std::optional<sys::Fault> {
                // Refuses recovery directories until the budget is spent, then lets mkdir through.
                // A 129th try would therefore succeed and fail the second case, so the test pins
                // the upper limit as well as the lower one.
                if (call != sys::Call::Mkdir || subject.find(".invalid-") == std::string::npos ||
                    refused == c.taken)
                    return std::nullopt;
                ++refused;
                return sys::Fault{EEXIST, std::nullopt};
            });
        auto loaded = load_startup_settings(root());
        // Equality shows that start-up kept trying through each refused name and did not give up
        // early.
        EXPECT_EQ(refused, c.taken);
        if (c.recovered) {
            EXPECT_EQ(loaded.value(), Config{});
            ASSERT_EQ(recovery_dirs(root()).size(), 1u);
            EXPECT_EQ(read_file(recovery_dirs(root())[0] / "contents"), "talk = [");
            fs::remove_all(recovery_dirs(root())[0]);
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().ends_with("; could not allocate a unique recovery file beside " +
                                             settings().string()))
            << loaded.error();
        EXPECT_EQ(read_file(settings()), "talk = [");
        EXPECT_TRUE(recovery_dirs(root()).empty());
    }
}

TEST_F(SettingsStore, RacingFirstStartsAgreeOnOneFile) {
    // Eight forked processes start on the same empty directory and report through one pipe.
    // Whichever creates the file first, the others must end up with the same settings.
    std::vector<pid_t> children;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // The child must leave through _exit and never return from the test body: running the
            // fixture's destructor would delete the directory that its siblings and the parent
            // still use.
            auto loaded = load_startup_settings(root());
            // Each child sends one record ended by the byte 0x1e. An error becomes a record too,
            // so it shows up in the comparison instead of as a missing answer. A single write is
            // used because POSIX keeps pipe writes of up to PIPE_BUF bytes from mixing with
            // others.
            const std::string line =
                (loaded ? serialize_settings(*loaded, SettingsRendering::Comparison).value()
                        : "error: " + loaded.error()) +
                "\x1e";
            (void)!::write(fds[1], line.data(), line.size());
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; otherwise read would never report end of
    // file, even after the last child had exited.
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Reaping comes after draining the pipe, since a child blocked on a full pipe could not exit
    // while the parent waited for it.
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    const auto expected = serialize_settings(Config{}, SettingsRendering::Comparison).value();
    std::size_t count = 0;
    // Cuts the stream at the separators and counts only terminated records: "a\x1eb\x1e" gives "a"
    // and "b", while a cut-off tail is not counted and makes the total fall short of 8.
    for (std::size_t start = 0, end; (end = all.find('\x1e', start)) != std::string::npos;
         start = end + 1, ++count)
        EXPECT_EQ(all.substr(start, end - start), expected);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(read_file(settings()), render(Config{}));
}

// A save takes both the config the caller loaded and the one it wants. It goes through only if the
// disk still matches the former, so a window with old data cannot wipe out newer settings.
TEST_F(SettingsStore, SaveIsConditionalOnTheFileStillHoldingWhatWasLoaded) {
    write_file(settings(), render(english()));
    const Config loaded = load_startup_settings(root()).value();

    Config mine = loaded;
    mine.min_record_ms = 400;
    ASSERT_TRUE(save_settings_in_root(root(), loaded, mine).has_value());
    EXPECT_EQ(read_file(settings()), render(mine));

    // Another process, still believing the file holds what it loaded, must not overwrite it.
    const std::string theirs_result = text_from_child([&] {
        // Starts from the stale config: the disk already holds min_record_ms = 400 from the save
        // above, while this child still presents the earlier document as current.
        Config theirs = loaded;
        theirs.model = "whisper";
        auto saved = save_settings_in_root(root(), loaded, theirs);
        if (saved)
            return std::string("saved");
        // Only text comes back from the child, so a wrong error kind is folded into it as a
        // prefix. The single string comparison in the parent then checks both kind and message.
        return saved.error().kind == SettingsSaveError::Kind::ChangedElsewhere
                   ? saved.error().message
                   : "not a change elsewhere: " + saved.error().message;
    });
    EXPECT_EQ(theirs_result, "settings at " + settings().string() +
                                 " changed outside this window; reload Settings and try again. "
                                 "The newer disk file was left untouched");
    EXPECT_EQ(read_file(settings()), render(mine));

    // A difference in autostart alone is no change by someone else.
    Config on_disk = mine;
    on_disk.autostart = true;
    write_file(settings(), render(on_disk));
    Config next = mine;
    next.cue_sounds = false;
    // The caller passes mine while the disk holds on_disk. The save must succeed, and the file
    // must then equal render(next), with nothing merged in from the disk copy.
    ASSERT_TRUE(save_settings_in_root(root(), mine, next).has_value());
    EXPECT_EQ(read_file(settings()), render(next));
}

TEST_F(SettingsStore, SaveRefusals) {
    write_file(settings(), render(english()));
    const Config loaded = load_startup_settings(root()).value();
    Config too_big = loaded;
    // 33 bytes is one above the limit of 32. The new config itself is at fault here, which gives
    // the kind Refused.
    too_big.ui_lang = std::string(33, 'x');
    EXPECT_EQ(save_settings_in_root(root(), loaded, too_big).error().kind,
              SettingsSaveError::Kind::Refused);
    EXPECT_EQ(save_settings_in_root(root(), loaded, too_big).error().message,
              "refusing to save settings outside supported safety bounds: ui_lang is 33 UTF-8 "
              "bytes; at most 32 are allowed");

    fs::remove(settings());
    // Passing loaded as both the old and the new config means that only the state of the disk can
    // cause the refusal. A missing file is an Io error, and the save must not create it again.
    auto missing = save_settings_in_root(root(), loaded, loaded);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, SettingsSaveError::Kind::Io);
    EXPECT_TRUE(missing.error().message.starts_with("could not re-read settings at " +
                                                    settings().string() + " before saving: "))
        << missing.error().message;
    EXPECT_TRUE(missing.error().message.ends_with("; nothing was changed"));
    EXPECT_FALSE(fs::exists(settings()));

    write_file(settings(), "config_version = 9\n");
    EXPECT_NE(save_settings_in_root(root(), loaded, loaded)
                  .error()
                  .message.find("newer Quillsong config"),
              std::string::npos);
    // An invalid document found during a save counts as someone else's change: its bytes stay at
    // the settings path. The deeply nested document is included because saving re-reads the disk
    // and must withstand it there too.
    for (const std::string &bytes :
         {std::string("talk = ["), deep_document("deep_dotted_key.toml")}) {
        write_file(settings(), bytes);
        const auto invalid = save_settings_in_root(root(), loaded, loaded);
        EXPECT_EQ(invalid.error().kind, SettingsSaveError::Kind::ChangedElsewhere);
        EXPECT_NE(invalid.error().message.find("changed to an incompatible or invalid document"),
                  std::string::npos);
        EXPECT_EQ(read_file(settings()), bytes);
    }
}

TEST_F(SettingsStore, SaveWhoseWaitIsOverBeforeTheLockIsTriedGivesUp) {
    write_file(settings(), render(english()));
    const Config loaded = load_startup_settings(root()).value();
    Config next = loaded;
    next.min_record_ms = 300;
    // Nobody holds the lock, yet a wait of zero is already over before the first try, so the save
    // reports Busy. The message lacks the "; try again" that a lock held by another process adds.
    auto saved = save_settings(settings(), loaded, next, std::chrono::milliseconds(0));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, SettingsSaveError::Kind::Busy);
    EXPECT_EQ(saved.error().message,
              "settings write is busy: timed out waiting for settings write lock");
    // next differs from loaded in min_record_ms, so unchanged bytes prove that nothing was
    // written.
    EXPECT_EQ(read_file(settings()), render(loaded));
}

TEST_F(SettingsStore, SaveGivesUpWhileAnotherProcessHoldsTheLock) {
    write_file(settings(), render(english()));
    const Config loaded = load_startup_settings(root()).value();
    // Must be the same file that the store locks; with another name the holder would block nothing
    // and the save would succeed.
    const auto lock = root() / ".quillsong-config-write.lock";
    // The holder's shell touches this marker only after flock has acquired the lock, so its
    // presence tells the parent that the lock is held.
    const auto ready = root() / "locked";
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Its own process group, so that the shell and sleep holding the lock go with it.
        ::setpgid(0, 0);
        ::execlp("flock", "flock", "-x", lock.c_str(), "sh", "-c",
                 fmt::format("touch '{}'; sleep 30", ready.string()).c_str(),
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Stops here if fork failed: with holder at -1, the later kill(-holder) would become kill(1)
    // and signal process 1.
    ASSERT_GT(holder, 0);
    // Polls every 10 ms for at most 20 seconds, so a machine without the flock program, where the
    // child exits with 127, fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    Config next = loaded;
    next.min_record_ms = 300;
    // The 200 ms wait is far shorter than the holder's 30-second sleep, so the lock stays taken
    // throughout. The holder is killed and reaped before the assertions, so a failing one cannot
    // leave it running.
    auto saved = save_settings(settings(), loaded, next, std::chrono::milliseconds(200));
    ::kill(-holder, SIGTERM);
    ::waitpid(holder, nullptr, 0);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, SettingsSaveError::Kind::Busy);
    EXPECT_EQ(saved.error().message,
              "settings write is busy: timed out waiting for settings write lock; try again");
    EXPECT_EQ(read_file(settings()), render(loaded));
}
