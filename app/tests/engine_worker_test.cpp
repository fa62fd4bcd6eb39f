#include "app/engine/engine_worker.h"
#include "app/tests/engine_worker_rig.h"
#include "app/usage_totals.h"
#include "core/log.h"
#include "platform/field_correction_monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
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

// How many times the worker waited on its bus during span: at rest, none.
std::uint64_t turns_over(WorkerRig &rig, std::chrono::milliseconds span) {
    const std::uint64_t before = rig.probe->waits();
    std::this_thread::sleep_for(span);
    return rig.probe->waits() - before;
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
    rig.shared->engine_inbox.request_model_reload();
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
    // The retry is scheduled, logged and shown on the page.
    EXPECT_TRUE(rig.eventually(
        [&] { return records.contains(log::Level::Info, "speech model retry in 1 s"); }));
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
    rig.use_manual_clock();
    for (int i = 0; i < 4; ++i)
        rig.probe->script_model(fail(ModelPrepareError::fatal("broken")));
    rig.start();
    // Each retry comes once its delay (40, 80, 160, 320 ms) has passed, not a moment before.
    const auto timings = fast_timings();
    std::optional<std::chrono::steady_clock::time_point> last_retry_at;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(fmt::format("after attempt {}", attempt));
        ASSERT_TRUE(rig.probe->wait_for("prepare en", attempt));
        // A pass after the attempt: its failure is in and the retry scheduled from this time.
        ASSERT_TRUE(rig.advance(0ms));
        EXPECT_EQ(rig.status(), "Model error: broken");
        const auto delay = timings.model_retry[static_cast<std::size_t>(attempt - 1)];
        // The page is told when the retry comes: each attempt starts when the clock reaches the
        // last one's retry time, so the published times lie exactly one delay apart.
        const auto failure = rig.shared->model_failure.with_lock([](auto &slot) { return slot; });
        ASSERT_TRUE(failure && failure->retry_at);
        EXPECT_EQ(failure->text, "broken");
        EXPECT_TRUE(failure->retryable);
        if (last_retry_at) {
            EXPECT_EQ(*failure->retry_at - *last_retry_at, delay);
        }
        last_retry_at = failure->retry_at;
        ASSERT_TRUE(rig.advance(delay - 1ms));
        EXPECT_EQ(rig.probe->count("prepare en"), attempt);
        ASSERT_TRUE(rig.advance(1ms));
        ASSERT_TRUE(rig.probe->wait_for("prepare en", attempt + 1));
    }
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->model_loaded.load(); }));
    EXPECT_EQ(rig.probe->count("prepare en"), 5);
    EXPECT_FALSE(rig.shared->model_failure.with_lock([](auto &slot) { return slot; }));
}

