#include "core/own_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace quillsong {
namespace {

std::optional<std::string> entry_of(const std::vector<std::string> &entries,
                                    const std::string &name) {
    std::optional<std::string> found;
    for (const std::string &entry : entries)
        if (entry.starts_with(name + "="))
            found = entry;
    return found;
}

// Each case uses a variable of its own: what this process sets for itself stays set.
TEST(OwnEnvironment, ProgramsOpenedForTheUserGetTheSessionsValueBack) {
    struct Case {
        std::string name;
        std::optional<std::string> session;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"QUILLSONG_TEST_UNSET", std::nullopt, std::nullopt},
        {"QUILLSONG_TEST_ZERO", "0", "QUILLSONG_TEST_ZERO=0"},
        {"QUILLSONG_TEST_EMPTY", "", "QUILLSONG_TEST_EMPTY="},
    };
    ::setenv("QUILLSONG_TEST_UNTOUCHED", "kept", 1);
    for (const Case &c : cases) {
        if (c.session)
            ::setenv(c.name.c_str(), c.session->c_str(), 1);
        set_own_environment(c.name, "1");
        // Set twice: the session's value is the one before the first.
        set_own_environment(c.name, "2");
        EXPECT_STREQ(std::getenv(c.name.c_str()), "2") << c.name;
    }
    const auto entries = user_program_environment();
    for (const Case &c : cases)
        EXPECT_EQ(entry_of(entries, c.name), c.expected) << c.name;
    EXPECT_EQ(entry_of(entries, "QUILLSONG_TEST_UNTOUCHED"), "QUILLSONG_TEST_UNTOUCHED=kept");
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string &e) { return e.starts_with("QUILLSONG_TEST_"); }),
              3);

    // The block handed to posix_spawn holds the same entries, then a null pointer.
    UserProgramEnvironment block;
    std::vector<std::string> from_block;
    char **entry = block.get();
    for (; *entry; ++entry)
        from_block.emplace_back(*entry);
    EXPECT_EQ(from_block, entries);
}

} // namespace
} // namespace quillsong
