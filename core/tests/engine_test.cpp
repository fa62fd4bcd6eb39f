/*
 * Drives the engine through whole dictations with fakes for the microphone, the recogniser, the
 * cleaners and the text injector. A talk press remembers the focus target and starts the capture;
 * finishing stops it, recognises, trims, cleans, applies the dictionary and types the text, and
 * text that could not be typed is kept as history. The tests compare the reported outcome, the
 * order of the calls on the fakes and the state left behind, since a recording has to end idle
 * with its focus target released whichever step failed. The later tests feed audio in pieces and
 * call tick_partial to check live captions, which type a chunk at each pause.
 */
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

// The two keys share device 1 and the mouse button is on device 2, so losing one device can leave
// the other's control held. The control codes 30, 31 and 1 must stay distinct, because the random
// test below tells controls apart by code alone.
constexpr TriggerId key_a{TriggerSource::Keyboard, 1, 30};
constexpr TriggerId key_b{TriggerSource::Keyboard, 1, 31};
constexpr TriggerId mouse_c{TriggerSource::Mouse, 2, 1};

// At 16,000 samples a second, 8,000 samples are half a second, twice the default minimum of 250
// ms.
AudioRecording samples(std::size_t count, float amplitude = 0.1f) {
    return {std::vector<float>(count, amplitude), 16000};
}

// An engine over fakes that all write to one call log, so a test sees the order of the calls.
struct Rig {
    // Tests fill this with designated initialisers, which C++ accepts only in the order of
    // declaration, so moving a field breaks those calls.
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
        // The pointers are taken before ownership moves into the engine, which leaves the unique
        // pointers empty. They serve as long as the engine keeps these fakes; a test that puts in
        // a new component keeps its own pointer to that one.
        audio = capture.get();
        asr = recogniser.get();
        injector = delivery.get();
        Engine::Cleaners chain;
        for (auto &fn : options.cleaners) {
            auto cleaner = std::make_unique<FakeTextCleaner>(std::move(fn));
            // The pointers keep the order of the options, so cleaners[1] is the second cleaner in
            // the chain.
            cleaners.push_back(cleaner.get());
            chain.push_back(std::move(cleaner));
        }
        // The dictionary is handed over as a shared pointer, so a test can still change the rules
        // after the engine is built.
        engine = std::make_unique<Engine>(std::move(capture), std::move(recogniser),
                                          std::move(chain), std::move(delivery), false, dictionary,
                                          options.min_record_ms, options.live_caption);
    }

    void set_rules(std::vector<ReplacementRule> rules) {
        // The whole list is replaced under the dictionary's lock. The engine reads the same
        // dictionary, so the new rules already apply to a recording that is under way when it
        // finishes.
        dictionary->with_lock([&](auto &list) { list = std::move(rules); });
    }

    std::shared_ptr<CallLog> calls = make_call_log();
    std::shared_ptr<Dictionary> dictionary = std::make_shared<Dictionary>();
    FakeAudioCapture *audio;
    FakeAsr *asr;
    FakeTextInjector *injector;
    std::vector<FakeTextCleaner *> cleaners;
    std::unique_ptr<Engine> engine;
};

// Turns a result into one string, so a single comparison covers success, kind, transcript and
// error. An empty transcript still shows as "Finished: ", which keeps a dropped recording apart
// from NoAction.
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
    // Reached only for a value outside the listed kinds. The switch has no default label, so
    // compilers that warn about unhandled enumerators can point out a new kind here.
    return "?";
}

std::string show(const QResult<void> &result) {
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
    // This offset has to go back to zero, or the live captions of the next recording would skip
    // its first samples.
    EXPECT_EQ(engine.live_consumed(), 0u) << context;
}

} // namespace

