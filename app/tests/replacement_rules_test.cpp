/*
 * Checks the user's dictionary file from reading one line to saving while other processes write. A
 * load reads replacements.txt, creating the default document if there is none, and returns the
 * rules with a revision computed from the exact bytes. A save hands that revision back, waits for
 * a lock file, reads the dictionary again, refuses if it has changed and otherwise replaces it by
 * a rename. Most failure cases compare the bytes on disk afterwards, because a refused load or
 * save must leave them alone. Injected faults imitate failing calls and badly timed writers, and
 * forked children compete for real.
 */
#include "app/dictionary/replacement_rules.h"

#include "core/log.h"
#include "core/sys.h"
#include "testing/background_process.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::text_from_child;
using quillsong::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The sample documents are read from the source tree, whose path is fixed at build time, so the
// tests need that tree to be present when they run.
const fs::path golden_dir = fs::path(QUILLSONG_SOURCE_DIR) / "app/tests/data/rules";
// sha256sum of the default document, computed outside the program.
constexpr std::string_view default_revision =
    "6d68ca9602ddbe298768c490062a483b3d018a22dba5d1a56be369683b796723";

// A missing sample is reported with its path, which explains the failed comparison that follows.
std::string golden(const std::string &name) {
    const auto path = golden_dir / name;
    EXPECT_TRUE(fs::exists(path)) << path;
    return read_file(path);
}

ReplacementRule rule(std::string heard, std::string replacement) {
    return {std::move(heard), std::move(replacement)};
}

// Each line is a different rule, such as "word0 => Word0", so the rule count equals the line count
// and nothing could be merged as a duplicate.
std::string many_rules(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += fmt::format("word{} => Word{}\n", i, i);
    return text;
}

// Folds kind and message into one string, so that a single comparison checks both and a child
// process can send the outcome back as text.
std::string save_outcome(const Result<RulesDocument, RulesSaveError> &saved) {
    if (saved)
        return "saved";
    return fmt::format("{}:{}",
                       saved.error().kind == RulesSaveError::Kind::Conflict ? "conflict" : "other",
                       saved.error().message);
}

class ReplacementRules : public ::testing::Test {
protected:
    const fs::path &root() const { return m_root.path(); }
    fs::path rules_file() const { return root() / "replacements.txt"; }
    // The full text is compared, since it tells the user both what to do next and that the newer
    // file was kept.
    std::string conflict_message() const {
        return "dictionary at " + rules_file().string() +
               " changed outside this window; reload Dictionary and try again. The newer disk "
               "file was left byte-for-byte unchanged";
    }

    TempDir m_root;
};

} // namespace

TEST_F(ReplacementRules, FirstLoadCreatesTheDefaultDocument) {
    const auto loaded = load_user_replacement_rules(root());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->rules.empty());
    // The expected digest was computed outside the program, so this would catch a revision taken
    // from anything but the file's exact bytes.
    EXPECT_EQ(loaded->revision, default_revision);
    const std::string on_disk = read_file(rules_file());
    EXPECT_EQ(on_disk, golden("default.txt"));
    // The padding arithmetic in a later test relies on this size of 607 bytes.
    EXPECT_EQ(on_disk.size(), 607u);
    EXPECT_EQ(default_rules_document(), on_disk);

    // A later load reads the file as it is and never rewrites it.
    write_file(rules_file(), on_disk + "teh => the\n");
    // Were the default written again here, the added rule would be lost.
    const auto again = load_user_replacement_rules(root());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rules, std::vector{rule("teh", "the")});
    EXPECT_EQ(read_file(rules_file()), on_disk + "teh => the\n");
}

