#include "app/engine/engine_worker.h"
#include "app/tests/engine_worker_rig.h"
#include "app/usage_totals.h"
#include "core/log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quillsong;
using namespace quillsong::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto idle = static_cast<std::uint8_t>(OverlayPhase::Idle);
constexpr auto recording = static_cast<std::uint8_t>(OverlayPhase::Recording);
constexpr auto transcribing = static_cast<std::uint8_t>(OverlayPhase::Transcribing);
constexpr auto learning = static_cast<std::uint8_t>(OverlayPhase::Learning);

std::uint64_t dictations(AppShared &shared) {
    return shared.totals.with_lock([](const Totals &t) { return t.dictations; });
}

// Index of the first log entry equal to entry, or the log's size.
std::size_t position(const std::vector<std::string> &log, const std::string &entry) {
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
}

} // namespace

TEST(EngineWorkerThreads, DictationRunsFromPressToDeliveryAndIsRecorded) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    EXPECT_EQ(rig.status(), "Fake model");
    EXPECT_TRUE(rig.shared->model_loaded);

    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return rig.phase() == recording; }));
    EXPECT_TRUE(rig.shared->recording);
    ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return dictations(*rig.shared) == 1; }));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));

    EXPECT_EQ(rig.last_transcript(), "hello world");
    EXPECT_FALSE(rig.shared->recording);
    EXPECT_EQ(rig.phase(), idle);
    const auto log = rig.probe->log();
    const std::vector<std::string> road = {"cue.start",         "injector.begin", "audio.start",
                                           "cue.stop",          "audio.stop",     "asr.transcribe",
                                           "inject hello world"};
    std::size_t at = 0;
    for (const std::string &step : road) {
        const auto found =
            std::find(log.begin() + static_cast<std::ptrdiff_t>(at), log.end(), step);
        ASSERT_NE(found, log.end()) << "missing or out of order: " << step;
        at = static_cast<std::size_t>(found - log.begin());
    }
    // Disarmed when the recording started, armed with the delivered text afterwards.
    const auto armings = rig.monitor->armings();
    ASSERT_EQ(armings.size(), 2u);
    EXPECT_EQ(armings[0].text, "");
    EXPECT_EQ(armings[0].window, 0ms);
    EXPECT_EQ(armings[1].text, "hello world");
    EXPECT_EQ(armings[1].window, std::chrono::milliseconds(Config{}.correction_window_ms));
    EXPECT_EQ(rig.shared->history.with_lock([](auto &h) { return h.front().text; }), "hello world");
}

TEST(EngineWorkerThreads, FailedStartPlaysBothCuesAndReopensTheMicrophone) {
    WorkerRig rig;
    rig.probe->fail_next_start(QuillsongError::audio("stream refused"));
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    const auto notice = rig.wait_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice,
              "Quillsong could not complete that action: audio device error: stream refused");
    const auto log = rig.probe->log();
    EXPECT_LT(position(log, "cue.start"), position(log, "audio.start"));
    EXPECT_LT(position(log, "audio.start"), position(log, "cue.stop"));
    EXPECT_LT(position(log, "cue.stop"), log.size());
    EXPECT_FALSE(rig.shared->recording);
    EXPECT_EQ(rig.phase(), idle);
    // The microphone counts as failed, so the tick opens it again.
    ASSERT_TRUE(rig.probe->wait_for("microphone.open default", 2));
    EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
}