TEST(Engine, StateTable) {
    // The setups are no recording, one held key, a held key and mouse button, toggle mode with the
    // starting key still down, toggle mode with it released, and a hold recording during which the
    // mode is switched to toggle.
    enum class Setup { Idle, HoldA, HoldAC, ToggleHeld, ToggleReleased, HoldThenToggleFlag };
    // The full path of a dictation: stop the capture, recognise its 8,000 samples, type the text,
    // then release the focus target. The target must be released last, because typing still needs
    // it.
    const std::vector<std::string> finish = {"audio.stop", "asr.transcribe 8000",
                                             "injector.inject hello world", "injector.end"};
    // A discarded recording still closes the capture and releases the focus target, but nothing is
    // recognised or typed.
    const std::vector<std::string> stop_and_end = {"audio.stop", "injector.end"};
    const std::string finished = "Finished: hello world";
    // The calls listed are those of the tested event alone; the ones made during the setup are
    // cleared first.
    struct Row {
        Setup setup;
        TriggerEvent event;
        std::string outcome;
        std::vector<std::string> calls;
        bool recording_after;
    };
    using E = TriggerEvent;
    // In hold mode the recording lasts until the last held control is gone, so releasing the key
    // while the mouse button is down changes nothing. In toggle mode releasing the starting key
    // changes nothing and the next press finishes, but a second press of a key that is still down,
    // as key repeat sends, is ignored. A lost device counts in hold mode when it takes the last
    // held control, and in toggle mode when the recording was started from it.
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
        // Each row gets its own engine, so a row cannot pass or fail because of what an earlier
        // one left behind.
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
            rig.engine->set_toggle_mode(true);
            setup = {E::talk_pressed(key_a)};
            break;
        case Setup::ToggleReleased:
            rig.engine->set_toggle_mode(true);
            setup = {E::talk_pressed(key_a), E::talk_released(key_a)};
            break;
        }
        for (const auto &event : setup)
            ASSERT_TRUE(rig.engine->handle(event)) << context;
        // Switched after the press on purpose: a recording that read the mode again would finish
        // on the press of the second key.
        if (row.setup == Setup::HoldThenToggleFlag)
            rig.engine->set_toggle_mode(true);
        rig.calls->clear();

        // Asked before handle, which changes the state the answer depends on. The call log was
        // just cleared and is compared below, so this also shows that the prediction itself
        // touches no component.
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
    // The model holds just what decides an outcome. Whether the recording is too short is fixed
    // when it starts, and the starting device is kept apart from the held controls because toggle
    // mode needs it after the key is released.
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

    // Fixed seeds make a failure repeatable with the same standard library; the seed and step in
    // the context tell where to stop.
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        // Draws from 0 to 99, so chance(10) is true for the ten values 0 to 9.
        auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(random) < percent;
        };
        // Engine and model live through all 3,000 steps of a seed, so damage left by a failed
        // event shows up in the events after it.
        Rig rig;
        Model model;
        for (int step = 0; step < 3000; ++step) {
            // The mode may flip in the middle of a recording. The model copies it only at the
            // start, so the engine has to do the same to stay in step.
            if (chance(10))
                rig.engine->set_toggle_mode(!rig.engine->toggle_mode());
            // Values in braces are evaluated from left to right, so the draws keep the order of
            // the fields and a seed keeps its meaning.
            const Failures armed{chance(10), chance(10), chance(10),
                                 chance(10), chance(10), chance(10)};
            // The minimum of 250 ms is 4,000 samples, so these lengths lie on either side of the
            // limit. The length that counts is the one drawn in the step that starts the
            // recording, not in the step that ends it.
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
            // Presses and releases get two cases in ten each, so recordings start and end often.
            // Quit comes in about one step in fifty, and the rest of the last case goes to a
            // forced stop.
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
                // Device 3 belongs to none of the controls, so losing it must change nothing.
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
            // The state is cleared before the failures are looked at, because a recording is over
            // even when finishing it fails. The order of the checks is the order of the work: a
            // capture that cannot stop fails even for a short recording, while a short recording
            // never reaches the recogniser, so an armed recognition or typing failure does not
            // matter to it.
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
                    // If either step of the start fails, the model stays idle, and a later press
                    // may try again.
                    if (armed.begin || armed.start) {
                        expected = "error";
                        break;
                    }
                    model = {
                        true, rig.engine->toggle_mode(), length < 4000, id.device, {id.control}};
                    expected = "Started";
                } else if (!model.toggle_at_start || model.held.contains(id.control)) {
                    // Further controls pressed in hold mode join the set, and each has to be
                    // released before the recording ends. A repeated press of a held control adds
                    // nothing, since a set keeps one copy.
                    model.held.insert(id.control);
                    expected = "NoAction";
                } else {
                    expected = finish();
                }
                break;
            case TriggerEventKind::TalkReleased:
                // The erase returns zero for a control that was not held, so a stray release does
                // not finish anything.
                if (model.recording && !model.toggle_at_start && model.held.erase(id.control) &&
                    model.held.empty())
                    expected = finish();
                else
                    expected = "NoAction";
                // Also needed in toggle mode, where the condition above stops before its erase.
                // Without it the starting key would count as held for ever and its second press
                // would be ignored instead of finishing.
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
                // The set stores control codes alone, so the device is looked up among the known
                // controls.
                std::erase_if(model.held, [&](std::uint32_t control) {
                    return std::any_of(ids.begin(), ids.end(), [&](TriggerId t) {
                        return t.control == control && t.device == event.device;
                    });
                });
                expected = "NoAction";
                // Toggle mode looks at the starting device, even when no key is down any more.
                // Hold mode finishes only when this loss emptied the set: with a key on device 1
                // and the mouse button on device 2 held, losing device 1 leaves the button and the
                // recording goes on.
                if (model.recording && (model.toggle_at_start ? model.start_device == event.device
                                                              : held_before && model.held.empty()))
                    expected = finish();
                break;
            }
            case TriggerEventKind::ForceStop:
                expected = model.recording ? finish() : "NoAction";
                break;
            case TriggerEventKind::Cancel:
                // Cancelling reports a failed stop but ends the recording all the same. Quitting,
                // below, gives Quit even then.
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
            // The engine's identifiers are reduced to their control codes to be comparable with
            // the model's set.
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
            // Once the two disagree, later steps would just report the same difference again, so
            // the first failure ends the test.
            if (HasFailure())
                return;

            // A failure armed for a call that was not made is still waiting here. It must be
            // dropped, or it would strike in a later step whose model does not expect it.
            rig.injector->fail_next_begin.reset();
            rig.injector->fail_next_inject.reset();
            rig.injector->fail_next_enter.reset();
            rig.audio->fail_next_start.reset();
            rig.audio->fail_next_stop.reset();
            rig.asr->answers.clear();
        }
    }
}

TEST(Engine, DropsRecordingsShorterThanTheMinimum) {
    // 250 ms at 16 kHz is 4,000 samples; 249 ms is 3,984.
    for (const auto &[length, expected] :
         {std::pair{3984u, ""}, std::pair{3999u, ""}, std::pair{4000u, "hello world"}}) {
        Rig rig;
        rig.audio->recordings.push_back(samples(length));
        ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
        EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
                  std::string("Finished: ") + expected)
            << length;
        // The expected text is a C string, so a first character of zero means that it is empty. A
        // recording that is too short reaches neither the recogniser nor the injector, yet its
        // focus target is released as usual.
        EXPECT_EQ(rig.asr->inputs.size(), *expected == '\0' ? 0u : 1u) << length;
        EXPECT_EQ(rig.injector->injected.size(), *expected == '\0' ? 0u : 1u) << length;
        EXPECT_EQ(rig.injector->ended, 1) << length;
    }
}

