#include "platform/field_correction_monitor.h"

#include "testing/fake_delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillsong {
namespace {

using ::testing::ElementsAre;
using Pairs = std::vector<CorrectionPair>;
using Positions = std::vector<std::pair<std::size_t, std::size_t>>;

std::u32string u32(std::string_view text) {
    std::u32string out;
    for (unsigned char c : text)
        out.push_back(c); // the tables below use ASCII, or write char32_t literals
    return out;
}

std::vector<std::u32string> unit_texts(std::u32string_view text) {
    std::vector<std::u32string> out;
    for (const auto &unit : correction_units(text))
        out.push_back(unit.text);
    return out;
}

TEST(CorrectionUnits, SplitsWordsWhiteSpaceAndSingleMarks) {
    EXPECT_THAT(unit_texts(U"Hello,  world!"), ElementsAre(U"Hello", U",", U"  ", U"world", U"!"));
    EXPECT_THAT(unit_texts(U"東京tower"), ElementsAre(U"東", U"京", U"tower"));
    // A Devanagari word keeps its vowel signs; an ideograph of Extension B stands alone.
    EXPECT_THAT(unit_texts(U"नमस्ते 𠀀x"), ElementsAre(U"नमस्ते", U" ", U"𠀀", U"x"));
    const auto units = correction_units(U"ab cd");
    EXPECT_EQ(units[2].start, 3u);
    EXPECT_EQ(units[2].end, 5u);
}

TEST(DiffCorrectionUnits, FindsTheEditsInsideTheDeliveredText) {
    struct Case {
        const char *name;
        std::u32string found;
        std::u32string edited;
        Positions positions;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        {"one word replaced",
         U"note: send the recipe now",
         U"note: send the receipt now",
         {{6, 25}},
         {{"recipe", "receipt"}}},
        {"an edit before the delivered text", U"xx send it", U"yy send it", {{3, 10}}, {}},
        {"two words in two places", U"a b c d e", U"a x c y e", {{0, 9}}, {{"b", "x"}, {"d", "y"}}},
        {"more than four hunks", U"a b c d e f g h i", U"1 b 2 d 3 f 4 h 5", {{0, 17}}, {}},
        {"four hunks",
         U"a b c d e f g h",
         U"1 b 2 d 3 f 4 h",
         {{0, 15}},
         {{"a", "1"}, {"c", "2"}, {"e", "3"}, {"g", "4"}}},
        {"a line break", U"one two", U"one\ntwo", {{0, 7}}, {}},
        {"a single ideograph", U"我去東京", U"我去京都", {{0, 4}}, {}},
        {"the same heard words twice, case aside",
         U"Teh x teh",
         U"The x tho",
         {{0, 9}},
         {{"Teh", "The"}}},
        {"deleting across the delivered words (the two ends overlap)",
         U"x ab x",
         U"x x",
         {{2, 4}},
         {}},
        {"unchanged", U"same", U"same", {{0, 4}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diff_correction_units(c.found, c.edited, c.positions), c.expected);
    }
}

TEST(DiffCorrectionUnits, RegionsUpTo512Characters) {
    const std::u32string words = u32(std::string(254, 'a') + " " + std::string(257, 'b'));
    ASSERT_EQ(words.size(), 512u);
    const std::u32string edited = u32(std::string(254, 'a') + " " + std::string(257, 'c'));
    // A rewrite of 257 characters is a pair by size; the region bound is what is tested here.
    EXPECT_EQ(diff_correction_units(words, edited, Positions{{0, 512}}).size(), 1u);
    const std::u32string longer = words + U"b";
    const std::u32string longer_edit = edited + U"c";
    EXPECT_TRUE(diff_correction_units(longer, longer_edit, Positions{{0, 513}}).empty());
}

// How long a test waits for the monitor's next step; a loaded machine only makes it slower.
constexpr std::chrono::seconds outcome_deadline{60};

// A field whose text the test scripts; the monitor reads it on its thread.
struct ScriptedField {
    std::mutex mutex;
    std::optional<std::string> text;
    std::size_t reads = 0;
    void set(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        text = std::move(value);
    }
    std::optional<std::string> read() {
        std::lock_guard lock(mutex);
        ++reads;
        return text;
    }
    std::size_t read_count() {
        std::lock_guard lock(mutex);
        return reads;
    }
    // Waits until the monitor reads the field once more, so that it has seen the text set
    // before the call. The monitor reads on every poll while it watches.
    bool read_again() { return read_at_least(read_count() + 1); }
    // Waits for the watch's first read. Its first read may come before the test looks, so
    // read_again there would wait for a second one, which a followed field may not get.
    bool was_read() { return read_at_least(1); }
    bool read_at_least(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + outcome_deadline;
        while (read_count() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

struct MonitorFixture {
    std::shared_ptr<testing::FakeAccessibility> accessibility =
        std::make_shared<testing::FakeAccessibility>();
    std::shared_ptr<ScriptedField> field = std::make_shared<ScriptedField>();
    std::unique_ptr<FieldCorrectionMonitor> monitor;

    explicit MonitorFixture(CorrectionMonitorSettings settings = fast()) {
        accessibility->focus = FocusTarget::application_only(7);
        monitor = std::make_unique<FieldCorrectionMonitor>(
            accessibility,
            [field = field](const FocusTarget &, FocusWatch &) { return field->read(); }, settings);
    }
    // A short poll; the deadlines stay generous, so that a slow test thread never has the
    // watch give up between two steps of the test.
    static CorrectionMonitorSettings fast() {
        CorrectionMonitorSettings settings;
        settings.poll = std::chrono::milliseconds(5);
        settings.find_deadline = outcome_deadline;
        settings.edit_limit = outcome_deadline;
        return settings;
    }
    // The next event within a generous deadline.
    std::optional<CorrectionEvent> next() {
        const auto deadline = std::chrono::steady_clock::now() + outcome_deadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto event = monitor->try_recv())
                return event;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
};

// The field is read at every poll; or, where the accessibility layer follows its changes, once
// to find the text and then after each change it reports (not every poll: the outcome is the
// same), and once every reported_poll all the same, for a program that does not report them.
TEST(CorrectionMonitorThreads, AReplacedWordThenAnEmptiedFieldTeachesThePair) {
    struct Case {
        const char *name;
        bool followed;
        bool reported;
        std::chrono::milliseconds reported_poll;
    };
    const std::vector<Case> cases = {
        {"polled", false, false, outcome_deadline},
        // Never read unasked within the test, so that the reads counted are the reported ones.
        {"changes reported", true, true, outcome_deadline},
        {"changes followed, none reported", true, false, std::chrono::milliseconds(50)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CorrectionMonitorSettings settings = MonitorFixture::fast(); // a poll of 5 ms
        settings.reported_poll = c.reported_poll;
        MonitorFixture f(settings);
        f.accessibility->follows_changes = c.followed;
        auto changed = [&](const std::string &text) {
            f.field->set(text);
            if (c.reported) {
                EXPECT_TRUE(f.accessibility->announce_change());
            }
        };
        f.field->set("Dear Ann, the recipe is attached");
        const auto generation = f.monitor->arm("the recipe is attached", std::chrono::seconds(30));
        ASSERT_TRUE(f.field->was_read()) << "the monitor never read the field";
        if (c.reported) {
            // 60 reads in this quiet if it polled.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(f.field->read_count(), 1u);
        }
        changed("Dear Ann, the receipt is attached");
        auto edited = f.next();
        ASSERT_TRUE(edited);
        EXPECT_EQ(edited->kind, CorrectionEvent::Kind::Edited);
        EXPECT_EQ(edited->generation, generation);
        changed("");
        auto learned = f.next();
        ASSERT_TRUE(learned);
        EXPECT_EQ(learned->kind, CorrectionEvent::Kind::Learned);
        EXPECT_EQ(learned->pairs, (Pairs{{"recipe", "receipt"}}));
        if (c.reported) {
            EXPECT_EQ(f.field->read_count(), 3u);
        }
    }
}

TEST(CorrectionMonitorThreads, AnEditNeverFollowedByAnEmptyFieldEndsFinished) {
    CorrectionMonitorSettings settings = MonitorFixture::fast();
    settings.edit_limit = std::chrono::milliseconds(300);
    MonitorFixture f(settings);
    f.field->set("hello there");
    f.monitor->arm("hello there", std::chrono::seconds(30));
    ASSERT_TRUE(f.field->was_read()) << "the monitor never read the field";
    f.field->set("hello where");
    auto edited = f.next();
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->kind, CorrectionEvent::Kind::Edited);
    auto finished = f.next(); // after the (shortened) limit since the first change
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->kind, CorrectionEvent::Kind::Finished);
}

TEST(CorrectionMonitorThreads, NothingHappensWithoutTheTextOrWithAnEmptyArm) {
    MonitorFixture f;
    f.field->set("something else entirely");
    const auto first = f.monitor->arm("never delivered", std::chrono::seconds(30));
    const auto second = f.monitor->arm("", std::chrono::seconds(30));
    const auto third = f.monitor->arm("text", std::chrono::milliseconds(0));
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(f.monitor->generation(), third);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(f.monitor->try_recv());
}

TEST(CorrectionMonitorThreads, ASecondArmLeavesTheFirstWatchsEventsWithItsOldGeneration) {
    MonitorFixture f;
    f.field->set("first text");
    const auto first = f.monitor->arm("first text", std::chrono::seconds(30));
    ASSERT_TRUE(f.field->was_read()) << "the monitor never read the field";
    f.field->set("first test");
    auto edited = f.next();
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->generation, first);
    const auto second = f.monitor->arm("second", std::chrono::seconds(30));
    EXPECT_NE(first, second);
    EXPECT_EQ(f.monitor->generation(), second);
}

TEST(CorrectionMonitorThreads, DroppingTheMonitorWithAFullChannelDoesNotHang) {
    CorrectionMonitorSettings settings = MonitorFixture::fast();
    settings.channel_capacity = 1;
    MonitorFixture f(settings);
    // Two watches, each sending Edited; nobody reads, so the second send waits for room.
    f.field->set("one");
    f.monitor->arm("one", std::chrono::seconds(30));
    ASSERT_TRUE(f.field->was_read()) << "the monitor never read the field";
    f.field->set("one!");
    ASSERT_TRUE(f.field->read_again());
    // Reading the emptied field makes the watch send its second event, into the full channel.
    f.field->set("");
    ASSERT_TRUE(f.field->read_again());
    std::atomic<bool> dropped{false};
    std::thread dropper([&] {
        f.monitor.reset();
        dropped = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + outcome_deadline;
    while (!dropped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(dropped) << "the drop waited for a reader";
    dropper.join();
}

// With no change reported, the watch still ends at its limits: silently when the window passes
// before any edit, with Finished when the edit limit passes after one. Either way it lets go of
// the field's changes.
TEST(CorrectionMonitorThreads, WhereChangesAreReportedTheWatchStillEndsAtItsLimits) {
    for (bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "after an edit" : "before any edit");
        CorrectionMonitorSettings settings = MonitorFixture::fast();
        settings.edit_limit = std::chrono::milliseconds(300);
        MonitorFixture f(settings);
        f.accessibility->follows_changes = true;
        f.field->set("hello there");
        f.monitor->arm("hello there",
                       edit ? std::chrono::seconds(30) : std::chrono::milliseconds(300));
        ASSERT_TRUE(f.field->was_read()) << "the monitor never read the field";
        if (edit) {
            f.field->set("hello where");
            ASSERT_TRUE(f.accessibility->announce_change());
            auto edited = f.next();
            ASSERT_TRUE(edited);
            EXPECT_EQ(edited->kind, CorrectionEvent::Kind::Edited);
            auto finished = f.next();
            ASSERT_TRUE(finished);
            EXPECT_EQ(finished->kind, CorrectionEvent::Kind::Finished);
        }
        const auto deadline = std::chrono::steady_clock::now() + outcome_deadline;
        while (f.accessibility->has_change_listener() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(f.accessibility->has_change_listener()) << "the watch never ended";
        EXPECT_FALSE(f.monitor->try_recv());
        EXPECT_LE(f.field->read_count(), edit ? 3u : 2u);
    }
}

} // namespace
} // namespace quillsong
