#include "core/engine.h"
#include "core/log.h"
#include "testing/fake_asr.h"
#include "testing/fake_audio_capture.h"
#include "testing/fake_text_cleaner.h"
#include "testing/fake_text_injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace quillsong;
using namespace quillsong::testing;

namespace {

constexpr TriggerId key_a{TriggerSource::Keyboard, 1, 30};
constexpr TriggerId key_b{TriggerSource::Keyboard, 1, 31};
constexpr TriggerId mouse_c{TriggerSource::Mouse, 2, 1};

AudioRecording samples(std::size_t count, float amplitude = 0.1f) {
    return {std::vector<float>(count, amplitude), 16000};
}

// An engine over fakes that all write to one call log, so a test sees the order of the calls.
struct Rig {
    struct Options {
        std::uint32_t min_record_ms = 250;
        bool live_caption = false;
        std::vector<FakeTextCleaner::Fn> cleaners;
    };

    Rig() : Rig(Options{}) {}
    explicit Rig(Options options) {
        auto capture = std::make_unique<FakeAudioCapture>(calls);
        auto recogniser = std::make_unique<FakeAsr>(calls);
        auto delivery = std::make_unique<FakeTextInjector>(calls);
        audio = capture.get();
        asr = recogniser.get();
        injector = delivery.get();
        Engine::Cleaners chain;
        for (auto &fn : options.cleaners) {
            auto cleaner = std::make_unique<FakeTextCleaner>(std::move(fn));
            cleaners.push_back(cleaner.get());
            chain.push_back(std::move(cleaner));
        }
        engine = std::make_unique<Engine>(std::move(capture), std::move(recogniser),
                                          std::move(chain), std::move(delivery), toggle, dictionary,
                                          options.min_record_ms, options.live_caption);
    }

    void set_rules(std::vector<ReplacementRule> rules) {
        dictionary->with_lock([&](auto &list) { list = std::move(rules); });
    }

    std::shared_ptr<CallLog> calls = make_call_log();
    std::shared_ptr<std::atomic<bool>> toggle = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Dictionary> dictionary = std::make_shared<Dictionary>();
    FakeAudioCapture *audio;
    FakeAsr *asr;
    FakeTextInjector *injector;
    std::vector<FakeTextCleaner *> cleaners;
    std::unique_ptr<Engine> engine;
};

std::string show(const QResult<EngineOutcome> &result) {
    if (!result)
        return "error: " + result.error().display();
    switch (result->kind) {
    case EngineOutcome::Kind::Started:
        return "Started";
    case EngineOutcome::Kind::Sent:
        return "Sent";
    case EngineOutcome::Kind::NoAction:
        return "NoAction";
    case EngineOutcome::Kind::Quit:
        return "Quit";
    case EngineOutcome::Kind::Finished:
        return "Finished: " + result->text;
    }
    return "?";
}

[[maybe_unused]] std::string show(const QResult<void> &result) {
    return result ? "ok" : "error: " + result.error().display();
}

// The recording can only be idle here when every field a recording sets was cleared again.
void expect_idle_state(const Engine &engine, const std::string &context) {
    EXPECT_FALSE(engine.recording()) << context;
    EXPECT_FALSE(engine.started_at()) << context;
    EXPECT_FALSE(engine.start_trigger()) << context;
    EXPECT_FALSE(engine.toggle_at_start()) << context;
    EXPECT_TRUE(engine.held().empty()) << context;
    EXPECT_TRUE(engine.live_text().empty()) << context;
    EXPECT_EQ(engine.live_consumed(), 0u) << context;
}

} // namespace