// A Retry asked for before the planned retry comes is not one of the schedule's attempts: the
// planned retry keeps its time and the next delay stays the one after it. Every failure is
// published with a new sequence number, so the page tells a failed Retry from the failure before.
TEST(EngineWorkerThreads, AManualRetryLeavesTheRetryScheduleAlone) {
    WorkerRig rig;
    rig.use_manual_clock();
    for (int i = 0; i < 4; ++i)
        rig.probe->script_model(fail(ModelPrepareError::fatal("broken")));
    rig.start();
    const auto timings = fast_timings();
    const auto failure_now = [&] {
        return rig.shared->model_failure.with_lock([](auto &slot) { return slot; });
    };
    ASSERT_TRUE(rig.probe->wait_for("prepare en", 1));
    ASSERT_TRUE(rig.advance(0ms));
    const auto first = failure_now();
    ASSERT_TRUE(first && first->retry_at);

    // Two Retries, each failing again: same planned time, a new sequence number each time.
    std::uint64_t last_sequence = first->sequence;
    for (int manual = 2; manual <= 3; ++manual) {
        SCOPED_TRACE(fmt::format("manual attempt {}", manual));
        rig.shared->engine_inbox.request_model_reload();
        ASSERT_TRUE(rig.probe->wait_for("prepare en", manual));
        ASSERT_TRUE(rig.advance(0ms));
        const auto failure = failure_now();
        ASSERT_TRUE(failure && failure->retry_at);
        EXPECT_EQ(*failure->retry_at, *first->retry_at);
        EXPECT_GT(failure->sequence, last_sequence);
        last_sequence = failure->sequence;
    }

    // The planned retry comes when it was due, and the one after it waits the schedule's second
    // delay, not a later one.
    ASSERT_TRUE(rig.advance(*first->retry_at - rig.clock->now()));
    ASSERT_TRUE(rig.probe->wait_for("prepare en", 4));
    ASSERT_TRUE(rig.advance(0ms));
    const auto after = failure_now();
    ASSERT_TRUE(after && after->retry_at);
    EXPECT_EQ(*after->retry_at - *first->retry_at, timings.model_retry[1]);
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
        rig.use_manual_clock();
        for (const ModelPrepareError &error : c.script)
            rig.probe->script_model(fail(error));
        rig.start();
        const int attempts = static_cast<int>(c.script.size());
        for (int attempt = 1; attempt < attempts; ++attempt) {
            ASSERT_TRUE(rig.probe->wait_for("prepare en", attempt));
            ASSERT_TRUE(rig.advance(0ms));
            ASSERT_TRUE(rig.advance(1h));
        }
        ASSERT_TRUE(rig.probe->wait_for("prepare en", attempts));
        // The status says so in words; the page offers no retry and counts down none. The worker
        // writes the status before it publishes the failure, so both are waited for.
        std::optional<ModelFailure> failure;
        ASSERT_TRUE(rig.eventually([&] {
            failure = rig.shared->model_failure.with_lock([](auto &slot) { return slot; });
            return failure && rig.status() ==
                                  "Model error: This build of Quillsong cannot install this "
                                  "speech model; choose another model or language.";
        }));
        EXPECT_FALSE(failure->retryable);
        EXPECT_FALSE(failure->retry_at);
        // Longer than every scheduled delay together (40 + 80 + 160 + 320 + 640 ms).
        ASSERT_TRUE(rig.advance(0ms));
        ASSERT_TRUE(rig.advance(1h));
        ASSERT_TRUE(rig.advance(1h));
        EXPECT_EQ(rig.probe->count("prepare en"), attempts);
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

// While no language is chosen set-up sleeps without turns: the settings save that chooses one
// wakes it through the inbox, long before its poll would come round.
TEST(EngineWorkerThreads, TheSaveThatCompletesOnboardingWakesSetUpAtOnce) {
    Config config = ready_config();
    config.onboarded = false;
    EngineWorkerTimings timings = fast_timings();
    timings.onboarding_poll = std::chrono::minutes(10);
    WorkerRig rig(config, timings);
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.status() == "Choose a language to begin…"; }));
    std::this_thread::sleep_for(50ms);

    // A restarting input listener sends stops; with nothing to stop they are dropped and set-up
    // goes back to sleep on its bus, instead of holding the first and polling past the second.
    const std::uint64_t waits = rig.probe->waits();
    ASSERT_TRUE(rig.send(TriggerEvent::force_stop()));
    ASSERT_TRUE(rig.send(TriggerEvent::cancel()));
    ASSERT_TRUE(rig.eventually([&] { return rig.probe->waits() > waits; }));
    std::this_thread::sleep_for(50ms);
    const std::uint64_t settled = rig.probe->waits();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.probe->waits(), settled);

    config.onboarded = true;
    config.language = "de";
    std::uint64_t generation = 0;
    rig.shared->runtime.with_lock([&](RuntimeState &runtime) {
        rig.settings->with_lock([&](Config &c) { c = config; });
        generation = ++runtime.config_generation;
    });
    rig.shared->onboarded = true;
    rig.shared->engine_inbox.post_settings(StagedSettings{config, generation, std::nullopt, false});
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
    rig.use_manual_clock();
    ASSERT_TRUE(rig.start_ready());

    // Idle: served, but not before it waited its delay.
    const auto delay = fast_timings().segment_delay;
    auto idle_reply = rig.request_segment();
    ASSERT_TRUE(rig.advance(0ms));
    ASSERT_TRUE(rig.advance(delay - 1ms));
    EXPECT_EQ(idle_reply.recv_timeout(0ms).error(), RecvError::Timeout);
    ASSERT_TRUE(rig.advance(1ms));
    auto idle_answer = idle_reply.recv_timeout(rig_deadline);
    ASSERT_TRUE(idle_answer);
    EXPECT_EQ(*idle_answer, MeetingSegmentReply("hello world"));

    // Recording: left in the inbox until the recording has ended, however long it waits.
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->recording.load(); }));
    auto busy_reply = rig.request_segment();
    ASSERT_TRUE(rig.advance(10 * delay));
    EXPECT_EQ(busy_reply.recv_timeout(0ms).error(), RecvError::Timeout);
    rig.probe->set_transcript("after the dictation");
    ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key)));
    // Taken once the recording has ended, then served after its delay.
    std::optional<std::expected<MeetingSegmentReply, RecvError>> busy_answer;
    ASSERT_TRUE(rig.eventually([&] {
        EXPECT_TRUE(rig.advance(delay));
        auto got = busy_reply.recv_timeout(0ms);
        if (!got && got.error() == RecvError::Timeout)
            return false;
        busy_answer = std::move(got);
        return true;
    }));
    ASSERT_TRUE(*busy_answer);
    EXPECT_EQ(**busy_answer, MeetingSegmentReply("after the dictation"));
    // The dictation's delivery came before the segment's transcription.
    const auto log = rig.probe->log();
    const auto segment = std::find(log.rbegin(), log.rend(), "asr.transcribe").base() - 1;
    EXPECT_LT(position(log, "inject after the dictation"),
              static_cast<std::size_t>(segment - log.begin()));

    // A requester that gave up costs nothing.
    { auto abandoned = rig.request_segment(); }
    auto last = rig.request_segment();
    ASSERT_TRUE(rig.eventually([&] {
        EXPECT_TRUE(rig.advance(delay));
        return last.recv_timeout(0ms).has_value();
    }));
}