TEST(EngineWorkerThreads, FinishingReleaseDropsPressesAndHonoursQuitAfterIt) {
    log::CaptureRecords records;
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    auto finish_on_hold = [&] {
        ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
        ASSERT_TRUE(rig.eventually([&] { return rig.shared->recording.load(); }));
        rig.probe->close_gate("asr.transcribe");
        ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key)));
        ASSERT_TRUE(rig.probe->wait_for("asr.transcribe", dictations(*rig.shared) + 1));
        EXPECT_EQ(rig.phase(), transcribing);
        EXPECT_FALSE(rig.shared->ready->load());
    };

    finish_on_hold();
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.send(TriggerEvent::send_tapped(rig_key)));
    rig.probe->open_gate("asr.transcribe");
    ASSERT_TRUE(rig.eventually([&] { return dictations(*rig.shared) == 1; }));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    EXPECT_TRUE(records.contains(log::Level::Debug,
                                 "discarding action queued while runtime was busy: TalkPressed"));
    EXPECT_TRUE(records.contains(log::Level::Debug,
                                 "discarding action queued while runtime was busy: SendTapped"));
    EXPECT_EQ(rig.probe->count("enter"), 0);
    EXPECT_FALSE(rig.shared->recording);

    // A Quit queued behind the finish ends the worker once the finish was recorded.
    finish_on_hold();
    ASSERT_TRUE(rig.send(TriggerEvent::quit()));
    rig.probe->open_gate("asr.transcribe");
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.probe->count("inject hello world"), 2);
    EXPECT_EQ(rig.probe->count("audio.start"), 2);
    EXPECT_EQ(dictations(*rig.shared), 2u);
    EXPECT_FALSE(rig.shared->ready->load());
}

// A press taken at the start of a pass must not be handled after its own release, which a busy
// step of the same pass (here a model reload) takes off the bus.
TEST(EngineWorkerThreads, PendingPressIsNeverHandledAfterItsRelease) {
    // Only the reload asked for below runs.
    auto timings = fast_timings();
    timings.model_retry.fill(std::chrono::hours(1));
    WorkerRig rig(ready_config(), timings);
    rig.probe->script_model(fail(ModelPrepareError::fatal("no model files")));
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.status() == "Model error: no model files"; }));

    // Hold the worker inside a send so that press and release queue up together.
    rig.probe->close_gate("enter");
    ASSERT_TRUE(rig.send(TriggerEvent::send_tapped(rig_key)));
    ASSERT_TRUE(rig.probe->wait_for("enter"));
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key)));
    rig.shared->model_reload_requested = true;
    rig.probe->open_gate("enter");

    ASSERT_TRUE(rig.probe->wait_for("prepare en", 2));
    // A meeting segment is served only once the worker is idle with nothing queued.
    auto reply = rig.request_segment();
    EXPECT_TRUE(reply.recv_timeout(rig_deadline))
        << fmt::format("{}", fmt::join(rig.probe->log(), ", "));
    EXPECT_FALSE(rig.shared->recording);
    EXPECT_EQ(rig.probe->count("audio.start"), 0);
}

TEST(EngineWorkerThreads, StartupModelFailureIsRetriedUntilItWorks) {
    log::CaptureRecords records;
    // The first retry waits long enough for the failed state to be looked at.
    auto timings = fast_timings();
    timings.model_retry[0] = 1s;
    WorkerRig rig(ready_config(), timings);
    rig.probe->script_model(fail(ModelPrepareError::fatal("download failed")));
    rig.probe->script_model(fail(ModelPrepareError::fatal("still failing")));
    rig.probe->script_model(fail(ModelPrepareError::no_progress("lock busy")));
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.status() == "Model error: download failed"; }));
    EXPECT_EQ(rig.wait_notice(), "The speech model is not ready yet: download failed");
    EXPECT_FALSE(rig.shared->model_loaded);
    EXPECT_FALSE(rig.shared->ready->load());

    // Meetings are refused while no model is prepared.
    auto reply = rig.request_segment();
    auto answer = reply.recv_timeout(rig_deadline);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::unexpected(std::string("The local speech model is not ready.")));

    ASSERT_TRUE(rig.eventually([&] { return rig.shared->model_loaded.load(); }));
    EXPECT_EQ(rig.status(), "Fake model");
    EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    EXPECT_EQ(rig.probe->count("prepare en"), 4);
    EXPECT_TRUE(records.contains(log::Level::Error, "model reload failed: still failing"));
    EXPECT_TRUE(records.contains(log::Level::Info, "speech model recovered -> Fake model"));
    EXPECT_FALSE(rig.shared->model_download.with_lock([](auto &p) { return p; }));
}

