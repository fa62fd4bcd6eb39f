#include "app/dictionary/replacement_rules.h"
#include "app/webui/dictionary_save.h"
#include "app/webui/page_json.h"
#include "app/webui/page_workers.h"
#include "app/webui/pump.h"
#include "app/webui/settings_init.h"
#include "core/sys.h"
#include "testing/page_records.h"
#include "webui_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillsong {
namespace {

using namespace quillsong::webui;
using Json = nlohmann::json;
using Scripts = std::vector<std::string>;

HardwareProfile small_machine() {
    HardwareProfile profile;
    profile.memory_mib = 8192;
    profile.logical_cores = 4;
    profile.inference_cores = 4;
    return profile;
}

struct PumpHost : testing::IntakeHost {
    testing::RecordingScriptSink page;
    testing::RecordingScriptSink review;
    PagePump pump{PumpContext{shared,
                              settings,
                              dir.path(),
                              page,
                              ports.capture,
                              ports.meetings,
                              ports.microphones,
                              small_machine(),
                              "",
                              {},
                              &review}};

    PumpHost() { *shared.ready = false; }
    // A pass on a page that just reported ready, and the next one that brings what the init's
    // reads found, without their scripts.
    void ready_page() {
        pump.page_reported_ready();
        pass();
        pass();
    }
    // One pass; the page workers it started have finished when it returns, so that what they
    // read reaches the page in the next pass.
    Scripts pass() {
        pump.pump_ui();
        join_ipc_workers();
        return page.take();
    }
    // The context of a second pump over this host's state, with a page and microphones of its
    // own.
    PumpContext context_for(ScriptSink &other_page, MicrophoneList &microphones) {
        return PumpContext{shared,         settings,    dir.path(),      other_page, ports.capture,
                           ports.meetings, microphones, small_machine(), "",         {},
                           nullptr};
    }
    // The call that gives a page the rules file as the first read finds it (the default one).
    std::string fresh_dictionary() const {
        const Json arguments = dictionary_arguments(load_user_replacement_rules(dir.path()));
        return fmt::format("window.quillsongDict({}, {}, {})", to_page_json(arguments[0]),
                           to_page_json(arguments[1]), to_page_json(arguments[2]));
    }
};

Json init_object(const std::string &script) {
    const std::string head = "window.quillsongInit(";
    EXPECT_TRUE(script.starts_with(head)) << script;
    return Json::parse(script.substr(head.size(), script.size() - head.size() - 1));
}

const std::string idle_status =
    R"(window.quillsongStatus({"download":null,"held_triggers":[],"history":[],"listening":false,)"
    R"("meeting_active":false,"meeting_transcribing":false,"model":"","model_failure":null,)"
    R"("onboarded":false,"permissions_ok":false,"ready":false,"sound_server":true,)"
    R"("totals":{"chars":0,"dictations":0,"words":0},"tray":true,)"
    R"("update":null,"update_check":null,"wayland":false}))";

TEST(PagePump, NothingReachesThePageBeforeItReportedReady) {
    PumpHost host;
    host.shared.runtime_error.with_lock([](auto &slot) { slot = "early"; });
    host.shared.update_result.with_lock([](auto &slot) {
        slot = UpdateResult{false, "The update could not be installed."};
    });
    host.shared.settings_set_aside.with_lock([](auto &slot) { slot = "kept at /a/b"; });
    EXPECT_EQ(host.pass(), Scripts{});
    EXPECT_EQ(host.pass(), Scripts{});

    host.pump.page_reported_ready();
    const auto scripts = host.pass();
    ASSERT_EQ(scripts.size(), 5u);
    EXPECT_TRUE(scripts[0].starts_with("window.quillsongInit({")) << scripts[0];
    EXPECT_EQ(scripts[1], idle_status);
    EXPECT_EQ(scripts[2],
              R"(window.quillsongUpdateResult(false, "The update could not be installed."))");
    // The settings notice has its own slot, so the failed action above did not replace it.
    EXPECT_EQ(scripts[3], R"(window.quillsongRuntimeError("early"))");
    EXPECT_EQ(scripts[4], R"(window.quillsongSettingsSetAside("kept at /a/b"))");
    // The init carried no rules: they follow once read.
    EXPECT_TRUE(init_object(scripts[0])["dict_revision"].is_null());
    EXPECT_EQ(host.pass(), Scripts{host.fresh_dictionary()});
    EXPECT_EQ(host.pass(), Scripts{}) << "with no change a pass runs no script";
}

TEST(PagePump, AFullPassSendsEverythingOnceInItsFixedOrder) {
    PumpHost host;
    host.ready_page();
    auto &shared = host.shared;
    host.ports.capture.start_for("talk", std::chrono::seconds(60));
    ASSERT_TRUE(host.ports.capture.answer("key:F13"));
    host.ports.capture.start_for("send", std::chrono::seconds(60));
    host.ports.capture.start_for("teach", std::chrono::seconds(60));
    shared.recording = true;
    *shared.ready = true;
    shared.status.with_lock([](std::string &text) { text = "SenseVoice · ready"; });
    shared.totals.with_lock([](Totals &totals) { totals = {2, 5, 30}; });
    shared.history.with_lock([](auto &history) {
        history.push_back({1700000000, "say \"hi\" </script>\u2028"});
    });
    shared.model_download.with_lock([](auto &slot) {
        slot = DownloadProgress{"SenseVoice", std::numeric_limits<double>::quiet_NaN(), 1.5, 229};
    });
    shared.update_check_state.with_lock([](auto &slot) { slot = "newer"; });
    host.ports.meetings.published_version = 3;
    host.ports.meetings.published = {{"ready", true}};
    shared.pending_teach_text.with_lock([](auto &slot) { slot = "colour"; });
    shared.update_result.with_lock([](auto &slot) { slot = UpdateResult{true, "Updated"}; });
    shared.settings_result.with_lock([](auto &slot) { slot = SettingsResult{true, "Saved"}; });
    shared.dictionary_result.with_lock([](auto &slot) {
        slot = DictionaryResult{"Saved",
                                true,
                                false,
                                7,
                                std::string(64, 'f'),
                                std::vector<ReplacementRule>{{"a", "b"}}};
    });
    Config saved = host.loaded;
    saved.send.clear();
    push_ipc_reply(shared, ConfigResult{11, false, false, "Could not save settings: x", saved});
    push_ipc_reply(shared, ConfigResult{12, true, true, "Saved", saved});
    shared.copy_result.with_lock([](auto &slot) { slot = CopyResult{"h1", true, "Copied"}; });
    shared.runtime_error.with_lock([](auto &slot) { slot = "bad \xff byte"; });

    const std::string config = to_page_json(settings_page_object(saved));
    const Scripts expected = {
        R"(window.quillsongCaptured("talk", "key:F13"))",
        R"(window.quillsongCaptured("send", ""))",
        R"(window.quillsongStatus({"download":{"done":1.5,"label":"SenseVoice","pct":null,)"
        R"("total":229.0},"held_triggers":[],)"
        R"("history":[{"at":1700000000,"text":"say \"hi\" </script>)"
        "\u2028"
        R"("}],"listening":true,"meeting_active":false,"meeting_transcribing":false,)"
        R"("model":"SenseVoice · ready","model_failure":null,"onboarded":false,)"
        R"("permissions_ok":false,"ready":true,)"
        R"("sound_server":true,"totals":{"chars":30,"dictations":2,"words":5},"tray":true,)"
        R"("update":null,"update_check":"newer","wayland":false}))",
        R"(window.quillsongMeetings({"ready":true}))",
        R"(window.quillsongTeach("colour", true))",
        R"(window.quillsongUpdateResult(true, "Updated"))",
        R"(window.quillsongSettingsResult(true, "Saved"))",
        R"(window.quillsongDictionaryResult({"conflict":false,"msg":"Saved","ok":true,)"
        R"("request_id":7,"revision":")" +
            std::string(64, 'f') + R"(","rules":[["a","b"]]}))",
        "window.quillsongConfigResult(11, false, false, \"Could not save settings: x\", " + config +
            ")",
        "window.quillsongConfigResult(12, true, true, \"Saved\", " + config + ")",
        R"(window.quillsongCopyResult("h1", true, "Copied"))",
        "window.quillsongRuntimeError(\"bad \xef\xbf\xbd byte\")",
    };
    EXPECT_EQ(host.pass(), expected);

    // The update check is reported once; the status without it is a change of its own.
    const auto next = host.pass();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find(R"("update_check":null)"), std::string::npos);
    EXPECT_EQ(host.pass(), Scripts{});
}