// Commands posted to the inbox wake an idle worker: with a tick that never comes and no trigger
// event, only that wake-up can get them served.
TEST(EngineWorkerThreads, AnIdleWorkerServesItsInboxWithoutWaitingForTheTick) {
    auto timings = fast_timings();
    timings.tick = std::chrono::hours(1);
    WorkerRig rig(ready_config(), timings);
    ASSERT_TRUE(rig.start_ready());

    auto reply = rig.request_segment();
    auto answer = reply.recv_timeout(rig_deadline);
    ASSERT_TRUE(answer) << "the segment waited for the tick";
    EXPECT_EQ(*answer, MeetingSegmentReply("hello world"));

    rig.save({{"min_record_ms", 300}}, 5);
    const auto saved = rig.reply_to(5);
    ASSERT_TRUE(saved) << "the save waited for the tick";
    EXPECT_EQ(saved->message, "Saved");
    EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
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
    rig.use_manual_clock();
    ASSERT_TRUE(rig.start_ready());

    rig.probe->script_microphone(fail(QuillsongError::audio("device gone")));
    rig.probe->script_microphone(fail(QuillsongError::audio("device gone")));
    rig.probe->set_stream_error("stream died");
    // The tick that finds the stream dead tries the microphone at once; then every 60 ms (every
    // third tick of 20 ms), two failed attempts and one that works, and none after it.
    const auto timings = fast_timings();
    ASSERT_EQ(timings.microphone_retry, 3 * timings.tick);
    const std::vector<int> opens_after_tick = {2, 2, 2, 3, 3, 3, 4, 4, 4, 4};
    for (std::size_t i = 0; i < opens_after_tick.size(); ++i) {
        ASSERT_TRUE(rig.advance(timings.tick));
        EXPECT_EQ(rig.probe->count("microphone.open default"), opens_after_tick[i]) << "tick " << i;
        if (i == 0) {
            EXPECT_FALSE(rig.shared->ready->load());
            EXPECT_EQ(rig.take_notice(),
                      "Microphone stopped responding: audio device error: stream died");
        }
    }
    EXPECT_TRUE(rig.shared->ready->load());
    EXPECT_TRUE(records.contains(log::Level::Info, "microphone recovered"));
    EXPECT_TRUE(records.contains(log::Level::Debug, "microphone retry: audio device error: "
                                                    "device gone"));
    EXPECT_EQ(rig.status(), "Fake model");

    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->recording.load(); }));
}

