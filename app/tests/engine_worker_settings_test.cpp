// Settings saves from the main page, accepted by the settings-save worker's handling and applied
// (or rolled back) by the engine worker between recordings.

#include "app/engine/engine_worker.h"
#include "app/settings/settings_store.h"
#include "app/tests/engine_worker_rig.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using namespace quillsong::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

void expect_saved(const std::optional<ConfigResult> &reply) {
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->message;
    EXPECT_EQ(reply->message, "Saved");
}

// The answer to a save of Japanese whose model failed to load, rolled back to English.
void expect_japanese_rolled_back(const std::optional<ConfigResult> &reply) {
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->message, "Could not load that model: checksum mismatch");
    EXPECT_EQ(reply->settings.language, "en");
}

} // namespace

TEST(EngineWorkerSettingsThreads, SaveDuringARecordingIsAppliedAfterIt) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->recording.load(); }));

    rig.save({{"talk_mode", "toggle"}}, 5);
    rig.save({{"talk_mode", "toggle"}, {"cue_sounds", false}}, 6);
    EXPECT_FALSE(rig.reply_to(6, 100ms)) << "applied while recording";
    EXPECT_TRUE(rig.shared->recording);

    ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key)));
    expect_saved(rig.reply_to(6));
    EXPECT_TRUE(rig.probe->wait_for("inject hello world"));
    EXPECT_FALSE(rig.shared->cue_sounds);
    EXPECT_TRUE(rig.shared->toggle_mode);
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));

    // Toggle mode now: a press and its release start a recording that the next press ends.
    ASSERT_TRUE(rig.press_and_release());
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    EXPECT_TRUE(rig.probe->wait_for("inject hello world", 2));
    EXPECT_EQ(rig.probe->count("cue.start"), 1) << "cues are off after the save";
}

TEST(EngineWorkerSettingsThreads, ANewerSaveCancelsTheOlderOnesModel) {
    WorkerRig rig;
    rig.probe->close_gate("prepare ja");
    ASSERT_TRUE(rig.start_ready());

    rig.save({{"language", "ja"}}, 1);
    ASSERT_TRUE(rig.probe->wait_for("prepare ja"));
    rig.save({{"language", "hi"}}, 2);
    expect_saved(rig.reply_to(2));
    EXPECT_FALSE(rig.reply_to(1, 50ms)) << "the cancelled save is not answered";
    EXPECT_EQ(rig.probe->count("prepare hi"), 1);
    EXPECT_EQ(rig.status(), "Fake model");
    EXPECT_FALSE(rig.take_notice()) << "a cancelled preparation is no error";
    EXPECT_FALSE(rig.shared->model_download.with_lock([](auto &p) { return p; }));
    EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));

    // Only the model text changes, to the language's own default: nothing is prepared.
    rig.save({{"model", "qwen3-asr-0.6b"}}, 3);
    expect_saved(rig.reply_to(3));
    EXPECT_EQ(rig.probe->count("prepare hi"), 1);
}

TEST(EngineWorkerSettingsThreads, AFailingModelRollsTheSaveBackWhileTheOldOneWorks) {
    log::CaptureRecords records;
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    const std::string file_before = read_file(settings_path_in(rig.dir.path()));

    rig.probe->script_model(fail(ModelPrepareError::fatal("checksum mismatch")));
    rig.save({{"language", "ja"}, {"min_record_ms", 100}}, 4);
    expect_japanese_rolled_back(rig.reply_to(4));
    EXPECT_EQ(read_file(settings_path_in(rig.dir.path())), file_before);
    // Logged and shown once the answer is out.
    EXPECT_TRUE(rig.eventually([&] {
        return records.contains(log::Level::Error, "prepare model setting: checksum mismatch");
    }));
    EXPECT_TRUE(rig.eventually([&] { return rig.status() == "Fake model"; }));

    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    ASSERT_TRUE(rig.press_and_release());
    EXPECT_TRUE(rig.probe->wait_for("inject hello world"));
}