TEST(Engine, FinishTrimsCleansReplacesAndDelivers) {
    // Created before the engine works, so the warning about the failing cleaner is among the
    // captured records.
    log::CaptureRecords records;
    // The trimmed text is "send teh report". The first cleaner makes it "send teh report please",
    // the second fails, and the third gives "Send teh report please."
    Rig rig({.cleaners = {[](std::string_view t) -> QResult<std::string> {
                              return std::string(t) + " please";
                          },
                          FakeTextCleaner::failing("punctuation model crashed"),
                          FakeTextCleaner::capitalise_and_stop()}});
    // Rules run after the cleaners, which is why both later cleaners still see "teh" in the checks
    // below.
    rig.set_rules({{"teh", "the"}});
    rig.asr->text = "\xE3\x80\x80 send teh report\n";
    rig.audio->recordings.push_back(samples(8000));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
              "Finished: Send the report please.");
    // The failing cleaner is skipped; the next one receives the text unchanged.
    EXPECT_EQ(rig.cleaners[1]->inputs, std::vector<std::string>{"send teh report please"});
    EXPECT_EQ(rig.cleaners[2]->inputs, std::vector<std::string>{"send teh report please"});
    EXPECT_TRUE(records.contains(log::Level::Warn, "cleaner failed: punctuation model crashed"));
    EXPECT_EQ(rig.injector->injected, std::vector<std::string>{"Send the report please."});
    // Text that was typed is not also kept as history.
    EXPECT_FALSE(rig.engine->history_text());

    // An empty transcript reaches no cleaner and types nothing.
    rig.asr->text = " \t";
    rig.audio->recordings.push_back(samples(8000));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))), "Finished: ");
    // Still one input and one typed text, both from the first dictation: the second transcript was
    // empty after trimming.
    EXPECT_EQ(rig.cleaners[0]->inputs.size(), 1u);
    EXPECT_EQ(rig.injector->injected.size(), 1u);
}

// A dictation is set apart from the text before the insertion point by the rule that joins live
// captions, whether typed at once or as live captions; the transcript it reports has no space.
TEST(Engine, ADictationIsSpacedFromTheTextBeforeIt) {
    struct Case {
        const char *name;
        std::string before; // what the field holds before the insertion point
        std::string typed;  // what the injector receives for "speech here"
    };
    // A space is added after a letter, a digit or the end of a sentence. None is added at the
    // start of a field, after white space or an opening bracket, or after a script written without
    // spaces.
    const std::vector<Case> cases = {
        {"the previous dictation's word", "speech", " speech here"},
        {"a digit", "version 2", " speech here"},
        {"a sentence end", "done.", " speech here"},
        {"nothing before", "", "speech here"},
        {"a space already", "speech ", "speech here"},
        {"a new line", "speech\n", "speech here"},
        {"an opening bracket", "(", "speech here"},
        {"an ideograph", "\xE6\x88\x91", "speech here"},
    };
    // No tick runs in this test, so with live captions on the whole dictation is typed as the tail
    // when the key is released.
    for (const bool live : {false, true}) {
        for (const auto &c : cases) {
            const std::string name = std::string(c.name) + (live ? ", live" : "");
            Rig rig({.live_caption = live, .cleaners = {}});
            rig.injector->before_insertion = c.before;
            rig.asr->text = "speech here";
            rig.audio->recordings.push_back(samples(8000));
            ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
            EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
                      "Finished: speech here")
                << name;
            EXPECT_EQ(rig.injector->injected, std::vector<std::string>{c.typed}) << name;
        }
    }
}

TEST(Engine, UndeliveredTranscriptsBecomeHistory) {
    // One rule over the limit makes the replacement fail whatever the text is, so the step after
    // the cleaners can be tested by itself.
    const std::vector<ReplacementRule> too_many(max_dictionary_rules + 1, {"x", "y"});
    struct Case {
        const char *name;
        std::function<void(Rig &)> arm;
        std::string error;
        std::optional<std::string> history;
    };
    // The history depends on how far the text got. Once cleaned it is kept, even if replacing or
    // typing fails; a failure in the recogniser or the capture comes before there is any text.
    const std::vector<Case> cases = {
        {"delivery fails",
         [](Rig &rig) { rig.injector->fail_next_inject = FakeTextInjector::no_focused_field(); },
         FakeTextInjector::no_focused_field().display(), "Hello world."},
        {"replacement fails: the cleaned text is kept", [&](Rig &rig) { rig.set_rules(too_many); },
         "configuration error: dictionary contains more than 512 rules", "Hello world."},
        {"recognition fails: nothing to keep",
         [](Rig &rig) { rig.asr->answers.push_back(fail(QuillsongError::asr("decoder"))); },
         "speech recognition error: decoder", std::nullopt},
        {"the capture cannot stop",
         [](Rig &rig) { rig.audio->fail_next_stop = QuillsongError::audio("stream lost"); },
         "audio device error: stream lost", std::nullopt},
    };
    for (const auto &c : cases) {
        Rig rig({.cleaners = {FakeTextCleaner::capitalise_and_stop()}});
        rig.audio->recordings.push_back(samples(8000));
        ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
        // Armed after the press, so the failure strikes while the recording is being finished and
        // not while it starts.
        c.arm(rig);
        EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))), "error: " + c.error)
            << c.name;
        // Taking the history text also clears it, which the next line checks.
        EXPECT_EQ(rig.engine->take_history_text(), c.history) << c.name;
        EXPECT_FALSE(rig.engine->history_text()) << c.name;
        expect_idle_state(*rig.engine, c.name);
        EXPECT_EQ(rig.injector->ended, 1) << c.name;
    }
}

TEST(Engine, FailedStartLeavesTheEngineIdle) {
    // The focus was never taken: nothing to forget.
    Rig rig;
    rig.injector->fail_next_begin = QuillsongError::inject("focus target lock poisoned");
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_pressed(key_a))),
              "error: text injection error: focus target lock poisoned");
    // No "injector.end" may appear, because nothing was remembered, and no "audio.start", because
    // the focus comes first.
    EXPECT_EQ(*rig.calls, std::vector<std::string>{"injector.begin"});
    expect_idle_state(*rig.engine, "begin failed");

    // The microphone could not be opened: the remembered focus is released again.
    Rig unavailable;
    // A null return means that the engine accepted the new capture; a refused one would be handed
    // back.
    auto previous = unavailable.engine->replace_audio(
        std::make_unique<UnavailableAudioCapture>("no input device was found"));
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(show(unavailable.engine->handle(TriggerEvent::talk_pressed(key_a))),
              "error: audio device error: no input device was found");
    EXPECT_EQ(*unavailable.calls, (std::vector<std::string>{"injector.begin", "injector.end"}));
    expect_idle_state(*unavailable.engine, "capture failed");
}