TEST_F(ReplacementRules, LineReading) {
    struct Case {
        std::string line;
        std::optional<ReplacementRule> expected;
    };
    // A line is split at its first arrow, so in "Foo => Bar => Baz" the second arrow belongs to
    // the replacement. White space is trimmed at the ends of a phrase but kept inside it, as the
    // two spaces in "cloud  code" show. A line with an empty side, a comment or a broken arrow
    // gives no rule, and is not an error.
    const std::vector<Case> cases = {
        {"  Foo => Bar => Baz  ", rule("Foo", "Bar => Baz")},
        {"teh=>the", rule("teh", "the")},
        // Unicode white space (ideographic space, no-break space, tab) is trimmed too.
        {"\xE3\x80\x80\tcloud  code\xC2\xA0=>\xE3\x80\x80 Claude Code \r",
         rule("cloud  code", "Claude Code")},
        {"=> nothing heard", std::nullopt},
        {"nothing written =>   ", std::nullopt},
        {"no arrow at all", std::nullopt},
        {"# a => b", std::nullopt},
        {"   # indented comment => still a comment", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"a = > b", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_rule_line(c.line), c.expected) << c.line;
}

TEST_F(ReplacementRules, DocumentReading) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<ReplacementRule> expected;
    };
    // Two carriage returns in a row enclose an empty line, which is skipped. The byte-order mark
    // is written as a separate literal before "a" because a is a hexadecimal digit and would
    // otherwise become part of the last escape. Parsing keeps repeated phrases; choosing between
    // them is left to build_effective_rules.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"final line without break", "a => b\nc => d", {rule("a", "b"), rule("c", "d")}},
        {"crlf", "a => b\r\n\r\nc => d\r\n", {rule("a", "b"), rule("c", "d")}},
        // A lone carriage return ends a line: it never reaches a replacement.
        {"lone carriage returns", "# c\ra => b\r\rc => d\r", {rule("a", "b"), rule("c", "d")}},
        {"mixed line breaks",
         "a => b\rc => d\r\ne => f\n",
         {rule("a", "b"), rule("c", "d"), rule("e", "f")}},
        {"byte-order mark on the first line", "\xEF\xBB\xBF# c\r\na => b\n", {rule("a", "b")}},
        {"byte-order mark before a first-line rule",
         "\xEF\xBB\xBF"
         "a => b\n",
         {rule("a", "b")}},
        // Only the first line may carry the mark; elsewhere it is part of the phrase.
        {"byte-order mark on a later line",
         "x => y\n\xEF\xBB\xBF"
         "a => b\n",
         {rule("x", "y"), rule("\xEF\xBB\xBF"
                               "a",
                               "b")}},
        {"duplicates and order kept",
         "b => 1\na => 2\nB => 3\nb => 1\n",
         {rule("b", "1"), rule("a", "2"), rule("B", "3"), rule("b", "1")}},
    };
    for (const auto &c : cases) {
        const auto rules = parse_replacement_rules(c.text);
        ASSERT_TRUE(rules.has_value()) << c.name << ": " << rules.error();
        EXPECT_EQ(*rules, c.expected) << c.name;
    }
}

TEST_F(ReplacementRules, RevisionCoversTheExactBytes) {
    // Six spellings of one rule, differing in a mark, a comment, a trailing space or the line end.
    // They parse alike, yet a save must be able to tell them apart.
    const std::vector<std::string> same_rules = {"a => b\n",
                                                 "\xEF\xBB\xBF"
                                                 "a => b\n",
                                                 "# note\na => b\n",
                                                 "a => b \n",
                                                 "a => b\r\n",
                                                 "a => b"};
    // Keyed by revision, with the text as value, so that a clash can name both texts involved.
    std::map<std::string, std::string> seen;
    for (const auto &text : same_rules) {
        // The text is passed in directly and no file is written here; the path serves the error
        // messages.
        const auto document = validate_rules_document(rules_file(), text);
        ASSERT_TRUE(document.has_value()) << text;
        EXPECT_EQ(document->rules, std::vector{rule("a", "b")}) << text;
        // 64 lower-case hexadecimal digits spell the 32 bytes of a SHA-256 digest.
        EXPECT_EQ(document->revision.size(), 64u);
        EXPECT_EQ(document->revision.find_first_not_of("0123456789abcdef"), std::string::npos);
        // emplace does not insert when the key is already there, so fresh is false exactly when an
        // earlier text had the same revision.
        const auto [it, fresh] = seen.emplace(document->revision, text);
        EXPECT_TRUE(fresh) << "same revision for " << text << " and " << it->second;
    }
}