// While a newer save is being written the rollback waits, without holding up the worker: a
// dictation meanwhile goes through, and the rollback is answered (and logged) when the
// write is over.
TEST(EngineWorkerSettingsThreads, ARollbackWaitsForASaveBeingWritten) {
    log::CaptureRecords records;
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    const std::string file_before = read_file(settings_path_in(rig.dir.path()));
    const auto set_in_flight = [&](std::uint32_t count) {
        rig.shared->runtime.with_lock(
            [&](RuntimeState &runtime) { runtime.saves_in_flight = count; });
    };

    rig.probe->close_gate("prepare ja");
    rig.probe->script_model(fail(ModelPrepareError::fatal("checksum mismatch")));
    rig.save({{"language", "ja"}}, 4);
    ASSERT_TRUE(rig.probe->wait_for("prepare ja"));
    set_in_flight(1);
    rig.probe->open_gate("prepare ja");
    EXPECT_FALSE(rig.reply_to(4, 300ms)) << "rolled back while a save was being written";
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    ASSERT_TRUE(rig.press_and_release());
    EXPECT_TRUE(rig.probe->wait_for("inject hello world"));

    set_in_flight(0);
    expect_japanese_rolled_back(rig.reply_to(4));
    EXPECT_EQ(read_file(settings_path_in(rig.dir.path())), file_before);
    EXPECT_EQ(rig.probe->count("prepare ja"), 1) << "the model is not prepared again";
    EXPECT_TRUE(rig.eventually([&] {
        return records.contains(log::Level::Error, "prepare model setting: checksum mismatch");
    }));
}

// A save rolled back in the pass where the failed model's retry came due must not take that
// retry with it: the model is tried again.
TEST(EngineWorkerSettingsThreads, ARolledBackSaveKeepsTheFailedModelsRetry) {
    WorkerRig rig;
    rig.use_manual_clock();
    rig.probe->script_model(fail(ModelPrepareError::fatal("download failed")));
    rig.start();
    ASSERT_TRUE(rig.probe->wait_for("prepare en"));
    // A pass after the attempt: its failure is in and the retry scheduled.
    ASSERT_TRUE(rig.advance(0ms));
    rig.probe->script_microphone(fail(QuillsongError::audio("no such device")));
    rig.clock->advance(fast_timings().model_retry[0]);
    rig.save({{"input_device", "USB Mic"}}, 8);
    const auto reply = rig.reply_to(8);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    ASSERT_TRUE(rig.advance(0ms));
    EXPECT_TRUE(rig.probe->wait_for("prepare en", 2)) << "the retry went with the rollback";
}

// A switch refused because the new model cannot be had says why in words the user can act on;
// the raw reason goes to the log only.
TEST(EngineWorkerSettingsThreads, ARefusedSwitchSaysWhyInWords) {
    const struct {
        ModelPrepareError error;
        std::string message;
    } cases[] = {
        {ModelPrepareError::unavailable("this build cannot install model sensevoice: model "
                                        "manifest has no entry for sensevoice/tokens.txt"),
         "This build of Quillsong cannot install the speech model for that choice, so the "
         "settings were left as they were."},
        {ModelPrepareError::unreachable("could not reach the model server: Could not resolve host"),
         "Quillsong could not reach the model server; check the connection."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log::CaptureRecords records;
        WorkerRig rig;
        ASSERT_TRUE(rig.start_ready());
        rig.probe->script_model(fail(c.error));
        rig.save({{"language", "ja"}}, 4);
        const auto reply = rig.reply_to(4);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->message, c.message);
        EXPECT_EQ(reply->settings.language, "en");
        EXPECT_TRUE(rig.eventually([&] {
            return records.contains(log::Level::Error,
                                    "prepare model setting: " + c.error.message());
        }));
        EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
    }
}

