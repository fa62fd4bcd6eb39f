/*
 * Drives the decision core of the event tap with scripted input and checks three things: whether
 * each event is passed on or swallowed, which trigger events reach the bus, and what an open
 * capture reports. Most tests are tables of cases that run_case plays step by step on a new
 * SimulatedInput, so no state carries over between cases. The steps share the rig's bus, ready
 * flag and capture, which is why their order within a case matters. The last tests use the rig
 * directly to check how bindings turn into grabbed controls.
 */
#include "platform/hotkey/event_tap.h"

#include "testing/simulated_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillsong::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedInput;

// Codes of the reference keyboard, as the simulated backend reports them; 200 is in no row.
constexpr std::uint32_t f13 = 105, f14 = 107, A = 0, escape = 53, caps = 57, right_option = 61,
                        no_row = 200;
constexpr Verdict P = Verdict::Pass, S = Verdict::Swallow;

TriggerId kb(std::uint32_t code) {
    return TriggerId{TriggerSource::Keyboard, 0, code};
}
TriggerId ms(std::uint32_t button) {
    return TriggerId{TriggerSource::Mouse, 0, button};
}

// The three lists are talk, send and teach, in that order. By code they come to mouse button 4 and
// keys 105 and 61 for talk, key 107 for send and key 114 for teach, the numbers that the cases
// below use.
TriggerBindings::Lists default_lists() {
    return {{Trigger::MouseButton{MouseButton::X2}, Trigger::Key{"F13"}, Trigger::Key{"AltRight"}},
            {Trigger::Key{"F14"}},
            {Trigger::Key{"Help"}}};
}

// One scripted action. The key, flag and mouse kinds send an event to the tap; the others change
// what surrounds it, such as the bus, the ready flag or the capture, between two events.
struct Step {
    enum Kind {
        KeyDown,
        KeyUp,
        Flags,
        MouseDown,
        MouseUp,
        Disabled,
        BusFull,
        BusFree,
        BusGone,
        ReadyOff,
        ReadyOn,
        Capture,
    } kind;
    // A key code or a mouse button number, depending on the kind; for Disabled it is the value
    // handed to on_tap_disabled.
    std::uint32_t code = 0;
    // Left empty, the verdict of the step is not checked.
    std::optional<Verdict> verdict = std::nullopt;
    // Read only by Flags steps, where it is the whole modifier state after the change.
    std::uint64_t flags = 0;
};

struct Case {
    const char *what;
    std::vector<Step> steps;
    std::vector<TriggerEvent> events;
    bool ready_at_end = true;
    std::vector<CaptureResult> capture_results = {};
    std::optional<TriggerBindings::Lists> lists = std::nullopt; // default_lists() when empty
};

void run_case(const Case &c) {
    SimulatedInput rig(c.lists.value_or(default_lists()));
    // Holds the lock on the bus between BusFull and BusFree. Declared after the rig so that it is
    // destroyed first and never unlocks a mutex that is already gone.
    std::optional<std::unique_lock<std::mutex>> bus_hold;
    int index = 0;
    for (const Step &step : c.steps) {
        ++index;
        // Stays empty for steps that send no event, so a case that expects a verdict from one of
        // those fails instead of passing unnoticed.
        std::optional<Verdict> verdict;
        switch (step.kind) {
        case Step::KeyDown:
            verdict = rig.tap.on_event({TapEventType::Press, ControlKind::Key, step.code});
            break;
        case Step::KeyUp:
            verdict = rig.tap.on_event({TapEventType::Release, ControlKind::Key, step.code});
            break;
        case Step::Flags:
            verdict = rig.tap.on_event(
                {TapEventType::FlagsChanged, ControlKind::Key, step.code, step.flags});
            break;
        case Step::MouseDown:
            verdict = rig.tap.on_event({TapEventType::Press, ControlKind::MouseButton, step.code});
            break;
        case Step::MouseUp:
            verdict =
                rig.tap.on_event({TapEventType::Release, ControlKind::MouseButton, step.code});
            break;
        case Step::Disabled:
            rig.tap.on_tap_disabled(step.code);
            break;
        case Step::BusFull:
            // A full bus is imitated by keeping its lock: the tap cannot hand over an event while
            // this is held, and must let the input through.
            bus_hold = rig.hold_bus();
            break;
        case Step::BusFree:
            bus_hold.reset();
            break;
        case Step::BusGone:
            rig.drop_receiver();
            break;
        case Step::ReadyOff:
            rig.ready->store(false);
            break;
        case Step::ReadyOn:
            rig.ready->store(true);
            break;
        case Step::Capture:
            // The name given here comes back in each capture result. The 30 seconds are far longer
            // than a case runs, so the capture does not time out midway.
            rig.capture->start_for("talk", 30s);
            break;
        }
        if (step.verdict) {
            EXPECT_EQ(verdict, step.verdict) << c.what << ", step " << index;
        }
    }
    // Frees the bus for a case that ends while still holding it, before the events are collected.
    bus_hold.reset();
    EXPECT_EQ(rig.received(), c.events) << c.what;
    EXPECT_EQ(rig.ready->load(), c.ready_at_end) << c.what;
    std::vector<CaptureResult> results;
    // Drains the queue, since one capture can give several results: offers first, then the answer.
    while (auto r = rig.capture->take_result())
        results.push_back(*r);
    EXPECT_EQ(results, c.capture_results) << c.what;
}