TEST(Engine, CancelAndQuitDiscardTheRecording) {
    log::CaptureRecords records;
    Rig rig;
    rig.audio->recordings.push_back(samples(8000));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    rig.audio->fail_next_stop = QuillsongError::audio("stream lost");
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::cancel())),
              "error: audio device error: stream lost");
    expect_idle_state(*rig.engine, "cancel");

    // This press also shows that a failed cancel leaves the engine able to record again.
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    rig.audio->fail_next_stop = QuillsongError::audio("stream lost");
    // Quitting cannot be refused, so the failed stop is logged as a warning instead of being
    // returned.
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::quit())), "Quit");
    EXPECT_TRUE(records.contains(log::Level::Warn,
                                 "audio stop while quitting failed: audio device error: "
                                 "stream lost"));
    expect_idle_state(*rig.engine, "quit");
    EXPECT_TRUE(rig.asr->inputs.empty());
    EXPECT_TRUE(rig.injector->injected.empty());
    // Both recordings released their focus target, although neither capture stopped cleanly.
    EXPECT_EQ(rig.injector->ended, 2);
}

TEST(Engine, CaptureFailureKeepsWhatWasSaidAsHistory) {
    Rig rig({.cleaners = {FakeTextCleaner::capitalise_and_stop()}});
    rig.set_rules({{"world", "there"}});
    // A failure reported while idle is still reported, and nothing is stopped.
    rig.audio->stream_error = "device unplugged";
    EXPECT_EQ(show(rig.engine->poll_audio_health()), "error: audio device error: device unplugged");
    EXPECT_TRUE(rig.calls->empty());
    // The failure is reported once; the second poll finds nothing new.
    EXPECT_EQ(show(rig.engine->poll_audio_health()), "ok");

    // No minimum length applies to what is kept.
    rig.audio->recordings.push_back(samples(100));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    rig.audio->stream_error = "device unplugged";
    EXPECT_EQ(show(rig.engine->poll_audio_health()), "error: audio device error: device unplugged");
    // The kept text has been through the whole chain: "hello world" becomes "Hello world." in the
    // cleaner and then "Hello there." by the rule. It is not typed.
    EXPECT_EQ(rig.engine->history_text(), "Hello there.");
    EXPECT_TRUE(rig.injector->injected.empty());
    expect_idle_state(*rig.engine, "capture failure");

    // A recogniser failure leaves the earlier history in place.
    rig.audio->recordings.push_back(samples(100));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    EXPECT_EQ(rig.engine->history_text(), std::nullopt) << "a start clears the history text";
    rig.asr->answers.push_back(fail(QuillsongError::asr("decoder")));
    rig.audio->stream_error = "device unplugged";
    EXPECT_FALSE(rig.engine->poll_audio_health());
    // The press above had already emptied the history, and the failed recognition put nothing in
    // its place. The failed recognition itself still counts as an input of the recogniser.
    EXPECT_EQ(rig.engine->history_text(), std::nullopt);
    expect_idle_state(*rig.engine, "capture and recogniser failure");

    // The capture cannot even be stopped: its failure is still the one reported, the recording
    // still ends, and there is nothing to transcribe.
    rig.audio->recordings.push_back(samples(100));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    rig.audio->stream_error = "device unplugged";
    rig.audio->fail_next_stop = QuillsongError::audio("stream lost");
    EXPECT_EQ(show(rig.engine->poll_audio_health()), "error: audio device error: device unplugged");
    EXPECT_EQ(rig.engine->history_text(), std::nullopt);
    // Two inputs come from the two recordings before this one. The third gave no audio, so the
    // recogniser was not called again.
    EXPECT_EQ(rig.asr->inputs.size(), 2u);
    expect_idle_state(*rig.engine, "capture failure, stop failed");
    EXPECT_EQ(rig.injector->ended, 3);
}

// Unlike the forced stop event, which types its text as a key release does, force_stop_to_history
// puts the text into the history. It therefore reports NoAction even when it ended a recording,
// and it applies no minimum length: 100 samples are transcribed here.
TEST(Engine, ForceStopTypesNothing) {
    Rig rig({.cleaners = {FakeTextCleaner::capitalise_and_stop()}});
    EXPECT_EQ(show(rig.engine->force_stop_to_history()), "NoAction");
    EXPECT_TRUE(rig.calls->empty());

    // The broken rule list shows that text which cannot be replaced is still kept.
    rig.set_rules(std::vector<ReplacementRule>(max_dictionary_rules + 1, {"x", "y"}));
    rig.audio->recordings.push_back(samples(100));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    EXPECT_EQ(show(rig.engine->force_stop_to_history()), "NoAction");
    // The replacement failed, so the cleaned text is kept as it is.
    EXPECT_EQ(rig.engine->take_history_text(), "Hello world.");
    EXPECT_TRUE(rig.injector->injected.empty());
    expect_idle_state(*rig.engine, "forced stop");

    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    rig.audio->fail_next_stop = QuillsongError::audio("stream lost");
    EXPECT_EQ(show(rig.engine->force_stop_to_history()), "error: audio device error: stream lost");
    expect_idle_state(*rig.engine, "forced stop, stop failed");
    // The call made while idle released nothing, and the two recordings released one focus target
    // each, the one with the failed stop included.
    EXPECT_EQ(rig.injector->ended, 2);
}

