/*
 * Wires a real trigger channel, the bindings, the capture state and a ready flag into one tap
 * core. What a test feeds to the tap goes through the sender and is drained from the receiver.
 */
#include "testing/simulated_input.h"

namespace quillsong::testing {

namespace {

// Fills both channel members while the tap is being initialised, so sender and receiver must stay
// declared before tap. The same holds for the four pointers that context() copies.
TriggerEventSender first_sender(TriggerEventSender &sender, TriggerEventReceiver &receiver) {
    auto [tx, rx] = trigger_channel();
    sender = tx;
    receiver = std::move(rx);
    return tx;
}

} // namespace

SimulatedInput::SimulatedInput(TriggerBindings::Lists lists,
                               std::shared_ptr<hotkey::HookDiagnostics> diagnostics_)
    : bindings(std::make_shared<TriggerBindings>(std::move(lists))),
      capture(std::make_shared<hotkey::CaptureShared>(diagnostics_)),
      ready(std::make_shared<std::atomic<bool>>(true)), diagnostics(diagnostics_),
      tap(context(), first_sender(sender, receiver), hotkey::mac_key_map()) {}

hotkey::ListenerContext SimulatedInput::context() const {
    return {bindings, capture, diagnostics, ready};
}

std::unique_lock<std::mutex> SimulatedInput::hold_bus() const {
    return trigger_bus_testing::BusAccess::hold_lock(receiver);
}

void SimulatedInput::drop_receiver() {
    receiver = TriggerEventReceiver();
}

std::vector<TriggerEvent> SimulatedInput::received() {
    std::vector<TriggerEvent> events;
    while (auto event = receiver.try_recv())
        events.push_back(*event);
    return events;
}

} // namespace quillsong::testing