TEST(EventTapCore, PressAndReleaseDecisions) {
    using E = TriggerEvent;
    // The verdict on a press binds what follows until the release. In the full bus case the first
    // press passes, so the repeat after BusFree and the release pass too, and no event is sent
    // although the bus is free again; the program in front thus sees a whole keystroke. A
    // swallowed press likewise has its repeats and release swallowed, unless the receiver goes or
    // the tap is switched off meanwhile. For right Option the flags decide: 0x40 | 0x80000 is a
    // press, and 0x80000 alone is the release, as the 0x40 bit has gone.
    const std::vector<Case> cases = {
        {"a held talk key is one press, repeats swallowed, one release",
         {{Step::KeyDown, f13, S},
          {Step::KeyDown, f13, S},
          {Step::KeyDown, f13, S},
          {Step::KeyUp, f13, S}},
         {E::talk_pressed(kb(f13)), E::talk_released(kb(f13))}},
        {"an unbound key passes with its repeats",
         {{Step::KeyDown, A, P}, {Step::KeyDown, A, P}, {Step::KeyUp, A, P}},
         {}},
        {"right Option fires from flag changes",
         {{Step::Flags, right_option, S, 0x40 | 0x80000}, {Step::Flags, right_option, S, 0x80000}},
         {E::talk_pressed(kb(right_option)), E::talk_released(kb(right_option))}},
        {"flag changes of other codes pass", {{Step::Flags, f13, P, 0xffffffff}}, {}},
        {"send fires on the press and its release is swallowed silently",
         {{Step::KeyDown, f14, S}, {Step::KeyUp, f14, S}},
         {E::send_tapped(kb(f14))}},
        {"teach likewise",
         {{Step::KeyDown, 114, S}, {Step::KeyUp, 114, S}},
         {E::teach_tapped(kb(114))}},
        {"thumb button X2 is talk; X1 unbound and the middle button pass",
         {{Step::MouseDown, 4, S},
          {Step::MouseUp, 4, S},
          {Step::MouseDown, 3, P},
          {Step::MouseUp, 3, P},
          {Step::MouseDown, 2, P},
          {Step::MouseUp, 2, P}},
         {E::talk_pressed(ms(4)), E::talk_released(ms(4))}},
        {"with ready clear every key passes, bound or not",
         {{Step::ReadyOff},
          {Step::KeyDown, f13, P},
          {Step::KeyUp, f13, P},
          {Step::KeyDown, A, P},
          {Step::KeyUp, A, P}},
         {},
         false},
        {"a press passed while not ready does not stop the next press from firing",
         {{Step::ReadyOff},
          {Step::KeyDown, f13, P},
          {Step::KeyUp, f13, P},
          {Step::ReadyOn},
          {Step::KeyDown, f13, S},
          {Step::KeyUp, f13, S}},
         {E::talk_pressed(kb(f13)), E::talk_released(kb(f13))}},
        {"a full bus lets the press, its repeats and its release through",
         {{Step::BusFull},
          {Step::KeyDown, f13, P},
          {Step::KeyDown, f13, P},
          {Step::BusFree},
          {Step::KeyDown, f13, P},
          {Step::KeyUp, f13, P}},
         {}},
        {"no receiver: the press passes and ready is cleared",
         {{Step::BusGone}, {Step::KeyDown, f13, P}, {Step::KeyUp, f13, P}},
         {},
         false},
        {"receiver gone while held: the release passes and ready is cleared",
         {{Step::KeyDown, f13, S}, {Step::BusGone}, {Step::KeyUp, f13, P}},
         {},
         false},
        {"two triggers held at once are tracked apart",
         {{Step::KeyDown, f13, S},
          {Step::MouseDown, 4, S},
          {Step::KeyUp, f13, S},
          {Step::MouseUp, 4, S}},
         {E::talk_pressed(kb(f13)), E::talk_pressed(ms(4)), E::talk_released(kb(f13)),
          E::talk_released(ms(4))}},
        {"the tap switched off while talk is held: release, then force stop, then it works",
         {{Step::KeyDown, f13, S},
          {Step::Disabled, 0xFFFFFFFE},
          {Step::KeyUp, f13, P},
          {Step::KeyDown, f13, S},
          {Step::KeyUp, f13, S}},
         {E::talk_released(kb(f13)), E::force_stop(), E::talk_pressed(kb(f13)),
          E::talk_released(kb(f13))}},
    };
    // The events before the tap was switched off are not in the last case's list: the release
    // and force stop purge the queued press (the bus drops presses behind a force stop).
    for (const auto &c : cases)
        run_case(c);
}

