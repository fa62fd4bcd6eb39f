/*
 * Follows a dictionary edit from the settings page to the rules file and back. Page pairs are
 * first checked and turned into `from => to` lines by validate_page_rules;
 * save_dictionary_from_page then writes such lines only if the caller's revision still matches the
 * file. A save from an older revision comes back as a conflict with the rules now stored, and the
 * other failures shown leave the file as it was. RulesRoot gives a test its own directory, so the
 * revisions and locks of one test do not reach another.
 */
#include "app/dictionary/replacement_rules.h"
#include "app/webui/dictionary_save.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <string>
#include <variant>
#include <vector>

namespace quillsong {
namespace {

using namespace quillsong::webui;
using Json = nlohmann::json;
using Rules = std::vector<ReplacementRule>;

struct RulesRoot {
    testing::TempDir dir;
    // Loads the rules from disk on each call, so it gives the revision of the file as it is now.
    // The streamed error() is evaluated only when the check fails, so it is not read from a
    // successful result.
    std::string revision() {
        auto document = load_user_replacement_rules(dir.path());
        EXPECT_TRUE(document) << document.error();
        return document ? document->revision : std::string();
    }
    std::string file() { return testing::read_file(rules_path_in(dir.path())); }
};

TEST(PageRules, TheRulesOfAPageAreCheckedInOrder) {
    const std::string single_line =
        "Dictionary entries need one non-empty, single-line phrase on each side.";
    const std::string too_long = "Dictionary phrases must be at most 16384 UTF-8 bytes.";
    // The loop stops at 16384 bytes, since 16382 is still below 16383 and gets one more two-byte
    // letter; the "e" makes 16385. That is only 8193 characters, so a limit counted in characters
    // would let it through.
    std::string multibyte_16385;
    while (multibyte_16385.size() < 16383)
        multibyte_16385 += "é";
    multibyte_16385 += "e";
    ASSERT_EQ(multibyte_16385.size(), 16385u);
    // A pair with both sides empty and entries that are not pairs of text are dropped, but a
    // half-empty pair refuses the whole list. A third element is ignored, which leaves "a => b" of
    // the third list. A leading # or an arrow is refused on the left side; on the right "b#=>" is
    // kept as it is.
    const struct {
        Json rules;
        // The lines, or the refusal.
        std::variant<std::vector<std::string>, std::string> expected;
    } cases[] = {
        {Json::object(), single_line},
        {Json::array({{"a", "b"}, {" c ", " d "}}), std::vector<std::string>{"a => b", "c => d"}},
        {Json::array({{"", ""}, {1, 2}, "x", {"a"}, {"a", "b", "c"}}),
         std::vector<std::string>{"a => b"}},
        {Json::array({{"", "b"}}), single_line},
        {Json::array({{"a", ""}}), single_line},
        {Json::array({{"#a", "b"}}), single_line},
        {Json::array({{"a=>", "b"}}), single_line},
        {Json::array({{"a\nb", "c"}}), single_line},
        {Json::array({{"a", "b\rc"}}), single_line},
        {Json::array({{multibyte_16385, "b"}}), too_long},
        {Json::array({{"b", multibyte_16385}}), too_long},
        {Json::array({{"a", "b#=>"}}), std::vector<std::string>{"a => b#=>"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rules.dump().substr(0, 80));
        const auto lines = validate_page_rules(c.rules);
        if (lines)
            EXPECT_EQ(decltype(c.expected)(*lines), c.expected);
        else
            EXPECT_EQ(decltype(c.expected)(lines.error()), c.expected);
    }
    Json many = Json::array();
    for (int i = 0; i < 513; ++i)
        many.push_back({"h" + std::to_string(i), "w"});
    EXPECT_EQ(validate_page_rules(many).error(),
              "Dictionary has 513 rules; at most 512 are allowed.");
    many.erase(many.begin());
    EXPECT_TRUE(validate_page_rules(many));
}

TEST(PageRules, TheDocumentStaysBelowItsSafetyLimit) {
    // With their line overhead, 63 pairs of 16,384 + 255 bytes bring the running count to exactly
    // 1,048,572, which no further pair may reach.
    auto pairs = [](std::size_t last_written) {
        // Five digits after 16379 letters give a left side of exactly 16384 bytes, the longest
        // allowed, and keep the 63 pairs different from each other. Only the document size can
        // then refuse the list.
        Json rules = Json::array();
        for (int i = 0; i < 63; ++i)
            rules.push_back(
                {std::string(16379, 'h') + std::to_string(10000 + i), std::string(255, 'w')});
        rules.push_back({"x", std::string(last_written, 'w')});
        return rules;
    };
    // Running count before the last pair: 63 * (16384 + 255 + 5) = 1,048,572.
    EXPECT_EQ(validate_page_rules(pairs(1)).error(),
              "Dictionary rules exceed the 1048576-byte document safety limit.");
    Json fits = pairs(1);
    fits.erase(fits.end() - 1);
    fits[62][1] = std::string(250, 'w');
    fits.push_back({"x", "y"});
    // 1,048,567 + 2 = 1,048,569 < 1,048,572.
    EXPECT_TRUE(validate_page_rules(fits));
}

TEST(PageDictionarySave, ASaveFromTheCurrentRevisionWritesAndReturnsTheNewOne) {
    RulesRoot root;
    const auto first = root.revision();
    const auto saved = save_dictionary_from_page(root.dir.path(), 4, first, {"teh => the"});
    EXPECT_EQ(saved.message, "Saved");
    EXPECT_TRUE(saved.ok);
    EXPECT_FALSE(saved.conflict);
    EXPECT_EQ(saved.request_id, 4u);
    EXPECT_EQ(saved.rules, (Rules{{"teh", "the"}}));
    EXPECT_NE(saved.revision, first);
    EXPECT_EQ(saved.revision, root.revision());
    EXPECT_NE(root.file().find("teh => the\n"), std::string::npos);

    // The same old revision again: a conflict carrying the first save's rules; nothing written.
    const auto before = root.file();
    const auto again = save_dictionary_from_page(root.dir.path(), 5, first, {"colour => color"});
    EXPECT_EQ(again, (DictionaryResult{"Dictionary changed outside this window. Your list was "
                                       "reloaded; make your change again.",
                                       false, true, 5, saved.revision, Rules{{"teh", "the"}}}));
    EXPECT_EQ(root.file(), before);
}

TEST(PageDictionarySave, AnotherProcessWritingFirstTurnsTheSaveIntoAConflict) {
    RulesRoot root;
    const auto stale = root.revision();
    // The child loads its own revision and saves with it, so its write is a regular one and
    // `stale` no longer matches. Its exit code carries the outcome, since memory changed in the
    // child is not seen here.
    const auto child = testing::run_in_child([&] {
        const auto revision = load_user_replacement_rules(root.dir.path())->revision;
        return save_user_replacement_rules(root.dir.path(), revision, {"mine => theirs"}) ? 0 : 1;
    });
    ASSERT_TRUE(child.exited_with(0)) << child.stderr_text;
    const auto after_child = root.file();
    const auto result = save_dictionary_from_page(root.dir.path(), 8, stale, {"a => b"});
    EXPECT_TRUE(result.conflict);
    EXPECT_EQ(result.rules, (Rules{{"mine", "theirs"}}));
    EXPECT_EQ(root.file(), after_child);

    // A file grown past the safety limit by hand is left alone and the save refused.
    const std::string huge(1048577, '#');
    testing::write_file(rules_path_in(root.dir.path()), huge);
    // `stale` is outdated here too, but the answer is a plain failure and not a conflict, and it
    // has no revision to offer.
    const auto refused = save_dictionary_from_page(root.dir.path(), 9, stale, {"a => b"});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.conflict);
    EXPECT_EQ(refused.revision, "");
    EXPECT_TRUE(refused.message.starts_with("Could not save dictionary: ")) << refused.message;
    EXPECT_EQ(root.file(), huge);
}

TEST(PageDictionarySave, InvalidRevisionsNeverReachTheFile) {
    RulesRoot root;
    const auto revision = root.revision();
    const auto before = root.file();
    std::string upper = revision;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The revision in upper case, one character short, empty, and one character long. None is
    // reported as a conflict, which would bring the stored rules along; the answer has neither
    // rules nor a revision.
    for (const std::string &bad : {upper, revision.substr(1), std::string(), revision + "0"}) {
        const auto result = save_dictionary_from_page(root.dir.path(), 2, bad, {"a => b"});
        EXPECT_EQ(result, (DictionaryResult{
                              std::string(dictionary_unavailable_text), false, false, 2, "", {}}));
    }
    EXPECT_EQ(root.file(), before);
}

TEST(PageDictionarySave, ABusyRulesFileIsAPlainFailure) {
    RulesRoot root;
    const auto revision = root.revision();
    const auto lock_path = root.dir.path() / std::string(rules_lock_file_name);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A lock held through another open file description blocks this process like another one.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto before = root.file();
    // This thread frees the lock only after the save has returned, so the save has to give up by
    // itself; one that waited without end would hang the test.
    const auto result = save_dictionary_from_page(root.dir.path(), 3, revision, {"a => b"});
    ::close(fd);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.conflict);
    EXPECT_TRUE(result.message.starts_with("Could not save dictionary: ")) << result.message;
    EXPECT_EQ(root.file(), before);
}

TEST(PageDictionarySave, CorrectionStatesInBothForms) {
    const CorrectionResult learned{
        true,
        "Learned",
        {{"colour", "color", ReplacementRule{"colour", "colr"}}, {"teh", "the", std::nullopt}},
        StoredRules{Rules{{"colour", "color"}}, std::string(64, 'a')}};
    // The keys come out in alphabetical order because the JSON library sorts them. `previous` is
    // the pair that a change replaced, and null if there was none.
    EXPECT_EQ(dictionary_state_json(learned, ChangesIncluded::Yes).dump(),
              R"({"changes":[{"from":"colour","previous":["colour","colr"],"to":"color"},)"
              R"({"from":"teh","previous":null,"to":"the"}],"msg":"Learned","ok":true,)"
              R"("revision":")" +
                  std::string(64, 'a') + R"(","rules":[["colour","color"]]})");
    const CorrectionResult failed{false, "Could not learn", {}, std::nullopt};
    // Without stored rules both `revision` and `rules` are null, which is not the same as an empty
    // list of rules.
    EXPECT_EQ(dictionary_state_json(failed, ChangesIncluded::No).dump(),
              R"({"changes":[],"msg":"Could not learn","ok":false,"revision":null,"rules":null})");
}

} // namespace
} // namespace quillsong
