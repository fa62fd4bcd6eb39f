// The replacement pass against the straightforward implementation it replaced, kept in
// dictionary_oracle.cpp: on a large randomised table of texts and rule lists both must give the
// same output, the same error and charge the same budget.
#include "core/dictionary.h"
#include "core/tests/dictionary_oracle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace quillsong;

namespace {

// Pieces texts and phrases are made of: ASCII words of both cases, spaces and punctuation,
// characters whose lower case is longer than themselves ("İ" gives "i" and a combining dot),
// characters that change length the other way, Greek sigmas, Cyrillic, and scripts written
// without spaces (Chinese, Japanese, Korean).
const std::vector<std::string> pieces = {
    "a",
    "b",
    "ab",
    "ba",
    "A",
    "B",
    "AB",
    "cat",
    "Cat",
    "CAT",
    "the",
    "teh",
    " ",
    " ",
    " ",
    "  ",
    ",",
    ".",
    "-",
    "'",
    "1",
    "42",
    "\xC4\xB0",
    "i",
    "I",
    "\xC3\x9F",
    "\xE1\xBA\x9E",
    "ss",
    "\xCE\xA3",
    "\xCF\x83",
    "\xCF\x82",
    "\xD0\x9C\xD1\x8B",
    "\xD0\xBC\xD1\x8B",
    "\xE5\x8C\x97",
    "\xE4\xBA\xAC",
    "\xE5\x8C\x97\xE4\xBA\xAC",
    "\xE3\x81\x82",
    "\xEC\x95\x88",
    "\xEF\xBD\xB1",
    "\xC3\xA9",
    "e\xCC\x81",
    "\xF0\x9F\x98\x80",
    "\xFF",
};

std::string random_text(std::mt19937 &random, std::size_t max_pieces) {
    std::uniform_int_distribution<std::size_t> count(0, max_pieces);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    for (std::size_t n = count(random); n > 0; --n)
        out += pieces[pick(random)];
    return out;
}

// Rules that overlap, repeat, produce a later rule's phrase, expand or delete, and now and then
// one at a limit.
std::vector<ReplacementRule> random_rules(std::mt19937 &random, const std::string &text) {
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> count(0, 12);
    std::vector<ReplacementRule> rules;
    for (std::size_t n = count(random); n > 0; --n) {
        ReplacementRule rule;
        const int kind = percent(random);
        if (kind < 40 && !text.empty()) {
            // A piece of the text itself, so that rules match often.
            std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
            const std::size_t start = at(random);
            std::uniform_int_distribution<std::size_t> length(1, 8);
            rule.heard = text.substr(start, length(random));
        } else {
            rule.heard = random_text(random, 3);
        }
        if (kind >= 40 && kind < 55 && !rules.empty())
            rule.replacement = rules.back().heard + random_text(random, 1); // feeds an earlier
        else if (kind >= 55 && kind < 65)
            rule.replacement = "";
        else if (kind >= 65 && kind < 70)
            rule.replacement = random_text(random, 40); // expands
        else
            rule.replacement = random_text(random, 3);
        if (kind == 99)
            rule.heard = std::string(max_phrase_bytes + 1, 'a');
        if (kind == 98)
            rule.replacement = std::string(max_phrase_bytes, 'b');
        rules.push_back(std::move(rule));
    }
    // Repeats of a rule and a rule that reverses another.
    if (!rules.empty() && percent(random) < 20)
        rules.push_back(rules.front());
    if (!rules.empty() && percent(random) < 20)
        rules.push_back({rules.front().replacement, rules.front().heard});
    return rules;
}

struct Outcome {
    std::string text;
    std::uint64_t budget_charged = 0;
};

template <class Replace>
Outcome outcome_of(Replace replace, const std::vector<ReplacementRule> &rules,
                   const std::string &text) {
    ReplaceWork work;
    auto result = replace(rules, text, &work);
    return {result ? *result : "error: " + result.error().display(), work.budget_charged};
}

void expect_same(const std::vector<ReplacementRule> &rules, const std::string &text,
                 const std::string &context) {
    const Outcome expected = outcome_of(dictionary_oracle::ci_replace_rules, rules, text);
    const Outcome actual = outcome_of([](std::span<const ReplacementRule> r, std::string_view t,
                                         ReplaceWork *w) { return ci_replace_rules(r, t, w); },
                                      rules, text);
    EXPECT_EQ(actual.text, expected.text) << context;
    EXPECT_EQ(actual.budget_charged, expected.budget_charged) << context;
}

std::string describe(const std::vector<ReplacementRule> &rules, const std::string &text) {
    std::string out = "text \"" + text.substr(0, 200) + "\", rules:";
    for (const auto &rule : rules)
        out +=
            " \"" + rule.heard.substr(0, 40) + "\" => \"" + rule.replacement.substr(0, 40) + "\";";
    return out;
}

} // namespace

TEST(DictionaryOracle, RandomTextsAndRulesGiveTheSameResult) {
    std::mt19937 random(20261212);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = random_text(random, round % 10 == 0 ? 400 : 30);
        const auto rules = random_rules(random, text);
        expect_same(rules, text, describe(rules, text));
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(DictionaryOracle, TheLimitsGiveTheSameResult) {
    const std::string long_text(max_transcript_bytes, 'w');
    std::vector<ReplacementRule> too_many(max_dictionary_rules + 1, ReplacementRule{"x", "y"});
    std::vector<ReplacementRule> many_small;
    for (std::size_t i = 0; i < max_dictionary_rules; ++i)
        many_small.push_back({"a", i % 2 == 0 ? "a" : "b"});
    std::string words;
    while (words.size() < max_transcript_bytes)
        words += "x ";
    const std::vector<std::pair<std::vector<ReplacementRule>, std::string>> cases = {
        {too_many, "x"},
        {{{"w", "ww"}}, "w w"},
        {{{"w", "x"}, {"x", "y"}, {"y", "z"}, {"q", "r"}, {"r", "s"}, {"s", "t"}, {"t", "u"}},
         long_text},
        {{{"x", ""},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"},
          {"zz", "y"}},
         words},
        {{{"x", std::string(max_phrase_bytes, 'x')}}, words.substr(0, 200)},
        {many_small, std::string(2000, 'a')},
        {many_small, std::string(1000, 'A') + " a a " + std::string(1000, '\xC4')},
    };
    for (const auto &[rules, text] : cases)
        expect_same(rules, text, describe(rules, text));
}
