/*
 * Checks the lifetime dictation counters kept in totals.json, from first load to last save. A load
 * either adopts the file, moves a malformed one into a recovery directory and starts from zeros,
 * or leaves an unreadable one in place and turns saving off. That choice lives in a process-wide
 * switch read through totals_writable(), so the fixture clears it before each test, and a load has
 * to come before any count that should reach the disk. Counts and history go to a UsageShared
 * behind locks, which the tests read by copying out.
 */
#include "app/usage_totals.h"

#include "core/log.h"
#include "core/sys.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using namespace quillsong;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view zero_file = R"({"dictations":0,"words":0,"chars":0})";
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// Matches by prefix, as the tests do not know the rest of the name. The entries come in no
// particular order, so callers check the size before they use one.
std::vector<fs::path> recovery_dirs(const fs::path &root) {
    std::vector<fs::path> dirs;
    for (const auto &entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("totals.json.invalid-"))
            dirs.push_back(entry.path());
    return dirs;
}

Totals shared_totals(UsageShared &shared) {
    return shared.totals.with_lock([](const Totals &t) { return t; });
}

class UsageTotals : public ::testing::Test {
protected:
    // The switch outlives a single test. Starting from false means that a later true can only come
    // from the load under test.
    void SetUp() override { usage_totals_testing::set_totals_writable(false); }

    const fs::path &root() const { return m_root.path(); }
    fs::path totals_file() const { return root() / "totals.json"; }

    TempDir m_root;
    UsageShared m_shared;
};

} // namespace

TEST_F(UsageTotals, CompactForm) {
    // The text is compared byte for byte, so field order and the lack of spaces are part of the
    // format.
    EXPECT_EQ(totals_to_json({}), zero_file);
    EXPECT_EQ(totals_to_json({1, 2, largest}),
              R"({"dictations":1,"words":2,"chars":18446744073709551615})");
}

TEST_F(UsageTotals, FirstDictationCreatesTheFile) {
    EXPECT_EQ(load_usage_totals(root(), m_shared), Totals{});
    EXPECT_TRUE(totals_writable());
    EXPECT_FALSE(fs::exists(totals_file()));

    add_to_totals(m_shared, root(), "hello world");
    EXPECT_EQ(read_file(totals_file()), R"({"dictations":1,"words":2,"chars":11})");
    EXPECT_EQ(shared_totals(m_shared), (Totals{1, 2, 11}));

    // The next start goes on from there.
    UsageShared next_run;
    // A second UsageShared has none of the first one's counters, so 1, 2 and 11 can only have come
    // from the file.
    EXPECT_EQ(load_usage_totals(root(), next_run), (Totals{1, 2, 11}));
    EXPECT_EQ(shared_totals(next_run), (Totals{1, 2, 11}));
}

TEST_F(UsageTotals, ReadableDocuments) {
    struct Case {
        std::string text;
        Totals expected;
    };
    // The fields may come in any order, or as a bare array in the order dictations, words, chars.
    // Unknown fields are passed over whole, which is why the repeated `a` inside `extra` does no
    // harm, while a name repeated at the top level is refused in the next test.
    const std::vector<Case> cases = {
        {R"({"dictations":1,"words":2,"chars":3})", {1, 2, 3}},
        {R"({"words":2,"chars":3,"dictations":1,"pinned":true})", {1, 2, 3}},
        {" \n\t[4, 5, 6]\r\n ", {4, 5, 6}},
        {R"({"extra":{"nested":[1,{"a":1,"a":2}]},"dictations":0,"words":0,"chars":18446744073709551615})",
         {0, 0, largest}},
    };
    for (const auto &c : cases) {
        write_file(totals_file(), c.text);
        usage_totals_testing::set_totals_writable(false);
        EXPECT_EQ(load_usage_totals(root(), m_shared), c.expected) << c.text;
        EXPECT_TRUE(totals_writable()) << c.text;
        EXPECT_EQ(read_file(totals_file()), c.text);
    }
    EXPECT_TRUE(recovery_dirs(root()).empty());
}

