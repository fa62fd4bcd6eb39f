/*
 * Checks the cleaners that make recognised text readable: joining spelled-out letters, repairing
 * punctuation and capitals, dropping spaces inside East Asian text, and adding punctuation with a
 * model. The rule-based cleaners run over tables of input and expected output through one helper.
 * The model-based one is tested first against a scripted API, which shows when the model is called
 * and what stays alive, then against the real library with synthetic models.
 */
#include "platform/cleaner.h"

#include "scripted_sherpa_api.h"
#include "testing/synthetic_models.h"

#include <gtest/gtest.h>

using namespace quillsong;
using quillsong::testing::ScriptedSherpaApi;

namespace {

struct Example {
    std::string input;
    std::string expected;
};

// One cleaner handles all the examples in turn, so a result must not depend on the text before it.
void expect_cleaned(TextCleaner &cleaner, const std::vector<Example> &examples) {
    for (const Example &e : examples) {
        auto cleaned = cleaner.clean(e.input);
        // ASSERT returns from this helper only: the remaining examples are skipped, but the
        // calling test goes on.
        ASSERT_TRUE(cleaned.has_value()) << e.input;
        EXPECT_EQ(*cleaned, e.expected) << "«" << e.input << "»";
    }
}

TEST(AcronymCollapser, JoinsRunsOfSingleLetters) {
    AcronymCollapser cleaner;
    // Letters join when exactly one space separates them and their case agrees, and the result is
    // in capitals. A double space ends a run, so "go a b  c d" gives "go AB  CD". A change of case
    // ends it too: "u s A" gives "US A". Digits and accented letters do not take part.
    expect_cleaned(cleaner, {
                                {"a b c test", "ABC test"},
                                {"I am", "I am"},
                                {"x  y", "x  y"},
                                {"see u s a now", "see USA now"},
                                {"é f", "é f"},
                                {"", ""},
                                {"a b", "AB"},
                                {"go a b  c d", "go AB  CD"},
                                {" a b ", " AB "},
                                {"a", "a"},
                                {"1 2 3", "1 2 3"},
                                {"ab c d", "ab CD"},
                                {"U S A", "USA"},
                                // Letters of different case are words, not a spelled acronym.
                                {"Am I a robot?", "Am I a robot?"},
                                {"I got a B", "I got a B"},
                                {"vitamin C a day", "vitamin C a day"},
                                {"x U S A", "x USA"},
                                {"u s A", "US A"},
                            });
}

TEST(Normalizer, RepairsPunctuationSpacingAndCapitals) {
    // The character before a full-width mark decides its fate: after Latin text it becomes the
    // ASCII mark and a space, after an East Asian character or at the very start it stays. An
    // ASCII mark stuck to the next word gets a space if a capital follows, as in "end.Next", but
    // "U.S.A" is kept whole.
    Normalizer cleaner;
    // Double spaces shrink to one and the ends are trimmed, while tabs between words survive.
    // Capitals are set at the start and after a sentence end. Upper-casing can lengthen the text,
    // as ß becomes SS.
    expect_cleaned(cleaner, {
                                {"OK，好", "OK, 好"},
                                {"好，好", "好，好"},
                                {"hello。world", "Hello. World"},
                                {"end.Next", "End. Next"},
                                {"U.S.A", "U.S.A"},
                                {"a  b", "A b"},
                                {"  hello world. next one", "Hello world. Next one"},
                                {"x.y", "X.y"},
                                {"1 apple. pear", "1 apple. Pear"},
                                // Whitespace already written between the word and the mark stays.
                                {"ok \t？ yes", "Ok \t? Yes"},
                                {"a：b；c！d？e、f", "A: b; c! D? E, f"},
                                {"，start", "，start"},
                                {"ß is here", "SS is here"},
                                {"好。é", "好。É"},
                                {"\"quoted\" start. next", "\"quoted\" start. Next"},
                                {"one!Two?three", "One! Two?three"},
                                {"tab\t\tkept", "Tab\t\tkept"},
                                {"   ", ""},
                                {"", ""},
                            });
}

TEST(JapaneseSpaceCollapser, DropsSingleSpacesBetweenEastAsianCharacters) {
    JapaneseSpaceCollapser cleaner;
    // A space goes only if it is single and has an East Asian character on both sides, so double
    // spaces, outer spaces and those next to Latin letters stay. In "カ タ カ ナ" each inner character
    // borders two spaces, and both must go. The cases also cover Korean, half-width letters and
    // characters that take four bytes in UTF-8.
    expect_cleaned(cleaner, {
                                {"日本 語", "日本語"},
                                {"日本  語", "日本  語"},
                                {"日本 abc", "日本 abc"},
                                {"한 국", "한국"},
                                {" 日本", " 日本"},
                                {"日本 ", "日本 "},
                                {"カ タ カ ナ", "カタカナ"},
                                {"𠀀 𠀁", "𠀀𠀁"},
                                {"ｶ ﾀ", "ｶﾀ"},
                                {"", ""},
                            });
}

TEST(SherpaPunctuator, UsesTheModelOnlyForUnpunctuatedText) {
    ScriptedSherpaApi scripted;
    auto punctuator = SherpaPunctuator::open(scripted.api(), "/models/punct/model.onnx");
    ASSERT_TRUE(punctuator.has_value());
    ASSERT_EQ(scripted.state().punctuation_models,
              std::vector<std::string>{"/models/punct/model.onnx"});
    // The scripted model gives this reply for any input. It has lower case and full-width marks,
    // so the expected "Hello world, how are you?" proves that the normalizer runs after the model.
    scripted.state().punctuated = "hello world，how are you？";
    struct Case {
        std::string input;
        std::string expected;
        bool model_used;
    };
    // Text that already has punctuation skips the model but is still normalised, as "ok？" shows.
    // Blank text comes back exactly as given, whereas the normalizer alone would trim it to
    // nothing.
    const Case cases[] = {
        {"   ", "   ", false},
        {"", "", false},
        {"你好,世界", "你好,世界", false},
        {"done. next", "Done. Next", false},
        {"好、好", "好、好", false},
        {"好。好", "好。好", false},
        {"ok？", "Ok?", false},
        {"hello world how are you", "Hello world, how are you?", true},
        // Full-width colon and semicolon do not count as punctuation already there.
        {"好：好", "Hello world, how are you?", true},
        {"a；b", "Hello world, how are you?", true},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so the size below counts the calls made for this input alone.
        scripted.state().punctuation_inputs.clear();
        auto cleaned = (*punctuator)->clean(c.input);
        ASSERT_TRUE(cleaned.has_value()) << c.input;
        EXPECT_EQ(*cleaned, c.expected) << "«" << c.input << "»";
        EXPECT_EQ(scripted.state().punctuation_inputs.size(), c.model_used ? 1u : 0u) << c.input;
        // Text handed out by the API has to be released again before clean() returns, whether or
        // not the model was used.
        EXPECT_EQ(scripted.state().live_punctuated_texts, 0);
    }
}

TEST(SherpaPunctuator, FailuresLeaveNothingBehind) {
    ScriptedSherpaApi scripted;
    {
        // The inner scope ends the punctuator's life before the count of live models is checked.
        auto punctuator = SherpaPunctuator::open(scripted.api(), "/p.onnx");
        ASSERT_TRUE(punctuator.has_value());
        // The explicit length of 11 keeps the part after the NUL; without it the string would end
        // at "hello".
        const std::string with_nul("hello\0world", 11);
        auto refused = (*punctuator)->clean(with_nul);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), QuillsongError::asr("punctuation returned no result"));
        EXPECT_TRUE(scripted.state().punctuation_inputs.empty()) << "the model never saw it";