TEST(EventTapCore, CaptureDecisions) {
    using E = TriggerEvent;
    // An offer leaves the capture open, an answer closes it. Button 2 offers "unsupported" and
    // passes, then button 3 still answers with "mouse_x1" and is swallowed. A repeated offer is
    // reported once: A is pressed twice but gives a single "typing_key". The key that answers
    // stays swallowed up to its release, and only the press after that fires, as F14 shows. A
    // trigger already held when the capture opens keeps its release, so talk does not stay on: the
    // Caps Lock case yields press and release events and no capture result.
    const std::vector<Case> cases = {
        {"Escape cancels and is swallowed with its release",
         {{Step::Capture}, {Step::KeyDown, escape, S}, {Step::KeyUp, escape, S}},
         {},
         true,
         {{"talk", ""}}},
        {"A offers typing_key once and reaches the page",
         {{Step::Capture},
          {Step::KeyDown, A, P},
          {Step::KeyUp, A, P},
          {Step::KeyDown, A, P},
          {Step::KeyUp, A, P}},
         {},
         true,
         {{"talk", "typing_key"}}},
        {"F13 answers and neither its press nor its release fires",
         {{Step::Capture}, {Step::KeyDown, f13, S}, {Step::KeyDown, f13, S}, {Step::KeyUp, f13, S}},
         {},
         true,
         {{"talk", "key:F13"}}},
        {"Caps Lock offers unsupported on press and release",
         {{Step::Capture}, {Step::Flags, caps, P, 0x10000}, {Step::Flags, caps, P, 0}},
         {},
         true,
         {{"talk", "unsupported"}}},
        {"a Caps Lock talk key held when the capture opens is still released",
         {{Step::Flags, caps, S, 0x10000}, {Step::Capture}, {Step::Flags, caps, S, 0}},
         {E::talk_pressed(kb(caps)), E::talk_released(kb(caps))},
         true,
         {},
         TriggerBindings::Lists{{Trigger::Key{"CapsLock"}}, {}, {}}},
        {"thumb buttons answer, other buttons offer",
         {{Step::Capture},
          {Step::MouseDown, 2, P},
          {Step::MouseUp, 2, P},
          {Step::MouseDown, 3, S},
          {Step::MouseUp, 3, S}},
         {},
         true,
         {{"talk", "unsupported"}, {"talk", "mouse_x1"}}},
        {"a key in no row offers unsupported",
         {{Step::Capture}, {Step::KeyDown, no_row, P}, {Step::KeyUp, no_row, P}},
         {},
         true,
         {{"talk", "unsupported"}}},
        {"capture comes before ready: answered while not ready",
         {{Step::ReadyOff}, {Step::Capture}, {Step::KeyDown, f13, S}, {Step::KeyUp, f13, S}},
         {},
         false,
         {{"talk", "key:F13"}}},
        {"after the capture closed the next press fires as usual",
         {{Step::Capture},
          {Step::KeyDown, f14, S},
          {Step::KeyUp, f14, S},
          {Step::KeyDown, f14, S},
          {Step::KeyUp, f14, S}},
         {E::send_tapped(kb(f14))},
         true,
         {{"talk", "key:F14"}}},
    };
    for (const auto &c : cases)
        run_case(c);
}

