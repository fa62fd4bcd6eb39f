/*
 * Checks word replacement and the Unicode helpers by comparing whole outputs and whole error
 * messages. The helper replaced flattens a result into one string, so a table can hold successes
 * and failures side by side. Calls that pass a ReplaceWork also read back the budget charged and
 * the search steps taken, which pins the cost of a pass as well as its text. One case runs a
 * second thread against a held dictionary lock, and the last ones compare lower-casing with ICU
 * and feed trimming and decoding with broken UTF-8.
 */
#include "core/dictionary.h"
#include "core/unicode.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace quillsong;
using namespace std::chrono_literals;

namespace {

// Messages are compared in full, so a change to their wording or to a limit must be repeated here.
// This one is expected both for a text that is too long on arrival and for one that grows too long
// during replacement.
const std::string length_message = "configuration error: dictionary replacements would exceed the "
                                   "1048576-byte transcript safety limit; shorten or remove the "
                                   "expanding rules";
const std::string rules_message = "configuration error: dictionary contains more than 512 rules";
const std::string phrase_message =
    "configuration error: dictionary phrase exceeds the 16384-byte safety limit";
const std::string budget_message =
    "configuration error: dictionary replacement workload exceeds the 268435456-byte safety "
    "budget; shorten the transcript or dictionary";

// The output, or the displayed error.
std::string replaced(const std::vector<ReplacementRule> &rules, std::string_view text,
                     ReplaceWork *work = nullptr) {
    auto result = ci_replace_rules(rules, text, work);
    // A failed result has no value to read, so the error's display text takes its place.
    return result ? *result : result.error().display();
}

std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

std::vector<ReplacementRule> non_matching_rules(std::size_t count) {
    std::vector<ReplacementRule> rules;
    // The phrases are zz0, zz1 and so on. No text used with them contains "zz", so the rules cost
    // their passes and leave the text as it was.
    for (std::size_t i = 0; i < count; ++i)
        rules.push_back({"zz" + std::to_string(i), "y"});
    return rules;
}

} // namespace