TEST(Engine, StateTable) {
    enum class Setup { Idle, HoldA, HoldAC, ToggleHeld, ToggleReleased, HoldThenToggleFlag };
    const std::vector<std::string> finish = {"audio.stop", "asr.transcribe 8000",
                                             "injector.inject hello world", "injector.end"};
    const std::vector<std::string> stop_and_end = {"audio.stop", "injector.end"};
    const std::string finished = "Finished: hello world";
    struct Row {
        Setup setup;
        TriggerEvent event;
        std::string outcome;
        std::vector<std::string> calls;
        bool recording_after;
    };
    using E = TriggerEvent;
    const std::vector<Row> rows = {
        {Setup::Idle, E::talk_pressed(key_a), "Started", {"injector.begin", "audio.start"}, true},
        {Setup::Idle, E::talk_released(key_a), "NoAction", {}, false},
        {Setup::Idle, E::send_tapped(key_b), "Sent", {"injector.enter"}, false},
        {Setup::Idle, E::teach_tapped(key_b), "NoAction", {}, false},
        {Setup::Idle, E::device_disconnected(1), "NoAction", {}, false},
        {Setup::Idle, E::force_stop(), "NoAction", {}, false},
        {Setup::Idle, E::cancel(), "NoAction", {}, false},
        {Setup::Idle, E::quit(), "Quit", {}, false},

        {Setup::HoldA, E::talk_pressed(key_b), "NoAction", {}, true},
        {Setup::HoldA, E::talk_pressed(key_a), "NoAction", {}, true},
        {Setup::HoldA, E::talk_released(key_b), "NoAction", {}, true},
        {Setup::HoldA, E::talk_released(key_a), finished, finish, false},
        {Setup::HoldA, E::send_tapped(key_b), "Sent", {"injector.enter"}, true},
        {Setup::HoldA, E::teach_tapped(key_b), "NoAction", {}, true},
        {Setup::HoldA, E::device_disconnected(2), "NoAction", {}, true},
        {Setup::HoldA, E::device_disconnected(1), finished, finish, false},
        {Setup::HoldA, E::force_stop(), finished, finish, false},
        {Setup::HoldA, E::cancel(), "NoAction", stop_and_end, false},
        {Setup::HoldA, E::quit(), "Quit", stop_and_end, false},

        {Setup::HoldAC, E::talk_released(key_a), "NoAction", {}, true},
        {Setup::HoldAC, E::talk_released(mouse_c), "NoAction", {}, true},
        {Setup::HoldAC, E::device_disconnected(1), "NoAction", {}, true},
        {Setup::HoldAC, E::device_disconnected(2), "NoAction", {}, true},

        {Setup::ToggleHeld, E::talk_pressed(key_a), "NoAction", {}, true},
        {Setup::ToggleHeld, E::talk_released(key_a), "NoAction", {}, true},
        {Setup::ToggleHeld, E::talk_pressed(key_b), finished, finish, false},
        {Setup::ToggleHeld, E::send_tapped(key_b), "Sent", {"injector.enter"}, true},
        {Setup::ToggleHeld, E::teach_tapped(key_a), "NoAction", {}, true},
        {Setup::ToggleHeld, E::device_disconnected(2), "NoAction", {}, true},
        {Setup::ToggleHeld, E::device_disconnected(1), finished, finish, false},
        {Setup::ToggleHeld, E::force_stop(), finished, finish, false},
        {Setup::ToggleHeld, E::cancel(), "NoAction", stop_and_end, false},
        {Setup::ToggleHeld, E::quit(), "Quit", stop_and_end, false},

        {Setup::ToggleReleased, E::talk_pressed(key_a), finished, finish, false},
        {Setup::ToggleReleased, E::talk_released(key_b), "NoAction", {}, true},
        // The starting control's device is gone even though nothing is held any more.
        {Setup::ToggleReleased, E::device_disconnected(1), finished, finish, false},

        // The talk mode is read when a recording starts; changing it later does not matter.
        {Setup::HoldThenToggleFlag, E::talk_pressed(key_b), "NoAction", {}, true},
        {Setup::HoldThenToggleFlag, E::talk_released(key_a), finished, finish, false},
    };

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        const std::string context = fmt::format("row {}: {}", i, row.event);
        Rig rig;
        rig.audio->recordings.push_back(samples(8000));
        std::vector<TriggerEvent> setup;
        switch (row.setup) {
        case Setup::Idle:
            break;
        case Setup::HoldA:
        case Setup::HoldThenToggleFlag:
            setup = {E::talk_pressed(key_a)};
            break;
        case Setup::HoldAC:
            setup = {E::talk_pressed(key_a), E::talk_pressed(mouse_c)};
            break;
        case Setup::ToggleHeld:
            rig.toggle->store(true);
            setup = {E::talk_pressed(key_a)};
            break;
        case Setup::ToggleReleased:
            rig.toggle->store(true);
            setup = {E::talk_pressed(key_a), E::talk_released(key_a)};
            break;
        }
        for (const auto &event : setup)
            ASSERT_TRUE(rig.engine->handle(event)) << context;
        if (row.setup == Setup::HoldThenToggleFlag)
            rig.toggle->store(true);
        rig.calls->clear();

        const bool predicted = rig.engine->will_finish(row.event);
        EXPECT_EQ(show(rig.engine->handle(row.event)), row.outcome) << context;
        EXPECT_EQ(*rig.calls, row.calls) << context;
        EXPECT_EQ(rig.engine->recording(), row.recording_after) << context;
        EXPECT_EQ(predicted, row.outcome.starts_with("Finished")) << context;
        if (!row.recording_after)
            expect_idle_state(*rig.engine, context);
    }
}

