// Runs the host simulator the pages' tests use, as they use it: texts in on standard input,
// page scripts out on standard output.

#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace quillsong {
namespace {

using Lines = std::vector<std::string>;

// The output of the simulator for input, split into the blocks that "@end" closes.
std::vector<Lines> run_simulator(const std::string &input, const std::filesystem::path &root) {
    testing::TempDir dir;
    testing::write_file(dir / "in", input);
    const std::string program = std::string(QUILLSONG_BINARY_DIR) + "/app/quillsong_host_simulator";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string root_text = root.string();
    std::string name = program;
    char *argv[] = {name.data(), root_text.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
    int status = 0;
    while (spawned == 0 && ::waitpid(pid, &status, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<Lines> blocks(1);
    std::istringstream out(testing::read_file(dir / "out"));
    for (std::string line; std::getline(out, line);) {
        if (line == "@end")
            blocks.emplace_back();
        else
            blocks.back().push_back(line);
    }
    blocks.pop_back();
    return blocks;
}

// The JSON argument of a one-argument page call.
nlohmann::json argument(const std::string &script, const std::string &function) {
    const auto prefix = function + "(";
    EXPECT_TRUE(script.starts_with(prefix)) << script;
    return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
}

TEST(HostSimulator, SettingsAndDictionaryRoundTripsAsThePagesSeeThem) {
    testing::TempDir root;
    const auto blocks = run_simulator(
        "@set {\"runtime_error\":\"held until ready\"}\n"
        "{\"type\":\"ready\"}\n"
        "{\"type\":\"save\",\"request_id\":1,\"config\":{\"cue_sounds\":false}}\n"
        "{\"type\":\"save_dict\",\"request_id\":2,\"revision\":\"stale\",\"rules\":[]}\n"
        "{\"type\":\"copy\",\"id\":\"c1\",\"text\":\"hi\"}\n"
        "@reload\n"
        "@set {\"teach\":\"colour\"}\n"
        "{\"type\":\"ready\"}\n"
        "not json\n",
        root.path());
    ASSERT_EQ(blocks.size(), 9u);
    EXPECT_EQ(blocks[0], Lines{});

    // The rules follow the init, read on a page worker.
    ASSERT_EQ(blocks[1].size(), 5u);
    EXPECT_EQ(blocks[1][0], "@event SettingsReady");
    const auto init = argument(blocks[1][1], "window.quillsongInit");
    EXPECT_EQ(init["cue_sounds"], true);
    EXPECT_TRUE(init["dict_revision"].is_null());
    EXPECT_TRUE(blocks[1][2].starts_with("window.quillsongStatus({"));
    EXPECT_EQ(blocks[1][3], R"(window.quillsongRuntimeError("held until ready"))");
    EXPECT_TRUE(std::regex_match(
        blocks[1][4], std::regex(R"(window\.quillsongDict\(\[\], "[0-9a-f]{64}", null\))")))
        << blocks[1][4];

    ASSERT_EQ(blocks[2].size(), 1u);
    EXPECT_TRUE(
        blocks[2][0].starts_with(R"(window.quillsongConfigResult(1, true, true, "Saved", {)"))
        << blocks[2][0];
    EXPECT_NE(blocks[2][0].find(R"("cue_sounds":false)"), std::string::npos);

    EXPECT_EQ(blocks[3], Lines{R"(window.quillsongDictionaryResult({"conflict":false,"msg":)"
                               R"("Dictionary state is unavailable. Reopen this window before )"
                               R"(editing.","ok":false,"request_id":2,"revision":null,)"
                               R"("rules":null}))"});
    EXPECT_EQ(blocks[4],
              (Lines{R"(@clipboard "hi")", R"(window.quillsongCopyResult("c1", true, "Copied"))"}));
    EXPECT_EQ(blocks[5], Lines{});
    EXPECT_EQ(blocks[6], Lines{}) << "a reloading page is not called";
    ASSERT_EQ(blocks[7].size(), 5u);
    EXPECT_EQ(argument(blocks[7][1], "window.quillsongInit")["cue_sounds"], false)
        << "a reloaded page gets the settings saved during the run";
    EXPECT_EQ(blocks[7][3], R"(window.quillsongTeach("colour", true))");
    EXPECT_EQ(blocks[8], Lines{});
}

} // namespace
} // namespace quillsong