TEST(PagePump, TheStatusFollowsTheTraySoundServerAndSession) {
    bool tray = true;
    testing::IntakeHost base;
    testing::RecordingScriptSink page;
    PagePump pump{PumpContext{base.shared, base.settings, base.dir.path(), page, base.ports.capture,
                              base.ports.meetings, base.ports.microphones, small_machine(), "",
                              [&tray] { return tray; }}};
    pump.page_reported_ready();
    pump.pump_ui();
    base.join_ipc_workers();
    pump.pump_ui();
    (void)page.take();
    // The member of the one status call the last pass made.
    const auto field = [&](const std::string &member) {
        const auto scripts = page.take();
        if (scripts.size() != 1u)
            return Json("expected one status call");
        const std::string &script = scripts.front();
        const auto open = script.find('(');
        return Json::parse(script.substr(open + 1, script.rfind(')') - open - 1)).at(member);
    };
    // The panel went away: closing will iconify the window, and the page is told at once.
    tray = false;
    pump.pump_ui();
    EXPECT_EQ(field("tray"), false);
    base.shared.sound_server_ok = false;
    pump.pump_ui();
    EXPECT_EQ(field("sound_server"), false);
    base.shared.wayland_session = true;
    pump.pump_ui();
    EXPECT_EQ(field("wayland"), true);
    base.shared.sound_server_ok = true;
    pump.pump_ui();
    EXPECT_EQ(field("sound_server"), true);
}

TEST(PagePump, AnAnswerIsTakenEvenWhenThePageCannotRunItsScript) {
    PumpHost host;
    host.ready_page();
    host.page.failing = true;
    host.shared.runtime_error.with_lock([](auto &slot) { slot = "once"; });
    host.shared.copy_result.with_lock([](auto &slot) { slot = CopyResult{"c", true, "Copied"}; });
    EXPECT_EQ(host.pass().size(), 2u);
    host.page.failing = false;
    EXPECT_EQ(host.pass(), Scripts{}) << "an answer is delivered at most once";
}

