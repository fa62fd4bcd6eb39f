/*
 * Checks the state machine that waits for the user to press a control to bind, and the text codes
 * that describe a control. A capture is opened for a target with a time limit. An answer closes
 * it, an offer reports an unusable control and leaves it open, and a passed deadline gives a
 * timeout; these outcomes queue up until take_result fetches them. Time comes from a fake clock
 * that moves only when a test advances it, so deadlines can be hit exactly.
 */
#include "platform/hotkey/capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillsong::hotkey {
namespace {

using namespace std::chrono_literals;

// The time point sits behind a shared pointer, so advancing this object also moves the clock
// function already handed to a capture.
struct FakeClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    CaptureShared::Clock clock() const {
        // Copies the pointer into the function, which therefore stays valid even if the FakeClock
        // is destroyed first.
        return [now = now] { return *now; };
    }
    void advance(std::chrono::milliseconds by) const { *now += by; }
};

// Takes results in queue order until none is left, which lets a test compare the whole history at
// once.
std::vector<CaptureResult> drain(CaptureShared &capture) {
    std::vector<CaptureResult> out;
    while (auto result = capture.take_result())
        out.push_back(std::move(*result));
    return out;
}

TEST(CaptureShared, PageCodesGiveTheirAnswers) {
    struct Case {
        const char *code;
        std::vector<CaptureResult> results;
        bool still_open;
    };
    // Escape cancels, which shows up as a result with empty text. Keys that can be bound give
    // "key:" and their code and close the capture. Typing keys and unknown codes are reported
    // while the capture stays open for another try. The number pad is split: NumpadDecimal can be
    // bound, NumpadEnter counts as typing.
    const std::vector<Case> cases = {
        {"Escape", {{"talk", ""}}, false},
        {"F13", {{"talk", "key:F13"}}, false},
        {"F21", {{"talk", "key:F21"}}, false},
        {"AltRight", {{"talk", "key:AltRight"}}, false},
        {"PrintScreen", {{"talk", "key:PrintScreen"}}, false},
        {"NumpadDecimal", {{"talk", "key:NumpadDecimal"}}, false},
        {"Space", {{"talk", "typing_key"}}, true},
        {"Tab", {{"talk", "typing_key"}}, true},
        {"Backquote", {{"talk", "typing_key"}}, true},
        {"KeyA", {{"talk", "typing_key"}}, true},
        {"Digit1", {{"talk", "typing_key"}}, true},
        {"Enter", {{"talk", "typing_key"}}, true},
        {"BracketRight", {{"talk", "typing_key"}}, true},
        {"NumpadEnter", {{"talk", "typing_key"}}, true},
        {"IntlBackslash", {{"talk", "unsupported"}}, true},
        {"", {{"talk", "unsupported"}}, true},
    };
    for (const auto &c : cases) {
        // A new clock and capture for each code, since an open capture or a remembered offer would
        // change the next outcome.
        FakeClock clock;
        CaptureShared capture(nullptr, clock.clock());
        capture.start_for("talk", 10s);
        capture.answer_from_page(c.code);
        EXPECT_EQ(drain(capture), c.results) << c.code;
        EXPECT_EQ(capture.is_capturing(), c.still_open) << c.code;
    }
}

