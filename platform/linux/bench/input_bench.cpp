// The input listener's cost. Through the X server: a trigger's press and release from XTest to
// their events on the trigger bus, against a bare XTest round trip of the same press and release
// of an unbound key (the time the server alone needs). In memory: one decision of the tap core
// for a bound key, against the same decision for an unbound key (no bus send).

#include "core/thread.h"
#include "platform/hotkey/event_tap.h"
#include "platform/linux/x11/x11_listener.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quillsong::hotkey {
namespace {

using namespace std::chrono_literals;

constexpr unsigned f13 = 191, key_b = 56;

struct Shared {
    std::shared_ptr<TriggerBindings> bindings =
        std::make_shared<TriggerBindings>(TriggerBindings::Lists{{Trigger::Key{"F13"}}, {}, {}});
    std::shared_ptr<CaptureShared> capture = std::make_shared<CaptureShared>();
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
    ListenerContext context() const { return {bindings, capture, nullptr, ready}; }
};

Display *open_display(benchmark::State &state) {
    const char *name = std::getenv("DISPLAY");
    Display *display = name && *name ? XOpenDisplay(nullptr) : nullptr;
    if (!display)
        state.SkipWithError("needs the X11 rig (DISPLAY)");
    return display;
}

void BM_XTestRoundTrip(benchmark::State &state) {
    Display *d = open_display(state);
    if (!d)
        return;
    for (auto _ : state) {
        XTestFakeKeyEvent(d, key_b, True, CurrentTime);
        XTestFakeKeyEvent(d, key_b, False, CurrentTime);
        XSync(d, False);
    }
    XCloseDisplay(d);
}
BENCHMARK(BM_XTestRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_TriggerPressToBus(benchmark::State &state) {
    Display *d = open_display(state);
    if (!d)
        return;
    Shared shared;
    auto [sender, receiver] = trigger_channel();
    auto listener_ready = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    x11::X11ListenerOptions options;
    options.context = shared.context();
    options.listener_ready = listener_ready;
    options.hid_devices.reset();
    auto thread = spawn_thread("bench-listener", [&, sender = sender] {
        x11::X11HotkeyListener listener(options);
        (void)listener.run(sender, stop.get_token());
    });
    while (!listener_ready->load() && !thread->is_finished())
        std::this_thread::sleep_for(1ms);
    for (auto _ : state) {
        XTestFakeKeyEvent(d, f13, True, CurrentTime);
        XFlush(d);
        auto pressed = receiver.recv_event(10s);
        XTestFakeKeyEvent(d, f13, False, CurrentTime);
        XFlush(d);
        auto released = receiver.recv_event(10s);
        if (!pressed || !released) {
            state.SkipWithError("the listener did not report the trigger");
            break;
        }
    }
    stop.request_stop();
    (void)thread->join();
    XCloseDisplay(d);
}
BENCHMARK(BM_TriggerPressToBus)->Unit(benchmark::kMicrosecond);

void tap_decisions(benchmark::State &state, std::uint32_t code) {
    Shared shared;
    auto [sender, receiver] = trigger_channel();
    TapCore core(shared.context(), sender, mac_key_map());
    for (auto _ : state) {
        benchmark::DoNotOptimize(core.on_event({TapEventType::Press, ControlKind::Key, code}));
        benchmark::DoNotOptimize(core.on_event({TapEventType::Release, ControlKind::Key, code}));
        while (receiver.try_recv()) {
        }
    }
}

void BM_TapCoreUnboundKey(benchmark::State &state) {
    tap_decisions(state, 0); // A
}
BENCHMARK(BM_TapCoreUnboundKey);

void BM_TapCoreBoundKey(benchmark::State &state) {
    tap_decisions(state, 105); // F13
}
BENCHMARK(BM_TapCoreBoundKey);

} // namespace
} // namespace quillsong::hotkey