TEST(Engine, MeetingSegmentsBetweenDictations) {
    Rig rig({.cleaners = {FakeTextCleaner::capitalise_and_stop()}});
    rig.set_rules({{"world", "team"}});
    rig.asr->text = " hello world ";
    // A tenth of a second, shorter than the minimum for a dictation, which does not apply to
    // meeting segments.
    const std::vector<float> segment(1600, 0.1f);
    EXPECT_EQ(rig.engine->transcribe_meeting_segment(segment, 16000), "Hello team.");
    // Without samples, or with a sample rate of zero, there is nothing to recognise, and the error
    // is the same for both.
    EXPECT_EQ(rig.engine->transcribe_meeting_segment({}, 16000).error().display(),
              "audio device error: meeting segment contains no usable audio");
    EXPECT_EQ(rig.engine->transcribe_meeting_segment(segment, 0).error().display(),
              "audio device error: meeting segment contains no usable audio");
    // A queued answer is used once. After it the fake goes back to its standing text, which the
    // last dictation here relies on.
    rig.asr->answers.push_back(fail(QuillsongError::asr("decoder")));
    EXPECT_EQ(rig.engine->transcribe_meeting_segment(segment, 16000).error().display(),
              "speech recognition error: decoder");

    rig.audio->recordings.push_back(samples(8000));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    // A segment is refused while a dictation runs, and the dictation goes on and finishes as if
    // nothing had been asked.
    EXPECT_EQ(rig.engine->transcribe_meeting_segment(segment, 16000).error().display(),
              "audio device error: push-to-talk is currently recording");
    EXPECT_TRUE(rig.engine->recording());
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
              "Finished: Hello team.");
}

TEST(Engine, ComponentsAreReplacedOnlyWhenIdle) {
    Rig rig;
    rig.audio->recordings.push_back(samples(8000));
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));

    auto other_asr = std::make_unique<FakeAsr>();
    other_asr->text = "from the new model";
    other_asr->display_name = "new model";
    // The refused recogniser and cleaner would give a different transcript, so the expected "hello
    // world" below also proves that neither was taken.
    auto refused_asr = std::make_unique<FakeAsr>();
    refused_asr->text = "from the refused model";
    Engine::Cleaners refused_cleaners;
    refused_cleaners.push_back(
        std::make_unique<FakeTextCleaner>(FakeTextCleaner::capitalise_and_stop()));
    EXPECT_FALSE(rig.engine->swap_asr(std::move(refused_asr), std::move(refused_cleaners)));
    auto capture = std::make_unique<FakeAudioCapture>();
    auto *capture_ptr = capture.get();
    // A refused component is handed back to the caller instead of being lost, which is checked by
    // comparing the address noted before the move.
    EXPECT_EQ(rig.engine->replace_audio(std::move(capture)).get(), capture_ptr);
    auto injector = std::make_unique<FakeTextInjector>();
    auto *injector_ptr = injector.get();
    EXPECT_EQ(rig.engine->replace_injector(std::move(injector)).get(), injector_ptr);
    // The recording still runs on what it started with.
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
              "Finished: hello world");
    EXPECT_EQ(rig.injector->injected, std::vector<std::string>{"hello world"});

    // The same calls are accepted now that the recording has ended. The empty list replaces the
    // cleaners together with the recogniser.
    EXPECT_TRUE(rig.engine->swap_asr(std::move(other_asr), {}));
    EXPECT_EQ(rig.engine->asr_name(), "new model");
    auto new_capture = std::make_unique<FakeAudioCapture>();
    new_capture->recordings.push_back(samples(8000));
    EXPECT_EQ(rig.engine->replace_audio(std::move(new_capture)), nullptr);
    auto new_injector = std::make_unique<FakeTextInjector>();
    auto *new_injector_ptr = new_injector.get();
    EXPECT_EQ(rig.engine->replace_injector(std::move(new_injector)), nullptr);
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
              "Finished: from the new model");
    // The check goes through the pointer to the new injector, since the rig still points to the
    // one that was replaced.
    EXPECT_EQ(new_injector_ptr->injected, std::vector<std::string>{"from the new model"});
}

namespace {

// Grows the recording while it is running, as a microphone would between two ticks.
void append(AudioRecording &recording, std::size_t count, float amplitude) {
    recording.samples.insert(recording.samples.end(), count, amplitude);
}

std::vector<std::size_t> transcribed_lengths(const FakeAsr &asr) {
    std::vector<std::size_t> lengths;
    for (const auto &input : asr.inputs)
        lengths.push_back(input.samples.size());
    return lengths;
}

} // namespace

TEST(LiveCaptions, ChunksAreCutOnlyAtPauses) {
    struct Case {
        const char *name;
        std::uint32_t min_record_ms;
        std::vector<std::pair<std::size_t, float>> audio; // runs of (samples, amplitude)
        std::vector<std::size_t> transcribed;
    };
    // A tick needs 4,800 new samples (300 ms) and a quiet end; an amplitude of 0.01 counts as
    // quiet and 0.02 does not. Speech that stopped 6,400 samples before the end no longer matters,
    // while speech that stopped 5,500 samples before it still blocks the cut. The first chunk also
    // has to reach the minimum length, which at 400 ms is 6,400 samples.
    const std::vector<Case> cases = {
        {"too little new audio", 250, {{4799, 0.0f}}, {}},
        {"just enough new audio", 250, {{4800, 0.0f}}, {4800}},
        {"quiet speech is a pause", 250, {{8000, 0.01f}}, {8000}},
        {"loud speech is not", 250, {{8000, 0.02f}}, {}},
        {"speech before the pause window", 250, {{3600, 0.5f}, {6400, 0.0f}}, {10000}},
        {"speech inside the pause window", 250, {{4000, 0.0f}, {500, 0.5f}, {5500, 0.0f}}, {}},
        {"first chunk waits for the minimum length", 400, {{6399, 0.0f}}, {}},
        {"first chunk at the minimum length", 400, {{6400, 0.0f}}, {6400}},
    };
    for (const auto &c : cases) {
        Rig rig({.min_record_ms = c.min_record_ms, .live_caption = true, .cleaners = {}});
        ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
        for (const auto &[count, amplitude] : c.audio)
            append(rig.audio->current, count, amplitude);
        EXPECT_EQ(show(rig.engine->tick_partial()), "ok") << c.name;
        EXPECT_EQ(transcribed_lengths(*rig.asr), c.transcribed) << c.name;
        // What was transcribed counts as consumed, and a tick that cut nothing leaves the offset
        // at zero.
        EXPECT_EQ(rig.engine->live_consumed(), c.transcribed.empty() ? 0 : c.transcribed[0])
            << c.name;
        EXPECT_TRUE(rig.engine->recording()) << c.name;
    }

    // With live captions off a tick does not even look at the audio.
    Rig off;
    ASSERT_TRUE(off.engine->handle(TriggerEvent::talk_pressed(key_a)));
    append(off.audio->current, 8000, 0.0f);
    // Removes the calls of the press, so the log holds just what the tick did.
    off.calls->clear();
    EXPECT_EQ(show(off.engine->tick_partial()), "ok");
    EXPECT_TRUE(off.calls->empty());
}