TEST(CaptureShared, OpenAnswerOfferAndExpire) {
    // The time field is the limit for Start and the distance for Advance; the other kinds ignore
    // it.
    struct Step {
        enum Kind { Start, Answer, Offer, Unusable, Advance, PageKey } kind;
        std::string text;
        std::chrono::milliseconds time{0};
        bool accepted = true; // for Answer
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<CaptureResult> results;
        bool open_at_end;
    };
    using S = Step;
    // Two traces show the deadline rules. With a 10 s limit, an answer at exactly 10 s is already
    // too late. With an offer at 9 s and an answer at 18 s, the answer still counts, because the
    // offer moved the deadline past the original 10 s. Opening a different target queues an empty
    // result for the old one, the same as a cancel.
    const std::vector<Case> cases = {
        {"a second target cancels the first",
         {{S::Start, "send", 10s}, {S::Start, "talk", 10s}, {S::Answer, "key:F13"}},
         {{"send", ""}, {"talk", "key:F13"}},
         false},
        {"re-arming keeps the last offer, so a repeat is not queued again",
         {{S::Start, "talk", 10s},
          {S::Offer, "typing_key"},
          {S::Start, "talk", 10s},
          {S::Offer, "typing_key"}},
         {{"talk", "typing_key"}},
         true},
        {"a new target forgets the last offer",
         {{S::Start, "talk", 10s},
          {S::Offer, "typing_key"},
          {S::Start, "send", 10s},
          {S::Offer, "typing_key"}},
         {{"talk", "typing_key"}, {"talk", ""}, {"send", "typing_key"}},
         true},
        {"the same offer is queued once, a different one again",
         {{S::Start, "talk", 10s},
          {S::Offer, "typing_key"},
          {S::Offer, "typing_key"},
          {S::Offer, "unsupported"},
          {S::Offer, "typing_key"}},
         {{"talk", "typing_key"}, {"talk", "unsupported"}, {"talk", "typing_key"}},
         true},
        {"the deadline queues one timeout",
         {{S::Start, "talk", 10s}, {S::Advance, "", 10s}, {S::Answer, "key:F1", 0ms, false}},
         {{"talk", "timeout"}},
         false},
        {"an offer pushes the deadline out",
         {{S::Start, "talk", 10s},
          {S::Advance, "", 9s},
          {S::Offer, "unsupported"},
          {S::Advance, "", 9s},
          {S::Answer, "mouse_x2"}},
         {{"talk", "unsupported"}, {"talk", "mouse_x2"}},
         false},
        {"answers after the capture closed are dropped",
         {{S::Start, "talk", 10s},
          {S::Answer, "key:F1"},
          {S::Answer, "key:F2", 0ms, false},
          {S::Offer, "typing_key"}},
         {{"talk", "key:F1"}},
         false},
        {"nothing open: answer refused, offer ignored",
         {{S::Answer, "key:F1", 0ms, false}, {S::Offer, "typing_key"}},
         {},
         false},
        {"an unusable submission is an offer",
         {{S::Start, "teach", 5s}, {S::Unusable, "unsupported", 0ms, false}},
         {{"teach", "unsupported"}},
         true},
        {"listener and page answering at once give one final result",
         {{S::Start, "talk", 5s}, {S::Answer, "key:F13"}, {S::PageKey, "F13"}},
         {{"talk", "key:F13"}},
         false},
    };
    for (const auto &c : cases) {
        FakeClock clock;
        CaptureShared capture(nullptr, clock.clock());
        for (const auto &step : c.steps) {
            switch (step.kind) {
            case S::Start:
                capture.start_for(step.text, step.time);
                break;
            case S::Answer:
                // The return value tells whether an open capture took the answer; a refused answer
                // leaves nothing in the queue.
                EXPECT_EQ(capture.answer(step.text), step.accepted) << c.what << ": " << step.text;
                break;
            case S::Offer:
                capture.offer(step.text);
                break;
            case S::Unusable:
                // The call returns false because the control was not accepted, yet the text is
                // still queued as an offer.
                EXPECT_FALSE(capture.submit(step.text, Usable::No)) << c.what;
                break;
            case S::Advance:
                clock.advance(step.time);
                break;
            case S::PageKey:
                capture.answer_from_page(step.text);
                break;
            }
        }
        EXPECT_EQ(capture.is_capturing(), c.open_at_end) << c.what;
        EXPECT_EQ(drain(capture), c.results) << c.what;
    }
}