// No tick comes: readiness follows the flags because whoever changes one wakes the worker (the
// meeting service through the inbox, the input listener through its sender's waker).
TEST(EngineWorkerThreads, ReadinessFollowsMeetingsAndTheListener) {
    auto timings = fast_timings();
    timings.tick = std::chrono::hours(1);
    WorkerRig rig(ready_config(), timings);
    ASSERT_TRUE(rig.start_ready());
    const auto wake_from_listener = [&] { rig.sender.waker().wake(); };
    const auto wake_from_meetings = [&] { rig.shared->engine_inbox.wake(); };
    rig.shared->meeting_active = true;
    wake_from_meetings();
    ASSERT_TRUE(rig.eventually([&] { return !rig.shared->ready->load(); }));
    rig.shared->meeting_active = false;
    wake_from_meetings();
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    rig.listener_ready->store(false);
    wake_from_listener();
    ASSERT_TRUE(rig.eventually([&] { return !rig.shared->ready->load(); }));
    rig.listener_ready->store(true);
    wake_from_listener();
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
}

// At rest the worker sleeps: with a 20 ms tick it would otherwise take a dozen turns while the
// test waits. A correction watch is read at the tick, so the tick runs while one is open and
// stops once the watch has reported its end.
TEST(EngineWorkerThreads, AnIdleWorkerTakesNoTurnsUntilSomethingIsDue) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    // The pass that made it ready may still be ending.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(turns_over(rig, 300ms), 0u) << "an idle worker ticked";

    ASSERT_TRUE(rig.dictate());
    ASSERT_EQ(rig.monitor->armings().back().text, "hello world");
    EXPECT_GE(turns_over(rig, 300ms), 3u) << "the open correction watch was not read";
    rig.monitor->push({CorrectionEvent::Kind::Finished, rig.monitor->generation(), {}});
    ASSERT_TRUE(rig.eventually([&] { return rig.monitor->drained(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(turns_over(rig, 300ms), 0u) << "the worker kept ticking after the watch ended";

    // A failed microphone is tried again at its retry (60 ms), not at every tick (20 ms).
    rig.probe->script_microphone(fail(QuillsongError::audio("device gone")));
    rig.probe->script_microphone(fail(QuillsongError::audio("device gone")));
    rig.probe->script_microphone(fail(QuillsongError::audio("device gone")));
    rig.probe->set_stream_error("stream died");
    rig.waker.wake();
    ASSERT_TRUE(rig.probe->wait_for("microphone.open default", 4));
    const auto opens = rig.probe->times_of("microphone.open default");
    for (std::size_t i = 2; i < opens.size(); ++i)
        EXPECT_GE(opens[i] - opens[i - 1], fast_timings().microphone_retry - 5ms) << i;
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(turns_over(rig, 300ms), 0u)
        << "the worker kept ticking after the microphone came back";
}

// The monitor reports the end of a watch only when the user edited: a watch that found no edit
// ends silently, and the worker stops reading it once the watch's own limits are past.
TEST(EngineWorkerThreads, ACorrectionWatchThatNeverReportsStopsTheTickAtItsLimits) {
    WorkerRig rig;
    rig.use_manual_clock();
    ASSERT_TRUE(rig.start_ready());
    const CorrectionMonitorSettings limits;
    const auto tick = fast_timings().tick;

    ASSERT_TRUE(rig.dictate());
    const auto window = rig.monitor->armings().back().window;
    ASSERT_GT(window, 0ms);
    EXPECT_GE(turns_over(rig, 300ms), 3u) << "the open correction watch was not read";
    ASSERT_TRUE(rig.advance(limits.find_deadline + window + 2 * tick));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(turns_over(rig, 300ms), 0u) << "the worker kept ticking for a watch past its limits";

    // An edit keeps the watch open while the field may still be emptied.
    ASSERT_TRUE(rig.dictate());
    rig.monitor->push({CorrectionEvent::Kind::Edited, rig.monitor->generation(), {}});
    ASSERT_TRUE(rig.advance(tick));
    ASSERT_TRUE(rig.monitor->drained());
    ASSERT_EQ(rig.phase(), learning);
    ASSERT_TRUE(rig.advance(limits.find_deadline + window + 2 * tick));
    EXPECT_GE(turns_over(rig, 300ms), 3u) << "an edited watch stopped being read before its limit";
    ASSERT_TRUE(rig.advance(limits.edit_limit));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(turns_over(rig, 300ms), 0u) << "the worker kept ticking after the edit limit";
}

TEST(EngineWorkerThreads, CorrectionReportsOfTheCurrentWatchOnlyMoveThePhase) {
    WorkerRig rig;
    rig.use_manual_clock();
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.dictate());
    ASSERT_EQ(rig.monitor->armings().size(), 2u);
    const std::uint64_t current = rig.monitor->generation();
    // Reports are read at the tick.
    const auto tick = fast_timings().tick;

    rig.monitor->push({CorrectionEvent::Kind::Edited, current - 1, {}});
    ASSERT_TRUE(rig.advance(tick));
    EXPECT_TRUE(rig.monitor->drained());
    ASSERT_TRUE(rig.advance(tick));
    EXPECT_EQ(rig.phase(), idle);

    rig.monitor->push({CorrectionEvent::Kind::Edited, current, {}});
    ASSERT_TRUE(rig.advance(tick));
    EXPECT_EQ(rig.phase(), learning);
    rig.monitor->push({CorrectionEvent::Kind::Learned, current, {{"hello world", "Hello, world"}}});
    ASSERT_TRUE(rig.advance(tick));
    EXPECT_EQ(rig.phase(), idle);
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

// A selection copy that throws still ends the teach: the next tap copies again.
TEST(EngineWorkerThreads, TeachWorksAgainAfterACopyThatThrew) {
    WorkerRig rig;
    rig.selection->throw_next();
    rig.selection->push(std::optional<std::string>("again"));
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.send(TriggerEvent::teach_tapped(rig_key)));
    ASSERT_TRUE(rig.selection->wait_for_calls(1, rig_deadline));
    ASSERT_TRUE(rig.eventually([&] { return !rig.shared->teach_running.load(); }));
    ASSERT_TRUE(rig.send(TriggerEvent::teach_tapped(rig_key)));
    ASSERT_TRUE(rig.selection->wait_for_calls(2, rig_deadline));
    EXPECT_TRUE(rig.eventually([&] {
        return rig.shared->pending_teach_text.with_lock([](auto &slot) { return slot; }) ==
               std::optional<std::string>("again");
    }));
}

// Shutdown clears readiness, then stops the worker: the maintenance passes in between must not
// set it again, or a talk key pressed during shutdown would start a dictation.
TEST(EngineWorkerThreads, ReadinessStaysClearedOnceQuitIsSet) {
    WorkerRig rig;
    rig.use_manual_clock();
    ASSERT_TRUE(rig.start_ready());
    rig.shared->quit = true;
    rig.shared->ready->store(false);
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_TRUE(rig.advance(fast_timings().tick));
    EXPECT_FALSE(rig.shared->ready->load());
}

// A delivery refused with a message meant for the user ("no text field was focused") shows that
// message as it is, not as a failure of the program, and the transcript still counts and stays in
// History.
TEST(EngineWorkerThreads, ADeliveryRefusedWithAMessageShowsItAndKeepsTheTranscript) {
    const std::string no_field = "No text field was focused, so the transcript was copied to the "
                                 "clipboard — paste it with Ctrl+V.";
    WorkerRig rig;
    rig.probe->fail_next("inject", QuillsongError::message(no_field));
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.press_and_release());
    EXPECT_EQ(rig.wait_notice(), no_field);
    ASSERT_TRUE(rig.eventually([&] { return dictations(*rig.shared) == 1; }));
    EXPECT_EQ(rig.last_transcript(), "hello world");
    EXPECT_EQ(rig.shared->history.with_lock([](auto &h) { return h.front().text; }), "hello world");
    EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    EXPECT_EQ(rig.phase(), idle);
    EXPECT_EQ(rig.probe->count("microphone.open default"), 1) << "the microphone is fine";
}

// The steps of the tick that end a recording on a failure: live captions that cannot read the
// audio, and a forgotten recording whose forced stop fails. Each says why, ends the recording and
// opens the microphone again, after which dictation works.
TEST(EngineWorkerThreads, ATickThatCannotFinishARecordingSaysWhyAndRecovers) {
    struct Case {
        const char *name;
        const char *failing_step;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"live captions", "audio.snapshot",
         "Live transcription stopped: audio device error: buffer gone"},
        {"watchdog", "audio.stop",
         "Could not finish the safety-limited recording: audio device error: buffer gone"},
    };
    for (const Case &c : cases) {
        Config config = ready_config();
        config.live_caption = std::string(c.name) == "live captions";
        auto timings = fast_timings();
        if (std::string(c.name) == "watchdog")
            timings.max_recording = 100ms;
        WorkerRig rig(config, timings);
        rig.probe->fail_next(c.failing_step, QuillsongError::audio("buffer gone"));
        ASSERT_TRUE(rig.start_ready()) << c.name;
        ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key))) << c.name;
        EXPECT_EQ(rig.wait_notice(), c.notice) << c.name;
        ASSERT_TRUE(rig.eventually([&] { return !rig.shared->recording.load(); })) << c.name;
        EXPECT_EQ(rig.phase(), idle) << c.name;
        EXPECT_EQ(rig.probe->count("inject hello world"), 0) << c.name;
        EXPECT_EQ(dictations(*rig.shared), 0u) << c.name;
        ASSERT_TRUE(rig.probe->wait_for("microphone.open default", 2)) << c.name;
        ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); })) << c.name;
        ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key))) << c.name;
        ASSERT_TRUE(rig.dictate()) << c.name;
        EXPECT_EQ(rig.probe->count("inject hello world"), 1) << c.name;
    }
}

