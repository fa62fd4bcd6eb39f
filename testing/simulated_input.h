#pragma once

// The simulated input backend: the shared objects of a listener run (bindings, capture, the
// ready flag, a real trigger bus) around a tap core that reads key codes of the reference
// keyboard, so tests feed it presses and releases the way a platform backend would.
//
// Thread contract: one test thread.

#include "core/trigger_bus.h"
#include "platform/hotkey/event_tap.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quillsong::testing {

struct SimulatedInput {
    explicit SimulatedInput(TriggerBindings::Lists lists,
                            std::shared_ptr<hotkey::HookDiagnostics> diagnostics = nullptr);

    std::shared_ptr<TriggerBindings> bindings;
    std::shared_ptr<hotkey::CaptureShared> capture;
    std::shared_ptr<std::atomic<bool>> ready;
    std::shared_ptr<hotkey::HookDiagnostics> diagnostics;
    TriggerEventSender sender;
    TriggerEventReceiver receiver;
    hotkey::TapCore tap;

    hotkey::ListenerContext context() const;
    // While the returned lock lives, the bus refuses presses as full (and latches the rest).
    std::unique_lock<std::mutex> hold_bus() const;
    // The engine is gone: later sends are refused as disconnected.
    void drop_receiver();
    // Every event the bus holds, in the order the engine would receive them.
    std::vector<TriggerEvent> received();
};

} // namespace quillsong::testing