TEST_F(UsageTotals, InvalidDocumentsAreMovedAsideWithTheirBytes) {
    struct Case {
        std::string text;
        std::string cause; // the start of the reader's explanation
    };
    // 18446744073709551616 is one more than the largest unsigned 64-bit value, so the reader sees
    // a floating-point number. An unknown name may appear once but not twice. An array needs
    // exactly three elements, so the extra [4] is refused by the count and not by its type.
    const std::vector<Case> cases = {
        {R"({"dictations":1,"words":2})", "missing field `chars`"},
        {R"({"dictations":1,"words":2,"chars":3,"words":9})", "duplicate field `words`"},
        {R"({"dictations":1,"words":2,"chars":3,"note":1,"note":2})", "duplicate field `note`"},
        {R"({"dictations":"1","words":2,"chars":3})", "invalid type: string \"1\", expected u64"},
        {R"({"dictations":-1,"words":2,"chars":3})", "invalid value: integer `-1`, expected u64"},
        {R"({"dictations":1.0,"words":2,"chars":3})", "invalid type: floating point `1.0`"},
        {R"({"dictations":1,"words":18446744073709551616,"chars":3})",
         "invalid type: floating point `18446744073709551616`"},
        {R"({"dictations":1,"words":2,"chars":[3]})", "invalid type: sequence, expected u64"},
        {R"({"dictations":1,"words":2,"chars":null})", "invalid type: null, expected u64"},
        {"[1,2]", "invalid length 2, expected struct Totals with 3 elements"},
        {"[1,2,3,[4]]", "invalid length 4, expected struct Totals with 3 elements"},
        {"[1,true,3]", "invalid type: boolean `true`, expected u64"},
        {"42", "invalid type: integer `42`, expected struct Totals"},
        {R"("totals")", "invalid type: string \"totals\", expected struct Totals"},
        {R"({"dictations":1,"words":2,"chars":3} x)", "syntax error"},
        {R"({"dictations":1,"words":2,"chars":3})" + std::string("\n{}"), "syntax error"},
        {"", "syntax error"},
        {R"({"dictations":1,)", "syntax error"},
        // A NUL byte is not the end of the text: what follows it would be lost at the next save.
        {R"({"dictations":1,"words":2,"chars":3})" + std::string(1, '\0') + R"({"dictations":9})",
         "NUL byte at offset 36"},
        {R"([1,2,3])" + std::string(1, '\0'), "NUL byte at offset 7"},
        // Only white space may stand before the value; a byte-order mark is not white space.
        {"\xEF\xBB\xBF"
         R"({"dictations":1,"words":2,"chars":3})",
         "byte-order mark"},
    };
    for (const auto &c : cases) {
        for (const auto &dir : recovery_dirs(root()))
            fs::remove_all(dir);
        write_file(totals_file(), c.text);
        usage_totals_testing::set_totals_writable(false);
        log::CaptureRecords records;

        EXPECT_EQ(load_usage_totals(root(), m_shared), Totals{}) << c.text;
        EXPECT_TRUE(totals_writable()) << c.text;
        EXPECT_EQ(read_file(totals_file()), zero_file) << c.text;
        const auto dirs = recovery_dirs(root());
        ASSERT_EQ(dirs.size(), 1u) << c.text;
        const auto moved = dirs[0] / "contents";
        EXPECT_EQ(read_file(moved), c.text);

        // Parsing the same text directly gives the reader's explanation, from which the expected
        // log line below is built word for word.
        const auto reason = parse_totals_json(c.text);
        ASSERT_FALSE(reason.has_value()) << c.text;
        EXPECT_NE(reason.error().find(c.cause), std::string::npos)
            << c.text << ": " << reason.error();
        EXPECT_TRUE(records.contains(
            log::Level::Warn, fmt::format("invalid lifetime totals in {} ({}); exact source "
                                          "preserved as {} and fresh counters installed",
                                          totals_file().string(), reason.error(), moved.string())))
            << c.text;
    }
}

TEST_F(UsageTotals, UnreadableFileIsLeftAloneAndCountingIsNotSaved) {
    // The first text is one byte over the 65536 that are read; the second has a byte inside a
    // string that is not valid UTF-8. Neither is treated as a malformed document, so nothing is
    // moved.
    const std::vector<std::string> unreadable = {
        std::string(65537, ' '),
        "{\"dictations\":1,\"words\":2,\"chars\":3,\"name\":\"\xff\"}",
    };
    for (const auto &bytes : unreadable) {
        write_file(totals_file(), bytes);
        // Nonzero counters are put in first. The later 1, 2, 7 then shows that the failed load
        // reset them; added to the sevens, the count would give 8, 9, 14.
        m_shared.totals.with_lock([](Totals &t) { t = {7, 7, 7}; });
        log::CaptureRecords records;
        EXPECT_EQ(load_usage_totals(root(), m_shared), Totals{});
        EXPECT_FALSE(totals_writable());
        EXPECT_TRUE(records.contains(
            log::Level::Error, "could not read lifetime totals from " + totals_file().string() +
                                   "; writes are disabled for this session and the "
                                   "existing path was left untouched: "));

        // The window's counts still grow; the file does not change.
        add_to_totals(m_shared, root(), "one two");
        EXPECT_EQ(shared_totals(m_shared), (Totals{1, 2, 7}));
        EXPECT_EQ(read_file(totals_file()), bytes);
        EXPECT_TRUE(recovery_dirs(root()).empty());
    }

    // Exactly at the read limit the file is read (and, not being totals, recovered).
    write_file(totals_file(), std::string(65536, ' '));
    EXPECT_EQ(load_usage_totals(root(), m_shared), Totals{});
    EXPECT_TRUE(totals_writable());
    EXPECT_EQ(read_file(totals_file()), zero_file);
}