TEST_F(ReplacementRules, UnusableFilesAreNotLoadedAndStayUnchanged) {
    const std::string path = rules_file().string();
    // The longest phrase allowed; one more byte makes the 16385 that the messages report.
    const std::string heard_limit(16384, 'h');
    struct Case {
        std::string name;
        std::string bytes;
        std::string message; // exact, or a prefix when it ends with "..."
    };
    // Each file is one step past a limit or has one bad byte. In the UTF-8 case "a => b" and its
    // line feed take up bytes 0 to 6, which puts the bad byte at index 7.
    const std::vector<Case> cases = {
        {"513 rules", many_rules(513),
         "replacement rules at " + path +
             " are outside supported bounds (dictionary contains "
             "more than 512 rules); the existing file was left "
             "untouched"},
        {"heard phrase too long", heard_limit + "h => x\n",
         "replacement rules at " + path +
             " are outside supported bounds (dictionary heard "
             "phrase is 16385 UTF-8 bytes; at most 16384 are "
             "allowed); the existing file was left untouched"},
        {"replacement phrase too long", "x => " + heard_limit + "h\n",
         "replacement rules at " + path +
             " are outside supported bounds (dictionary "
             "replacement phrase is 16385 UTF-8 bytes; at most "
             "16384 are allowed); the existing file was left "
             "untouched"},
        {"not UTF-8", "a => b\n\xff => c\n",
         "replacement rules at " + path +
             " are not valid UTF-8 (invalid utf-8 sequence of 1 "
             "bytes from index 7); the existing file was left "
             "untouched"},
        {"over a mebibyte", std::string(1048577, '#'),
         "could not read replacement rules from " + path +
             "; the existing path was left "
             "untouched: file exceeds the "
             "1048576-byte safety limit"},
    };
    for (const auto &c : cases) {
        write_file(rules_file(), c.bytes);
        const auto loaded = load_user_replacement_rules(root());
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error(), c.message) << c.name;
        // The file must come through unchanged, since the user may want to repair it by hand.
        EXPECT_EQ(read_file(rules_file()), c.bytes) << c.name;
    }

    // Exactly at the limits is still a dictionary.
    write_file(rules_file(), many_rules(511) + heard_limit + " => " + heard_limit + "\n");
    // 511 short rules and one with both phrases at 16384 bytes make 512 rules, so the rule limit
    // and both phrase limits are met at once and still allowed.
    const auto at_limits = load_user_replacement_rules(root());
    ASSERT_TRUE(at_limits.has_value()) << at_limits.error();
    EXPECT_EQ(at_limits->rules.size(), 512u);

    // Text handed over directly does not pass through the file reader, so the size limit is
    // checked again here and has its own message.
    EXPECT_EQ(validate_rules_document(rules_file(), std::string(1048577, '#')).error(),
              "replacement rules at " + path +
                  " exceed the 1048576-byte safety limit; the existing file was left untouched");

    // The file has to go first, as a directory cannot be created under a name in use.
    fs::remove(rules_file());
    fs::create_directory(rules_file());
    const auto directory = load_user_replacement_rules(root());
    ASSERT_FALSE(directory.has_value());
    // Just the beginning is fixed; the rest depends on how reading a directory fails.
    EXPECT_TRUE(directory.error().starts_with("could not read replacement rules from " + path))
        << directory.error();
    EXPECT_TRUE(fs::is_directory(rules_file()));
}

TEST_F(ReplacementRules, TheUserIsToldWhatIsWrongWithAnUnusableFileAndWhereItIs) {
    const std::string path = rules_file().string();
    struct Case {
        std::string name;
        std::string bytes;
        std::string notice;
    };
    // These are the sentences shown to the user, with a way out in each one. Too many rules and an
    // overlong phrase share one text, unlike the load errors, which tell them apart.
    const std::vector<Case> cases = {
        {"not UTF-8", "a => b\n\xff => c\n",
         "The dictionary file " + path +
             " is not UTF-8 text (the first bad byte is at position 7). Quillsong left it as it "
             "is; save it as UTF-8 or move it away, then restart Quillsong."},
        {"513 rules", many_rules(513),
         "The dictionary file " + path +
             " holds more than 512 rules or a phrase longer than 16384 bytes. Quillsong left it "
             "as it is; shorten it or move it away, then restart Quillsong."},
        {"over a mebibyte", std::string(1048577, '#'),
         "The dictionary file " + path +
             " could not be read (file exceeds the 1048576-byte safety limit). Quillsong left it "
             "as it is; make it a readable file under 1 MB or move it away, then restart "
             "Quillsong."},
    };
    for (const auto &c : cases) {
        write_file(rules_file(), c.bytes);
        ASSERT_FALSE(load_user_replacement_rules(root()).has_value()) << c.name;
        // The notice is given the root and not the load's error, and still has to name the right
        // cause.
        EXPECT_EQ(unusable_rules_notice(root()), c.notice) << c.name;
        EXPECT_EQ(read_file(rules_file()), c.bytes) << c.name;
    }
}

TEST_F(ReplacementRules, DanglingLinkIsReportedAndLeftAlone) {
    // A dangling link does not exist as far as a check that follows links can tell. A loader
    // relying on that alone would take the dictionary for missing and try to create it.
    fs::create_symlink(root() / "elsewhere.txt", rules_file());
    const auto loaded = load_user_replacement_rules(root());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "replacement rules path " + rules_file().string() +
                                  " is a symbolic link to a missing file; it was left untouched");
    EXPECT_TRUE(fs::is_symlink(rules_file()));
    // The default document must not have been written through the link either.
    EXPECT_FALSE(fs::exists(root() / "elsewhere.txt"));
}