TEST(EngineWorkerSettingsThreads, AFailingMicrophoneRollsBackTheWholeSave) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    const auto bindings_before = rig.bindings->snapshot();

    rig.probe->script_microphone(fail(QuillsongError::audio("no such device")));
    rig.save({{"input_device", "USB Mic"}, {"talk", "key:F13"}, {"talk_mode", "toggle"}}, 8);
    const auto reply = rig.reply_to(8);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->message, "Could not open that microphone: audio device error: no such device");
    EXPECT_EQ(rig.bindings->snapshot(), bindings_before);
    EXPECT_FALSE(rig.shared->toggle_mode);
    EXPECT_EQ(rig.settings->with_lock([](const Config &c) { return c.input_device; }),
              std::nullopt);
    EXPECT_EQ(rig.probe->count("microphone.open USB Mic"), 1);
    EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }));
}

TEST(EngineWorkerSettingsThreads, OnlyANewCorrectionWindowDisarmsTheWatch) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    ASSERT_TRUE(rig.dictate());
    ASSERT_EQ(rig.monitor->armings().size(), 2u);

    rig.save({{"min_record_ms", 300}, {"paste_insert", true}}, 1);
    expect_saved(rig.reply_to(1));
    EXPECT_EQ(rig.monitor->armings().size(), 2u);
    EXPECT_EQ(rig.probe->count("injector.paste"), 1);

    rig.save({{"correction_window_ms", 5678}}, 2);
    expect_saved(rig.reply_to(2));
    const auto armings = rig.monitor->armings();
    ASSERT_EQ(armings.size(), 3u);
    EXPECT_EQ(armings.back().text, "");
    EXPECT_EQ(armings.back().window, 0ms);

    ASSERT_TRUE(rig.press_and_release());
    ASSERT_TRUE(rig.eventually([&] { return rig.monitor->armings().size() == 5; }));
    EXPECT_EQ(rig.monitor->armings().back().window, 5678ms);
}

// When the installed model did not work either, the save stands and dictation reports the new
// model's failure (not the one before it).
TEST(EngineWorkerSettingsThreads, AFailingModelStandsWhenTheOldOneFailedToo) {
    auto timings = fast_timings();
    timings.model_retry.fill(std::chrono::hours(1));
    WorkerRig rig(ready_config(), timings);
    rig.probe->script_model(fail(ModelPrepareError::fatal("first failure")));
    rig.probe->script_model(fail(ModelPrepareError::fatal("second failure")));
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.status() == "Model error: first failure"; }));

    rig.save({{"language", "ja"}}, 3);
    expect_saved(rig.reply_to(3));
    EXPECT_EQ(rig.status(), "Model error: second failure");
    EXPECT_EQ(rig.wait_notice(),
              "The setting was saved, but the speech model is not ready yet: second failure");
    EXPECT_FALSE(rig.shared->model_loaded);
    EXPECT_FALSE(rig.shared->ready->load());

    ASSERT_TRUE(rig.press_and_release());
    const auto notice = rig.wait_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice,
              "Quillsong could not complete that action: speech recognition error: second failure");
}

