/*
 * Tests that check the locally built meeting summary: sentence picking, the classifiers, the
 * tokenizer, due dates, and the result as a whole. Fixed English and Chinese transcripts are
 * summarised, turned into flat text by one helper and compared with stored golden output, so a
 * change in that helper's layout affects both golden tests. Smaller tests pin single rules with
 * literal inputs. The last test feeds random transcripts through the same path, puts each summary
 * into a meeting and validates it, then repeats the build with the segments shuffled.
 */
#include "meeting/summary.h"

#include "meeting/tests/fixtures.h"

#include "core/utf8.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace quillsong::meeting;
using namespace quillsong::meeting::testing_fixtures;

namespace {

// Flattens a summary into text for the golden comparisons and for the failure message of the
// random test. Section headings are written even when a list is empty, so an entry that moves from
// one list to another shows up as a change.
std::string render(const MeetingSummary &summary) {
    const auto note = [](const NoteRef &n) {
        return fmt::format("[{} @{}] {}", n.segment_id, n.at_ms, n.text);
    };
    std::string out = "overview:\n";
    for (const auto &n : summary.overview)
        out += "  " + note(n) + "\n";
    out += "decisions:\n";
    for (const auto &n : summary.decisions)
        out += "  " + note(n) + "\n";
    out += "action items:\n";
    for (const auto &item : summary.action_items) {
        out += "  " + note(item.source);
        // A missing owner or due date prints as "-", so an absent value stays visible in the
        // golden text.
        out += " | owner: " + item.owner.value_or("-") + " | due: " + item.due.value_or("-");
        // The item's own text is not printed, just a flag when it differs from the text of its
        // source note.
        out += item.text == item.source.text ? "\n" : " | text differs\n";
    }
    out += "open questions:\n";
    for (const auto &q : summary.open_questions)
        out += "  " + note(q.source) + (q.text == q.source.text ? "\n" : " | text differs\n");
    out += fmt::format("generated locally: {}\n", summary.generated_locally);
    return out;
}

std::vector<TranscriptSegment> english_transcript() {
    // 92 fill characters. Segment 6 appends "1234" to make a word of 96 characters, and "12345" to
    // make one of 97 that is followed by more words, so the two sentences differ in the length of
    // what comes after "by".
    const std::string due_96(96 - 4, 'x');
    return {
        // Given out of order: the summary orders by start time, then id.
        segment(3, 20000, 26000, "mic",
                "I'll send the pricing report by Friday. Bob needs to fix the "
                "login bug due "
                "tomorrow!"),
        segment(1, 0, 9000, "mic",
                "Welcome everyone to the pricing review. The pricing review "
                "covers the new "
                "pricing tiers and the launch plan."),
        segment(2, 9000, 20000, "sys-1",
                "We decided to keep three pricing tiers; the board approved the "
                "launch plan. "
                "Ok."),
        segment(4, 26000, 30000, "sys-1",
                "We will update the launch docs before the release. What about "
                "the budget for "
                "the launch?"),
        segment(5, 30000, 36000, "mic",
                "Should we follow up with legal? Is the open question about "
                "tiers settled. Why?"),
        segment(6, 36000, 40000, "sys-1",
                "i will write the pricing FAQ by " + due_96 + "1234. " +
                    "i will check the pricing page by " + due_96 + "12345 before noon."),
        // The same decision again, in other letter case and spacing: taken once.
        segment(7, 40000, 41000, "mic", "WE DECIDED to keep three   pricing tiers;"),
        segment(8, 41000, 42000, "mic", "   \n  "),
    };
}

// Four of the six segments hold two sentences with a full-width mark and no space between them, so
// sentence splitting can't depend on whitespace here.
std::vector<TranscriptSegment> chinese_transcript() {
    return {
        segment(1, 0, 5000, "mic", "大家好，今天讨论新版本的发布计划和测试安排。"),
        segment(2, 5000, 9000, "sys-1", "我们决定采用新的发布流程。测试环境已经准备好了。"),
        segment(3, 9000, 14000, "mic", "我来整理会议纪要，截止周五。请你跟进客户反馈！"),
        segment(4, 14000, 18000, "sys-1", "这个预算还不确定，需要确认。我们什么时候上线？"),
        segment(5, 18000, 20000, "mic", "那就这样吧？同意。"),
        segment(6, 20000, 26000, "sys-1", "我们来负责修复登录问题，截止下周三。"),
    };
}

// Wraps a transcript and its summary in a meeting that can be validated. The speaker "other" is
// added because the random test assigns segments to it, and segment_count is taken from the same
// transcript so that the two agree.
Meeting meeting_with(const std::vector<TranscriptSegment> &transcript,
                     const MeetingSummary &summary) {
    auto meeting = valid_meeting();
    meeting.speakers.push_back({"other", "Other", SpeakerSource::Imported});
    meeting.transcript = transcript;
    meeting.segment_count = transcript.size();
    meeting.summary = summary;
    return meeting;
}

} // namespace