// A microphone that cannot be opened at start-up is named in the notice, both the one the program
// starts with and the one chosen in settings saved before the model was ready.
TEST(EngineWorkerThreads, StartUpMicrophoneFailuresAreNamed) {
    {
        log::CaptureRecords records;
        WorkerRig rig;
        rig.probe->script_microphone(fail(QuillsongError::audio("no such device")));
        rig.start();
        EXPECT_EQ(rig.wait_notice(),
                  "Could not open the microphone: audio device error: no such device");
        EXPECT_TRUE(records.contains(log::Level::Error,
                                     "audio init failed: audio device error: no such device"));
        // Opened again at the first tick, after which the worker is ready.
        ASSERT_TRUE(rig.probe->wait_for("microphone.open default", 2));
        EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    }
    {
        Config config = ready_config();
        config.onboarded = false;
        WorkerRig rig(config);
        rig.probe->script_microphone({});
        rig.probe->script_microphone(fail(QuillsongError::audio("USB mic unplugged")));
        rig.start();
        ASSERT_TRUE(rig.eventually([&] { return rig.status() == "Choose a language to begin…"; }));
        config.onboarded = true;
        config.input_device = "USB mic";
        rig.shared->runtime.with_lock([&](RuntimeState &runtime) {
            rig.settings->with_lock([&](Config &c) { c = config; });
            ++runtime.config_generation;
        });
        rig.shared->onboarded = true;
        EXPECT_EQ(rig.wait_notice(),
                  "Could not open the selected microphone: audio device error: USB mic unplugged");
        EXPECT_EQ(rig.probe->count("microphone.open USB mic"), 1);
    }
}