TEST(Dictionary, ReplacesWholeWordsCaseInsensitively) {
    struct Case {
        const char *name;
        std::vector<ReplacementRule> rules;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"right side inside a word", {{"cat", "dog"}}, "Cat catalog cat.", "dog catalog dog."},
        {"hyphen is a boundary", {{"gpt", "GPT"}}, "gpt-4", "GPT-4"},
        {"replacement written as is", {{"teh", "The"}}, "TEH teh", "The The"},
        {"digits are alphanumeric", {{"4", "four"}}, "gpt4 gpt 4", "gpt4 gpt four"},
        {"other numbers are alphanumeric", {{"x", "y"}}, "x\xC2\xB2 x", "x\xC2\xB2 y"},
        {"non-ASCII upper case", {{"\xC3\xA4rger", "trouble"}}, "\xC3\x84RGER!", "trouble!"},
        {"Greek upper case",
         {{"\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "sophia"}},
         "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8A\xCE\x91",
         "sophia"},
        {"two ideographs inside a sentence",
         {{"\xE5\x8C\x97\xE4\xBA\xAC", "Beijing"}},
         "\xE6\x88\x91\xE7\x88\xB1\xE5\x8C\x97\xE4\xBA\xAC\xE5\xA4\xA9",
         "\xE6\x88\x91\xE7\x88\xB1"
         "Beijing\xE5\xA4\xA9"},
        {"Hangul inside a sentence",
         {{"\xEC\x82\xAC\xEB\x9E\x91", "love"}},
         "\xEB\x82\x98\xEB\x8A\x94\xEC\x82\xAC\xEB\x9E\x91\xED\x95\xB4",
         "\xEB\x82\x98\xEB\x8A\x94love\xED\x95\xB4"},
        {"one ideograph between ideographs",
         {{"\xE4\xBA\xAC", "X"}},
         "\xE5\x8C\x97\xE4\xBA\xAC\xE5\xB8\x82",
         "\xE5\x8C\x97\xE4\xBA\xAC\xE5\xB8\x82"},
        {"one ideograph beside punctuation, spaces and edges",
         {{"\xE4\xBA\xAC", "X"}},
         "\xE4\xBA\xAC \xE4\xBA\xAC\xEF\xBC\x8C\xE4\xBA\xAC",
         "X X\xEF\xBC\x8CX"},
        {"one ideograph after a Latin letter",
         {{"\xE4\xBA\xAC", "X"}},
         "a\xE4\xBA\xAC",
         "a\xE4\xBA\xAC"},
        {"Latin phrase before an ideograph",
         {{"hello", "hi"}},
         "hello\xE4\xB8\x96",
         "hi\xE4\xB8\x96"},
        {"Latin phrase after an ideograph",
         {{"hello", "hi"}},
         "\xE4\xB8\x96hello",
         "\xE4\xB8\x96hi"},
        {"ideograph phrase after a Latin letter",
         {{"\xE5\x8C\x97\xE4\xBA\xAC", "B"}},
         "a\xE5\x8C\x97\xE4\xBA\xAC",
         "aB"},
        {"later rules see earlier output", {{"a", "b"}, {"b", "c"}}, "a b ab", "c c ab"},
        {"a rule never matches its own output", {{"a", "a a"}}, "a", "a a"},
        {"overlapping rules: the first wins",
         {{"new york", "NYC"}, {"york city", "YC"}},
         "new york city",
         "NYC city"},
        {"matches of one rule never overlap", {{"a a", "x"}}, "a a a", "x a"},
        {"rejected matches are skipped", {{"ab", "X"}}, "abab ab", "abab X"},
        {"empty heard phrase changes nothing", {{"", "x"}}, "abc", "abc"},
        {"empty text", {{"a", "b"}}, "", ""},
        {"no rules", {}, "Keep Me", "Keep Me"},
        // Capital I with dot above folds to two characters (three bytes).
        {"expanding fold inside a word",
         {{"i\xCC\x87stanbul", "Istanbul"}},
         "\xC4\xB0STANBUL and more",
         "Istanbul and more"},
        {"match on part of an expanded character takes all of it",
         {{"i", "X"}},
         "\xC4\xB0 \xC3\xA9\xF0\x9F\x8E\x99 end",
         "X \xC3\xA9\xF0\x9F\x8E\x99 end"},
        {"expanded character as a word neighbour", {{"x", "y"}}, "\xC4\xB0x x", "\xC4\xB0x y"},
        {"invalid bytes kept and not alphanumeric",
         {{"a", "b"}},
         "a\xFF"
         "a",
         "b\xFF"
         "b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(replaced(c.rules, c.text), c.expected) << c.name;
}

TEST(Dictionary, EnforcesEveryLimit) {
    const std::string phrase_at_limit(max_phrase_bytes, 'p');
    const std::string phrase_over_limit(max_phrase_bytes + 1, 'p');
    std::string expanding_text; // 63 words, each becoming 16,384 bytes
    // The 63 words and 62 spaces grow to 63 * 16,384 + 62 = 1,032,254 bytes, which still fits in
    // 1,048,576. Two more words bring it to 1,064,960 bytes plus spaces, which does not.
    for (int i = 0; i < 63; ++i)
        expanding_text += i == 0 ? "a" : " a";
    struct Case {
        const char *name;
        std::vector<ReplacementRule> rules;
        std::string text;
        std::string expected;
    };
    // The rule count is checked even when the text is empty. For the exact limit, the replaced
    // word gives 16,384 bytes, the space one, and the run of b the remaining 1,032,191, which adds
    // up to 1,048,576; one more b must fail.
    const std::vector<Case> cases = {
        {"512 rules", non_matching_rules(512), "text", "text"},
        {"513 rules", non_matching_rules(513), "text", rules_message},
        {"513 rules on empty text", non_matching_rules(513), "", rules_message},
        {"heard phrase at the limit", {{phrase_at_limit, "x"}}, phrase_at_limit, "x"},
        {"replacement at the limit", {{"a", phrase_at_limit}}, "a", phrase_at_limit},
        {"heard phrase over the limit", {{phrase_over_limit, "x"}}, "a", phrase_message},
        {"replacement over the limit", {{"a", phrase_over_limit}}, "b", phrase_message},
        {"phrase checked at its own rule",
         {{"a", "b"}, {"c", phrase_over_limit}},
         "a",
         phrase_message},
        {"output just under the limit",
         {{"a", phrase_at_limit}},
         expanding_text,
         std::to_string(63 * max_phrase_bytes + 62)},
        {"output over the limit",
         {{"a", phrase_at_limit}},
         expanding_text + " a a",
         length_message},
        {"output exactly at the limit",
         {{"a", phrase_at_limit}},
         "a " + std::string(max_transcript_bytes - max_phrase_bytes - 1, 'b'),
         std::to_string(max_transcript_bytes)},
        {"output one byte over the limit",
         {{"a", phrase_at_limit}},
         "a " + std::string(max_transcript_bytes - max_phrase_bytes, 'b'),
         length_message},
    };
    for (const auto &c : cases) {
        std::string result = replaced(c.rules, c.text);
        // An expected value that is a byte count is short, while the output it stands for is long.
        // Expected values of 64 bytes or more, such as the phrase at the limit, are still compared
        // byte for byte.
        if (c.expected.size() < 64 && result.size() > 64)
            result = std::to_string(result.size()); // compare long outputs by size
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST(Dictionary, BudgetAllowsSixPassesOverTheLongestText) {
    const std::string text(max_transcript_bytes, 'w');
    ReplaceWork work;
    EXPECT_EQ(replaced(non_matching_rules(6), text, &work).size(), text.size());
    // A pass is charged 40 for each byte of text. Six passes over 1,048,576 bytes cost
    // 251,658,240, within the budget of 268,435,456; a seventh would bring the sum to 293,601,280.
    EXPECT_EQ(work.budget_charged, 6 * 40 * std::uint64_t{max_transcript_bytes});
    EXPECT_EQ(replaced(non_matching_rules(7), text), budget_message);
    // An empty heard phrase does nothing yet still pays for its pass.
    auto rules = non_matching_rules(6);
    // The empty phrase makes seven rules, so the run fails only if its pass is charged like the
    // others.
    rules.insert(rules.begin(), {"", "x"});
    EXPECT_EQ(replaced(rules, text), budget_message);
    // A text that shrinks leaves budget for more rules: each later pass pays for half the bytes.
    std::string words;
    while (words.size() < max_transcript_bytes)
        words += "x ";
    rules = non_matching_rules(10);
    // The deleting rule must come first. Its pass costs 41,943,040 and leaves 524,288 spaces, so
    // the ten passes after it cost 20,971,520 each and the sum is again 251,658,240. At full
    // length ten passes would not fit.
    rules.insert(rules.begin(), {"x", ""});
    EXPECT_EQ(replaced(rules, words), std::string(max_transcript_bytes / 2, ' '));
}

TEST(Dictionary, PathologicalSearchesStayLinear) {
    struct Case {
        const char *name;
        std::string text;
        ReplacementRule rule;
        std::size_t expected_size;
    };
    const std::string long_a(max_transcript_bytes, 'a');
    const std::vector<Case> cases = {
        // A naive search compares up to 16,384 bytes at each of a million positions.
        {"long near-miss phrase",
         long_a,
         {std::string(max_phrase_bytes - 1, 'a') + "b", "x"},
         long_a.size()},
        // A match at every position, each rejected by the word boundary.
        {"a match rejected everywhere", long_a, {"a", "x"}, long_a.size()},
        // Capital I with dot above folds to "i" and a combining dot: every character holds a
        // match that ends inside it and is rejected by the word boundary.
        {"a phrase ending inside every character",
         repeated("\xC4\xB0", max_transcript_bytes / 2),
         {"i", "x"},
         max_transcript_bytes},
    };
    for (const auto &c : cases) {
        ReplaceWork work;
        auto result = ci_replace_rules(std::vector{c.rule}, c.text, &work);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->size(), c.expected_size) << c.name;
        // Without this the bound below would also hold for a search that reported no work at all.
        EXPECT_GT(work.searched_bytes, 0u) << c.name;
        // Steps are counted instead of time, so the check does not depend on the speed of the
        // machine. A search that went back to compare the same bytes again at each position would
        // go far beyond two steps a byte.
        EXPECT_LE(work.search_steps, 2 * work.searched_bytes) << c.name;
    }
}

TEST(DictionaryThreads, OverlongTextFailsWithoutWaitingForTheLock) {
    Dictionary dictionary(std::vector<ReplacementRule>{{"a", "b"}});
    const std::string at_limit(max_transcript_bytes, 'a');
    const std::string over_limit(max_transcript_bytes + 1, 'a');
    // The lock is held for the whole lambda, so the other thread can finish only if it checks the
    // length before it asks for the lock.
    dictionary.with_lock([&](std::vector<ReplacementRule> &) {
        auto pending =
            std::async(std::launch::async, [&] { return ci_replace(dictionary, over_limit); });
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready)
            << "the over-long text waited for the lock";
        auto result = pending.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), length_message);
    });
    // A text of exactly the limit is accepted. It comes back unchanged because it is one long
    // word, and the rule for "a" matches whole words.
    auto result = ci_replace(dictionary, at_limit);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, at_limit);
    EXPECT_EQ(*ci_replace(dictionary, "a b a"), "b b b");
}