TEST_F(ReplacementRules, LoadAdoptsAFileCreatedByAnotherWriterFirst) {
    // The link that publishes the default document finds the other writer's file already there.
    sys::ScopedFaultHook hook(
        [&](sys::Call call, std::string_view subject) -> std::optional<sys::Fault> {
            // The other writer's file appears at the last moment, after the loader has found none.
            // No fault is returned, so the real link call goes ahead and fails because the name is
            // taken.
            if (call == sys::Call::Link && subject.ends_with("replacements.txt") &&
                !fs::exists(rules_file()))
                write_file(rules_file(), "theirs => Theirs\n");
            return std::nullopt;
        });
    const auto loaded = load_user_replacement_rules(root());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The loader takes over the file it lost to, instead of failing or putting the default in its
    // place.
    EXPECT_EQ(loaded->rules, std::vector{rule("theirs", "Theirs")});
    EXPECT_EQ(read_file(rules_file()), "theirs => Theirs\n");
}

TEST_F(ReplacementRules, LoadThatCannotPublishTheDefaultLeavesOnlyWhatAnotherWriterMade) {
    const std::string path = rules_file().string();
    const std::string oversized(1048577, '#');
    struct Case {
        std::string name;
        // Runs in place of publishing the default document; returns the error to fail with.
        std::function<int()> at_publish;
        std::string message;
        // Holds the bytes expected on disk, or nothing when no dictionary file may exist
        // afterwards.
        std::optional<std::string> left_on_disk;
    };
    // Returning EIO makes the link call fail outright. Returning 0 lets it go ahead, and it then
    // meets the oversized file that the other writer has just put there.
    const std::vector<Case> cases = {
        {"publishing fails", [] { return EIO; },
         "could not create the default replacement rules at " + path +
             " without overwriting another writer: Input/output error (os error 5)",
         std::nullopt},
        {"another writer's file cannot be read",
         [&] {
             write_file(rules_file(), oversized);
             return 0;
         },
         "replacement rules appeared concurrently at " + path +
             ", but could not be read: file exceeds the 1048576-byte safety limit; they were left "
             "untouched",
         oversized},
    };
    for (const auto &c : cases) {
        // Clears the previous case's file, because publishing is tried only when there is no
        // dictionary yet.
        fs::remove(rules_file());
        // Created inside the loop, so each case's hook is gone before the next case sets up its
        // files.
        sys::ScopedFaultHook hook(
            [&](sys::Call call, std::string_view subject) -> std::optional<sys::Fault> {
                if (call == sys::Call::Link && subject.ends_with("replacements.txt"))
                    if (const int error = c.at_publish())
                        return sys::Fault{error, {}};
                // Reached for unrelated calls and when the case asks for no error; the real call
                // then runs.
                return std::nullopt;
            });
        const auto loaded = load_user_replacement_rules(root());
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error(), c.message) << c.name;
        if (c.left_on_disk)
            EXPECT_EQ(read_file(rules_file()), *c.left_on_disk) << c.name;
        else
            EXPECT_FALSE(fs::exists(rules_file())) << c.name;
        // The temporary copy of the default document is gone either way.
        for (const auto &entry : fs::directory_iterator(root()))
            EXPECT_EQ(entry.path(), rules_file()) << c.name;
    }
}

TEST_F(ReplacementRules, BuiltInDictionary) {
    const auto text = builtin_dictionary_text();
    // The text must also end with a line feed for the loop below: without one, find returns npos,
    // end + 1 wraps round to 0 and the walk starts over.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 155);

    // Rules per section, in order, sections being opened by "# ---" comment lines.
    std::vector<int> per_section;
    std::size_t start = 0;
    while (start < text.size()) {
        // A section line has to come before the first rule, since counting a rule uses the last
        // entry of per_section.
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("# ---"))
            per_section.push_back(0);
        else if (parse_rule_line(line))
            ++per_section.back();
    }
    // The sections add up as 5 + 28 + 34 + 9 + 25 + 6 + 14 = 121, the total checked below.
    EXPECT_EQ(per_section, (std::vector<int>{5, 28, 34, 9, 25, 6, 14}));

    // With no user rules the result is the built-in text as parsed, in the same order and with
    // nothing dropped.
    const auto effective = build_effective_rules({});
    const auto parsed = parse_replacement_rules(text).value();
    ASSERT_EQ(effective.size(), 121u);
    EXPECT_EQ(effective, parsed);
    // A sample from across the sections, with Korean and Japanese phrases that would show damage
    // to non-ASCII text.
    for (const auto &expected :
         {rule("fast api", "FastAPI"), rule("cubic tl", "kubectl"), rule("vidist", "Vitest"),
          rule("callanly", "Calendly"), rule("clot code", "Claude Code"),
          rule("asai bowl", "acai bowl"), rule("저바스크립프트", "JavaScript"),
          rule("쿠버 네이티즈", "Kubernetes"), rule("クローダオコード", "Claude Code"),
          rule("クバネティス", "Kubernetes")})
        EXPECT_NE(std::find(effective.begin(), effective.end(), expected), effective.end())
            << expected.heard;
    // Looks at the first section, which has five rules; four of them lead to the program's own
    // name.
    const auto to_quillsong =
        std::count_if(effective.begin(), effective.begin() + 5,
                      [](const ReplacementRule &r) { return r.replacement == "Quillsong"; });
    EXPECT_EQ(to_quillsong, 4);
}

