/*
 * Posts page messages to an IntakeHost and checks where each one ends up: an event of the loop,
 * the settings queue, an answer slot in the shared state, a test port, or only a line in the log.
 * The size is checked first, then the JSON, then whether the page of origin may send that type;
 * only then does the request act. Dictionary saves and copies run on worker threads, so tests wait
 * for the workers before they read the final answers.
 */
#include "app/dictionary/replacement_rules.h"
#include "app/webui/dictionary_save.h"
#include "app/webui/ipc_intake.h"
#include "app/webui/page_json.h"
#include "app/webui/page_workers.h"
#include "app/webui/small_actions.h"
#include "testing/eventually.h"
#include "webui_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quillsong {
namespace {

using namespace quillsong::webui;
using testing::IntakeHost;
using testing::LogCapture;
using Json = nlohmann::json;

// Puts depth - 1 arrays inside the message object, so depth counts the object as well: 128 means
// 127 pairs of brackets. It needs at least 2, because with 1 the value of `x` is missing and the
// text is not JSON, and 0 would wrap the unsigned length.
std::string nested(std::size_t depth) {
    return fmt::format("{{\"type\":\"drag\",\"x\":{}{}}}", std::string(depth - 1, '['),
                       std::string(depth - 1, ']'));
}

// A message of exactly size bytes with an unknown type, so that parsing it leaves a trace.
std::string message_of_size(std::size_t size) {
    // Head and tail take 21 and 2 bytes, so size must be at least 23, or the unsigned subtraction
    // wraps to a huge length.
    const std::string head = R"({"type":"zzz","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(IpcIntake, TheSizeLimitIsCheckedBeforeAnythingIsParsed) {
    IntakeHost host;
    {
        // The braces end this capture before the next one starts, so the "zzz" line logged here
        // cannot be found in the log of the oversized message.
        LogCapture log;
        host.post(message_of_size(page_message_limit));
        EXPECT_TRUE(log.has("WARN", "ipc: unknown message type \"zzz\""));
        EXPECT_EQ(host.runtime_error(), std::nullopt);
    }
    LogCapture log;
    host.post(message_of_size(page_message_limit + 1));
    EXPECT_TRUE(log.has("WARN", "ipc: rejected oversized message (4194305 bytes; limit 4194304)"));
    EXPECT_FALSE(log.has("WARN", "ipc: unknown message type \"zzz\""));
    EXPECT_EQ(host.runtime_error(), "A Settings request was too large and was refused. Reduce the "
                                    "entry and try again.");
}

TEST(IpcIntake, OnlyOneJsonValueFollowedByJsonWhiteSpaceIsRead) {
    // 128 levels, the object included, are read and 129 are not. A form feed is white space to C
    // but not to JSON, so it is refused after the value, while space, tab and line ends are
    // accepted.
    const struct {
        std::string text;
        bool read;
    } cases[] = {
        {R"({"type":"drag"})", true},
        {"{\"type\":\"drag\"} \t\r\n", true},
        {"{\"type\":\"drag\"}\f", false},
        {R"({"type":"drag"} x)", false},
        {R"({"type":"drag"}{})", false},
        {R"({"type":"drag")", false},
        {nested(128), true},
        {nested(129), false},
        // A NUL byte ends the text for the JSON library, a byte-order mark is skipped by it: read
        // through, either would let one message carry another the host never looked at.
        {std::string(R"({"type":"drag"})") + std::string(1, '\0') + R"({"type":"purge_data"})",
         false},
        {std::string(R"({"type":"drag"})") + std::string(1, '\0'), false},
        {"\xEF\xBB\xBF{\"type\":\"drag\"}", false},
        // Of repeated names the last counts.
        {R"({"type":"zoom","type":"drag"})", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        IntakeHost host;
        LogCapture log;
        host.post(c.text);
        // Each text has to show exactly one of two outcomes: the drag event without a warning, or
        // the warning without an event. The byte count covers the whole text, including what
        // stands after a NUL.
        EXPECT_EQ(host.ports.events.take_events(),
                  c.read ? std::vector<UiEvent>{UiEvent::Drag} : std::vector<UiEvent>{});
        EXPECT_EQ(
            log.has("WARN", fmt::format("ipc: rejected malformed json ({} bytes)", c.text.size())),
            !c.read);
    }
}

TEST(IpcIntake, MessagesWithoutATextTypeAreUnknown) {
    // A value that is not an object, an object without `type` and a `type` that is not text are
    // all reported as absent.
    for (const std::string text : {"[1,2]", "42", R"({"kind":"drag"})", R"({"type":7})"}) {
        SCOPED_TRACE(text);
        IntakeHost host;
        LogCapture log;
        host.post(text);
        EXPECT_TRUE(log.has("WARN", "ipc: unknown message type absent"));
        EXPECT_TRUE(host.ports.events.take_events().empty());
    }
    IntakeHost host;
    LogCapture log;
    // In the raw literal \n is a JSON escape, so the parsed type holds a real line break. The log
    // writes it escaped again; otherwise the rest would look like a log line of its own.
    host.post(R"({"type":"Drag\nINFO forged"})");
    EXPECT_TRUE(log.has("WARN", R"(ipc: unknown message type "Drag\nINFO forged")"));
}

TEST(IpcIntake, PlainMessagesBecomeEventsOfTheLoop) {
    const std::pair<const char *, UiEvent> cases[] = {
        {"ready", UiEvent::SettingsReady},
        {"drag", UiEvent::Drag},
        {"minimize", UiEvent::Minimize},
        {"close", UiEvent::Close},
        {"zoom", UiEvent::Zoom},
        {"teach_popup_open", UiEvent::TeachPopupOpen},
        {"teach_popup_close", UiEvent::TeachPopupClose},
        {"correction_popup_close", UiEvent::ReviewClose},
    };
    for (const auto &[type, event] : cases) {
        SCOPED_TRACE(type);
        IntakeHost host;
        host.post(fmt::format(R"({{"type":"{}"}})", type));
        EXPECT_EQ(host.ports.events.take_events(), std::vector<UiEvent>{event});
    }
}

TEST(IpcIntake, TheReviewPageIsServedOnlyItsFiveMessages) {
    // A known type that is not offered to this page gets the review page's own warning, while an
    // unknown one such as "minimize1" gets the general one. Dictionary requests need a number from
    // the review page's range: 7999999999999999 is refused, while later tests send
    // 8000000000000001 and 8000000000000002 and are answered.
    const struct {
        std::string text;
        std::vector<UiEvent> events;
        std::string warning;
    } cases[] = {
        {R"({"type":"ready"})", {UiEvent::ReviewReady}, ""},
        {R"({"type":"correction_popup_close"})", {UiEvent::ReviewClose}, ""},
        {R"({"type":"drag"})",
         {},
         R"(correction-review ipc: rejected unavailable message type "drag")"},
        {R"({"type":"purge_data"})",
         {},
         R"(correction-review ipc: rejected unavailable message type "purge_data")"},
        {R"({"type":"minimize1"})", {}, R"(ipc: unknown message type "minimize1")"},
        {R"({"kind":"x"})", {}, "correction-review ipc: rejected unavailable message type absent"},
        {R"({"type":"save_dict","request_id":7999999999999999,"rules":[]})",
         {},
         "correction-review ipc: rejected an unscoped dictionary request"},
        {R"({"type":"save_dict","rules":[]})",
         {},
         "correction-review ipc: rejected an unscoped dictionary request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        IntakeHost host;
        LogCapture log;
        host.post(c.text, PageOrigin::Review);
        EXPECT_EQ(host.ports.events.take_events(), c.events);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has("WARN", c.warning)) << log.text();
        }
        // A refused save leaves no answer in either slot, and purge_data must not have started a
        // removal.
        EXPECT_EQ(host.take(host.shared.dictionary_result), std::nullopt);
        EXPECT_EQ(host.take(host.shared.review_dictionary_result), std::nullopt);
        EXPECT_EQ(host.ports.shutdown.removals, 0);
    }
    IntakeHost host;
    host.post(R"({"type":"open_info","target":"support"})", PageOrigin::Review);
    EXPECT_EQ(host.ports.opener.opened(), std::vector<std::string>{"mailto:support@quillsong.app"});
}

// What a page's scripts did not catch is logged under the page's name, escaped like every text a
// page sends, and changes nothing else.
TEST(IpcIntake, PageErrorsAreLoggedFromEitherPage) {
    // The parenthesis in an engine's error text can quote the failing call with its arguments,
    // here the "secret words", so its contents are replaced by an ellipsis. A missing text is
    // logged as absent, and a line number that is missing or negative as 0. The j delimiter is
    // needed because these messages contain a parenthesis followed by a quote.
    const struct {
        PageOrigin origin;
        std::string text;
        std::string warning;
    } cases[] = {
        {PageOrigin::Main,
         R"({"type":"page_error","message":"TypeError: x is undefined","source":"data:main","line":12})",
         R"(settings page error: "TypeError: x is undefined" at "data:main":12)"},
        {PageOrigin::Review,
         R"({"type":"page_error","message":"boom","source":"data:review","line":3})",
         R"(correction-review page error: "boom" at "data:review":3)"},
        {PageOrigin::Main, R"({"type":"page_error","message":"a\nINFO forged","line":-1})",
         R"(settings page error: "a\nINFO forged" at absent:0)"},
        {PageOrigin::Main,
         R"j({"type":"page_error","message":"TypeError: undefined is not a function (In 'window.quillsongShowTranscript(\"secret words\")', 'window.quillsongShowTranscript' is undefined)","line":1})j",
         R"j(settings page error: "TypeError: undefined is not a function (…)" at absent:1)j"},
        {PageOrigin::Main,
         R"j({"type":"page_error","message":"SyntaxError: Unexpected token (near 'secret words')","line":1})j",
         R"j(settings page error: "SyntaxError: Unexpected token (…)" at absent:1)j"},
        {PageOrigin::Review, R"({"type":"page_error"})",
         "correction-review page error: absent at absent:0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        IntakeHost host;
        LogCapture log;
        host.post(c.text, c.origin);
        EXPECT_TRUE(log.has("WARN", c.warning)) << log.text();
        EXPECT_EQ(log.text().find("secret words"), std::string::npos) << log.text();
        EXPECT_FALSE(log.has("WARN", "unknown message type")) << log.text();
        EXPECT_FALSE(log.has("WARN", "rejected unavailable message type")) << log.text();
        EXPECT_TRUE(host.ports.events.take_events().empty());
        EXPECT_EQ(host.take(host.shared.runtime_error), std::nullopt);
    }
}

// A page that fails in a loop or posts megabytes of error text gets a bounded share of the log:
// each text is cut and each page has its own count of lines per minute.
TEST(IpcIntake, APageErrorFloodLeavesABoundedLog) {
    IntakeHost host;
    LogCapture log;
    const std::string huge(4000, 'x');
    const auto flood = nlohmann::json{
        {"type", "page_error"},
        {"message", "Error: " + huge},
        {"source", "data:" + huge},
        {"line", 1}}.dump();
    // The thousand posts have to fit into one minute for the count below to hold, since the limit
    // starts again after that.
    for (int i = 0; i < 1000; ++i)
        host.post(flood);
    // The main page has used up its share by now, so this line is logged only because the review
    // page is counted apart; it is the + 1 below.
    host.post(R"({"type":"page_error","message":"review boom"})", webui::PageOrigin::Review);

    const auto text = log.text();
    std::size_t lines = 0;
    std::size_t pos = 0;
    while ((pos = text.find(" page error: ", pos)) != std::string::npos) {
        ++lines;
        ++pos;
    }
    EXPECT_EQ(lines, webui::page_log_lines_per_minute + 1);
    EXPECT_LT(text.size(), (webui::page_log_lines_per_minute + 1) * 1400);
    // The message is cut at 1000 bytes and the source at 200: "Error: " takes 7 and leaves 993,
    // "data:" takes 5 and leaves 195. With the fixed words around them a line stays below the 1400
    // allowed above.
    const auto kept = "settings page error: \"Error: " + huge.substr(0, 993) +
                      "\" at \"data:" + huge.substr(0, 195) + "\":1";
    EXPECT_TRUE(log.has("WARN", kept)) << text.substr(0, 2000);
    EXPECT_TRUE(log.has("WARN", "correction-review page error: \"review boom\" at absent:0"));
}

// The count starts again a minute after the first line of the last minute, and the first line of
// the new minute brings the report of how many were held back.
TEST(PageLogLimit, AdmitsAFewLinesAMinuteAndReportsTheRest) {
    webui::PageLogLimit limit;
    const auto start = webui::PageLogLimit::Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < webui::page_log_lines_per_minute; ++i) {
        const auto admission = limit.admit(start + std::chrono::seconds(i));
        EXPECT_TRUE(admission.log) << i;
        EXPECT_EQ(admission.suppressed, 0u);
    }
    // The minute is counted from the first admitted line at second 0 and not from the last one:
    // second 59 is still refused, second 60 starts afresh. The 5 refusals are reported once; by
    // second 200 there is nothing left to report.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(limit.admit(start + std::chrono::seconds(59)).log);
    const auto next = limit.admit(start + std::chrono::seconds(60));
    EXPECT_TRUE(next.log);
    EXPECT_EQ(next.suppressed, 5u);
    EXPECT_EQ(limit.admit(start + std::chrono::seconds(200)).suppressed, 0u);

    // A cut never splits a character: two bytes of "aé" keep only "a".
    EXPECT_EQ(webui::cut_page_log_text("a\xc3\xa9", 2), "a");
    EXPECT_EQ(webui::cut_page_log_text("a\xc3\xa9", 3), "a\xc3\xa9");
}

TEST(IpcIntake, ASettingsSaveGoesToTheQueueAndAFullQueueIsAnsweredWhereThePageWaits) {
    IntakeHost host;
    host.post(R"({"type":"save","request_id":4})");
    EXPECT_EQ(host.queue.second.size(), 0u) << "a save without config does nothing";

    host.post(R"({"type":"save","request_id":5,"config":{"cue_sounds":false}})");
    auto request = host.queue.second.try_recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_id, 5u);
    EXPECT_EQ(request->settings, Json({{"cue_sounds", false}}));

    // The queue holds a single request. This one fills it, although its number is negative and its
    // config is not an object, so the next save finds it full and is refused.
    host.post(R"({"type":"save","request_id":-3,"config":1})");
    host.post(R"({"type":"save","request_id":6,"config":{}})");
    ASSERT_TRUE(host.queue.second.try_recv().has_value()) << "the first of the two filled it";
    const auto busy = "Could not save settings: the settings queue is busy or unavailable";
    // Takes the replies out under the lock and leaves the queue empty, so the last check of the
    // test sees only what the two saves below have added.
    auto replies = host.shared.config_results.with_lock(
        [](std::deque<ConfigResult> &queue) { return std::exchange(queue, {}); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].request_id, 6u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_FALSE(replies[0].generation_bound);
    EXPECT_EQ(replies[0].message, busy);
    EXPECT_EQ(replies[0].settings, host.loaded);

    // The first save fills the queue again and the second is refused. 1.5 is not a usable request
    // number, so the refusal cannot become a numbered reply and lands in settings_result.
    host.post(R"({"type":"save","config":{}})");
    host.post(R"({"type":"save","request_id":1.5,"config":{}})");
    EXPECT_EQ(host.take(host.shared.settings_result), (SettingsResult{false, busy}));
    EXPECT_TRUE(host.shared.config_results.with_lock(
        [](const std::deque<ConfigResult> &queue) { return queue.empty(); }));
}

TEST(IpcIntake, ALanguageChangeIsASaveWithoutRequest) {
    IntakeHost host;
    // A language that is not text is dropped without a request. "fr" then takes the only place in
    // the queue, so "de" is refused, and its answer goes to settings_result as for a save without
    // a number.
    host.post(R"({"type":"setlang","lang":7})");
    EXPECT_EQ(host.queue.second.size(), 0u);
    host.post(R"({"type":"setlang","lang":"fr"})");
    host.post(R"({"type":"setlang","lang":"de"})");
    auto request = host.queue.second.try_recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_id, 0u);
    EXPECT_EQ(request->settings, Json({{"language", "fr"}, {"onboarded", true}}));
    EXPECT_EQ(host.take(host.shared.settings_result),
              (SettingsResult{false, "Could not save language: the settings queue is busy or "
                                     "unavailable"}));
}

// Reaps finished workers until none is alive. After 30 seconds it returns without reporting
// anything, so a stuck worker shows up as a missing answer in the caller's checks. Callers that
// hold the rules lock close it first, since a save waiting for the lock keeps its worker alive.
void wait_for_workers(AppShared &shared) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (live_workers(shared.ipc_workers) != 0 && std::chrono::steady_clock::now() < deadline) {
        reap_finished_worker(shared.ipc_workers, ipc_pool_name);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(IpcIntake, ADictionarySaveKeepsTheBuiltInRulesForTheEngine) {
    IntakeHost host;
    auto document = load_user_replacement_rules(host.dir.path());
    ASSERT_TRUE(document) << document.error();
    // The blank pair and the pair of numbers are dropped, " Colour " is trimmed and the third
    // element of the last entry is ignored, which leaves two rules. The JSON library turns a
    // braced list into an object if every element is a pair that starts with text; {1, 2} and the
    // triple keep this one an array.
    host.post(Json({{"type", "save_dict"},
                    {"request_id", 3},
                    {"revision", document->revision},
                    {"rules", {{" Colour ", "color"}, {"", ""}, {1, 2}, {"teh", "the", "x"}}}})
                  .dump());
    wait_for_workers(host.shared);
    const auto result = host.take(host.shared.dictionary_result);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->message;
    const std::vector<ReplacementRule> user = {{"Colour", "color"}, {"teh", "the"}};
    EXPECT_EQ(result->rules, user) << "the page gets the user's rules only";
    const auto engine = host.shared.dictionary->with_lock(
        [](const std::vector<ReplacementRule> &rules) { return rules; });
    EXPECT_EQ(engine, build_effective_rules(user));
    EXPECT_GT(engine.size(), user.size());
}

// Saves from both pages before the pump's next pass: each answer waits in its page's slot.
TEST(IpcIntake, DictionarySavesOfBothPagesAreAnsweredApart) {
    IntakeHost host;
    auto loaded = load_user_replacement_rules(host.dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    // Json::array is spelled out because a braced list whose only element is a pair of texts would
    // become an object.
    host.post(Json({{"type", "save_dict"},
                    {"request_id", 3},
                    {"revision", loaded->revision},
                    {"rules", Json::array({Json::array({"colour", "color"})})}})
                  .dump());
    host.post(Json({{"type", "save_dict"},
                    {"request_id", 8000000000000002},
                    {"revision", loaded->revision},
                    {"rules", Json::array({Json::array({"teh", "the"})})}})
                  .dump(),
              PageOrigin::Review);
    wait_for_workers(host.shared);
    const auto main_answer = host.take(host.shared.dictionary_result);
    const auto review_answer = host.take(host.shared.review_dictionary_result);
    ASSERT_TRUE(main_answer);
    ASSERT_TRUE(review_answer);
    EXPECT_EQ(main_answer->request_id, 3u);
    EXPECT_TRUE(main_answer->ok) << main_answer->message;
    EXPECT_EQ(review_answer->request_id, 8000000000000002u);
    // The review page started from the revision the main page's save replaced.
    EXPECT_FALSE(review_answer->ok);
    EXPECT_TRUE(review_answer->conflict);
    EXPECT_EQ(review_answer->rules, (std::vector<ReplacementRule>{{"colour", "color"}}));
}

TEST(IpcIntake, ARefusedDictionaryIsAnsweredAndChangesNothing) {
    IntakeHost host;
    auto document = load_user_replacement_rules(host.dir.path());
    ASSERT_TRUE(document);
    const auto before = testing::read_file(rules_path_in(host.dir.path()));
    host.post(Json({{"type", "save_dict"},
                    {"request_id", 9},
                    {"revision", document->revision},
                    {"rules", {{"a=>b", "c"}}}})
                  .dump());
    wait_for_workers(host.shared);
    // The revision in the answer is empty although the one sent was current: a list refused by the
    // rule check is answered without the stored rules or their revision.
    EXPECT_EQ(host.take(host.shared.dictionary_result),
              (DictionaryResult{"Dictionary entries need one non-empty, single-line phrase on each "
                                "side.",
                                false,
                                false,
                                9,
                                "",
                                {}}));
    EXPECT_EQ(testing::read_file(rules_path_in(host.dir.path())), before);

    // "x" is not accepted as a revision, so the answer is the fixed unavailable text and not a
    // conflict. It belongs in the review page's slot, and the main page's slot has to stay empty.
    host.post(R"({"type":"save_dict","request_id":8000000000000001,"revision":"x","rules":[]})",
              PageOrigin::Review);
    wait_for_workers(host.shared);
    EXPECT_EQ(host.take(host.shared.dictionary_result), std::nullopt);
    EXPECT_EQ(
        host.take(host.shared.review_dictionary_result),
        (DictionaryResult{
            std::string(dictionary_unavailable_text), false, false, 8000000000000001, "", {}}));
}

// Takes the rules file's lock as another process would; the descriptor is the lock.
int hold_rules_lock(const std::filesystem::path &root) {
    // LOCK_EX without LOCK_NB waits until the lock is free. The lock belongs to the open file
    // description, so closing its only descriptor releases it. On failure the descriptor is closed
    // here, and -1 tells the caller that nothing is held.
    const auto lock_path = rules_path_in(root).parent_path() / std::string(rules_lock_file_name);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The save waits for the rules file's lock on a page-request worker: the intake returns at once
// with nothing answered yet (a save made in the intake would have answered, busy, before
// returning), a second save waits behind the first, and both are answered in order once the
// lock is free.
TEST(IpcIntakeThreads, DictionarySavesWaitForTheRulesLockOnAWorkerInTheirOrder) {
    IntakeHost host;
    auto loaded = load_user_replacement_rules(host.dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    const int fd = hold_rules_lock(host.dir.path());
    ASSERT_GE(fd, 0);
    host.post(Json({{"type", "save_dict"},
                    {"request_id", 3},
                    {"revision", loaded->revision},
                    {"rules", Json::array({Json::array({"colour", "color"})})}})
                  .dump());
    host.post(Json({{"type", "save_dict"},
                    {"request_id", 8000000000000002},
                    {"revision", loaded->revision},
                    {"rules", Json::array({Json::array({"teh", "the"})})}})
                  .dump(),
              PageOrigin::Review);
    // While the lock is held neither save can finish, so these checks do not depend on timing. One
    // live worker shows that the second save waits in the queue and has no thread of its own.
    EXPECT_EQ(host.take(host.shared.dictionary_result), std::nullopt);
    EXPECT_EQ(host.take(host.shared.review_dictionary_result), std::nullopt);
    EXPECT_EQ(live_workers(host.shared.ipc_workers), 1u);
    ::close(fd);
    wait_for_workers(host.shared);
    const auto main_answer = host.take(host.shared.dictionary_result);
    const auto review_answer = host.take(host.shared.review_dictionary_result);
    ASSERT_TRUE(main_answer);
    ASSERT_TRUE(review_answer);
    EXPECT_TRUE(main_answer->ok) << main_answer->message;
    EXPECT_TRUE(review_answer->conflict) << review_answer->message;
    EXPECT_EQ(review_answer->rules, (std::vector<ReplacementRule>{{"colour", "color"}}));
}

// Saves sent while one waits for the rules file queue up to a bound; the one past it is refused
// at once where the page waits, and the queued ones are still made once the file is free.
TEST(IpcIntakeThreads, AFloodOfDictionarySavesIsRefusedPastTheBound) {
    IntakeHost host;
    auto loaded = load_user_replacement_rules(host.dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    const int fd = hold_rules_lock(host.dir.path());
    ASSERT_GE(fd, 0);
    // The worker takes the first and waits for the file; a full queue behind it refuses the last.
    const std::uint64_t last = dictionary_save_queue_capacity + 2;
    Json save = {{"type", "save_dict"},
                 {"revision", loaded->revision},
                 {"rules", Json::array({Json::array({"colour", "color"})})}};
    for (std::uint64_t id = 1; id <= last; ++id) {
        save["request_id"] = id;
        host.post(save.dump());
        // Waits until the worker has taken the first save out of the queue. Otherwise that save
        // could still fill a place, and one before the last would already be refused.
        if (id == 1) {
            ASSERT_TRUE(quillsong::testing::eventually([&] {
                return host.context.dictionary_saves->with_lock(
                    [](const DictionarySaveQueue &queue) {
                        return queue.worker_running && queue.saves.empty();
                    });
            }));
        }
    }
    const auto refused = host.take(host.shared.dictionary_result);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->request_id, last);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->message, dictionary_save_busy_text);
    EXPECT_EQ(host.context.dictionary_saves->with_lock(
                  [](const DictionarySaveQueue &queue) { return queue.saves.size(); }),
              dictionary_save_queue_capacity);
    ::close(fd);
    wait_for_workers(host.shared);
    const auto answer = host.take(host.shared.dictionary_result);
    ASSERT_TRUE(answer);
    // The refusal was taken out above, so this answer comes from a save that was accepted. The
    // check does not fix which of them wrote the slot last.
    EXPECT_LT(answer->request_id, last);
}

TEST(IpcIntakeThreads, ACopyRunsOnAPageRequestWorkerAndAnswersWithItsId) {
    IntakeHost host;
    // Without text nothing is copied and nothing is answered, even though the message has an id.
    // The next message is the reverse: it copies, and its answer carries an empty id.
    host.post(R"({"type":"copy","id":"h1"})");
    wait_for_workers(host.shared);
    EXPECT_TRUE(host.ports.clipboard.texts().empty());
    EXPECT_EQ(host.take(host.shared.copy_result), std::nullopt);

    host.post(R"({"type":"copy","text":"hello"})");
    wait_for_workers(host.shared);
    EXPECT_EQ(host.ports.clipboard.texts(), std::vector<std::string>{"hello"});
    // A paste in progress may hold the clipboard for a while: never on the main thread.
    EXPECT_EQ(host.ports.clipboard.threads(), std::vector<std::string>{"quillsong-ipc-service"});
    EXPECT_EQ(host.take(host.shared.copy_result), (CopyResult{"", true, "Copied"}));

    host.ports.clipboard.fail_with("no clipboard owner");
    host.post(R"({"type":"copy","text":"x","id":"seg-4"})");
    wait_for_workers(host.shared);
    EXPECT_EQ(host.take(host.shared.copy_result),
              (CopyResult{"seg-4", false, "Copy failed: no clipboard owner"}));
}

TEST(IpcIntake, CaptureMessagesReachTheCaptureWithinTheirLimits) {
    IntakeHost host;
    LogCapture log;
    host.post(R"({"type":"capture"})");
    EXPECT_FALSE(host.ports.capture.is_capturing());
    host.post(R"({"type":"capture","which":"talk"})");
    EXPECT_TRUE(host.ports.capture.is_capturing());

    // An empty code and a code that is not text are both treated as no code. Like the oversized
    // one, they stop at the intake, so the capture has no result yet.
    host.post(R"({"type":"capture_key","code":""})");
    host.post(R"({"type":"capture_key","code":3})");
    EXPECT_TRUE(log.has("WARN", "capture: page sent a key with no code"));
    host.post(Json({{"type", "capture_key"}, {"code", std::string(16385, 'k')}}).dump());
    EXPECT_TRUE(log.has("WARN", "capture: page sent an oversized key code (16385 bytes)"));
    EXPECT_EQ(host.ports.capture.take_result(), std::nullopt);
    // A code within the limit reaches the capture, which offers what it cannot bind and stays
    // open; a key it can bind answers it, whatever list the page names.
    host.post(Json({{"type", "capture_key"}, {"code", std::string(16384, 'k')}}).dump());
    host.post(R"({"type":"capture_key","code":"F13","which":"send"})");
    // Results are queued: the long code was answered with "unsupported", and F13 after it with its
    // binding. Both name "talk", the list the capture was opened for, and not the "send" of the
    // key message.
    EXPECT_EQ(host.ports.capture.take_result(), (hotkey::CaptureResult{"talk", "unsupported"}));
    EXPECT_EQ(host.ports.capture.take_result(), (hotkey::CaptureResult{"talk", "key:F13"}));
    EXPECT_FALSE(host.ports.capture.is_capturing());

    host.post(R"({"type":"captured_ack","which":"talk","code":"verdict:added-and-saved"})");
    EXPECT_TRUE(log.has("INFO", "capture: page acknowledged talk:verdict:added-and-saved"));
    host.post(R"({"type":"captured_ack"})");
    EXPECT_TRUE(log.has("INFO", "capture: page acknowledged ?:?"));
    // A missing field is logged as ?, which is why the absent code counts as 1 byte. Oversized
    // fields are reported by their sizes and not by their text.
    host.post(Json({{"type", "captured_ack"}, {"which", std::string(129, 'w')}}).dump());
    EXPECT_TRUE(log.has(
        "WARN", "capture: page acknowledged oversized fields (which 129 bytes, code 1 bytes)"));
}

TEST(IpcIntake, PermissionPanesAndInformationLinksOpenWhatTheyName) {
    IntakeHost host;
    LogCapture log;
    for (const char *pane : {"microphone", "input_monitoring", "accessibility"})
        host.post(Json({{"type", "permission"}, {"pane", pane}}).dump());
    EXPECT_EQ(host.ports.permissions.calls,
              (std::vector<std::string>{"microphone", "input_monitoring", "accessibility"}));
    host.post(R"({"type":"permission","pane":"Camera"})");
    EXPECT_TRUE(log.has("WARN", R"(ipc: unknown permission pane "Camera")"));
    host.post(R"({"type":"permission"})");
    EXPECT_TRUE(log.has("WARN", "ipc: unknown permission pane absent"));

    host.post(R"({"type":"open_info","target":"privacy"})");
    host.post(R"({"type":"open_info","target":"support"})");
    host.post(R"({"type":"reveal_data"})");
    EXPECT_EQ(host.ports.opener.opened(),
              (std::vector<std::string>{std::string(privacy_policy_url),
                                        "mailto:support@quillsong.app", host.dir.path().string()}));
    for (const char *target : {R"("Privacy")", R"("privacy ")", "1"}) {
        // Each target has its own capture, so that one warning cannot satisfy the next check. The
        // targets are JSON texts with their own quotes, which lets 1 go in as a number. Names have
        // to match exactly: a capital letter or a trailing space is enough for a refusal.
        LogCapture refused;
        host.post(fmt::format(R"({{"type":"open_info","target":{}}})", target));
        EXPECT_TRUE(refused.has("WARN", "ipc: rejected missing or unknown info target")) << target;
    }
    EXPECT_EQ(host.ports.opener.opened().size(), 3u);
}

TEST(IpcIntake, UpdatesStartFromACopyOfTheOfferAndAreRefusedWithoutOne) {
    IntakeHost host;
    LogCapture log;
    // The address in the message is ignored. Without an offer the update is refused, and with one
    // the job takes the offer's own address.
    host.post(R"({"type":"update","url":"https://elsewhere.example/x.dmg"})");
    EXPECT_EQ(host.take(host.shared.update_result),
              (UpdateResult{false, "No verified update is available."}));
    EXPECT_TRUE(host.ports.updates.installs.empty());

    const UpdateOffer offer{"1.3.0", "https://u/q.tar", "notes", std::string(64, 'a'), 42};
    host.shared.update_offer.with_lock([&](std::optional<UpdateOffer> &slot) { slot = offer; });
    host.post(R"({"type":"update","url":"https://elsewhere.example/x.dmg"})");
    ASSERT_EQ(host.ports.updates.installs.size(), 1u);
    EXPECT_EQ(host.ports.updates.installs[0],
              (UpdateInstallJob{"1.3.0", "https://u/q.tar", std::string(64, 'a'), 42}));
    EXPECT_EQ(host.shared.update_offer.with_lock([](auto &slot) { return slot; }), offer);
    EXPECT_EQ(host.take(host.shared.update_result), std::nullopt);

    // An install already under way is only logged. A start that fails is answered to the page with
    // its cause.
    host.ports.updates.install_outcome = StartOutcome::AlreadyRunning;
    host.post(R"({"type":"update"})");
    EXPECT_TRUE(log.has("DEBUG", "update: install already in progress"));
    host.ports.updates.install_outcome = fail(QuillsongError::message("quitting"));
    host.post(R"({"type":"update"})");
    EXPECT_EQ(host.take(host.shared.update_result),
              (UpdateResult{false, "Update could not start: quitting"}));

    host.post(R"({"type":"checkupdate"})");
    host.ports.updates.check_outcome = StartOutcome::AlreadyRunning;
    host.post(R"({"type":"checkupdate"})");
    EXPECT_TRUE(log.has("INFO", "manual update check is already in progress"));
    host.ports.updates.check_outcome = fail(QuillsongError::message("the pool is full"));
    host.post(R"({"type":"checkupdate"})");
    EXPECT_TRUE(log.has("WARN", "update check could not start: the pool is full"));
    EXPECT_EQ(host.ports.updates.checks, 3);
}

// The page's Retry after a model failure is the engine worker's model-reload request.
TEST(IpcIntake, ModelRetryAsksTheEngineWorkerForAReload) {
    IntakeHost host;
    // Nothing is waiting at first, and taking a request clears it, so one Retry gives one reload.
    EXPECT_FALSE(host.shared.engine_inbox.take_model_reload());
    host.post(R"({"type":"model_retry"})");
    EXPECT_TRUE(host.shared.engine_inbox.take_model_reload());
    EXPECT_FALSE(host.shared.engine_inbox.take_model_reload());
}

TEST(IpcIntake, DataRemovalWaitsForAnUpdateInstall) {
    IntakeHost host;
    LogCapture log;
    // The refused request is not kept for later: after the flag is cleared it takes a second
    // message, and one removal is counted, not two.
    host.shared.update_install_running = true;
    host.post(R"({"type":"purge_data"})");
    EXPECT_EQ(host.take(host.shared.update_result),
              (UpdateResult{false, "Wait for the update to finish before removing app data."}));
    EXPECT_EQ(host.ports.shutdown.removals, 0);
    host.shared.update_install_running = false;
    host.post(R"({"type":"purge_data"})");
    EXPECT_EQ(host.ports.shutdown.removals, 1);
    EXPECT_TRUE(log.has("INFO", "data removal requested; shutting down runtime first"));
}

TEST(IpcIntake, AMeetingStartsWithTheTitleAndSourcesThePageChose) {
    // Titles are trimmed and a blank one becomes "Meeting"; 512 letters pass and 513 do not. The
    // "yes" for `microphone` is not a boolean, so it counts as true just as a missing field does,
    // while a real false for `system_audio` is kept.
    const struct {
        std::string message;
        bool model_loaded;
        bool recording;
        std::optional<LiveMeetingStart> start;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"type":"meeting_start","title":"  Standup  "})", true, false,
         LiveMeetingStart{"Standup", true, true, std::nullopt, false, "auto"}, std::nullopt},
        {R"({"type":"meeting_start","title":"   ","microphone":"yes","system_audio":false,)"
         R"("keep_audio":true})",
         true, false, LiveMeetingStart{"Meeting", true, false, std::nullopt, true, "auto"},
         std::nullopt},
        {Json({{"type", "meeting_start"}, {"title", " " + std::string(513, 't') + " "}}).dump(),
         true, false, std::nullopt, "Meeting title is too long."},
        {Json({{"type", "meeting_start"}, {"title", std::string(512, 't')}}).dump(), true, false,
         LiveMeetingStart{std::string(512, 't'), true, true, std::nullopt, false, "auto"},
         std::nullopt},
        {R"({"type":"meeting_start"})", false, true, std::nullopt,
         "Wait for the local speech model to finish loading."},
        {R"({"type":"meeting_start"})", true, true, std::nullopt,
         "Finish the current dictation before starting a meeting."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        IntakeHost host;
        host.shared.model_loaded = c.model_loaded;
        host.shared.recording = c.recording;
        host.post(c.message);
        EXPECT_EQ(host.runtime_error(), c.error);
        EXPECT_EQ(host.ports.meetings.starts, c.start ? std::vector<LiveMeetingStart>{*c.start}
                                                      : std::vector<LiveMeetingStart>{});
        EXPECT_EQ(host.shared.ready->load(), !c.start) << "a started meeting clears ready";
    }
    IntakeHost host;
    // A refusal by the meetings port reaches the page word for word and leaves `ready` set, as no
    // meeting has started.
    host.ports.meetings.refusal = "select microphone, system audio, or both";
    host.post(R"({"type":"meeting_start"})");
    EXPECT_EQ(host.runtime_error(), "select microphone, system audio, or both");
    EXPECT_TRUE(*host.shared.ready);
}

TEST(IpcIntake, AnImportedMeetingIsNamedAfterItsFile) {
    std::string long_cjk;
    for (int i = 0; i < 200; ++i)
        long_cjk += "会";
    // The title is the file name without its ending. A blank name or one that is not UTF-8 gets
    // the fixed title. The long name has 200 characters of three bytes, 600 in all; it is cut to
    // 170 whole characters or 510 bytes, where a 171st would make 513. Unlike the title of a live
    // meeting, it is cut and not refused.
    const struct {
        std::string file;
        std::string title;
    } cases[] = {
        {"/m/Weekly sync.m4a", "Weekly sync"},
        {"/m/  .wav", "Imported meeting"},
        {"/m/\xff\xfe.wav", "Imported meeting"},
        {"/m/" + long_cjk + ".wav", long_cjk.substr(0, 510)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        IntakeHost host;
        host.post(R"({"type":"meeting_import"})");
        ASSERT_EQ(host.ports.file_picker.opened, 1);
        // The message only opens the dialog; the import starts when the dialog is closed with a
        // path. The path is passed on unchanged, even where no title could be taken from it.
        host.ports.file_picker.close(std::filesystem::path(c.file));
        ASSERT_EQ(host.ports.meetings.imports.size(), 1u);
        EXPECT_EQ(host.ports.meetings.imports[0].title, c.title);
        EXPECT_EQ(host.ports.meetings.imports[0].path, c.file);
        EXPECT_EQ(host.ports.meetings.imports[0].language, "auto");
        EXPECT_FALSE(*host.shared.ready);
    }
    IntakeHost host;
    host.post(R"({"type":"meeting_import"})");
    host.ports.file_picker.close(std::nullopt);
    EXPECT_TRUE(host.ports.meetings.imports.empty());
    EXPECT_EQ(host.runtime_error(), std::nullopt);
    host.shared.recording = true;
    host.post(R"({"type":"meeting_import"})");
    EXPECT_EQ(host.ports.file_picker.opened, 1) << "no dialog while dictating";
    EXPECT_EQ(host.runtime_error(), "Finish the current dictation before importing a meeting.");
}

TEST(IpcIntake, OtherMeetingRequestsPassTheirArgumentsOrTheirRefusal) {
    IntakeHost host;
    // The selection is refused here without an identifier, while the delete further down is passed
    // on with an empty one and recorded as "delete " with nothing behind it.
    host.post(R"({"type":"meeting_select"})");
    EXPECT_EQ(host.runtime_error(), "Missing meeting identifier.");
    std::string query;
    for (int i = 0; i < 300; ++i)
        query += "é";
    // Of the 300 letters, 600 bytes, the first 256 letters or 512 bytes are passed on; a long
    // query is shortened and not refused.
    host.post(Json({{"type", "meeting_search"}, {"query", query}}).dump());
    host.post(R"({"type":"meeting_select","id":"1700000000000-1-2"})");
    host.post(R"({"type":"meeting_delete"})");
    host.post(R"({"type":"meeting_stop"})");
    host.post(R"({"type":"meeting_rename","id":"1","title":"T"})");
    std::string first_256;
    for (int i = 0; i < 256; ++i)
        first_256 += "é";
    // The list starts with the search, because the selection without an identifier was not passed
    // on. Rename is handed over as the whole message, with its keys sorted by the JSON library.
    EXPECT_EQ(host.ports.meetings.requests,
              (std::vector<std::string>{
                  "search " + first_256, "select 1700000000000-1-2", "delete ", "stop",
                  R"(meeting_rename {"id":"1","title":"T","type":"meeting_rename"})"}));
    host.ports.meetings.refusal = "meeting data is invalid: unsafe meeting identifier";
    host.post(R"({"type":"meeting_export","id":"x"})");
    EXPECT_EQ(host.runtime_error(), "meeting data is invalid: unsafe meeting identifier");
}

} // namespace
} // namespace quillsong