TEST(LocalSummary, GoldenEnglish) {
    const auto summary = build_local_summary(english_transcript(), SummaryLimits{});
    expect_golden("summary_en.txt", render(summary));
}

TEST(LocalSummary, GoldenChinese) {
    const auto summary = build_local_summary(chinese_transcript(), SummaryLimits{});
    expect_golden("summary_zh.txt", render(summary));
}

TEST(LocalSummary, EmptyTranscript) {
    const auto summary = build_local_summary({}, SummaryLimits{});
    // Even with no segments the result is marked as generated locally; the four lists are empty.
    EXPECT_EQ(summary, (MeetingSummary{{}, {}, {}, {}, true}));
}

TEST(LocalSummary, OverviewTakesTheFirstOfEqualScoresInTranscriptOrder) {
    std::vector<TranscriptSegment> transcript;
    // Twelve short sentences use up the position bonus without being candidates.
    for (std::uint64_t i = 0; i < 12; ++i)
        transcript.push_back(segment(i, i * 10, i * 10 + 5, "mic", "Ok."));
    // Six candidates of equal score: a shared word and two of their own each.
    // Listed in reverse so that the selection, not the input order, decides.
    for (std::uint64_t i = 6; i >= 1; --i)
        transcript.push_back(segment(100 + i, 1000 + i * 10, 1000 + i * 10 + 5, "mic",
                                     fmt::format("Topic aa{} bb{}.", i, i)));
    // The default limits keep five of the six equal candidates. "Topic aa6 bb6.", which starts
    // last at 1060, is the one dropped, although it was added before the other five.
    const auto summary = build_local_summary(transcript, SummaryLimits{});
    std::vector<std::string> texts;
    for (const auto &note : summary.overview)
        texts.push_back(note.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Topic aa1 bb1.", "Topic aa2 bb2.", "Topic aa3 bb3.",
                                               "Topic aa4 bb4.", "Topic aa5 bb5."}));

    const auto limited = build_local_summary(transcript, SummaryLimits{2, 0, 0, 0});
    EXPECT_EQ(limited.overview.size(), 2u);
    EXPECT_TRUE(limited.decisions.empty());
}

TEST(LocalSummary, Classifiers) {
    struct Case {
        std::string sentence;
        bool decision;
        bool action;
        bool question;
    };
    // The three flags are independent, so one sentence may set two of them. A question mark alone
    // is not enough: "Why?" counts and "Go?" does not. Endings "吧？" and "呢？" with the full-width
    // mark are not open questions, while "吧?" with the ASCII mark is. "Follow up" is an action as
    // a statement but not when asked as a question.
    const std::vector<Case> cases = {
        {"We DECIDED to move on.", true, false, false},
        {"The budget was approved", true, false, false},
        {"我来写文档", false, true, false},
        {"I'll do it.", false, true, false},
        {"Can you follow up on this?", false, false, true},
        {"Follow up with the vendor.", false, true, false},
        {"Why?", false, false, true},
        {"Go?", false, false, false},
        {"是这样吧？", false, false, false},
        {"你觉得呢？", false, false, false},
        {"你觉得吧?", false, false, true},
        // "确定" is a decision cue, even inside "还不确定".
        {"这个还不确定", true, false, true},
        {"That is an Open Question.  ", false, false, true},
        {"Are we done?  \t", false, false, true},
        {"Need to check. ?", false, false, true},
        {"我们同意", true, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_decision_sentence(c.sentence), c.decision) << c.sentence;
        EXPECT_EQ(is_action_item(c.sentence), c.action) << c.sentence;
        EXPECT_EQ(is_open_question(c.sentence), c.question) << c.sentence;
    }
}

