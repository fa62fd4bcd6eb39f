/*
 * Checks the wording of the input hook's diagnostics and their way from the emitting threads to
 * the log. emit puts a diagnostic into a ring, and a drain thread, begun by start, turns it into
 * text for the sink; when the ring is full the diagnostic is counted instead, and the count is
 * later written as a line of its own. One thread test halts the drain inside a StallableSink to
 * fill the ring at will.
 */
#include "platform/hotkey/hook_diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillsong::hotkey {
namespace {

using namespace std::chrono_literals;

TEST(HookDiagnosticText, EveryKindWithItsLevel) {
    using log::Level;
    struct Case {
        HookDiagnostic diagnostic;
        Level level;
        const char *text;
    };
    // Device ids print as four hex digits and fingerprints as sixteen, while a control's numbers
    // are decimal: 0xff00 appears as 65280.
    const std::vector<Case> cases = {
        {diagnostic::CaptureTimeout{}, Level::Info, "capture: timed out with nothing pressed"},
        {diagnostic::UnbindableControl{}, Level::Info, "capture: saw an unbindable control"},
        {diagnostic::Answered{}, Level::Info, "capture: answered by the input hook"},
        {diagnostic::NativeOffer{hid_control::Consumer{233}, 0x05ac, 0x0267}, Level::Info,
         "capture: offering Consumer(233) from native device (05ac:0267)"},
        {diagnostic::NativeOffer{hid_control::Gamepad{GamepadButton::South}, 0, 0}, Level::Info,
         "capture: offering Gamepad(South) from native device (0000:0000)"},
        {diagnostic::VendorPageNotOffered{hid_control::Hid{0xff00, 1, 17}, 0xabcd, 1}, Level::Debug,
         "capture: not offering vendor-page Hid { usage_page: 65280, usage: 1, control: 17 } "
         "from native device (abcd:0001)"},
        {diagnostic::HidDeviceState{diagnostic::DeviceState::Active, 0xaf63dc4c8601ec8c, 0x45e,
                                    0x2ea},
         Level::Info, "HID device active: fingerprint=af63dc4c8601ec8c (045e:02ea)"},
        {diagnostic::HidDeviceState{diagnostic::DeviceState::Disconnected, 1, 0, 0}, Level::Info,
         "HID device disconnected: fingerprint=0000000000000001 (0000:0000)"},
        {diagnostic::TapDisabled{0xFFFFFFFE}, Level::Warn,
         "event tap disabled by the system (type 0xfffffffe); re-enabling"},
    };
    for (const auto &c : cases) {
        const auto [level, text] = describe(c.diagnostic);
        EXPECT_EQ(level, c.level) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

// A sink that can be held: while held, the drain thread waits inside it.
struct StallableSink {
    // Guards the fields below, shared by the drain thread and the test.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool inside = false;
    std::vector<std::string> lines;

    // The function keeps a pointer to this object, so the tests declare the sink before the
    // HookDiagnostics that uses it.
    HookDiagnostics::Sink sink() {
        return [this](log::Level, const std::string &text) {
            std::unique_lock lock(mutex);
            inside = true;
            changed.notify_all();
            // Waiting lets go of the mutex, so a test can inspect the fields and clear held; the
            // line is stored after it.
            changed.wait(lock, [&] { return !held; });
            inside = false;
            lines.push_back(text);
            changed.notify_all();
        };
    }
    bool wait_for_lines(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return lines.size() >= count; });
    }
};

TEST(HookDiagnosticsThreads, StalledSinkNeverBlocksTheEmitterAndTheDropIsCounted) {
    StallableSink sink;
    HookDiagnostics diagnostics(sink.sink());
    ASSERT_TRUE(diagnostics.start());
    {
        std::unique_lock lock(sink.mutex);
        sink.held = true;
    }
    // The first diagnostic is taken by the drain, which then stalls inside the sink.
    diagnostics.emit(diagnostic::Answered{});
    {
        std::unique_lock lock(sink.mutex);
        // Until the first diagnostic has left the ring it takes a slot: the loop would then fit
        // 127 and drop 73.
        ASSERT_TRUE(sink.changed.wait_for(lock, 60s, [&] { return sink.inside; }));
    }
    // Every emit returns while the sink is held: the ring keeps 128, the other 72 are counted.
    for (std::uint32_t i = 0; i < 200; ++i)
        diagnostics.emit(diagnostic::TapDisabled{i});
    EXPECT_EQ(diagnostics.dropped(), 72u);
    {
        std::unique_lock lock(sink.mutex);
        EXPECT_EQ(sink.lines.size(), 0u);
        sink.held = false;
        sink.changed.notify_all();
    }
    ASSERT_TRUE(sink.wait_for_lines(1 + 1 + 128));
    std::lock_guard lock(sink.mutex);
    ASSERT_EQ(sink.lines.size(), 130u);
    EXPECT_EQ(sink.lines[0], "capture: answered by the input hook");
    EXPECT_EQ(sink.lines[1], "hook diagnostics dropped 72 events while the queue was full");
    // The ring keeps the oldest: types 0 to 127 arrive in order, 128 to 199 were turned away.
    for (std::uint32_t i = 0; i < 128; ++i)
        EXPECT_EQ(sink.lines[2 + i], describe(diagnostic::TapDisabled{i}).second);
    // The report took the 72 out of the counter, so they are not told twice.
    EXPECT_EQ(diagnostics.dropped(), 0u);
}

TEST(HookDiagnosticsThreads, NothingBeforeTheDrainStarts) {
    StallableSink sink;
    HookDiagnostics diagnostics(sink.sink());
    // Were these queued, 300 would overflow the ring and leave 172 counted as dropped.
    for (int i = 0; i < 300; ++i)
        diagnostics.emit(diagnostic::CaptureTimeout{});
    EXPECT_EQ(diagnostics.dropped(), 0u);
    ASSERT_TRUE(diagnostics.start());
    ASSERT_TRUE(diagnostics.start()); // once: a second start changes nothing
    diagnostics.emit(diagnostic::Answered{});
    ASSERT_TRUE(sink.wait_for_lines(1));
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.lines, std::vector<std::string>{"capture: answered by the input hook"});
}

TEST(HookDiagnosticsThreads, ManyProducersLoseNothingTheRingCanHold) {
    StallableSink sink;
    HookDiagnostics diagnostics(sink.sink());
    ASSERT_TRUE(diagnostics.start());
    constexpr int producers = 4;
    constexpr int each = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                diagnostics.emit(diagnostic::UnbindableControl{});
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Every diagnostic is either written or counted as dropped (and reported before the next
    // line, or still pending in the counter).
    auto accounted = [&] {
        std::uint64_t total = diagnostics.dropped();
        for (const auto &line : sink.lines)
            total +=
                line.starts_with("hook diagnostics dropped ") ? std::stoull(line.substr(25)) : 1;
        return total == producers * each;
    };
    std::unique_lock lock(sink.mutex);
    // The sum is short while the drain holds something not yet written, so it is checked again
    // after each line.
    EXPECT_TRUE(sink.changed.wait_for(lock, 60s, accounted));
}

} // namespace
} // namespace quillsong::hotkey