TEST_F(ReplacementRules, EffectiveRulesLetTheUserOverride) {
    // The first user rule of a heard phrase wins, compared after full lower-casing, and removes
    // the built-in rule of that phrase.
    const auto effective =
        build_effective_rules({rule("Cloud Code", "cloud code"), rule("cloud code", "X"),
                               rule("ÄRGER", "a"), rule("ärger", "b"), rule("teh", "the")});
    // Five user rules shrink to three, as "cloud code" and "ärger" repeat earlier phrases. The 121
    // built-in rules lose the one for "cloud code", leaving 120.
    ASSERT_EQ(effective.size(), 3u + 120u);
    // Lower-casing is used for comparing; the rule itself keeps the spelling that the user gave
    // it.
    EXPECT_EQ(effective[0], rule("Cloud Code", "cloud code"));
    EXPECT_EQ(effective[1], rule("ÄRGER", "a"));
    EXPECT_EQ(effective[2], rule("teh", "the"));
    // The user's rules come first, so the built-in ones start at index 3.
    for (std::size_t i = 3; i < effective.size(); ++i)
        EXPECT_NE(effective[i].heard, "cloud code");

    // The built-ins fill up only to the rule limit.
    std::vector<ReplacementRule> user;
    for (int i = 0; i < 500; ++i)
        user.push_back(rule(fmt::format("w{}", i), "x"));
    const auto capped = build_effective_rules(user);
    // 500 user rules leave room for 12 built-in ones. They are taken from the front of the list,
    // so index 500 holds the very first.
    ASSERT_EQ(capped.size(), 512u);
    EXPECT_EQ(capped[500], build_effective_rules({})[0]);
}

TEST_F(ReplacementRules, SaveKeepsTheLayout) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
    };
    // Each name stands for a pair of sample files, the document before the save and the exact
    // bytes expected after it. The lines are the complete new set of rules, not just the changes.
    const std::vector<Case> cases = {
        {"three_lines", {"a => b"}},
        {"comment_without_break", {"a => b", "c => d"}},
        {"crlf", {"foo => BAR", "baz=>qux", "new => rule"}},
        {"byte_order_mark", {"alpha => Beta"}},
        {"hand_edited",
         {"teh => the", "receive => receive", "  kubernetes =>   Kubernetes",
          "my startup name => Acme"}},
    };
    for (const auto &c : cases) {
        const std::string before = golden(c.name + ".before.txt");
        const std::string after = golden(c.name + ".after.txt");
        write_file(rules_file(), before);
        const auto loaded = load_user_replacement_rules(root());
        ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error();

        // The revision from the load just above is what entitles this save to replace the file.
        const auto saved = save_user_replacement_rules(root(), loaded->revision, c.lines);
        ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message;
        EXPECT_EQ(read_file(rules_file()), after) << c.name;
        // What the save returns is what a fresh load of the written file gives.
        EXPECT_EQ(*saved, load_user_replacement_rules(root()).value()) << c.name;
        // The bytes have changed, so the old revision must no longer be good for another save.
        EXPECT_NE(saved->revision, loaded->revision) << c.name;
    }
}

// A file with carriage-return line ends is one the program can save back: the same rules give
// the same bytes, and a change keeps its breaks.
TEST_F(ReplacementRules, FileWithCarriageReturnLineEndsSavesBack) {
    // There is no line feed anywhere in this text, so the breaks have to be recognised and written
    // back as carriage returns.
    const std::string before = "# mine\ra => b\rc => d\r";
    write_file(rules_file(), before);
    const auto loaded = load_user_replacement_rules(root());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(loaded->rules, (std::vector<ReplacementRule>{rule("a", "b"), rule("c", "d")}));

    const auto same = save_user_replacement_rules(root(), loaded->revision, {"a => b", "c => d"});
    ASSERT_TRUE(same.has_value()) << same.error().message;
    EXPECT_EQ(read_file(rules_file()), before);

    // Goes on from the revision that the previous save returned, as an editor window would between
    // two saves.
    const auto changed =
        save_user_replacement_rules(root(), same->revision, {"a => B", "c => d", "e => f"});
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    // The added third rule ends with a carriage return as well, following the style of the file
    // instead of a fixed line break.
    EXPECT_EQ(read_file(rules_file()), "# mine\ra => B\rc => d\re => f\r");
    EXPECT_EQ(*changed, load_user_replacement_rules(root()).value());
}