TEST(EngineWorkerThreads, RetryDelaysGrowAfterEachFailure) {
    WorkerRig rig;
    for (int i = 0; i < 4; ++i)
        rig.probe->script_model(fail(ModelPrepareError::fatal("broken")));
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->model_loaded.load(); }));
    const auto attempts = rig.probe->times_of("prepare en");
    ASSERT_EQ(attempts.size(), 5u);
    // The gaps are at least the scheduled delays of 40, 80 and 160 ms.
    const auto timings = fast_timings();
    for (std::size_t i = 1; i < attempts.size(); ++i)
        EXPECT_GE(attempts[i] - attempts[i - 1], timings.model_retry[i - 1]) << "gap " << i;
}

// A model whose checksum this build does not know fails the same way every time: no retry is
// scheduled for it, whether it failed at start-up or on a retry of another failure.
TEST(EngineWorkerThreads, AModelThisBuildCannotInstallIsNotRetried) {
    const ModelPrepareError unknown = ModelPrepareError::unavailable(
        "this build cannot install model sensevoice: the checksum of tokens.txt is not known");
    const struct {
        std::string name;
        std::vector<ModelPrepareError> script;
    } cases[] = {
        {"at start-up", {unknown}},
        {"on a retry", {ModelPrepareError::fatal("download failed"), unknown}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRig rig;
        for (const ModelPrepareError &error : c.script)
            rig.probe->script_model(fail(error));
        rig.start();
        ASSERT_TRUE(rig.probe->wait_for("prepare en", static_cast<int>(c.script.size())));
        ASSERT_TRUE(rig.eventually([&] {
            return rig.status() == "Model error: this build cannot install model sensevoice: the "
                                   "checksum of tokens.txt is not known";
        }));
        // Longer than every scheduled delay together (40 + 80 + 160 + 320 + 640 ms).
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(rig.probe->count("prepare en"), static_cast<int>(c.script.size()));
        EXPECT_FALSE(rig.shared->ready->load());
    }
}

TEST(EngineWorkerThreads, WaitsForOnboardingBeforePreparing) {
    Config config = ready_config();
    config.onboarded = false;
    WorkerRig rig(config);
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.status() == "Choose a language to begin…"; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.probe->count("prepare en"), 0);

    config.onboarded = true;
    config.language = "de";
    rig.shared->runtime.with_lock([&](RuntimeState &runtime) {
        rig.settings->with_lock([&](Config &c) { c = config; });
        ++runtime.config_generation;
    });
    rig.shared->onboarded = true;
    ASSERT_TRUE(rig.probe->wait_for("prepare de"));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
}

TEST(EngineWorkerThreads, QuitCancelsTheStartupPreparation) {
    WorkerRig rig;
    rig.probe->close_gate("prepare en");
    rig.start();
    ASSERT_TRUE(rig.probe->wait_for("prepare en"));
    stop_engine_work(*rig.shared);
    ASSERT_TRUE(rig.ended());
    EXPECT_FALSE(rig.shared->runtime.with_lock(
        [](const RuntimeState &r) { return r.pending_model_preparation.has_value(); }));
    EXPECT_FALSE(rig.shared->ready->load());
}

TEST(EngineWorkerThreads, MeetingSegmentsWaitForIdleAndTheirDelay) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());

    // Idle: served, but not before it waited its delay.
    const auto sent = std::chrono::steady_clock::now();
    auto idle_reply = rig.request_segment();
    auto idle_answer = idle_reply.recv_timeout(rig_deadline);
    ASSERT_TRUE(idle_answer);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, fast_timings().segment_delay);
    EXPECT_EQ(*idle_answer, MeetingSegmentReply("hello world"));

    // Recording: left in its channel until the recording has ended.
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->recording.load(); }));
    auto busy_reply = rig.request_segment();
    EXPECT_EQ(busy_reply.recv_timeout(150ms).error(), RecvError::Timeout);
    rig.probe->set_transcript("after the dictation");
    ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key)));
    auto busy_answer = busy_reply.recv_timeout(rig_deadline);
    ASSERT_TRUE(busy_answer);
    EXPECT_EQ(*busy_answer, MeetingSegmentReply("after the dictation"));
    // The dictation's delivery came before the segment's transcription.
    const auto log = rig.probe->log();
    const auto segment = std::find(log.rbegin(), log.rend(), "asr.transcribe").base() - 1;
    EXPECT_LT(position(log, "inject after the dictation"),
              static_cast<std::size_t>(segment - log.begin()));

    // A requester that gave up costs nothing.
    { auto abandoned = rig.request_segment(); }
    auto last = rig.request_segment();
    EXPECT_TRUE(last.recv_timeout(rig_deadline));
}

