/*
 * Tracks which controls are down and decides whether their events reach the application or are
 * swallowed. A press that the bus accepts is recorded as held, and one taken by a capture is
 * recorded as captured; the matching release consumes that record, so both halves of a press are
 * normally treated alike. The bindings view supplies a private copy of the trigger lists, so
 * matching needs no lock.
 */
#include "platform/hotkey/listener_core.h"

#include <algorithm>

namespace quillsong::hotkey {

namespace {

// Room for every control a person can hold at once, so the lists never grow inside a callback.
constexpr std::size_t reserved_controls = 64;

TriggerEvent press_event(TriggerId id, Action action) {
    switch (action) {
    case Action::Talk:
        return TriggerEvent::talk_pressed(id);
    case Action::Send:
        return TriggerEvent::send_tapped(id);
    case Action::Teach:
        return TriggerEvent::teach_tapped(id);
    }
    // Reached only if the value is none of the enumerators; it is then treated as talk.
    return TriggerEvent::talk_pressed(id);
}

} // namespace

BindingsView::BindingsView(std::shared_ptr<const TriggerBindings> bindings)
    : m_bindings(std::move(bindings)) {
    // Read before the copy, as in refresh, so a change in between leads to one extra copy later
    // instead of stale lists.
    m_generation = m_bindings->generation();
    m_lists = m_bindings->snapshot();
}

bool BindingsView::refresh() {
    // The generation is read before the copy: a change in between is copied now and copied
    // again next time, never missed.
    const auto generation = m_bindings->generation();
    if (generation == m_generation)
        return false;
    m_generation = generation;
    m_lists = m_bindings->snapshot();
    return true;
}

ControlTracker::ControlTracker(ListenerContext context, TriggerEventSender sender)
    : m_context(std::move(context)), m_sender(std::move(sender)) {
    m_down.reserve(reserved_controls);
    m_held.reserve(reserved_controls);
    m_captured.reserve(reserved_controls);
}

void ControlTracker::emit(const HookDiagnostic &diagnostic) const {
    if (m_context.diagnostics)
        m_context.diagnostics->emit(diagnostic);
}

bool ControlTracker::note_down(TriggerId id) {
    if (std::find(m_down.begin(), m_down.end(), id) != m_down.end())
        return false;
    m_down.push_back(id);
    return true;
}

// A control that is merely down does not count: its press was passed on, so its repeats should be
// too.
bool ControlTracker::swallowing(TriggerId id) const {
    return std::any_of(m_held.begin(), m_held.end(),
                       [&](const auto &e) { return e.first == id; }) ||
           std::find(m_captured.begin(), m_captured.end(), id) != m_captured.end();
}

void ControlTracker::note_captured(TriggerId id) {
    m_captured.push_back(id);
}

// The control is recorded as held only after the bus accepts the press. After a refusal the
// application sees the press, and release_held later finds no entry and passes the release as
// well.
Verdict ControlTracker::deliver(TriggerId id, Action action) {
    auto sent = m_sender.try_send(press_event(id, action));
    if (sent) {
        m_held.emplace_back(id, action);
        return Verdict::Swallow;
    }
    // A full queue loses this one press but leaves ready set; only a missing receiver clears it.
    if (sent.error().kind == TrySendErrorKind::Disconnected)
        clear_ready();
    return Verdict::Pass;
}

void ControlTracker::note_up(TriggerId id) {
    std::erase(m_down, id);
}

bool ControlTracker::take_captured(TriggerId id) {
    return std::erase(m_captured, id) != 0;
}

Verdict ControlTracker::release_held(TriggerId id) {
    const auto it =
        std::find_if(m_held.begin(), m_held.end(), [&](const auto &e) { return e.first == id; });
    if (it == m_held.end())
        return Verdict::Pass;
    const Action action = it->second;
    // Erased before the send, so a refused release cannot leave the control held; the action is
    // copied first because erasing invalidates the iterator.
    m_held.erase(it);
    if (action != Action::Talk)
        return Verdict::Swallow; // send and teach fire on the press
    return send_critical(TriggerEvent::talk_released(id)) ? Verdict::Swallow : Verdict::Pass;
}

// Unlike deliver, this treats a full queue as seriously as a missing receiver, since a lost talk
// release would leave the receiver unaware that the key is up.
bool ControlTracker::send_critical(TriggerEvent event) {
    if (m_sender.try_send(event))
        return true;
    clear_ready();
    return false;
}

} // namespace quillsong::hotkey