TEST(CaptureShared, OffersNeverKeepACaptureOpenPastTheCeiling) {
    FakeClock clock;
    CaptureShared capture(nullptr, clock.clock());
    capture.start_for("talk", 10s);
    std::chrono::milliseconds elapsed{0};
    // An offer every 5 s, alternating so each one is new.
    for (int i = 0; capture.is_capturing(); ++i) {
        // A repeated offer would not be queued again, so the text alternates to make each one
        // count as new.
        capture.offer(i % 2 ? "typing_key" : "unsupported");
        clock.advance(5s);
        elapsed += 5s;
        // Ends the loop with a failure if the ceiling does not work; otherwise the test would run
        // forever.
        ASSERT_LE(elapsed, 200s);
    }
    // Offers arrive every 5 s, so the 10 s limit is not reached between them. The capture closes
    // after 36 rounds, at 36 * 5 s = 180 s, which can only come from the ceiling.
    EXPECT_EQ(elapsed, 180s);
    auto results = drain(capture);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), (CaptureResult{"talk", "timeout"}));
}

TEST(CaptureShared, ExpiryWaitsForSomebodyToLook) {
    FakeClock clock;
    CaptureShared capture(nullptr, clock.clock());
    capture.start_for("talk", 1s);
    // Far beyond the 1 s limit, yet exactly one timeout comes out: has_result sees it, take_result
    // removes it, and nothing follows.
    clock.advance(1h);
    EXPECT_TRUE(capture.has_result());
    EXPECT_EQ(capture.take_result(), (CaptureResult{"talk", "timeout"}));
    EXPECT_FALSE(capture.has_result());
}

TEST(CaptureShared, EmitsItsDiagnostics) {
    // These three are declared before the diagnostics object whose callback uses them, so they are
    // destroyed after it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    auto diagnostics = std::make_shared<HookDiagnostics>([&](log::Level, const std::string &text) {
        std::lock_guard lock(mutex);
        lines.push_back(text);
        changed.notify_all();
    });
    ASSERT_TRUE(diagnostics->start());
    FakeClock clock;
    CaptureShared capture(diagnostics, clock.clock());
    capture.start_for("talk", 1s);
    capture.offer("typing_key");
    EXPECT_TRUE(capture.answer("key:F13"));
    // The answer closed the first capture without a cancel, so this opens a second one, left to
    // expire.
    capture.start_for("send", 1s);
    clock.advance(2s);
    // Looking for a result is what notices the passed deadline here and leads to the third line.
    EXPECT_TRUE(capture.has_result());
    std::unique_lock lock(mutex);
    // The lines may arrive later than the calls that caused them, so wait for all three. The 30 s
    // are an upper bound, not a delay.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return lines.size() >= 3; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"capture: saw an unbindable control",
                                               "capture: answered by the input hook",
                                               "capture: timed out with nothing pressed"}));
}

TEST(CaptureCode, SerialisesEveryKindExactly) {
    struct Case {
        Trigger trigger;
        const char *code;
    };
    // Whole strings are compared, so field order counts too. Fields without a value are left out
    // instead of written as null, which turns an empty device into {}. In the serial, the quote,
    // the backslash and the control character are escaped, while é passes through unchanged.
    const std::vector<Case> cases = {
        {Trigger::MouseButton{MouseButton::X1}, R"(trigger:{"mouse_button":"x1"})"},
        {Trigger::Key{"F13"}, R"(trigger:{"key":"F13"})"},
        {Trigger::GamepadButton{{}, GamepadButton::DpadRight},
         R"(trigger:{"gamepad_button":{"device":{},"button":"dpad_right"}})"},
        {Trigger::ConsumerControl{{std::nullopt, 1452, 615, std::nullopt}, 233},
         R"(trigger:{"consumer_control":{"device":{"vendor_id":1452,"product_id":615},"usage":233}})"},
        {Trigger::HidButton{{"evdev-phys:usb-3/input0", 1, 2, "a\"b\\c\u0001é"}, 65280, 1, 0},
         R"(trigger:{"hid_button":{"device":{"stable_id":"evdev-phys:usb-3/input0","vendor_id":1,"product_id":2,"serial":"a\"b\\c\u0001é"},"usage_page":65280,"usage":1,"control":0}})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serialized_capture_code(c.trigger), c.code);
}

} // namespace
} // namespace quillsong::hotkey