TEST(EngineWorkerThreads, EveryRequestIsAnsweredOnceAndNoneAfterTheEnd) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    std::vector<ReplyReceiver<MeetingSegmentReply>> replies;
    for (int i = 0; i < 5; ++i)
        replies.push_back(rig.request_segment(1600 * (i + 1)));
    for (auto &reply : replies)
        EXPECT_TRUE(reply.recv_timeout(rig_deadline));
    EXPECT_EQ(rig.probe->count("asr.transcribe"), 5);

    // Queued behind a Quit: dropped unanswered, which the requester sees as a closed reply.
    rig.probe->close_gate("enter");
    ASSERT_TRUE(rig.send(TriggerEvent::send_tapped(rig_key)));
    ASSERT_TRUE(rig.probe->wait_for("enter"));
    auto unserved = rig.request_segment();
    ASSERT_TRUE(rig.send(TriggerEvent::quit()));
    rig.probe->open_gate("enter");
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(unserved.recv_timeout(rig_deadline).error(), RecvError::Disconnected);
    EXPECT_EQ(rig.probe->count("asr.transcribe"), 5);
}

TEST(EngineWorkerThreads, WatchdogStopsAForgottenRecordingIntoHistory) {
    struct Case {
        std::string transcript;
        bool notice;
    };
    for (const Case &c : {Case{"kept words", true}, Case{"", false}}) {
        auto timings = fast_timings();
        timings.max_recording = 100ms;
        WorkerRig rig(ready_config(), timings);
        rig.probe->set_transcript(c.transcript);
        rig.start();
        ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
        ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
        ASSERT_TRUE(rig.probe->wait_for("audio.stop")) << c.transcript;
        ASSERT_TRUE(rig.eventually([&] { return !rig.shared->recording.load(); }));
        ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
        EXPECT_EQ(rig.probe->count("cue.stop"), 1) << c.transcript;
        EXPECT_EQ(rig.probe->count("inject " + c.transcript), 0) << c.transcript;
        EXPECT_EQ(rig.last_transcript(), c.transcript);
        EXPECT_EQ(dictations(*rig.shared), c.notice ? 1u : 0u);
        const auto notice = rig.take_notice();
        if (c.notice)
            EXPECT_EQ(notice, "Recording hit the safety limit (the release was never seen). The "
                              "transcript was saved to History and was not typed anywhere.");
        else
            EXPECT_FALSE(notice);
        EXPECT_EQ(rig.phase(), idle);
    }
}

TEST(EngineWorkerThreads, LostMicrophoneIsReopenedUntilItWorks) {
    log::CaptureRecords records;
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());

    rig.probe->script_microphone(fail(QuillsongError::audio("device gone")));
    rig.probe->script_microphone(fail(QuillsongError::audio("device gone")));
    rig.probe->set_stream_error("stream died");
    ASSERT_TRUE(rig.eventually([&] { return !rig.shared->ready->load(); }));
    EXPECT_EQ(rig.wait_notice(), "Microphone stopped responding: audio device error: stream died");

    // Two failed attempts, then one that works; none after it.
    ASSERT_TRUE(rig.probe->wait_for("microphone.open default", 4));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    EXPECT_TRUE(records.contains(log::Level::Info, "microphone recovered"));
    EXPECT_TRUE(records.contains(log::Level::Debug, "microphone retry: audio device error: "
                                                    "device gone"));
    EXPECT_EQ(rig.status(), "Fake model");
    std::this_thread::sleep_for(3 * fast_timings().microphone_retry);
    EXPECT_EQ(rig.probe->count("microphone.open default"), 4);

    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->recording.load(); }));
}

TEST(EngineWorkerThreads, ReadinessFollowsMeetingsAndTheListener) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    rig.shared->meeting_active = true;
    ASSERT_TRUE(rig.eventually([&] { return !rig.shared->ready->load(); }));
    rig.shared->meeting_active = false;
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    rig.listener_ready->store(false);
    ASSERT_TRUE(rig.eventually([&] { return !rig.shared->ready->load(); }));
    rig.listener_ready->store(true);
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
}