TEST(LiveCaptions, TheTailIsTypedWhenTheRecordingFinishes) {
    Rig rig({.min_record_ms = 250, .live_caption = true, .cleaners = {}});
    // The two answers are for the chunk and the tail, in that order. The spaces around the second
    // are trimmed, and the join puts one back in front.
    rig.asr->answers = {std::string("so we met"), std::string(" at noon ")};
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    append(rig.audio->current, 4800, 0.0f);
    ASSERT_EQ(show(rig.engine->tick_partial()), "ok");
    // Nothing new yet: the next tick reads from where the chunk ended.
    rig.calls->clear();
    ASSERT_EQ(show(rig.engine->tick_partial()), "ok");
    EXPECT_EQ(*rig.calls, std::vector<std::string>{"audio.tail_since 4800"});
    // Even a one-sample tail after a typed chunk is the end of something said.
    append(rig.audio->current, 1, 0.0f);
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
              "Finished: so we met at noon");
    EXPECT_EQ(transcribed_lengths(*rig.asr), (std::vector<std::size_t>{4800, 1}));
    // The injector receives the pieces, with the joining space at the start of the second, while
    // the outcome above reports the whole dictation.
    EXPECT_EQ(rig.injector->injected, (std::vector<std::string>{"so we met", " at noon"}));
    expect_idle_state(*rig.engine, "finished");

    // Speech without a pause is typed in one piece at the end.
    rig.asr->inputs.clear();
    // The queued answers are used up, so the fake gives its standing text "hello world" from here
    // on.
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    append(rig.audio->current, 20000, 0.3f);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(show(rig.engine->tick_partial()), "ok");
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
              "Finished: hello world");
    // One recognition of all 20,000 samples: the three ticks found no pause and cut nothing.
    EXPECT_EQ(transcribed_lengths(*rig.asr), std::vector<std::size_t>{20000});

    // Before any chunk the minimum length applies as without live captions.
    rig.asr->inputs.clear();
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    append(rig.audio->current, 3999, 0.3f);
    EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))), "Finished: ");
    EXPECT_TRUE(rig.asr->inputs.empty());
}

// While the speaker goes on, a tick reads only the end of the audio; the chunk is copied once,
// when the pause is found, and covers exactly the audio whose end showed the pause.
TEST(LiveCaptions, OnlyTheTailIsReadUntilAPause) {
    Rig rig({.min_record_ms = 250, .live_caption = true, .cleaners = {}});
    rig.asr->answers = {std::string("so we met")};
    ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
    rig.calls->clear();
    for (int i = 0; i < 3; ++i) {
        append(rig.audio->current, 20000, 0.3f);
        ASSERT_EQ(show(rig.engine->tick_partial()), "ok");
    }
    // All three reads start at 0, because nothing has been consumed, and no snapshot is taken.
    EXPECT_EQ(*rig.calls, (std::vector<std::string>{"audio.tail_since 0", "audio.tail_since 0",
                                                    "audio.tail_since 0"}));
    rig.calls->clear();
    // Exactly one pause window of silence, the shortest end that holds no speech inside the
    // window.
    append(rig.audio->current, live_pause_window, 0.0f);
    ASSERT_EQ(show(rig.engine->tick_partial()), "ok");
    // Three runs of 20,000 samples and the silence. The chunk includes the pause, so the next tick
    // starts behind it.
    const auto chunk = 60000 + live_pause_window;
    EXPECT_EQ(*rig.calls,
              (std::vector<std::string>{
                  "audio.tail_since 0", "audio.snapshot_range 0 " + std::to_string(chunk),
                  "asr.transcribe " + std::to_string(chunk), "injector.inject so we met"}));
    EXPECT_EQ(transcribed_lengths(*rig.asr), std::vector<std::size_t>{chunk});
    rig.calls->clear();
    ASSERT_EQ(show(rig.engine->tick_partial()), "ok");
    EXPECT_EQ(*rig.calls, std::vector<std::string>{"audio.tail_since " + std::to_string(chunk)});
}