TEST(PagePump, ConfigAnswersCarryExactlyTheSettingsMembersThePageEdits) {
    Config config;
    config.input_device.reset();
    const auto object = settings_page_object(config);
    std::vector<std::string> names;
    for (const auto &item : object.items())
        names.push_back(item.key());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "autostart", "correction_window_ms", "cue_sounds", "ignored_meeting_apps",
                         "input_device", "language", "live_caption", "min_record_ms", "model",
                         "onboarded", "overlay_style", "paste_insert", "send",
                         "smart_meeting_reminders", "talk", "talk_mode", "teach", "ui_lang"}));
    EXPECT_EQ(object["input_device"], "");
}

// Each page's dictionary save is answered from a slot of its own, so saves from both pages in one
// pass are both answered: the main page its own, and of the review's save the list it left (for
// the main page) and the answer to the review page's request.
TEST(PagePump, EachPageIsAnsweredFromItsOwnDictionarySlot) {
    const std::string revision(64, 'e');
    const struct {
        const char *name;
        bool main_saved;
        bool review_saved;
        Scripts main_page;
        Scripts review_page;
    } cases[] = {
        {"main only",
         true,
         false,
         {R"(window.quillsongDictionaryResult({"conflict":true,"msg":"m","ok":false,)"
          R"("request_id":7,"revision":null,"rules":null}))"},
         {}},
        {"review only",
         false,
         true,
         {R"(window.quillsongCorrectionResult({"changes":[],"msg":"Saved","ok":true,)"
          R"("revision":")" +
          revision + R"(","rules":[["a","b"]]}))"},
         {R"(window.quillsongReviewSaveResult({"conflict":false,"msg":"Saved","ok":true,)"
          R"("request_id":8000000000000001,"revision":")" +
          revision + R"(","rules":[["a","b"]]}))"}},
        {"both in one pass",
         true,
         true,
         {R"(window.quillsongDictionaryResult({"conflict":true,"msg":"m","ok":false,)"
          R"("request_id":7,"revision":null,"rules":null}))",
          R"(window.quillsongCorrectionResult({"changes":[],"msg":"Saved","ok":true,)"
          R"("revision":")" +
              revision + R"(","rules":[["a","b"]]}))"},
         {R"(window.quillsongReviewSaveResult({"conflict":false,"msg":"Saved","ok":true,)"
          R"("request_id":8000000000000001,"revision":")" +
          revision + R"(","rules":[["a","b"]]}))"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PumpHost host;
        host.ready_page();
        if (c.main_saved)
            host.shared.dictionary_result.with_lock(
                [&](auto &slot) { slot = DictionaryResult{"m", false, true, 7, "", {}}; });
        if (c.review_saved)
            host.shared.review_dictionary_result.with_lock([&](auto &slot) {
                slot = DictionaryResult{"Saved",          true,     false,
                                        8000000000000001, revision, {{"a", "b"}}};
            });
        EXPECT_EQ(host.pass(), c.main_page);
        EXPECT_EQ(host.review.take(), c.review_page);
    }
}

// The review popup waits for its own answer with a deadline: it is answered while the main page
// loads or has been released. The main page gets the lists the review and a learned correction
// left, in their order, once it is ready.
TEST(PagePump, TheReviewPageIsAnsweredWhileTheMainPageIsAwayAndCorrectionsWaitForIt) {
    const std::string revision(64, 'e');
    PumpHost host;
    enum class Away { NotLoaded, Reloading, Released };
    for (const Away away : {Away::NotLoaded, Away::Reloading, Away::Released}) {
        SCOPED_TRACE(static_cast<int>(away));
        if (away != Away::NotLoaded) {
            host.ready_page();
            if (away == Away::Reloading)
                host.pump.page_load_started();
            else
                host.pump.page_released();
        }
        host.shared.review_dictionary_result.with_lock([&](auto &slot) {
            slot = DictionaryResult{"Saved", true, false, 8, revision, {{"a", "b"}}};
        });
        EXPECT_EQ(host.pass(), Scripts{});
        EXPECT_EQ(host.review.take(),
                  Scripts{R"(window.quillsongReviewSaveResult({"conflict":false,"msg":"Saved",)"
                          R"("ok":true,"request_id":8,"revision":")" +
                          revision + R"(","rules":[["a","b"]]}))"});
        host.pump.correction_learned(R"({"learned":1})");
        EXPECT_EQ(host.pass(), Scripts{});
        if (away == Away::Released)
            host.pump.page_load_started();
        host.pump.page_reported_ready();
        const auto scripts = host.pass();
        ASSERT_EQ(scripts.size(), 4u);
        EXPECT_TRUE(scripts[0].starts_with("window.quillsongInit(")) << scripts[0];
        EXPECT_EQ(scripts[2], R"(window.quillsongCorrectionResult({"changes":[],"msg":"Saved",)"
                              R"("ok":true,"revision":")" +
                                  revision + R"(","rules":[["a","b"]]}))");
        EXPECT_EQ(scripts[3], R"(window.quillsongCorrectionResult({"learned":1}))");
        EXPECT_EQ(host.review.take(), Scripts{});
        EXPECT_EQ(host.pass(), Scripts{host.fresh_dictionary()});
    }
}

bool is_init(const std::string &script) {
    return script.starts_with("window.quillsongInit(");
}