// A model this build cannot install fails the same way on every attempt: it is not tried again
// (each attempt would show its notice once more), however the failure was reached, until a save
// names another model.
TEST(EngineWorkerSettingsThreads, AModelThisBuildCannotInstallIsNotTriedAgain) {
    const std::string reason = "this build cannot install model m: the checksum of f is not known";
    const std::string shown = "Model error: This build of Quillsong cannot install this speech "
                              "model; choose another model or language.";
    struct Case {
        std::string name;
        // Drives the worker to the failure; returns the language whose model failed.
        std::function<std::string(WorkerRig &)> reach;
    };
    auto unavailable = [&] { return fail(ModelPrepareError::unavailable(reason)); };
    const std::vector<Case> cases = {
        {"at start-up",
         [&](WorkerRig &rig) {
             rig.probe->script_model(unavailable());
             rig.start();
             return std::string("en");
         }},
        {"on a retry",
         [&](WorkerRig &rig) {
             rig.probe->script_model(fail(ModelPrepareError::fatal("broken")));
             rig.probe->script_model(unavailable());
             rig.start();
             EXPECT_TRUE(rig.eventually([&] { return rig.status() == "Model error: broken"; }));
             // A pass after the failure has scheduled the retry; then its delay passes.
             EXPECT_TRUE(rig.advance(0ms));
             EXPECT_TRUE(rig.advance(300ms));
             return std::string("en");
         }},
        {"in a save while the model failed",
         [&](WorkerRig &rig) {
             rig.probe->script_model(fail(ModelPrepareError::fatal("broken")));
             rig.start();
             EXPECT_TRUE(rig.eventually([&] { return rig.status() == "Model error: broken"; }));
             // The first retry waits in its preparation until the save cancels it. The worker
             // stays inside it, so the clock is moved without waiting for a pass.
             EXPECT_TRUE(rig.advance(0ms));
             rig.probe->close_gate("prepare en");
             rig.clock->advance(300ms);
             rig.waker.wake();
             EXPECT_TRUE(rig.probe->wait_for("prepare en", 2));
             rig.probe->script_model(unavailable());
             rig.save({{"language", "ja"}}, 1);
             expect_saved(rig.reply_to(1));
             rig.probe->open_gate("prepare en");
             return std::string("ja");
         }},
    };
    // Retries, were there any, would come after 300 ms each.
    auto timings = fast_timings();
    timings.model_retry.fill(300ms);
    for (const Case &c : cases) {
        WorkerRig rig(ready_config(), timings);
        rig.use_manual_clock();
        const std::string language = c.reach(rig);
        ASSERT_TRUE(rig.eventually([&] { return rig.status() == shown; }))
            << c.name << ": " << rig.status();
        const int attempts = rig.probe->count("prepare " + language);
        ASSERT_TRUE(rig.advance(0ms)) << c.name;
        ASSERT_TRUE(rig.advance(1h)) << c.name;
        EXPECT_EQ(rig.probe->count("prepare " + language), attempts) << c.name;
        EXPECT_EQ(rig.status(), shown) << c.name;

        // Japanese has a model of its own; English shares its model with other languages.
        rig.save({{"language", language == "ja" ? "en" : "ja"}}, 2);
        expect_saved(rig.reply_to(2));
        EXPECT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); })) << c.name;
    }
}

TEST(EngineWorkerSettingsThreads, ASaveDuringAMeetingWaitsForItsEnd) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start_ready());
    rig.shared->meeting_active = true;
    rig.save({{"min_record_ms", 300}}, 9);
    EXPECT_FALSE(rig.reply_to(9, 150ms));
    // The meeting service wakes the worker as the meeting ends.
    rig.shared->meeting_active = false;
    rig.shared->engine_inbox.wake();
    expect_saved(rig.reply_to(9));
}

TEST(EngineWorkerSettingsThreads, ShutdownCancelsTheSavesPreparation) {
    WorkerRig rig;
    rig.probe->close_gate("prepare ja");
    ASSERT_TRUE(rig.start_ready());
    rig.save({{"language", "ja"}}, 1);
    ASSERT_TRUE(rig.probe->wait_for("prepare ja"));
    // Quitting alone ends the worker; the Quit the shell sends afterwards may find it gone.
    stop_engine_work(*rig.shared);
    ASSERT_TRUE(rig.ended());
    EXPECT_FALSE(rig.reply_to(1, 0ms));
    EXPECT_FALSE(rig.shared->ready->load());
}

TEST(EngineWorkerSettingsThreads, ParkingKeepsTheNewestSave) {
    std::optional<StagedSettings> slot;
    auto staged = [](std::uint64_t generation) {
        return StagedSettings{Config{}, generation, generation};
    };
    park_newer_settings_snapshot(slot, staged(3));
    park_newer_settings_snapshot(slot, staged(2));
    EXPECT_EQ(slot->config_generation, 3u);
    park_newer_settings_snapshot(slot, staged(3));
    EXPECT_EQ(slot->request_id, 3u);
    park_newer_settings_snapshot(slot, staged(5));
    EXPECT_EQ(slot->config_generation, 5u);
}