TEST(LiveCaptions, AFailedTailEndsTheRecording) {
    struct Case {
        const char *name;
        std::function<void(Rig &)> arm;
        std::string error;
        std::optional<std::string> history;
    };
    // A tail that is not recognised leaves no history, although "so we met" has been typed. A tail
    // that is recognised but not typed keeps the joined text of both parts.
    const std::vector<Case> cases = {
        {"recognition fails",
         [](Rig &rig) { rig.asr->answers.push_back(fail(QuillsongError::asr("decoder"))); },
         "speech recognition error: decoder", std::nullopt},
        // The history holds the whole dictation, the typed part included.
        {"delivery fails",
         [](Rig &rig) {
             rig.asr->answers.push_back(std::string("at noon"));
             rig.injector->fail_next_inject = QuillsongError::inject("type text: gone");
         },
         "text injection error: type text: gone", "so we met at noon"},
    };
    for (const auto &c : cases) {
        Rig rig({.min_record_ms = 250, .live_caption = true, .cleaners = {}});
        rig.asr->answers = {std::string("so we met")};
        ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
        append(rig.audio->current, 4800, 0.0f);
        ASSERT_EQ(show(rig.engine->tick_partial()), "ok") << c.name;
        // A tail of 100 samples is far below the minimum length but is still recognised, because a
        // chunk was typed before it.
        append(rig.audio->current, 100, 0.0f);
        // Armed after the first chunk is typed, so the failure strikes the tail.
        c.arm(rig);
        EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))), "error: " + c.error)
            << c.name;
        EXPECT_EQ(rig.engine->history_text(), c.history) << c.name;
        EXPECT_EQ(rig.injector->injected, std::vector<std::string>{"so we met"}) << c.name;
        EXPECT_EQ(rig.injector->ended, 1) << c.name;
        expect_idle_state(*rig.engine, c.name);
    }
}

// Each chunk is recognised and cleaned on its own, so the joins are repaired as it is typed.
TEST(LiveCaptions, JoinsBetweenChunksAreRepaired) {
    struct Case {
        const char *name;
        std::string first;   // typed by the first chunk (the cleaner leaves it alone)
        std::string heard;   // the second chunk as recognised
        std::string cleaned; // the second chunk after the cleaner
        std::string typed;   // what the injector receives for the second chunk
    };
    // A cleaner treats each chunk as a sentence of its own, so "good morning all" comes back as
    // "Good morning all." After "we met" the capital is undone, because the first word differs
    // from the recognised one in the case of its first letter alone, and a space is put in front:
    // " good morning all." After a sentence end the capital stays, and after an ideograph or
    // before closing punctuation there is no space.
    const std::vector<Case> cases = {
        {"mid-sentence capital undone", "we met", "good morning all", "Good morning all.",
         " good morning all."},
        // A new sentence keeps its capital and is set apart from the one before.
        {"capital kept after a sentence end", "we met.", "good morning", "Good morning.",
         " Good morning."},
        {"after an ideographic full stop", "\xE6\x88\x91\xE4\xBB\xAC\xE3\x80\x82", "hello there",
         "Hello there.", "Hello there."},
        {"sharp s upper-cases to two letters", "we met",
         "\xC3\x9F"
         "ig deal",
         "SSig deal.", " SSig deal."},
        {"after a digit", "version 2", "point five", "Point five", " point five"},
        {"after a comma", "we met,", "then left", "Then left", " then left"},
        {"after a question mark", "really?", "yes", "Yes", " Yes"},
        {"punctuation opens the chunk", "we met", ", then left", ", then left", ", then left"},
        {"the cleaner rewrote the word", "we met", "gonna go", "Going to go.", " Going to go."},
        {"leading whitespace from the cleaner", "we met", "good day", "  Good day", " good day"},
        {"word already capitalised", "we met", "NASA launched", "NASA launched.",
         " NASA launched."},
        {"non-ASCII first letter", "we met",
         "\xC3\xA9"
         "clair time",
         "\xC3\x89"
         "clair time",
         " \xC3\xA9"
         "clair time"},
        {"non-ASCII last letter", "caf\xC3\xA9", "and cake", "And cake", " and cake"},
        // Cyrillic: "we met" + "hello all".
        {"Cyrillic words",
         "\xD0\xBC\xD1\x8B "
         "\xD0\xB2\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD1\x82\xD0\xB8\xD0\xBB\xD0\xB8\xD1\x81\xD1\x8C",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB2\xD1\x81\xD0\xB5\xD0\xBC",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB2\xD1\x81\xD0\xB5\xD0\xBC.",
         " \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB2\xD1\x81\xD0\xB5\xD0\xBC."},
        // Korean: "hello" + "nice to meet you".
        {"Hangul words", "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94",
         "\xEB\xB0\x98\xEA\xB0\x91\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4",
         "\xEB\xB0\x98\xEA\xB0\x91\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4",
         " \xEB\xB0\x98\xEA\xB0\x91\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4"},
        // Scripts written without spaces are joined directly, in either direction.
        {"Latin after an ideograph", "\xE6\x88\x91\xE4\xBB\xAC", "hello there", "Hello there",
         "hello there"},
        {"kana after a Latin word", "we met", "\xE3\x81\x82\xE3\x82\x8A",
         "\xE3\x81\x82\xE3\x82\x8A", "\xE3\x81\x82\xE3\x82\x8A"},
        {"half-width katakana", "\xEF\xBD\xB1\xEF\xBD\xB2", "\xEF\xBD\xB3\xEF\xBD\xB4",
         "\xEF\xBD\xB3\xEF\xBD\xB4", "\xEF\xBD\xB3\xEF\xBD\xB4"},
        // The full stop belongs to the cleaned word, so the words differ and no repair happens.
        {"one-word chunk with a full stop", "we met", "fine", "Fine.", " Fine."},
        // Closing and final punctuation, terminal marks of other scripts, opening marks.
        {"after a closing quote", "he said \"yes\"", "and left", "and left", " and left"},
        {"after a closing bracket", "we met (briefly)", "and left", "and left", " and left"},
        {"after a final quotation mark", "\u201Cyes\u201D", "and left", "and left", " and left"},
        {"after an ellipsis", "we met\u2026", "and left", "and left", " and left"},
        {"after a danda", "\u0928\u092E\u0938\u094D\u0924\u0947\u0964", "\u0906\u092A",
         "\u0906\u092A", " \u0906\u092A"},
        {"after an Arabic question mark", "\u0643\u064A\u0641\u061F", "\u0623\u0646\u0627",
         "\u0623\u0646\u0627", " \u0623\u0646\u0627"},
        {"before an opening quote", "we met", "\"yes\" she said", "\"yes\" she said",
         " \"yes\" she said"},
        {"before an initial quotation mark", "we met", "\u201Chello\u201D", "\u201Chello\u201D",
         " \u201Chello\u201D"},
        {"before an opening bracket", "we met", "(briefly)", "(briefly)", " (briefly)"},
        {"before an inverted question mark", "hola", "\u00BFqu\u00E9 tal?", "\u00BFqu\u00E9 tal?",
         " \u00BFqu\u00E9 tal?"},
        // An ASCII quotation mark after a space opens: the word follows it directly.
        {"after an opening ASCII quote", "he said \"", "yes", "yes", "yes"},
        {"before a closing ASCII quote", "he said \"yes", "\" and left", "\" and left",
         "\" and left"},
        {"after a full-width closing bracket", "\u6211\u300D", "hello there", "hello there",
         "hello there"},
    };
    for (const auto &c : cases) {
        Rig rig(
            {.live_caption = true, .cleaners = {[&](std::string_view text) -> QResult<std::string> {
                                       // The first chunk passes unchanged, because its text
                                       // differs from the recognised second chunk in each case.
                                       return text == c.heard ? c.cleaned : std::string(text);
                                   }}});
        rig.asr->answers = {c.first, c.heard};
        ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
        // Silence of 4,800 samples is the least a tick will cut, so each of the two ticks types
        // one chunk.
        append(rig.audio->current, 4800, 0.0f);
        ASSERT_EQ(show(rig.engine->tick_partial()), "ok") << c.name;
        append(rig.audio->current, 4800, 0.0f);
        ASSERT_EQ(show(rig.engine->tick_partial()), "ok") << c.name;
        EXPECT_EQ(rig.injector->injected, (std::vector<std::string>{c.first, c.typed})) << c.name;
        // No audio is left at the release. Had an empty tail been recognised, the fake's standing
        // text would show up at the end of this transcript.
        EXPECT_EQ(show(rig.engine->handle(TriggerEvent::talk_released(key_a))),
                  "Finished: " + c.first + c.typed)
            << c.name;
    }
}

