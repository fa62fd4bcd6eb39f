/*
 * Checks that learning corrections updates the rules file on disk and the engine's rule list in
 * memory together, or refuses the whole batch and leaves both as they were. A test seeds a rules
 * file in a temporary directory, sends pairs through the rig, and compares the returned result,
 * the file text and the engine's list. The last test uses a hook that runs before a save to change
 * the file at the moment when a race matters. That hook is held outside the rig, so the rig clears
 * it when destroyed.
 */
#include "app/dictionary/replacement_rules.h"
#include "app/engine/correction_learning.h"
#include "core/log.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillsong;
using namespace quillsong::testing;

namespace {

struct LearningRig {
    explicit LearningRig(std::string rules_file = "# mine\n") {
        write_file(rules_path_in(dir.path()), rules_file);
    }
    // A hook may hold references to locals of the test that set it, so it is dropped here; the
    // next rig would otherwise call into a scope that has ended.
    ~LearningRig() { correction_learning_testing::set_before_save(nullptr); }

    CorrectionResult learn(std::vector<CorrectionPair> pairs) {
        learn_corrections(shared, dir.path(), pairs);
        // learn_corrections leaves its outcome in a shared slot. Taking it out empties the slot,
        // so a second learn() on the same rig cannot pick up the first outcome, and value() throws
        // if nothing was posted.
        return shared.correction_result
            .with_lock(
                [](std::optional<CorrectionResult> &slot) { return std::exchange(slot, {}); })
            .value();
    }
    std::string file() const { return read_file(rules_path_in(dir.path())); }
    // Copies the list under its lock, so callers can compare it after the lock is released.
    std::vector<ReplacementRule> engine_rules() {
        return shared.dictionary->with_lock(
            [](const std::vector<ReplacementRule> &r) { return r; });
    }

    TempDir dir;
    AppShared shared{Config{}};
};

// The filler is ASCII, so the count is both bytes and characters.
std::string big(std::size_t bytes) {
    return std::string(bytes, 'x');
}

} // namespace

TEST(CorrectionLearning, PairsBecomeRulesOrAreRefusedWhole) {
    struct Case {
        std::string name;
        std::string file;
        std::vector<CorrectionPair> pairs;
        std::string message;
        std::string file_after; // empty: unchanged
        // Counts pairs that changed something, not rules left in the file: teh followed by Teh
        // gives 2 changes but one rule.
        std::size_t changes;
    };
    const std::string refused = "Could not add that correction: ";
    // Phrases are matched without regard to case. Teh after teh agrees on "the", so the later
    // spelling stays; TEH with "then" disagrees, and the batch is refused. The size limit is
    // inclusive and applies to either side of a rule: 16384 bytes pass, 16385 do not.
    const std::vector<Case> cases = {
        {"a new rule",
         "# mine\n",
         {{"teh", "the"}},
         "Correction added to Dictionary.",
         "# mine\nteh => the\n",
         1},
        {"the second pair replaces the first, differing in case",
         "# mine\n",
         {{"teh", "the"}, {"Teh", "the"}},
         "Corrections added to Dictionary.",
         "# mine\nTeh => the\n",
         2},
        {"a rule already there",
         "teh => the\n",
         {{"teh", "the"}},
         "Correction added to Dictionary.",
         "",
         0},
        {"conflicting corrections",
         "# mine\n",
         {{"teh", "the"}, {"TEH", "then"}},
         refused + "the same heard phrase maps to conflicting corrections: TEH",
         "",
         0},
        {"no pairs", "# mine\n", {}, refused + "no corrections were available to learn", "", 0},
        {"a heard phrase at the limit",
         "",
         {{big(16384), "y"}},
         "Correction added to Dictionary.",
         big(16384) + " => y\n",
         1},
        {"a heard phrase over the limit",
         "",
         {{big(16385), "y"}},
         refused + "dictionary heard phrase is 16385 UTF-8 bytes; at most 16384 are allowed",
         "",
         0},
        {"a replacement over the limit",
         "",
         {{"y", big(16385)}},
         refused + "dictionary replacement phrase is 16385 UTF-8 bytes; at most 16384 are allowed",
         "",
         0},
        // Written as "a => b => c", it would read back as the rule a => "b => c".
        {"a heard phrase holding the arrow",
         "# mine\n",
         {{"a => b", "c"}},
         refused + "the correction \"a => b\" to \"c\" cannot be written as a dictionary rule",
         "",
         0},
        // The engine's list matches all of Unicode's case, so the learned rule replaces the one
        // that would shadow it.
        {"a rule differing in non-ASCII case",
         "Émile => Emil\n",
         {{"émile", "Emilie"}},
         "Correction added to Dictionary.",
         "émile => Emilie\n",
         1},
    };
    for (const Case &c : cases) {
        LearningRig rig(c.file);
        const auto result = rig.learn(c.pairs);
        EXPECT_EQ(result.message, c.message) << c.name;
        // find() gives 0 just when the message starts with the refusal prefix, so the expected
        // message also decides the expected verdict.
        EXPECT_EQ(result.ok, c.message.find(refused) != 0) << c.name;
        EXPECT_EQ(result.changes.size(), c.changes) << c.name;
        EXPECT_EQ(rig.file(), c.file_after.empty() ? c.file : c.file_after) << c.name;
        if (!result.ok) {
            EXPECT_FALSE(result.stored) << c.name;
            EXPECT_TRUE(rig.engine_rules().empty()) << c.name << ": the engine's rules stay";
            continue;
        }
        // The engine must hold what the stored rules build into, even when the rule was already in
        // the file and nothing changed.
        ASSERT_TRUE(result.stored) << c.name;
        EXPECT_EQ(build_effective_rules(result.stored->rules), rig.engine_rules()) << c.name;
    }
}

