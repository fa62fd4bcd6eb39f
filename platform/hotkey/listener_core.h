#pragma once

// What the keyboard-and-mouse tap and the HID listener share: the objects a listener run is handed,
// its own copy of the trigger lists, and the bookkeeping of controls that are down, delivered or
// captured, with the rules for sending their events on the trigger bus.
//
// Thread contract: a ControlTracker and a BindingsView belong to the listener thread of one run.
// The shared objects in ListenerContext are safe on any thread. Nothing here waits: the bus send
// never blocks, and the bindings lock is taken only to copy the lists after they changed.

#include "core/trigger.h"
#include "core/trigger_bus.h"
#include "platform/hotkey/capture.h"
#include "platform/hotkey/hook_diagnostics.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillsong::hotkey {

enum class Action : std::uint8_t { Talk, Send, Teach };

// What the platform does with the event that reached the listener.
enum class Verdict { Pass, Swallow };

// The shared objects every listener run works with.
struct ListenerContext {
    std::shared_ptr<const TriggerBindings> bindings;
    std::shared_ptr<CaptureShared> capture;
    std::shared_ptr<HookDiagnostics> diagnostics;
    // Set by the engine worker while it takes trigger events; listeners only clear it.
    std::shared_ptr<std::atomic<bool>> ready;
};

// The listener's own copy of the trigger lists, renewed only after they changed.
class BindingsView {
public:
    explicit BindingsView(std::shared_ptr<const TriggerBindings> bindings);

    // Copies the lists when their generation moved; true when it did.
    bool refresh();
    const TriggerBindings::Lists &lists() const { return m_lists; }

    // The first action, in the order talk, send, teach, whose list satisfies matches(list).
    template <class Matches> std::optional<Action> find(Matches &&matches) const {
        if (matches(m_lists.talk))
            return Action::Talk;
        if (matches(m_lists.send))
            return Action::Send;
        if (matches(m_lists.teach))
            return Action::Teach;
        return std::nullopt;
    }

private:
    std::shared_ptr<const TriggerBindings> m_bindings;
    std::uint64_t m_generation = 0;
    TriggerBindings::Lists m_lists;
};

class ControlTracker {
public:
    ControlTracker(ListenerContext context, TriggerEventSender sender);

    const ListenerContext &context() const { return m_context; }
    bool ready() const { return m_context.ready->load(std::memory_order_acquire); }
    void clear_ready() { m_context.ready->store(false); }
    void emit(const HookDiagnostic &diagnostic) const;

    // Records the control as down; false when it already was (a repeat).
    bool note_down(TriggerId id);
    // Whether presses of a control that is down are being kept from the application.
    bool swallowing(TriggerId id) const;
    void note_captured(TriggerId id);

    // Sends the press event of the action. Accepted: the control is held, swallow. Full: pass.
    // Receiver gone: clear ready, pass.
    Verdict deliver(TriggerId id, Action action);

    // A release: the control is up again. Captured: swallow. Otherwise whether it was held:
    // nothing (pass) or its action's release.
    void note_up(TriggerId id);
    bool take_captured(TriggerId id);
    Verdict release_held(TriggerId id);

    // Forgets every control that fits, down or captured, and releases those held for talk;
    // the first refused release clears ready and the others are dropped silently.
    template <class Fits> void release_all(Fits &&fits) {
        std::erase_if(m_down, fits);
        std::erase_if(m_captured, fits);
        std::vector<std::pair<TriggerId, Action>> taken;
        std::erase_if(m_held, [&](const auto &entry) {
            if (!fits(entry.first))
                return false;
            taken.push_back(entry);
            return true;
        });
        for (const auto &[id, action] : taken) {
            if (action != Action::Talk)
                continue;
            if (!m_sender.try_send(TriggerEvent::talk_released(id))) {
                clear_ready();
                break;
            }
        }
    }

    // Sends an event that must not be lost; a refusal clears ready. True when accepted.
    bool send_critical(TriggerEvent event);

private:
    ListenerContext m_context;
    TriggerEventSender m_sender;
    std::vector<TriggerId> m_down;
    std::vector<std::pair<TriggerId, Action>> m_held;
    std::vector<TriggerId> m_captured;
};

} // namespace quillsong::hotkey