TEST_F(ReplacementRules, SaveOverTheDefaultDocumentAppendsAfterTheComments) {
    // This load creates the default document, so the save starts from a file of comments with no
    // rules.
    const auto loaded = load_user_replacement_rules(root()).value();
    const auto saved = save_user_replacement_rules(root(), loaded.revision, {"teh => the"});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(read_file(rules_file()), golden("default.txt") + "teh => the\n");
    EXPECT_EQ(saved->rules, std::vector{rule("teh", "the")});

    // Saving nothing empties the rule lines but keeps every comment.
    const auto emptied = save_user_replacement_rules(root(), saved->revision, {});
    ASSERT_TRUE(emptied.has_value());
    // One line feed remains after the comments, which makes the file 608 bytes instead of the
    // default's 607.
    EXPECT_EQ(read_file(rules_file()), golden("default.txt") + "\n");
    EXPECT_TRUE(emptied->rules.empty());
}

TEST_F(ReplacementRules, SaveRefusesBadLinesAndChangesNothing) {
    const std::string long_phrase(16385, 'p');
    const std::vector<std::string> too_many(513, "a => b");
    // 512 lines of 2,048 bytes once normalised, each counted with its line feed, pass the
    // document limit; one byte less per line fills a document exactly to the limit.
    const std::vector<std::string> too_big(512, std::string(2038, 'x') + " => " + "yyyyyy");
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::string message;
    };
    // A bad line anywhere refuses the whole save, as in the first case, where the line before it
    // is good. A trailing carriage return is refused here although reading a line would trim it.
    // When both phrases are too long, the heard one is reported. In "caf\xe9" three good bytes
    // come first, hence index 3.
    const std::vector<Case> cases = {
        {"line feed",
         {"a => b", "c => d\ne => f"},
         "dictionary entries must be single-line phrases"},
        {"carriage return", {"c => d\r"}, "dictionary entries must be single-line phrases"},
        {"no arrow",
         {"just words"},
         "dictionary entries need one non-empty phrase on each side of =>"},
        {"empty side",
         {"heard =>"},
         "dictionary entries need one non-empty phrase on each side of =>"},
        {"comment",
         {"# a => b"},
         "dictionary entries need one non-empty phrase on each side of =>"},
        {"heard phrase too long",
         {long_phrase + " => " + long_phrase},
         "dictionary heard phrase is 16385 UTF-8 bytes; at most 16384 are allowed"},
        {"replacement too long",
         {"a => " + long_phrase},
         "dictionary replacement phrase is 16385 UTF-8 bytes; at most 16384 are allowed"},
        {"not UTF-8",
         {"caf\xe9 => coffee"},
         "dictionary entries must be valid UTF-8 (invalid utf-8 sequence of 1 bytes from index "
         "3)"},
        {"513 lines", too_many, "dictionary has 513 rules; at most 512 are allowed"},
        {"document limit", too_big,
         "dictionary rules exceed the 1048576-byte document safety limit"},
    };
    // The revision stays valid through the loop because no case may change the file, so none of
    // these refusals can be a conflict.
    const auto loaded = load_user_replacement_rules(root()).value();
    const std::string before = read_file(rules_file());
    for (const auto &c : cases) {
        const auto saved = save_user_replacement_rules(root(), loaded.revision, c.lines);
        EXPECT_EQ(save_outcome(saved), "other:" + c.message) << c.name;
        EXPECT_EQ(read_file(rules_file()), before) << c.name;
    }
    // Exactly at the limit still saves.
    write_file(rules_file(), "");
    // Starting from an empty file keeps the 607 bytes of default comments out of the size.
    const auto empty = load_user_replacement_rules(root()).value();
    // A line has 2037 + 4 + 6 = 2047 bytes and its line feed makes 2048; 512 of these come to
    // exactly 1048576. With 2038 in place of 2037, as above, the total is 1049088 and too large.
    const std::vector<std::string> at_limit(512, std::string(2037, 'x') + " => " + "yyyyyy");
    EXPECT_EQ(save_outcome(save_user_replacement_rules(root(), empty.revision, at_limit)), "saved");
    EXPECT_EQ(read_file(rules_file()).size(), 1048576u);
}