TEST(LiveCaptions, FailuresEndTheRecording) {
    struct Case {
        const char *name;
        std::function<void(Rig &)> arm;
        std::string error;
        std::optional<std::string> history;
        std::string warning;
        // Samples per recognition: the typed chunk, then whatever the failing tick transcribed.
        std::vector<std::size_t> transcribed = {4800, 4800};
    };
    // Failed typing keeps the whole dictation, "we met and left". A failed replacement or a failed
    // capture keeps just the part that was not typed yet, "and left". When the recogniser fails or
    // the audio cannot be read there is no new text to keep, and in the second case the recogniser
    // is not called for the second chunk at all.
    const std::vector<Case> cases = {
        {"recognition fails",
         [](Rig &rig) { rig.asr->answers.push_back(fail(QuillsongError::asr("decoder"))); },
         "speech recognition error: decoder", std::nullopt, ""},
        {"delivery fails",
         [](Rig &rig) {
             rig.asr->answers.push_back(std::string("and left"));
             rig.injector->fail_next_inject = QuillsongError::inject("type text: gone");
         },
         "text injection error: type text: gone", "we met and left", ""},
        {"replacement fails",
         [](Rig &rig) {
             rig.asr->answers.push_back(std::string("and left"));
             rig.set_rules(std::vector<ReplacementRule>(max_dictionary_rules + 1, {"x", "y"}));
         },
         "configuration error: dictionary contains more than 512 rules", "and left", ""},
        {"the capture cannot be read",
         [](Rig &rig) { rig.audio->fail_next_snapshot = QuillsongError::audio("buffer"); },
         "audio device error: buffer",
         std::nullopt,
         "",
         {4800}},
        {"the capture reports a failure: the rest goes to history",
         [](Rig &rig) {
             rig.asr->answers.push_back(std::string("and left"));
             rig.audio->stream_error = "unplugged";
         },
         "audio device error: unplugged", "and left", ""},
        {"the capture cannot be stopped either",
         [](Rig &rig) {
             rig.asr->answers.push_back(fail(QuillsongError::asr("decoder")));
             rig.audio->fail_next_stop = QuillsongError::audio("stuck");
         },
         "speech recognition error: decoder", std::nullopt,
         "audio stop after live-caption failure also failed: audio device error: stuck"},
    };
    for (const auto &c : cases) {
        // Created anew for each case, so a warning from an earlier case cannot satisfy this one.
        log::CaptureRecords records;
        Rig rig({.min_record_ms = 250, .live_caption = true, .cleaners = {}});
        rig.asr->answers = {std::string("we met")};
        ASSERT_TRUE(rig.engine->handle(TriggerEvent::talk_pressed(key_a)));
        append(rig.audio->current, 4800, 0.0f);
        ASSERT_EQ(show(rig.engine->tick_partial()), "ok") << c.name;
        append(rig.audio->current, 4800, 0.0f);
        c.arm(rig);
        // The tick itself ends the recording and returns the first failure. A stop that fails as
        // well goes to the log, so it does not hide the cause.
        EXPECT_EQ(show(rig.engine->tick_partial()), "error: " + c.error) << c.name;
        EXPECT_EQ(rig.engine->history_text(), c.history) << c.name;
        // Only audio after the typed chunk is transcribed again, also for the history text.
        EXPECT_EQ(transcribed_lengths(*rig.asr), c.transcribed) << c.name;
        // What was typed stays typed; the capture is closed and the engine idle.
        EXPECT_EQ(rig.injector->injected.front(), "we met") << c.name;
        EXPECT_FALSE(rig.audio->active) << c.name;
        EXPECT_EQ(rig.injector->ended, 1) << c.name;
        expect_idle_state(*rig.engine, c.name);
        // Just the case with two failures names a warning; the others make no claim about the log.
        if (!c.warning.empty()) {
            EXPECT_TRUE(records.contains(log::Level::Warn, c.warning)) << c.name;
        }
    }
}