// An init that threw leaves the page without its settings for the whole load: the next pass sends
// it again, with the status, a bounded number of times; a failure reported from an earlier load
// starts nothing in the new one.
TEST(PagePump, AnInitThatThrewIsSentAgainAFewTimesInItsLoad) {
    PumpHost host;
    testing::LogCapture log;
    host.page.throwing_call = "window.quillsongInit";
    host.pump.page_reported_ready();
    for (int attempt = 1; attempt <= PagePump::init_attempt_limit; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto scripts = host.pass();
        ASSERT_EQ(scripts.size(), 2u);
        EXPECT_TRUE(is_init(scripts[0])) << scripts[0];
        EXPECT_EQ(scripts[1], idle_status);
        // Only the rules read for it follow: the init is not sent again before the page reports.
        EXPECT_EQ(host.pass(), Scripts{host.fresh_dictionary()});
        ASSERT_EQ(host.page.report_failures(), 1u);
    }
    EXPECT_EQ(host.pass(), Scripts{}) << "the pump gives up on this load";
    EXPECT_NE(log.text().find("init failed 3 times"), std::string::npos) << log.text();
    // A page without its settings has none of its own controls wired: the host must not rely on
    // them (its close button).
    EXPECT_FALSE(host.pump.page_ready());
    // Nor do the passes keep coming for it.
    EXPECT_FALSE(host.pump.page_settling());

    // A new load starts with its own attempts; the report of the old load's init comes late.
    host.pump.page_load_started();
    host.pump.page_reported_ready();
    ASSERT_TRUE(is_init(host.pass().at(0)));
    EXPECT_TRUE(host.pump.page_ready());
    host.pump.page_load_started();
    host.pump.page_reported_ready();
    host.page.throwing_call.clear();
    ASSERT_TRUE(is_init(host.pass().at(0)));
    ASSERT_EQ(host.page.report_failures(), 1u);
    EXPECT_EQ(host.pass(), Scripts{host.fresh_dictionary()});

    // An init that succeeds on its second attempt is not sent a third time.
    host.page.throwing_call = "window.quillsongInit";
    host.pump.page_reported_ready();
    ASSERT_TRUE(is_init(host.pass().at(0)));
    host.page.throwing_call.clear();
    ASSERT_EQ(host.page.report_failures(), 1u);
    ASSERT_TRUE(is_init(host.pass().at(0)));
    EXPECT_EQ(host.page.report_failures(), 0u);
    EXPECT_EQ(host.pass(), Scripts{host.fresh_dictionary()});
    EXPECT_TRUE(host.pump.page_ready());
}

// The answers of the pass whose init threw reached a page without its settings: they follow the
// next init, and are dropped with the load once the pump gives up on it.
TEST(PagePump, AnswersOfThePassWhoseInitThrewFollowTheNextInit) {
    PumpHost host;
    testing::LogCapture log;
    host.page.throwing_call = "window.quillsongInit";
    host.pump.page_reported_ready();
    const std::string saved = R"(window.quillsongSettingsResult(true, "Saved"))";
    const std::string error = R"(window.quillsongRuntimeError("Could not open the folder."))";
    host.shared.settings_result.with_lock([](auto &slot) { slot = SettingsResult{true, "Saved"}; });
    auto scripts = host.pass();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[2], saved);
    ASSERT_EQ(host.page.report_failures(), 1u);

    // The second init throws too; an answer that came meanwhile follows the older one.
    host.shared.runtime_error.with_lock([](auto &slot) { slot = "Could not open the folder."; });
    scripts = host.pass();
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_TRUE(is_init(scripts[0])) << scripts[0];
    EXPECT_EQ(scripts[1], idle_status);
    EXPECT_EQ(scripts[2], saved);
    EXPECT_EQ(scripts[3], error);
    EXPECT_EQ(host.pass(), Scripts{host.fresh_dictionary()})
        << "nothing twice before the page reports";

    // The third init runs: its answers are not given again.
    host.page.throwing_call.clear();
    ASSERT_EQ(host.page.report_failures(), 1u);
    scripts = host.pass();
    EXPECT_EQ(scripts, (Scripts{scripts.at(0), idle_status, saved, error}));
    EXPECT_TRUE(is_init(scripts[0])) << scripts[0];
    EXPECT_EQ(host.page.report_failures(), 0u);
    EXPECT_EQ(host.pass(), Scripts{host.fresh_dictionary()});

    // A load the pump gives up on drops them.
    host.page.throwing_call = "window.quillsongInit";
    host.pump.page_reported_ready();
    host.shared.settings_result.with_lock([](auto &slot) { slot = SettingsResult{true, "Saved"}; });
    for (int attempt = 1; attempt <= PagePump::init_attempt_limit; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(host.pass().back(), saved);
        ASSERT_EQ(host.page.report_failures(), 1u);
    }
    EXPECT_EQ(host.pass(), Scripts{});
    EXPECT_NE(log.text().find("answers given to it dropped: 1"), std::string::npos) << log.text();
}