TEST_F(ReplacementRules, SaveRefusesWhenTheFileIsGoneInvalidOrWouldGrowTooLarge) {
    const auto loaded = load_user_replacement_rules(root()).value();
    const std::string path = rules_file().string();

    // Comments the user added by hand count towards the size of the document to be written.
    const std::string padded =
        std::string(default_rules_document()) + "#" + std::string(1048576 - 607 - 2, 'c') + "\n";
    // The parts add up to the limit exactly: 607 for the default, 1 for the hash sign, 1048576 -
    // 607 - 2 of filler and 1 for the line feed. The file still loads, but there is no room for
    // another rule.
    write_file(rules_file(), padded);
    const auto padded_revision = load_user_replacement_rules(root()).value().revision;
    EXPECT_EQ(save_outcome(save_user_replacement_rules(root(), padded_revision, {"a => b"})),
              "other:dictionary would exceed the 1048576-byte document safety limit");
    EXPECT_EQ(read_file(rules_file()), padded);

    write_file(rules_file(), "a => b\n\xff\n");
    // The revision is out of date as well, yet the answer is about the encoding and not a
    // conflict: the file is checked before revisions are compared.
    EXPECT_EQ(save_outcome(save_user_replacement_rules(root(), loaded.revision, {"a => b"})),
              "other:replacement rules at " + path +
                  " are not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 7); the "
                  "existing file was left untouched");
    EXPECT_EQ(read_file(rules_file()), "a => b\n\xff\n");

    fs::remove(rules_file());
    // A save does not create a dictionary that has disappeared, since there is nothing left to
    // compare the revision with.
    const auto missing =
        save_outcome(save_user_replacement_rules(root(), loaded.revision, {"a => b"}));
    // Start and end are checked separately because the system's own error text stands between
    // them.
    EXPECT_TRUE(
        missing.starts_with("other:could not re-read dictionary at " + path + " before saving: "))
        << missing;
    EXPECT_TRUE(missing.ends_with("; nothing was changed")) << missing;
    EXPECT_FALSE(fs::exists(rules_file()));
}

TEST_F(ReplacementRules, FailedWriteLeavesThePreviousFile) {
    const auto loaded = load_user_replacement_rules(root()).value();
    const std::string before = read_file(rules_file());
    // Installed after the load, so that creating the default document is not affected. The save
    // gets as far as the rename, the step that would put the new content under the dictionary's
    // name.
    sys::ScopedFaultHook hook([](sys::Call call, std::string_view) -> std::optional<sys::Fault> {
        if (call == sys::Call::Rename)
            return sys::Fault{EIO, {}};
        return std::nullopt;
    });
    const auto saved = save_user_replacement_rules(root(), loaded.revision, {"a => b"});
    EXPECT_EQ(save_outcome(saved), "other:could not save dictionary at " + rules_file().string() +
                                       ": Input/output error (os error 5); the previous file was "
                                       "left intact");
    // Until the rename succeeds the old content stays in place, so a failure there costs nothing.
    EXPECT_EQ(read_file(rules_file()), before);
}

TEST_F(ReplacementRules, AnotherProcessWithAStaleRevisionIsRefused) {
    const auto loaded = load_user_replacement_rules(root()).value();
    // This save moves the file on, which makes loaded.revision stale for whoever still holds it.
    const auto mine = save_user_replacement_rules(root(), loaded.revision, {"teh => the"});
    ASSERT_TRUE(mine.has_value());
    const std::string written = read_file(rules_file());

    // Another process still holding the revision it loaded before must not overwrite the file.
    const auto theirs = text_from_child([&] {
        // Runs in a child process, so the refusal has to come from what is on disk and not from
        // something that this process remembers.
        return save_outcome(save_user_replacement_rules(root(), loaded.revision, {"x => y"}));
    });
    EXPECT_EQ(theirs, "conflict:" + conflict_message());
    EXPECT_EQ(read_file(rules_file()), written);

    // The same for a change made in an editor.
    write_file(rules_file(), written + "edited => by hand\n");
    // Even the most recent writer is refused here, because the hand edit changed the bytes without
    // going through a save.
    EXPECT_EQ(save_outcome(save_user_replacement_rules(root(), mine->revision, {"z => w"})),
              "conflict:" + conflict_message());
    EXPECT_EQ(read_file(rules_file()), written + "edited => by hand\n");
}