TEST(EventTapCore, GrabsFollowTheBindings) {
    SimulatedInput rig(default_lists());
    // Keys and mouse buttons are kept in separate sets, keys first. AltRight is 61, F13 105, F14
    // 107 and Help 114; X2 is button 4.
    EXPECT_EQ(rig.tap.grabs(), (GrabSet{{61, 105, 107, 114}, {4}}));
    // Nothing was rebound since the rig was built, so there is no change to report.
    EXPECT_FALSE(rig.tap.refresh_bindings());
    // Scroll shares code 107 with F14, so that key stays grabbed although its binding is new. F21
    // has no code on this keyboard and adds nothing to the set.
    rig.bindings->replace({{Trigger::Key{"scroll"}, Trigger::Key{"F21"}},
                           {},
                           {Trigger::MouseButton{MouseButton::X1}}});
    EXPECT_TRUE(rig.tap.refresh_bindings());
    EXPECT_EQ(rig.tap.grabs(), (GrabSet{{107}, {3}}));
    // The change is reported once; the refresh before this one already took it in.
    EXPECT_FALSE(rig.tap.refresh_bindings());
}

// A control is named after the bindings it is grabbed for, not after its key-map row.
TEST(EventTapCore, TellsWhichBindingsAControlIsGrabbedFor) {
    // Scroll is bound to both talk and teach, and F14, on the same code 107, to send. The answer
    // for 107 therefore names scroll and F14, in the order of the lists, with the second scroll
    // dropped.
    SimulatedInput rig({{Trigger::Key{"scroll"}, Trigger::Key{"F21"}},
                        {Trigger::Key{"F14"}, Trigger::MouseButton{MouseButton::X1}},
                        {Trigger::Key{"scroll"}}});
    EXPECT_EQ(rig.tap.triggers_grabbing(ControlKind::Key, 107),
              (std::vector<Trigger>{Trigger::Key{"scroll"}, Trigger::Key{"F14"}}))
        << "each binding once";
    EXPECT_EQ(rig.tap.triggers_grabbing(ControlKind::MouseButton, 3),
              (std::vector<Trigger>{Trigger::MouseButton{MouseButton::X1}}));
    EXPECT_TRUE(rig.tap.triggers_grabbing(ControlKind::MouseButton, 4).empty());
    EXPECT_TRUE(rig.tap.triggers_grabbing(ControlKind::Key, 3).empty())
        << "a key code is not the button of the same number";
}

TEST(EventTapCore, MatchingSeesNewBindingsAtTheNextPress) {
    SimulatedInput rig(default_lists());
    // Moves F13 from talk to send without calling refresh_bindings. The press still fires send, so
    // matching reads the current bindings and does not depend on the grabs having been refreshed.
    rig.bindings->replace({{}, {Trigger::Key{"F13"}}, {}});
    EXPECT_EQ(rig.tap.on_event({TapEventType::Press, ControlKind::Key, f13}), S);
    EXPECT_EQ(rig.received(), std::vector<TriggerEvent>{TriggerEvent::send_tapped(kb(f13))});
}

} // namespace
} // namespace quillsong::hotkey