// A capture answer the page threw on is the control the user pressed: it is delivered again,
// before answers that came later, and dropped after a bounded number of attempts.
TEST(PagePump, ACaptureAnswerThePageThrewOnIsDeliveredAgain) {
    PumpHost host;
    host.ready_page();
    host.page.throwing_call = "window.quillsongCaptured";
    host.ports.capture.start_for("talk", std::chrono::seconds(60));
    ASSERT_TRUE(host.ports.capture.answer("key:F13"));
    const std::string talk = R"(window.quillsongCaptured("talk", "key:F13"))";
    EXPECT_EQ(host.pass(), Scripts{talk});
    ASSERT_EQ(host.page.report_failures(), 1u);
    host.ports.capture.start_for("send", std::chrono::seconds(60));
    ASSERT_TRUE(host.ports.capture.answer("key:F14"));
    const std::string send = R"(window.quillsongCaptured("send", "key:F14"))";
    EXPECT_EQ(host.pass(), (Scripts{talk, send}));
    // The send answer arrives; the talk answer throws a second and a third time.
    host.page.held_failures.pop_back();
    ASSERT_EQ(host.page.report_failures(), 1u);
    EXPECT_EQ(host.pass(), Scripts{talk});
    ASSERT_EQ(host.page.report_failures(), 1u);
    EXPECT_EQ(host.pass(), Scripts{}) << "dropped after its last attempt";
}

TEST(PagePump, AnUpdateDownloadHidesTheModelDownload) {
    PumpHost host;
    host.ready_page();
    host.shared.model_download.with_lock([](auto &slot) {
        slot = DownloadProgress{"model", 10, 1, 10};
    });
    host.shared.update_download.with_lock([](auto &slot) {
        slot = DownloadProgress{"update", std::numeric_limits<double>::infinity(), 2, 20};
    });
    const auto status = build_status(host.shared, host.ports.meetings);
    EXPECT_EQ(status["download"],
              Json({{"label", "update"}, {"pct", nullptr}, {"done", 2.0}, {"total", 20.0}}));
}

// The debug log says what the page was shown of an update, in the records the end-to-end
// scenarios read: the offer once per change, and each result with its outcome and words.
TEST(PagePump, TheUpdateOfferAndResultThePageWasGivenAreLogged) {
    testing::LogCapture log;
    PumpHost host;
    host.ready_page();
    const auto offer = [&](std::optional<UpdateOffer> offered) {
        host.shared.update_offer.with_lock([&](auto &slot) { slot = std::move(offered); });
    };
    offer(UpdateOffer{"1.2.2", "https://example.invalid/Quillsong-1.2.2.tar.xz", "notes\nmore",
                      std::string(64, 'a'), 10});
    (void)host.pass();
    (void)host.pass();
    host.shared.update_result.with_lock([](auto &slot) {
        slot = UpdateResult{false, "Update failed: the update disk image signature is invalid."};
    });
    (void)host.pass();
    offer(std::nullopt);
    host.shared.update_result.with_lock([](auto &slot) {
        slot = UpdateResult{true, "Update installed."};
    });
    (void)host.pass();

    const std::string text = log.text();
    EXPECT_EQ(testing::update_offers_shown(text),
              (std::vector<std::string>{"none", R"("1.2.2")", "none"}));
    const auto results = testing::update_results_shown(text);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].message, "Update failed: the update disk image signature is invalid.");
    EXPECT_TRUE(results[1].ok);
    EXPECT_EQ(results[1].message, "Update installed.");
}

// The debug log says what the meetings panel was given, in the records the end-to-end scenarios
// read: the meetings by id and state, what a search found, what is open and what the user was
// told; never a title, a speaker's name or a line of what was said. Each publish is recorded once.
TEST(PagePump, TheMeetingsThePanelWasGivenAreLoggedWithoutTheirText) {
    testing::LogCapture log;
    PumpHost host;
    host.ready_page();
    auto &meetings = host.ports.meetings;
    meetings.published_version = 1;
    meetings.published = Json::parse(R"({
        "ready": true, "active": true, "phase": "recording",
        "meetings": [{"id": "1765700000000-1-1", "title": "Secret budget", "status": "completed"},
                     {"id": "1765700000000-1-2", "title": "Launch", "status": "recording"}],
        "search": [{"id": "1765700000000-1-1", "title": "Secret budget",
                    "excerpt": "the secret figure"}],
        "detail": {"id": "1765700000000-1-2", "title": "Launch", "status": "recording",
                   "speakers": [{"id": "mic", "label": "Alice", "source": "microphone"}],
                   "segments": [{"id": 1, "text": "the secret figure"},
                                {"id": 2, "text": "ship it"}]},
        "notice": "Meeting renamed.", "error": null})");
    (void)host.pass();
    (void)host.pass();
    meetings.published_version = 2;
    meetings.published = Json::parse(R"({"ready": false, "active": false, "meetings": [],
        "detail": null, "search": [], "error": "Could not open local meetings: gone",
        "notice": null})");
    (void)host.pass();

    const std::string text = log.text();
    const auto shown = testing::meetings_shown(text);
    ASSERT_EQ(shown.size(), 2u) << text;
    EXPECT_EQ(shown[0], Json::parse(R"({"active": true, "phase": "recording",
        "meetings": [{"id": "1765700000000-1-1", "status": "completed"},
                     {"id": "1765700000000-1-2", "status": "recording"}],
        "search": ["1765700000000-1-1"],
        "detail": {"id": "1765700000000-1-2", "status": "recording", "speakers": 1, "lines": 2},
        "notice": "Meeting renamed.", "error": null})"));
    EXPECT_EQ(shown[1], Json::parse(R"({"active": false, "phase": null, "meetings": [],
        "search": [], "detail": null, "notice": null,
        "error": "Could not open local meetings: gone"})"));
    for (const char *said : {"Secret budget", "Launch\"", "secret figure", "Alice", "ship it"})
        EXPECT_EQ(text.find(said), std::string::npos) << said;
}