TEST(Unicode, LowerCaseFoldMatchesTheFullMappingForEveryCharacter) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters on their own and have no UTF-8 form, so they are left out.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        UChar source[2];
        int32_t length = 0;
        U16_APPEND_UNSAFE(source, length, c);
        UChar lower[8];
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale name selects ICU's root locale, which keeps language rules such as the
        // Turkish dotted i out of the comparison. Each character is mapped alone, so rules that
        // look at neighbours, like the one for a final sigma, do not apply either.
        const int32_t lower_length = u_strToLower(lower, 8, source, length, "", &status);
        ASSERT_TRUE(U_SUCCESS(status));
        std::string expected;
        // The mapping can give more than one character: U+0130 becomes "i" and U+0307. The loop
        // therefore converts until all UTF-16 units are used.
        for (int32_t i = 0; i < lower_length;) {
            UChar32 cp;
            U16_NEXT(lower, i, lower_length, cp);
            unicode::append_utf8(expected, static_cast<char32_t>(cp));
        }
        std::string folded;
        unicode::append_lower(folded, static_cast<char32_t>(c));
        ASSERT_EQ(folded, expected) << "U+" << std::hex << c;
    }
}

TEST(Unicode, TrimAndDecodeHandleEveryByteString) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // Unicode spaces such as U+3000, U+00A0, U+2003 and U+2028 are trimmed like ASCII ones. U+200B
    // is not white space and stays, and so do invalid bytes, which must not be taken for spaces or
    // dropped.
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n", ""},
        {"\xE3\x80\x80 hi there\xC2\xA0\n", "hi there"},
        {"\xE2\x80\x83x\xE2\x80\xA8", "x"},
        {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},
        {" \xFF broken \xC3", "\xFF broken \xC3"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unicode::trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(unicode::upper_case(U'\u00DF'), "SS");
    EXPECT_EQ(unicode::upper_case(U'a'), "A");
    EXPECT_EQ(unicode::decode_last("a\xC3\xA9").code_point, U'\u00E9');
    // The last byte of this four-byte character is missing, so reading backwards gives the
    // replacement character instead of a wrong one.
    EXPECT_EQ(unicode::decode_last("\xF0\x9F\x8E").code_point, U'\uFFFD');
    // An encoded surrogate is invalid, and just its first byte is consumed, so decoding resumes at
    // the very next byte.
    EXPECT_EQ(unicode::decode("\xED\xA0\x80", 0).length, 1u); // surrogate
}