// A small model of the state table, driven by random events and random interface failures in
// step with the engine; after every event both must agree on the outcome and the state.
TEST(Engine, RandomEventsFollowTheReferenceModel) {
    struct Model {
        bool recording = false;
        bool toggle_at_start = false;
        bool short_recording = false;
        std::uint64_t start_device = 0;
        std::set<std::uint32_t> held; // control codes; each test id has its own
    };
    struct Failures {
        bool begin, start, stop, asr, inject, enter;
    };
    const std::vector<TriggerId> ids = {key_a, key_b, mouse_c};

    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(random) < percent;
        };
        Rig rig;
        Model model;
        for (int step = 0; step < 3000; ++step) {
            if (chance(10))
                rig.toggle->store(!rig.toggle->load());
            const Failures armed{chance(10), chance(10), chance(10),
                                 chance(10), chance(10), chance(10)};
            const std::size_t length = chance(20) ? 3999 : 4000;
            rig.audio->recordings.assign(1, samples(length));
            if (armed.begin)
                rig.injector->fail_next_begin = QuillsongError::inject("focus target lock");
            if (armed.start)
                rig.audio->fail_next_start = QuillsongError::audio("no device");
            if (armed.stop)
                rig.audio->fail_next_stop = QuillsongError::audio("stream lost");
            if (armed.asr)
                rig.asr->answers.assign(1, fail(QuillsongError::asr("decoder")));
            if (armed.inject)
                rig.injector->fail_next_inject = QuillsongError::inject("type text: x");
            if (armed.enter)
                rig.injector->fail_next_enter = QuillsongError::inject("send enter: x");

            const TriggerId id = ids[std::uniform_int_distribution<std::size_t>(0, 2)(random)];
            TriggerEvent event;
            switch (std::uniform_int_distribution<int>(0, 9)(random)) {
            case 0:
            case 1:
                event = TriggerEvent::talk_pressed(id);
                break;
            case 2:
            case 3:
                event = TriggerEvent::talk_released(id);
                break;
            case 4:
                event = TriggerEvent::send_tapped(id);
                break;
            case 5:
                event = TriggerEvent::teach_tapped(id);
                break;
            case 6:
                event = TriggerEvent::device_disconnected(
                    std::uniform_int_distribution<std::uint64_t>(1, 3)(random));
                break;
            case 7:
                event = TriggerEvent::force_stop();
                break;
            case 8:
                event = TriggerEvent::cancel();
                break;
            default:
                event = chance(20) ? TriggerEvent::quit() : TriggerEvent::force_stop();
                break;
            }

            // What the table says.
            bool finishes = false;
            auto finish = [&]() -> std::string {
                finishes = true;
                model.recording = false;
                model.held.clear();
                if (armed.stop)
                    return "error";
                if (model.short_recording)
                    return "Finished: ";
                if (armed.asr || armed.inject)
                    return "error";
                return "Finished: hello world";
            };
            std::string expected;
            switch (event.kind) {
            case TriggerEventKind::TalkPressed:
                if (!model.recording) {
                    if (armed.begin || armed.start) {
                        expected = "error";
                        break;
                    }
                    model = {true, rig.toggle->load(), length < 4000, id.device, {id.control}};
                    expected = "Started";
                } else if (!model.toggle_at_start || model.held.contains(id.control)) {
                    model.held.insert(id.control);
                    expected = "NoAction";
                } else {
                    expected = finish();
                }
                break;
            case TriggerEventKind::TalkReleased:
                if (model.recording && !model.toggle_at_start && model.held.erase(id.control) &&
                    model.held.empty())
                    expected = finish();
                else
                    expected = "NoAction";
                model.held.erase(id.control);
                break;
            case TriggerEventKind::SendTapped:
                expected = armed.enter ? "error" : "Sent";
                break;
            case TriggerEventKind::TeachTapped:
                expected = "NoAction";
                break;
            case TriggerEventKind::DeviceDisconnected: {
                const bool held_before = !model.held.empty();
                std::erase_if(model.held, [&](std::uint32_t control) {
                    return std::any_of(ids.begin(), ids.end(), [&](TriggerId t) {
                        return t.control == control && t.device == event.device;
                    });
                });
                expected = "NoAction";
                if (model.recording && (model.toggle_at_start ? model.start_device == event.device
                                                              : held_before && model.held.empty()))
                    expected = finish();
                break;
            }
            case TriggerEventKind::ForceStop:
                expected = model.recording ? finish() : "NoAction";
                break;
            case TriggerEventKind::Cancel:
                expected = model.recording && armed.stop ? "error" : "NoAction";
                model.recording = false;
                model.held.clear();
                break;
            case TriggerEventKind::Quit:
                expected = "Quit";
                model.recording = false;
                model.held.clear();
                break;
            }

            const std::string context = fmt::format("seed {} step {}: {}", seed, step, event);
            const bool predicted = rig.engine->will_finish(event);
            const auto result = rig.engine->handle(event);
            const std::string outcome = show(result);
            if (expected == "error") {
                EXPECT_FALSE(result) << context << " gave " << outcome;
            } else {
                EXPECT_EQ(outcome, expected) << context;
            }
            EXPECT_EQ(predicted, finishes) << context;
            EXPECT_EQ(rig.engine->recording(), model.recording) << context;
            std::set<std::uint32_t> held;
            for (const TriggerId &h : rig.engine->held())
                held.insert(h.control);
            EXPECT_EQ(held, model.held) << context;
            // Every started recording forgets its focus target exactly once.
            EXPECT_EQ(rig.injector->begun - rig.injector->ended, model.recording ? 1 : 0)
                << context;
            if (!model.recording)
                expect_idle_state(*rig.engine, context);
            // A transcript that could not be typed is kept.
            if (finishes && !armed.stop && !model.short_recording && !armed.asr && armed.inject) {
                EXPECT_EQ(rig.engine->history_text(), "hello world") << context;
            }
            if (HasFailure())
                return;

            rig.injector->fail_next_begin.reset();
            rig.injector->fail_next_inject.reset();
            rig.injector->fail_next_enter.reset();
            rig.audio->fail_next_start.reset();
            rig.audio->fail_next_stop.reset();
            rig.asr->answers.clear();
        }
    }
}