        // The model now runs but returns nothing, which gives the same error as the refused input.
        scripted.state().punctuated = std::nullopt;
        auto nothing = (*punctuator)->clean("hello world");
        ASSERT_FALSE(nothing.has_value());
        EXPECT_EQ(nothing.error(), QuillsongError::asr("punctuation returned no result"));
    }
    EXPECT_EQ(scripted.state().live_punctuation, 0) << "dropping destroys the model";

    scripted.state().refuse_punctuation = true;
    auto refused = SherpaPunctuator::open(scripted.api(), "/p.onnx");
    ASSERT_FALSE(refused.has_value());
    // display() puts the kind of error in front of the message.
    EXPECT_EQ(refused.error().display(), "speech recognition error: load punctuation model");
}

TEST(SherpaOnnxLibrary, PunctuationModelPunctuatesAndTheNormalizerFinishes) {
    auto models = quillsong::testing::synthetic_models();
    ASSERT_TRUE(models.has_value()) << models.error();
    auto api = load_sherpa_onnx();
    ASSERT_TRUE(api.has_value()) << api.error();

    auto punctuator = SherpaPunctuator::open(**api, models->punctuation_model());
    ASSERT_TRUE(punctuator.has_value());
    struct Case {
        std::string input;
        std::string expected;
    };
    // The last input already has a comma, so the model is skipped: only the first letter changes,
    // and no question mark is added.
    const Case cases[] = {
        {"hello world how are you", "Hello world, how are you?"},
        {"你好世界", "你好世界。"},
        {"hello, world how are you", "Hello, world how are you"},
    };
    for (const Case &c : cases) {
        auto cleaned = (*punctuator)->clean(c.input);
        ASSERT_TRUE(cleaned.has_value()) << cleaned.error().display();
        EXPECT_EQ(*cleaned, c.expected);
    }

    // A path without a model file has to come back as an ordinary error from the real library, the
    // same one the scripted refusal gives.
    auto missing = SherpaPunctuator::open(**api, models->root / "nothing.onnx");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), QuillsongError::asr("load punctuation model"));
}

} // namespace
