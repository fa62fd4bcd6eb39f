#include "app/webui/small_actions.h"
#include "core/log.h"
#include "testing/fake_page_ports.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillsong {
namespace {

using namespace quillsong::webui;

TEST(SmallActions, InformationTargetsAreExact) {
    const std::pair<const char *, InfoTarget> cases[] = {
        {"privacy", InfoTarget::Privacy}, {"support", InfoTarget::Support},
        {"Privacy", InfoTarget::Unknown}, {"privacy ", InfoTarget::Unknown},
        {"", InfoTarget::Unknown},        {"supports", InfoTarget::Unknown},
    };
    for (const auto &[text, target] : cases)
        EXPECT_EQ(parse_info_target(text), target) << text;
}

TEST(SmallActions, OnlyHttpsAddressesAreOpened) {
    const std::pair<const char *, bool> cases[] = {
        {"https://x", true},
        {"https://", true},
        {"http://quillsong.app", false},
        {"HTTPS://quillsong.app", false},
        {"https:/", false},
        {"file:///etc/passwd", false},
    };
    for (const auto &[url, opened] : cases) {
        testing::FakeOpener opener;
        EXPECT_EQ(open_https_url(opener, url), opened) << url;
        EXPECT_EQ(opener.opened().size(), opened ? 1u : 0u) << url;
    }
    testing::FakeOpener failing;
    failing.failure = "no opener";
    EXPECT_FALSE(open_https_url(failing, "https://quillsong.app"));
    open_support_mail(failing);
    EXPECT_EQ(failing.opened().back(), "mailto:support@quillsong.app");
}

TEST(SmallActions, ACopyReportsTheClipboardsError) {
    testing::FakeClipboardWriter clipboard;
    EXPECT_EQ(copy_text_to_clipboard(clipboard, "text"), std::nullopt);
    clipboard.fail_with("the clipboard did not keep the text");
    EXPECT_EQ(copy_text_to_clipboard(clipboard, "text"), "the clipboard did not keep the text");
    EXPECT_EQ(clipboard.texts(), (std::vector<std::string>{"text", "text"}));
}

// The processes named "true" whose parent is this one, zombies included, from /proc.
std::size_t true_children_of_this_process() {
    const auto self = std::to_string(::getpid());
    std::size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces, so read after its ")".
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            line.substr(open + 1, close - open - 1) != "true")
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        if (parent == self)
            ++count;
    }
    return count;
}

TEST(SmallActionsThreads, OpenedProgramsAreReapedWithoutTheCallerWaiting) {
    ASSERT_EQ(true_children_of_this_process(), 0u);
    SpawnOpener opener("/bin/true");
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(opener.open(fmt::format("https://quillsong.app/{}", i)));
    // The programs start on the opener's threads, after open returned: the count is looked at once
    // every one of them has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!opener.idle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(opener.idle());
    EXPECT_EQ(true_children_of_this_process(), 0u) << "an opened program was left as a zombie";

    // Started on the opener's own thread: the caller hears of nothing, the log does.
    log::CaptureRecords records;
    SpawnOpener missing("/nonexistent/xdg-open");
    EXPECT_TRUE(missing.open("https://quillsong.app"));
    const auto logged = [&] {
        return records.contains(log::Level::Warn, "could not start /nonexistent/xdg-open: No "
                                                  "such file or directory");
    };
    const auto log_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!logged() && std::chrono::steady_clock::now() < log_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logged());
}

// A page that asks again and again starts one opener per argument, not one per request.
TEST(SmallActionsThreads, ARequestWhileTheSameOpenerRunsIsDropped) {
    log::CaptureRecords records;
    SpawnOpener opener("/bin/sleep");
    ASSERT_TRUE(opener.open("1"));
    for (int i = 0; i < 100; ++i) {
        auto again = opener.open("1");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), QuillsongError::message("1 is still being opened"));
    }
    EXPECT_TRUE(records.contains(log::Level::Warn,
                                 "an opener for 1 is still running; the request was dropped"));
    EXPECT_TRUE(opener.open("0.01")) << "another argument has an opener of its own";
    // Once it has ended, the same request starts it again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool reopened = false;
    while (!reopened && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reopened = opener.open("1").has_value();
    }
    EXPECT_TRUE(reopened);
    // The openers' threads are detached: one still starting its program while the test program
    // exits would read what exit is destroying.
    const auto idle_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!opener.idle() && std::chrono::steady_clock::now() < idle_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(opener.idle());
}

} // namespace
} // namespace quillsong