TEST(EngineWorkerThreads, CorrectionReportsOfTheCurrentWatchOnlyMoveThePhase) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.dictate());
    ASSERT_EQ(rig.monitor->armings().size(), 2u);
    const std::uint64_t current = rig.monitor->generation();

    rig.monitor->push({CorrectionEvent::Kind::Edited, current - 1, {}});
    ASSERT_TRUE(rig.eventually([&] { return rig.monitor->drained(); }));
    std::this_thread::sleep_for(3 * fast_timings().tick);
    EXPECT_EQ(rig.phase(), idle);

    rig.monitor->push({CorrectionEvent::Kind::Edited, current, {}});
    ASSERT_TRUE(rig.eventually([&] { return rig.phase() == learning; }));
    rig.monitor->push({CorrectionEvent::Kind::Learned, current, {{"hello world", "Hello, world"}}});
    ASSERT_TRUE(rig.eventually([&] { return rig.phase() == idle; }));
    const auto result = rig.shared->correction_result.with_lock([](auto &slot) { return slot; });
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->message;
    EXPECT_EQ(result->message, "Correction added to Dictionary.");
    // The learned rule applies to the next dictation.
    ASSERT_TRUE(rig.dictate());
    EXPECT_EQ(rig.probe->count("inject Hello, world"), 1);
}

TEST(EngineWorkerThreads, TeachOffersTheSelectionOnce) {
    log::CaptureRecords records;
    WorkerRig rig;
    rig.selection->push(std::optional<std::string>("ééé"));
    rig.selection->close_gate();
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.send(TriggerEvent::teach_tapped(rig_key)));
    ASSERT_TRUE(rig.selection->wait_for_calls(1, rig_deadline));
    ASSERT_TRUE(rig.send(TriggerEvent::teach_tapped(rig_key)));
    ASSERT_TRUE(rig.eventually([&] {
        return records.contains(log::Level::Debug, "teach: selection copy already in progress");
    }));
    rig.selection->open_gate();
    ASSERT_TRUE(rig.eventually([&] { return !rig.shared->teach_running.load(); }));
    EXPECT_EQ(rig.selection->calls(), 1);
    EXPECT_EQ(rig.shared->pending_teach_text.with_lock([](auto &slot) { return slot; }), "ééé");
    EXPECT_TRUE(records.contains(log::Level::Info, "teach: 3 characters from the selection"));
}

TEST(EngineWorkerThreads, TeachReportsWhatKeptItFromCopying) {
    struct Case {
        std::string name;
        int busy_workers;
        std::optional<QuillsongError> copy_error;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"a full pool", 8, std::nullopt,
         "Could not start selection capture: Teach worker limit (8) is busy"},
        {"a refused selection", 0,
         QuillsongError::message("the selected text is too large for a Quillsong dictionary "
                                 "entry"),
         "Could not copy the selected text: the selected text is too large for a Quillsong "
         "dictionary entry"},
    };
    for (const Case &c : cases) {
        WorkerRig rig;
        if (c.copy_error)
            rig.selection->push(fail(*c.copy_error));
        // Live threads of earlier teach taps that have not ended yet.
        auto release = std::make_shared<std::atomic<bool>>(false);
        rig.shared->teach_workers.with_lock([&](std::vector<WorkerThread> &workers) {
            for (int i = 0; i < c.busy_workers; ++i)
                workers.push_back(spawn_thread("quillsong-teach", [release] {
                                      while (!release->load())
                                          std::this_thread::sleep_for(1ms);
                                  }).value());
        });
        ASSERT_TRUE(rig.start_ready()) << c.name;
        ASSERT_TRUE(rig.send(TriggerEvent::teach_tapped(rig_key))) << c.name;
        const auto notice = rig.wait_notice();
        ASSERT_TRUE(notice) << c.name;
        EXPECT_EQ(*notice, c.notice) << c.name;
        EXPECT_TRUE(rig.eventually([&] { return !rig.shared->teach_running.load(); })) << c.name;
        EXPECT_FALSE(rig.shared->pending_teach_text.with_lock([](auto &slot) { return slot; }));
        release->store(true);
    }
}
