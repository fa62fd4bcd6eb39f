/*
 * Pins how text is searched: splitting into tokens, scoring a field, picking the best field of a
 * meeting, ordering the hits and cutting the excerpt. A field scores its weight times the number
 * of distinct query tokens it holds, plus a bonus when it contains the whole query as a phrase.
 * The expected numbers correspond to weights of 10 for a title, 6 for a summary note and 3 for a
 * transcript segment.
 */
#include "meeting/search.h"

#include "meeting/tests/fixtures.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace quillsong::meeting;
using namespace quillsong::meeting::testing_fixtures;

namespace {

// The suffix becomes the last group of the id. The ordering test reads the last character back, so
// it needs one-character suffixes.
Meeting meeting_titled(std::string id_suffix, std::string title,
                       std::vector<TranscriptSegment> transcript = {}) {
    Meeting m;
    m.id = "1700000000000-1-" + id_suffix;
    m.title = std::move(title);
    m.transcript = std::move(transcript);
    return m;
}

// The query is split and normalized here, while the field goes in raw, so score_field has to fold
// its case and spacing itself.
std::uint32_t score(std::string_view query, std::string_view field, std::uint32_t weight) {
    return score_field(field, tokenize_words(query), normalize_search_text(query), weight);
}

} // namespace

TEST(MeetingSearch, Tokens) {
    struct Case {
        std::string text;
        TokenSet tokens;
    };
    // A run of ideographs gives its single characters and its neighbouring pairs, so three
    // characters give 3 + 2 tokens. Letters in between do not break a pair, but a space does.
    // Repeated words count once, and lower-casing "İ" gives two code points.
    const std::vector<Case> cases = {
        {"Budget, budget; Q3-plan", {"budget", "q3", "plan"}},
        {"a I x", {"a", "i", "x"}},
        {"ÉCOLE Straße İ", {"école", "straße", "i\u0307"}},
        {"发布", {"发", "布", "发布"}},
        {"中a文", {"中", "文", "中文", "a"}},
        {"中 文", {"中", "文"}},
        {"新版本。", {"新", "版", "本", "新版", "版本"}},
        {"привет мир", {"привет", "мир"}},
        {" ,.!? ", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokenize_words(c.text), c.tokens) << c.text;
    EXPECT_EQ(normalize_search_text("  Budget \t\n REVIEW\u3000x "), "budget review x");
}

TEST(MeetingSearch, FieldScores) {
    struct Case {
        std::string query;
        std::string field;
        std::uint32_t weight;
        std::uint32_t score;
    };
    // In these rows the phrase bonus is the number of query tokens plus 2: one token gives 10 * (1
    // + 3) = 40. With the words swapped the bonus is lost, leaving 10 * 2. In the last row four
    // times the largest weight would overflow, so the score stays at the maximum.
    const std::vector<Case> cases = {
        {"budget", "Budget review", 10, 40},
        {"budget", "the budget is fine", 3, 12},
        {"budget", "nothing here", 3, 0},
        // Two ideographs: the two singles and their pair, all present, plus the
        // phrase.
        {"发布", "新版本发布计划", 6, 6 * (3 + 5)},
        // Letters between ideographs keep the pair but break the phrase.
        {"中文", "中a文", 3, 3 * 3},
        {"Budget Review", "budget   review notes", 10, 10 * (2 + 4)},
        {"review budget", "budget review", 10, 10 * 2},
        // The phrase counts even where no whole token matches.
        {"budget", "budgets", 3, 3 * 3},
        {"école", "ÉCOLE", 3, 3 * 4},
        {"budget", "budget", std::numeric_limits<std::uint32_t>::max(),
         std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(score(c.query, c.field, c.weight), c.score) << c.query << " / " << c.field;
}

TEST(MeetingSearch, BestFieldGivesTheHit) {
    auto with_summary = meeting_titled("2", "Weekly sync",
                                       {segment(1, 0, 1, "mic", "The budget is fine."),
                                        segment(2, 500, 900, "mic", "Budget planning budget.")});
    with_summary.summary = MeetingSummary{};
    with_summary.summary->action_items = {
        {"Plan the budget", std::nullopt, std::nullopt, {2, 500, "Budget planning"}}};
    const std::vector<Meeting> meetings = {
        meeting_titled("1", "Budget review", {segment(1, 0, 1, "mic", "budget budget")}),
        with_summary,
        meeting_titled("3", "Nothing", {segment(9, 7, 8, "mic", "Unrelated.")}),
        // Two segments of equal score: the first one wins.
        meeting_titled("4", "Standup",
                       {segment(5, 100, 200, "mic", "About the budget."),
                        segment(6, 300, 400, "mic", "Budget again.")}),
    };
    // The meeting titled "Nothing" scores 0 and is left out.
    const auto hits = search_meetings("budget", meetings);
    ASSERT_EQ(hits.size(), 3u);
    // A title hit carries no segment id or start time.
    EXPECT_EQ(hits[0], (SearchHit{std::nullopt, std::nullopt, meetings[0].id, "Budget review",
                                  "Budget review", 40}));
    // The summary note scores 6 * (1 + 3) = 24 and beats the segments at 12. The hit takes the id,
    // time and excerpt from the note's source.
    EXPECT_EQ(hits[1], (SearchHit{2, 500, meetings[1].id, "Weekly sync", "Budget planning", 24}));
    EXPECT_EQ(hits[2], (SearchHit{5, 100, meetings[3].id, "Standup", "About the budget.", 12}));

    // A later field with the same score as the title does not replace it.
    const auto tie = search_meetings(
        "aa bb cc dd", {meeting_titled("5", "dd cc bb", {segment(1, 0, 1, "mic", "aa bb cc dd")})});
    ASSERT_EQ(tie.size(), 1u);
    // The title holds three of four tokens: 10 * 3 = 30. The segment holds four plus the phrase: 3
    // * (4 + 6) = 30.
    EXPECT_EQ(tie[0].score, 30u);
    EXPECT_FALSE(tie[0].segment_id);
    EXPECT_EQ(tie[0].excerpt, "dd cc bb");

    // A query without tokens finds nothing, instead of matching everything.
    EXPECT_TRUE(search_meetings(" ?!, ", meetings).empty());
    EXPECT_TRUE(search_meetings("zebra", meetings).empty());
}

TEST(MeetingSearch, OrderByScoreThenTitleThenInput) {
    const std::vector<Meeting> meetings = {
        meeting_titled("1", "b plan"), meeting_titled("2", "a plan"),
        meeting_titled("3", "x", {segment(1, 0, 1, "mic", "plan")}), meeting_titled("4", "a plan"),
        meeting_titled("5", "B plan")};
    std::vector<std::string> order;
    for (const auto &hit : search_meetings("plan", meetings))
        order.push_back(hit.id.substr(hit.id.size() - 1));
    // Four titles score 40 and the segment 12. Titles compare by bytes, so "B plan" precedes "a
    // plan"; the equal titles 2 and 4 keep their input order.
    EXPECT_EQ(order, (std::vector<std::string>{"5", "2", "4", "1", "3"}));
}

TEST(MeetingSearch, ExcerptIsCutAt240Characters) {
    // 7 + 233 = 240 characters, most of them two bytes long.
    std::string exact = "budget ";
    for (int i = 0; i < 233; ++i)
        exact += "é";
    // Guards the literal: "é" must be two bytes, or the test could not tell a limit in characters
    // from one in bytes.
    ASSERT_EQ(exact.size(), 7 + 233 * 2);
    auto hits =
        search_meetings("budget", {meeting_titled("1", "t", {segment(1, 0, 1, "m", exact)})});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].excerpt, exact);

    // At 241 characters the last one is dropped and an ellipsis is added after the first 240.
    const auto longer = exact + "好";
    hits = search_meetings("budget", {meeting_titled("1", "t", {segment(1, 0, 1, "m", longer)})});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].excerpt, exact + "\u2026");
}