TEST_F(UsageTotals, FailedRecoveryLeavesTheFileAndDisablesWrites) {
    const std::string bytes = R"({"dictations":1})";
    write_file(totals_file(), bytes);
    // Only directory creation fails, so the parser still reports its reason, and the recovery
    // stops before the file has been moved.
    sys::ScopedFaultHook hook([](sys::Call call, std::string_view) -> std::optional<sys::Fault> {
        if (call == sys::Call::Mkdir)
            return sys::Fault{EIO, {}};
        return std::nullopt;
    });
    log::CaptureRecords records;
    EXPECT_EQ(load_usage_totals(root(), m_shared), Totals{});
    EXPECT_FALSE(totals_writable());
    EXPECT_TRUE(records.contains(
        log::Level::Error, fmt::format("invalid lifetime totals in {} (missing field `words`); "
                                       "could not reserve a recovery path beside {}: "
                                       "Input/output error (os error 5); writes are disabled for "
                                       "this session",
                                       totals_file().string(), totals_file().string())));
    add_to_totals(m_shared, root(), "counted in memory");
    EXPECT_EQ(read_file(totals_file()), bytes);
}

TEST_F(UsageTotals, Counting) {
    struct Case {
        std::string text;
        std::uint64_t words;
        std::uint64_t chars;
    };
    // Characters are counted as code points, white space included. In the second case the space,
    // a, tab, b, the three-byte ideographic space, c and the last space make 7, while the words
    // are a, b and c.
    const std::vector<Case> cases = {
        {"hello world", 2, 11},
        {" a\tb\xE3\x80\x80"
         "c ",
         3, 7},
        {"h\xC3\xA9llo", 1, 5},
        // No-break space, next line, line separator, narrow no-break space separate words.
        {"a\xC2\xA0"
         "b\xC2\x85"
         "c\xE2\x80\xA8"
         "d\xE2\x80\xAF"
         "e",
         5, 9},
        // A zero-width space is not white space; a CJK sentence is one run.
        {"a\xE2\x80\x8B"
         "b \xE4\xBD\xA0\xE5\xA5\xBD",
         2, 6},
        {"\xF0\x9F\x8E\x99 ok", 2, 4},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(count_words(c.text), c.words) << c.text;
        EXPECT_EQ(count_chars(c.text), c.chars) << c.text;
    }
}

TEST_F(UsageTotals, CountsStopAtTheLargestValue) {
    ASSERT_EQ(load_usage_totals(root(), m_shared), Totals{});
    // Each field is placed so that the addition would pass the top: 1 on the largest value, 2 on
    // one below it, 9 on three below it. Plain unsigned arithmetic would wrap to 0, 0 and 5; the
    // counters have to stay at the largest value instead, in memory and in the file.
    m_shared.totals.with_lock([](Totals &t) { t = {largest, largest - 1, largest - 3}; });
    add_to_totals(m_shared, root(), "two words");
    EXPECT_EQ(shared_totals(m_shared), (Totals{largest, largest, largest}));
    EXPECT_EQ(read_file(totals_file()), totals_to_json({largest, largest, largest}));
}

TEST_F(UsageTotals, HistoryKeepsTheNewestFifty) {
    ASSERT_EQ(load_usage_totals(root(), m_shared), Totals{});
    for (int i = 1; i <= 51; ++i)
        add_to_totals(m_shared, root(), fmt::format("dictation {}", i));
    const auto history =
        m_shared.history.with_lock([](const std::deque<DictationHistoryEntry> &h) { return h; });
    ASSERT_EQ(history.size(), 50u);
    // The newest entry stands in front: index 0 holds dictation 51 and index 49 holds dictation 2,
    // so dictation 1 was dropped. The total still counts it.
    for (std::size_t i = 0; i < history.size(); ++i)
        EXPECT_EQ(history[i].text, fmt::format("dictation {}", 51 - i));
    EXPECT_GT(history.front().unix_seconds, 0u);
    EXPECT_EQ(shared_totals(m_shared).dictations, 51u);
}

TEST_F(UsageTotals, FailedSaveIsLoggedAndCountingGoesOn) {
    ASSERT_EQ(load_usage_totals(root(), m_shared), Totals{});
    // A directory in the place of the file makes the save fail for any user, root included, which
    // taking away permissions would not do. It is created after the load, which would otherwise
    // have met it.
    fs::create_directory(totals_file());
    log::CaptureRecords records;
    add_to_totals(m_shared, root(), "still counted");
    EXPECT_TRUE(records.contains(log::Level::Warn, "save totals: "));
    EXPECT_EQ(shared_totals(m_shared), (Totals{1, 2, 13}));
    // Unlike a failed load, one failed save does not turn saving off.
    EXPECT_TRUE(totals_writable());
    EXPECT_EQ(m_shared.history.with_lock(
                  [](const std::deque<DictationHistoryEntry> &h) { return h.size(); }),
              1u);
    EXPECT_TRUE(fs::is_directory(totals_file()));
}