TEST(LocalSummary, Tokens) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Words are lower-cased, repeats are kept, and "the", "and", "for" and the single letter "x"
    // are dropped. Chinese runs become overlapping pairs, with "我们" left out, so six characters
    // give four tokens here. A lone character yields nothing, and a change of script ends a token
    // without a space, as in "v2中文ab".
    const std::vector<Case> cases = {
        {"The Plan, and THE plan for Q3 x", {"plan", "plan", "q3"}},
        {"café au lait", {"caf", "au", "lait"}},
        {"我们决定采用", {"们决", "决定", "定采", "采用"}},
        {"新a方案", {"方案"}},
        {"单", {}},
        {"v2中文ab", {"v2", "中文", "ab"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(summary_tokens(c.text), c.tokens) << c.text;
}

TEST(LocalSummary, DueIsCutAtTheSameCharacterInTheTextAsWritten) {
    // Lower-casing makes "İ" longer and the Kelvin sign shorter; the due date
    // must still be the text after the marker, as written.
    struct Case {
        std::string sentence;
        std::optional<std::string> due;
    };
    // In UTF-8 "İ" takes two bytes and its full lower case three. An offset found in lower-cased
    // text would land three bytes late after "İİİ" and give "day" instead of "Friday". The Kelvin
    // sign shrinks from three bytes to one, which shifts the offset the other way. When nothing
    // but punctuation follows "by", there is no due date, yet the sentence is still an action
    // item.
    const std::vector<Case> cases = {
        {"I'll send İİİ notes by Friday.", "Friday"},
        {"I'll heat it to 300 \u212A by Monday!", "Monday"},
        {"I'll send ẞ by Friday.", "Friday"},
        {"I'll send it BY Friday.", "Friday"},
        {"I'll send it by .", std::nullopt},
        {"I'll send it by ..!", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto summary =
            build_local_summary({segment(1, 0, 1, "mic", c.sentence)}, SummaryLimits{});
        // ASSERT rather than EXPECT, because the next lines read element 0; a failure here leaves
        // the whole test, including the remaining cases.
        ASSERT_EQ(summary.action_items.size(), 1u) << c.sentence;
        EXPECT_EQ(summary.action_items[0].due, c.due) << c.sentence;
        EXPECT_EQ(summary.action_items[0].owner, std::optional<std::string>("I")) << c.sentence;
    }
}

TEST(LocalSummary, EverySummaryPassesTheMeetingRulesAndIsStable) {
    // Fragments with cue words, sentence marks in both widths, whitespace, and letters whose lower
    // case has another byte length. Joined at random, they put cues and cuts in places a written
    // sample would not.
    const std::vector<std::string> pieces = {
        "We decided",    " to ship",  "?",     ".",      "!",      "；",        "。",
        " by Friday",    " before",   " due ", "İ",      "\u212A", "ẞ",         "i'll ",
        "I will ",       "we'll ",    "我来",  "我们来", "决定",   "截止",      "之前",
        "前完成",        "还不确定",  "吧？",  "呢？",   "？",     "follow up", " todo",
        "open question", "  ",        "\n",    "\t",     "café",   "x",         "中文字",
        "approved",      " need to ", "a1",    "漢字",   "ǅ",      "\u0130"};
    // The fixed seed lets a rebuilt failure be found again by its round number. Adding or removing
    // a draw changes the inputs of everything after it.
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::vector<TranscriptSegment> transcript;
        // Zero to eleven segments, so some rounds can run on an empty transcript.
        const auto count = random() % 12;
        for (std::uint64_t id = 0; id < count; ++id) {
            std::string text;
            const auto length = 1 + random() % 14;
            for (std::size_t i = 0; i < length; ++i)
                text += pieces[random() % pieces.size()];
            // The draw may consist of whitespace pieces alone; the added "x" gives such a text a
            // visible character.
            if (!is_trimmed_non_empty(text))
                text += "x";
            // Starts range from 0 to 4999 and lengths from 0 to 899, so segments may overlap,
            // share a start or last no time.
            const auto start = random() % 5000;
            transcript.push_back(
                segment(id, start, start + random() % 900, random() % 2 ? "mic" : "other", text));
        }
        // Each limit is 0 to 5. A limit of 0 must give an empty list, since the checks below
        // compare sizes with it directly.
        const SummaryLimits limits{random() % 6, random() % 6, random() % 6, random() % 6};
        const auto summary = build_local_summary(transcript, limits);
        EXPECT_TRUE(summary.generated_locally);
        EXPECT_LE(summary.overview.size(), limits.overview);
        EXPECT_LE(summary.decisions.size(), limits.decisions);
        EXPECT_LE(summary.action_items.size(), limits.action_items);
        EXPECT_LE(summary.open_questions.size(), limits.open_questions);
        const auto meeting = meeting_with(transcript, summary);
        const auto valid = meeting.validate();
        // The streamed operands are evaluated only when the check fails, so error() is not called
        // on a valid result.
        EXPECT_TRUE(valid) << round << ": " << valid.error().display() << "\n" << render(summary);
        // A due date cut inside a multi-byte character would fail this check.
        for (const auto &item : summary.action_items)
            EXPECT_TRUE(!item.due || quillsong::utf8::is_valid(*item.due)) << round;

        // Ids are unique within a round, so ordering by start and then id leaves no ties, and the
        // shuffled input must give an equal summary.
        auto shuffled = transcript;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        EXPECT_EQ(build_local_summary(shuffled, limits), summary) << round;
    }
}