// A failed model reaches the page in words with the seconds until the automatic retry, rounded
// up, and none for a model no retry can help.
TEST(PagePump, AFailedModelShowsItsTextAndTheTimeToItsRetry) {
    PumpHost host;
    const auto failure_of = [&] {
        return build_status(host.shared, host.ports.meetings)["model_failure"];
    };
    EXPECT_EQ(failure_of(), nullptr);
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::optional<std::chrono::steady_clock::time_point> retry_at;
        bool retryable;
        std::vector<Json> retry_in;
    };
    const Case cases[] = {
        // Rounded up: 29.5 s left reads 30 (29 only when the test itself took half a second).
        {now + std::chrono::milliseconds(29'500), true, {30, 29}},
        {now - std::chrono::seconds(3), true, {0}},
        {std::nullopt, false, {nullptr}},
    };
    for (const Case &c : cases) {
        host.shared.model_failure.with_lock([&](auto &slot) {
            slot = ModelFailure{"Quillsong could not reach the model server; check the connection.",
                                c.retry_at, c.retryable, 7};
        });
        const Json failure = failure_of();
        EXPECT_EQ(failure["sequence"], 7);
        EXPECT_EQ(failure["text"],
                  "Quillsong could not reach the model server; check the connection.");
        EXPECT_EQ(failure["retryable"], c.retryable);
        EXPECT_NE(std::find(c.retry_in.begin(), c.retry_in.end(), failure["retry_in_s"]),
                  c.retry_in.end())
            << failure.dump();
    }
}

// A reloaded page, and the page of a view made again after the hidden window's was released,
// start from the state of now. While no view exists, nothing counts as settling: the loop must
// not keep passing for a page that only comes when the window is shown.
TEST(PagePump, AReloadedPageGetsTheStatusMeetingsAndSettingsNowInForce) {
    struct Case {
        const char *name;
        void (PagePump::*gone)();
        bool settling;
    };
    for (const Case &c : {Case{"reloaded", &PagePump::page_load_started, true},
                          Case{"released", &PagePump::page_released, false}}) {
        SCOPED_TRACE(c.name);
        PumpHost host;
        host.ports.meetings.published_version = 1;
        host.ports.meetings.published = {{"ready", false}};
        host.ready_page();
        EXPECT_EQ(host.pass(), Scripts{});
        // The user closed the window and was told it stays in the tray.
        host.pump.tray_note_given();

        // Settings saved during the run must reach a reloaded page, or its next save would put
        // the settings of the start of the run back.
        host.settings.with_lock([](Config &config) { config.cue_sounds = false; });
        (host.pump.*c.gone)();
        host.shared.settings_result.with_lock([](auto &slot) {
            slot = SettingsResult{true, "Saved"};
        });
        EXPECT_EQ(host.pass(), Scripts{}) << "held while no page can take it";
        EXPECT_EQ(host.pump.page_settling(), c.settling);
        EXPECT_FALSE(host.pump.page_ready());
        host.pump.page_load_started();
        EXPECT_EQ(host.pass(), Scripts{});
        host.pump.page_reported_ready();
        const auto scripts = host.pass();
        ASSERT_EQ(scripts.size(), 4u);
        const auto init = Json::parse(
            scripts[0].substr(std::string("window.quillsongInit(").size(), scripts[0].size() - 22));
        EXPECT_EQ(init["cue_sounds"], false);
        EXPECT_EQ(init["tray_note_given"], true);
        EXPECT_EQ(scripts[1], idle_status);
        EXPECT_EQ(scripts[2], R"(window.quillsongMeetings({"ready":false}))");
        EXPECT_EQ(scripts[3], R"(window.quillsongSettingsResult(true, "Saved"))");
    }
}

TEST(PagePumpThreads, TheInitWaitsWhileASaveHoldsTheSettings) {
    PumpHost host;
    host.pump.page_reported_ready();
    std::promise<void> held;
    std::promise<void> release;
    std::thread saver([&] {
        host.settings.with_lock([&](Config &) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    EXPECT_EQ(host.pass(), Scripts{});
    EXPECT_FALSE(host.pump.page_ready());
    EXPECT_TRUE(host.pump.page_settling());
    release.set_value();
    saver.join();
    const auto scripts = host.pass();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_TRUE(scripts[0].starts_with("window.quillsongInit("));
    EXPECT_TRUE(host.pump.page_ready());
}

// A list or a walk held at a gate until the test opens it, or for 20 s at most: a pass that waits
// for it delivers late rather than never.
class Gate {
public:
    void open() { m_open.set_value(); }
    void wait() const { m_opened.wait_for(std::chrono::seconds(20)); }

private:
    std::promise<void> m_open;
    std::shared_future<void> m_opened = m_open.get_future().share();
};

class GatedMicrophones final : public MicrophoneList {
public:
    std::vector<MicrophoneChoice> list() override {
        gate.wait();
        return devices;
    }
    Gate gate;
    std::vector<MicrophoneChoice> devices;
};

// The sound server may take seconds to list the microphones and the data folder may be large: the
// page is initialised at once with what was measured before, and the measures follow, as do the
// rules read from their file.
TEST(PagePumpThreads, TheInitGoesOutBeforeTheMicrophonesAndTheDataSize) {
    // Declared before the host, which joins the workers that wait on them.
    GatedMicrophones microphones;
    microphones.devices = {{"alsa_input.usb", "USB Microphone", "USB"}};
    Gate walk;
    PumpHost base;
    testing::RecordingScriptSink page;
    base.settings.with_lock([](Config &config) { config.input_device = "USB"; });
    PumpContext context = base.context_for(page, microphones);
    context.data_megabytes = [&walk](const std::filesystem::path &,
                                     const std::atomic<bool> *) -> std::uint64_t {
        walk.wait();
        return 42;
    };
    auto pump = std::make_unique<PagePump>(std::move(context));
    const auto init_of = init_object;
    const auto passes = [&](int count) {
        Scripts all;
        for (int i = 0; i < count; ++i) {
            pump->pump_ui();
            for (auto &script : page.take())
                all.push_back(std::move(script));
        }
        return all;
    };

    pump->page_reported_ready();
    auto scripts = passes(1);
    ASSERT_EQ(scripts.size(), 2u);
    auto init = init_of(scripts[0]);
    EXPECT_EQ(init["devices"], Json::array());
    EXPECT_EQ(init["data_mb"], 0);
    EXPECT_EQ(init["input_device"], "USB");
    EXPECT_TRUE(init["dict_revision"].is_null());
    EXPECT_TRUE(pump->page_ready());

    // Each read reaches the page on its own, as soon as it is in: the rules at once, then each
    // measure once its gate opens.
    const std::string devices_script =
        R"(window.quillsongDevices([{"label":"USB Microphone","legacy_name":"USB",)"
        R"("selector":"alsa_input.usb"}], "alsa_input.usb"))";
    struct Step {
        Gate *gate;
        std::string script;
    };
    for (const Step &step :
         {Step{nullptr, base.fresh_dictionary()}, Step{&microphones.gate, devices_script},
          Step{&walk, "window.quillsongDataSize(42)"}}) {
        SCOPED_TRACE(step.script);
        if (step.gate != nullptr)
            step.gate->open();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Scripts got;
        while (got.empty() && std::chrono::steady_clock::now() < deadline) {
            got = passes(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(got, Scripts{step.script});
        if (step.gate == nullptr) {
            EXPECT_EQ(passes(3), Scripts{}) << "nothing more while both measures wait";
        }
    }

    // A reloaded page starts from the values measured last; a measure that did not change is not
    // sent again.
    pump->page_load_started();
    pump->page_reported_ready();
    scripts = passes(1);
    ASSERT_FALSE(scripts.empty());
    init = init_of(scripts[0]);
    EXPECT_EQ(init["devices"].size(), 1u);
    EXPECT_EQ(init["data_mb"], 42);
    EXPECT_EQ(init["input_device"], "alsa_input.usb");
    base.join_ipc_workers();
    EXPECT_EQ(passes(1), Scripts{base.fresh_dictionary()});
    pump.reset();
}

class MicrophonesFailingOnce final : public MicrophoneList {
public:
    std::vector<MicrophoneChoice> list() override {
        if (m_calls++ == 0)
            throw std::runtime_error("the sound server went away");
        return {{"alsa_input.usb", "USB Microphone", "USB"}};
    }

private:
    int m_calls = 0;
};

// The page's reads wait while every page worker is taken, saying so once each rather than on
// every pass; a read that throws is said and read again for the next init, not taken for running
// still.
TEST(PagePumpThreads, AReadThatWaitsOrThrowsIsSaidOnceAndReadAgainLater) {
    MicrophonesFailingOnce microphones;
    Gate busy;
    PumpHost base;
    testing::LogCapture log;
    testing::RecordingScriptSink page;
    PagePump pump{base.context_for(page, microphones)};
    for (std::size_t i = 0; i < WorkerPools::ipc_pool_limit; ++i)
        ASSERT_TRUE(
            spawn_ipc_worker(base.shared, std::string(ipc_thread_name), [&busy] { busy.wait(); }));
    pump.page_reported_ready();
    for (int i = 0; i < 4; ++i)
        pump.pump_ui();
    const auto scripts = page.take();
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts[0].starts_with("window.quillsongInit(")) << scripts[0];
    const auto said = [&](std::string_view what) {
        const std::string text = log.text();
        const std::string needle = fmt::format("settings page: {} waits for a page worker", what);
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    };
    for (const char *what : {"the microphone list", "the data folder's size", "the dictionary"})
        EXPECT_EQ(said(what), 1u) << what << "\n" << log.text();

    // Once workers are free the reads run; the list throws and the page keeps what it has.
    busy.open();
    base.join_ipc_workers();
    pump.pump_ui();
    base.join_ipc_workers();
    pump.pump_ui();
    EXPECT_EQ(page.take(), Scripts{base.fresh_dictionary()});
    EXPECT_TRUE(log.has("WARN", "settings page: the microphone list failed: the sound server "
                                "went away"))
        << log.text();

    // The next init lists again, and the list reaches the page.
    pump.page_load_started();
    pump.page_reported_ready();
    pump.pump_ui();
    base.join_ipc_workers();
    (void)page.take();
    pump.pump_ui();
    const std::string devices =
        R"(window.quillsongDevices([{"label":"USB Microphone","legacy_name":"USB",)"
        R"("selector":"alsa_input.usb"}], ""))";
    EXPECT_EQ(page.take(), (Scripts{base.fresh_dictionary(), devices}));
    base.join_ipc_workers();
}

// A rules read that throws (here when the file is opened, which the notice for an unusable
// file does again) still ends: the page is told why, and the next init reads the rules again.
TEST(PagePumpThreads, ARulesReadThatThrowsIsToldToThePageAndReadAgainAtTheNextInit) {
    PumpHost host;
    testing::LogCapture log;
    const auto rules_calls = [](const Scripts &scripts) {
        Scripts calls;
        std::ranges::copy_if(scripts, std::back_inserter(calls), [](const std::string &script) {
            return script.starts_with("window.quillsongDict(");
        });
        return calls;
    };
    {
        sys::ScopedFaultHook hook(
            [](sys::Call, std::string_view subject) -> std::optional<sys::Fault> {
                if (subject.ends_with(rules_file_name))
                    throw std::runtime_error("the disk went away");
                return std::nullopt;
            });
        host.pump.page_reported_ready();
        EXPECT_EQ(rules_calls(host.pass()), Scripts{});
        EXPECT_EQ(rules_calls(host.pass()),
                  Scripts{R"(window.quillsongDict([], null, "the dictionary could not be read: )"
                          R"(the disk went away"))"});
    }
    EXPECT_TRUE(log.has("WARN", "settings page: the dictionary failed: the disk went away"))
        << log.text();
    host.pump.page_load_started();
    host.pump.page_reported_ready();
    EXPECT_EQ(rules_calls(host.pass()), Scripts{});
    EXPECT_EQ(rules_calls(host.pass()), Scripts{host.fresh_dictionary()});
}

// A rules read that began before the page loaded again may be older than what the page saved
// in between: it is not sent, and the rules reach the new page once, from a read of their own.
TEST(PagePumpThreads, ARulesReadFromBeforeTheLatestInitIsNotSent) {
    PumpHost host;
    Gate gate;
    std::atomic<int> rules_calls{0};
    sys::ScopedFaultHook hook(
        [&](sys::Call, std::string_view subject) -> std::optional<sys::Fault> {
            if (subject.ends_with(rules_file_name) && rules_calls++ == 0)
                gate.wait();
            return std::nullopt;
        });
    const auto rules_sent = [](const Scripts &scripts) {
        return std::ranges::count_if(scripts, [](const std::string &script) {
            return script.starts_with("window.quillsongDict(");
        });
    };
    host.pump.page_reported_ready();
    host.pump.pump_ui();
    host.pump.page_load_started();
    host.pump.page_reported_ready();
    host.pump.pump_ui();
    gate.open();
    Scripts scripts = host.page.take();
    for (int i = 0; i < 4; ++i) {
        host.join_ipc_workers();
        host.pump.pump_ui();
    }
    host.join_ipc_workers();
    std::ranges::copy(host.page.take(), std::back_inserter(scripts));
    EXPECT_EQ(rules_sent(scripts), 1) << ::testing::PrintToString(scripts);
    EXPECT_GE(rules_calls.load(), 2) << "the rules were read again for the new page";
    EXPECT_EQ(std::ranges::count(scripts, host.fresh_dictionary()), 1);
}

// What is still being read (here the microphone list) when the pump gives up on the page's init
// is not sent to that page, which has no settings to show it in.
TEST(PagePumpThreads, WhatIsReadForAnInitThatWasGivenUpIsNotSent) {
    GatedMicrophones microphones;
    microphones.devices = {{"alsa_input.usb", "USB Microphone", "USB"}};
    PumpHost base;
    testing::RecordingScriptSink page;
    PagePump pump{base.context_for(page, microphones)};
    page.throwing_call = "window.quillsongInit";
    pump.page_reported_ready();
    for (int attempt = 1; attempt <= PagePump::init_attempt_limit; ++attempt) {
        SCOPED_TRACE(attempt);
        pump.pump_ui();
        ASSERT_EQ(page.report_failures(), 1u);
    }
    pump.pump_ui();
    ASSERT_FALSE(pump.page_ready());
    (void)page.take();
    microphones.gate.open();
    base.join_ipc_workers();
    pump.pump_ui();
    pump.pump_ui();
    EXPECT_EQ(page.take(), Scripts{});
}

TEST(PagePumpThreads, AThrowingWorkerIsReportedOnceAndARunningOneIsLeftAlone) {
    PumpHost host;
    testing::LogCapture log;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto teach = spawn_thread("quillsong-teach", [released] { released.wait(); });
    ASSERT_TRUE(teach);
    host.shared.teach_workers.with_lock(
        [&](std::vector<WorkerThread> &workers) { workers.push_back(std::move(*teach)); });
    ASSERT_TRUE(spawn_ipc_worker(host.shared, std::string(ipc_thread_name),
                                 [] { throw std::runtime_error("lost"); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (live_workers(host.shared.ipc_workers) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        host.pump.pump_ui();
    host.pump.pump_ui();
    EXPECT_EQ(live_workers(host.shared.teach_workers), 1u);
    const auto text = log.text();
    const std::string record = "quillsong_app] IPC service worker panicked\n";
    ASSERT_NE(text.find(record), std::string::npos);
    EXPECT_EQ(text.find(record, text.find(record) + 1), std::string::npos);
    release.set_value();
    reap_workers(host.shared);
    for (auto &worker : host.shared.teach_workers.with_lock(
             [](auto &workers) { return std::exchange(workers, {}); }))
        worker.join();
}

} // namespace
} // namespace quillsong