TEST(CorrectionLearning, ReplacedRulesReportWhatTheyReplaced) {
    LearningRig rig("Émile => Emil\nteh => then\n");
    const auto result = rig.learn({{"émile", "Emilie"}, {"new", "knew"}});
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.changes.size(), 2u);
    EXPECT_EQ(result.changes[0],
              (CorrectionChange{"émile", "Emilie", ReplacementRule{"Émile", "Emil"}}));
    EXPECT_EQ(result.changes[1], (CorrectionChange{"new", "knew", std::nullopt}));
    const auto rules = rig.engine_rules();
    // The learned spelling stands first in the engine's list, as the rule it replaced stood first
    // in the file.
    EXPECT_EQ(rules.front(), (ReplacementRule{"émile", "Emilie"}));
}

TEST(CorrectionLearning, AFullDictionaryTakesReplacementsButNoNewRules) {
    std::string file;
    for (int i = 0; i < 512; ++i)
        file += "word" + std::to_string(i) + " => w" + std::to_string(i) + "\n";
    LearningRig rig(file);
    const auto added = rig.learn({{"fresh", "new"}});
    EXPECT_FALSE(added.ok);
    EXPECT_EQ(added.message,
              "Could not add that correction: the dictionary already has the maximum of 512 rules");
    // WORD7 matches word7 without regard to case, so the count stays at 512 and the limit does not
    // apply.
    const auto replaced = rig.learn({{"WORD7", "seven"}});
    EXPECT_TRUE(replaced.ok) << replaced.message;
    EXPECT_NE(rig.file().find("WORD7 => seven\n"), std::string::npos);
}

// Another process rewrites the rules file between each load and save: learning loads and merges
// again, and after four attempts gives up without touching what the other writer wrote.
TEST(CorrectionLearning, AnotherWriterOfTheRulesFileIsMergedOrOutlasted) {
    // With 1 rewrite the second attempt finds the file at rest and saves. With 4, every attempt
    // meets a new change.
    for (int rewrites : {1, 4}) {
        LearningRig rig;
        int done = 0;
        correction_learning_testing::set_before_save([&] {
            if (done == rewrites)
                return;
            // Raised before the child starts, because a change made in the child would not come
            // back. The first rewrite therefore writes other1.
            ++done;
            const auto path = rules_path_in(rig.dir.path());
            const auto child = run_in_child([&] {
                write_file(path, "other" + std::to_string(done) + " => writer\n");
                return 0;
            });
            EXPECT_TRUE(child.exited_with(0));
        });
        const auto result = rig.learn({{"teh", "the"}});
        if (rewrites == 1) {
            EXPECT_TRUE(result.ok) << result.message;
            EXPECT_EQ(rig.file(), "other1 => writer\nteh => the\n");
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.message, "Could not add that correction: the dictionary kept changing "
                                      "while Quillsong tried to add the correction");
            EXPECT_EQ(rig.file(), "other4 => writer\n");
        }
    }
}