TEST_F(ReplacementRules, ConcurrentSavesFromOneRevisionLetExactlyOneThrough) {
    const auto loaded = load_user_replacement_rules(root()).value();
    constexpr int writer_count = 6;
    // Pairs each child with the read end of its own pipe, so that outcomes cannot run into each
    // other.
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < writer_count; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        // The child leaves through _exit, which runs no destructors. Otherwise it would tear down
        // the fixture's temporary directory while the parent and the other writers still need it.
        if (pid == 0) {
            ::close(fds[0]);
            // Each writer dawdles before publishing its file, so that without the lock every
            // writer would have compared the revision before anyone published.
            sys::ScopedFaultHook slow(
                [](sys::Call call, std::string_view) -> std::optional<sys::Fault> {
                    // The delay comes after the revision check and before publishing, which is the
                    // gap that the lock has to cover.
                    if (call == sys::Call::Rename)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    return std::nullopt;
                });
            const auto outcome = save_outcome(save_user_replacement_rules(
                root(), loaded.revision, {fmt::format("writer => {}", i)}));
            // The index goes with the outcome, as in "3|saved", so the parent knows whose rule to
            // expect in the file.
            const std::string line = fmt::format("{}|{}", i, outcome);
            (void)!::write(fds[1], line.data(), line.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has just closed its copy of the write end; while that stayed open, the read
        // loop below would never see the end of the data.
        children.emplace_back(pid, fds[0]);
    }
    std::vector<int> winners;
    for (const auto &[pid, fd] : children) {
        std::string out;
        char buffer[4096];
        // Reads until the child has exited and its end of the pipe is closed, as the text may
        // arrive in pieces.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
        const auto bar = out.find('|');
        ASSERT_NE(bar, std::string::npos) << out;
        const auto outcome = out.substr(bar + 1);
        // Losing writers must report a conflict and not a busy lock: they get their turn, read the
        // file again and find the winner's revision.
        if (outcome == "saved")
            winners.push_back(std::stoi(out.substr(0, bar)));
        else
            EXPECT_EQ(outcome, "conflict:" + conflict_message());
    }
    ASSERT_EQ(winners.size(), 1u);
    // The file must hold the default and the winner's one rule, with nothing mixed in from the
    // other writers.
    EXPECT_EQ(read_file(rules_file()),
              golden("default.txt") + fmt::format("writer => {}\n", winners[0]));
}

TEST_F(ReplacementRules, SaveGivesUpWhileAnotherProcessHoldsTheLock) {
    const auto loaded = load_user_replacement_rules(root()).value();
    const std::string before = read_file(rules_file());
    // The lock is a file of its own, separate from the dictionary that a save replaces by
    // renaming.
    const auto lock = root() / ".quillsong-rules-write.lock";
    const auto ready = root() / "locked";
    // The ready file is touched by the command that flock starts once it has the lock, so waiting
    // for it rules out a head start for the save.
    quillsong::testing::BackgroundProcess holder(
        {"flock", "-x", lock.string(), "sh", "-c",
         fmt::format("touch '{}'; sleep 30", ready.string())});
    ASSERT_TRUE(quillsong::testing::wait_for_file(ready));
    // A short wait is passed in so that the test need not sit through the default one.
    const auto saved = save_user_replacement_rules(root(), loaded.revision, {"a => b"},
                                                   std::chrono::milliseconds(200));
    // Time ran out while the lock was being tried, and the message ends by inviting another
    // attempt.
    EXPECT_EQ(save_outcome(saved), "other:dictionary write is busy: timed out waiting for "
                                   "dictionary write lock; try again");
    EXPECT_EQ(read_file(rules_file()), before);
}

TEST_F(ReplacementRules, SaveWhoseWaitIsOverBeforeTheLockIsTriedGivesUp) {
    const auto loaded = load_user_replacement_rules(root()).value();
    const std::string before = read_file(rules_file());
    // Nobody holds the lock, but with a wait of zero the deadline has passed before the first try,
    // so the save gives up without writing.
    const auto saved = save_user_replacement_rules(root(), loaded.revision, {"a => b"},
                                                   std::chrono::milliseconds(0));
    // Unlike the message for a lock that someone else holds, this one does not end with "try
    // again".
    EXPECT_EQ(save_outcome(saved),
              "other:dictionary write is busy: timed out waiting for dictionary write lock");
    EXPECT_EQ(read_file(rules_file()), before);
}

TEST_F(ReplacementRules, LockFileIsPrivateAndKept) {
    const auto loaded = load_user_replacement_rules(root()).value();
    // With the mask cleared, the mode seen below is the one the program asked for; an ordinary
    // mask could hide a wider request. The old mask is put back before the first assertion, which
    // could leave the test early.
    const mode_t old_mask = ::umask(0);
    const auto saved = save_user_replacement_rules(root(), loaded.revision, {"a => b"});
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value());
    struct stat st {};
    // The save is over by now, so finding the file here also shows that it is not deleted on
    // release.
    ASSERT_EQ(::stat((root() / ".quillsong-rules-write.lock").c_str(), &st), 0);
    // Owner read and write and nothing for others, which keeps other users from opening the file
    // and holding up saves.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
