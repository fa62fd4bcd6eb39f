/*
 * Turns each press, release or flag change of a key or mouse button into a verdict: swallow it or
 * let it through. on_event sorts events into on_press and on_release, which name the control by
 * the same TriggerId, so that the tracker can pair a release with what its press did. A press is
 * first recorded as down, then shown to an open capture, then matched against the bound triggers
 * and delivered. The grab queries stand apart from this path and read the binding lists as of the
 * last refresh.
 */
#include "platform/hotkey/event_tap.h"

#include <algorithm>
#include <string>

namespace quillsong::hotkey {

// The middle field, the device, is 0 for both sources: the tap doesn't tell one keyboard or mouse
// from another, so a release is paired with its press by source and code alone.
TriggerId tap_trigger_id(ControlKind kind, std::uint32_t code) {
    return TriggerId{kind == ControlKind::Key ? TriggerSource::Keyboard : TriggerSource::Mouse, 0,
                     code};
}

// m_bindings takes its part of context before m_tracker moves the whole away, which holds because
// members are initialised in the order the class declares them. The key map is kept by reference
// and must outlive this object.
TapCore::TapCore(ListenerContext context, TriggerEventSender sender, const KeyMap &keys)
    : m_keys(keys), m_bindings(context.bindings), m_tracker(std::move(context), std::move(sender)) {
}

Verdict TapCore::on_event(const TapEvent &event) {
    switch (event.type) {
    case TapEventType::Press:
        return on_press(event.kind, event.code);
    case TapEventType::Release:
        return on_release(event.kind, event.code);
    case TapEventType::FlagsChanged: {
        // Modifier keys of the reference keyboard report only a change of the flags; the key's
        // own bit says whether it went down or up.
        const auto mask = mac_modifier_flag_mask(event.code);
        // Without a mask there is no way to tell down from up, so no press or release is made up
        // for such a code.
        if (!mask)
            return Verdict::Pass;
        return (event.flags & *mask) ? on_press(ControlKind::Key, event.code)
                                     : on_release(ControlKind::Key, event.code);
    }
    }
    return Verdict::Pass;
}

std::optional<Verdict> TapCore::answer_capture(TriggerId id, ControlKind kind, std::uint32_t code) {
    CaptureShared &capture = *m_tracker.context().capture;
    if (!capture.is_capturing())
        return std::nullopt;
    bool accepted = false;
    if (kind == ControlKind::MouseButton) {
        if (code != mouse_button_x1 && code != mouse_button_x2) {
            capture.offer("unsupported");
            return Verdict::Pass;
        }
        accepted = capture.answer(code == mouse_button_x1 ? "mouse_x1" : "mouse_x2");
    } else {
        switch (m_keys.classify(code)) {
        case KeyClass::Escape:
            accepted = capture.answer("");
            break;
        case KeyClass::CapsLock:
            capture.offer("unsupported");
            return Verdict::Pass;
        case KeyClass::Typing:
            capture.offer("typing_key");
            return Verdict::Pass;
        case KeyClass::Other:
            if (const auto name = m_keys.name_of(code)) {
                accepted = capture.submit("key:" + std::string(*name), Usable::Yes);
            } else {
                capture.offer("unsupported");
                return Verdict::Pass;
            }
            break;
        }
    }
    if (!accepted)
        return std::nullopt; // the capture closed meanwhile: treat the press as usual
    // Remembering the id lets on_release swallow the matching release too, even when the capture
    // has closed by then.
    m_tracker.note_captured(id);
    return Verdict::Swallow;
}

Verdict TapCore::on_press(ControlKind kind, std::uint32_t code) {
    const TriggerId id = tap_trigger_id(kind, code);
    // The repeat test comes before the capture, so a key held since before the capture opened
    // can't answer it by auto-repeating.
    if (!m_tracker.note_down(id))
        return m_tracker.swallowing(id) ? Verdict::Swallow : Verdict::Pass;
    if (auto verdict = answer_capture(id, kind, code))
        return *verdict;
    // Tested after the capture, which can therefore still be answered while the tracker isn't
    // ready.
    if (!m_tracker.ready())
        return Verdict::Pass;
    m_bindings.refresh();
    const auto action = m_bindings.find([&](const std::vector<Trigger> &list) {
        return key_triggers_match(list, m_keys, kind, code);
    });
    if (!action)
        return Verdict::Pass;
    return m_tracker.deliver(id, *action);
}

Verdict TapCore::on_release(ControlKind kind, std::uint32_t code) {
    const TriggerId id = tap_trigger_id(kind, code);
    // Done before any of the returns below: a control left marked as down would make its next
    // press look like a repeat.
    m_tracker.note_up(id);
    if (m_tracker.take_captured(id))
        return Verdict::Swallow;
    // A Caps Lock that is held as a trigger is released whatever the capture is doing: the
    // capture only tells the page about a Caps Lock it could have taken for an answer.
    if (kind == ControlKind::Key && m_keys.classify(code) == KeyClass::CapsLock &&
        m_tracker.context().capture->is_capturing() && !m_tracker.swallowing(id)) {
        m_tracker.context().capture->offer("unsupported");
        return Verdict::Pass;
    }
    return m_tracker.release_held(id);
}

void TapCore::on_tap_disabled(std::uint32_t type) {
    m_tracker.emit(diagnostic::TapDisabled{type});
    // The predicate accepts every id, since releases made while the tap is off don't reach
    // on_release.
    m_tracker.release_all([](const auto &) { return true; });
    (void)m_tracker.send_critical(TriggerEvent::force_stop());
}

bool TapCore::swallowing(ControlKind kind, std::uint32_t code) const {
    return m_tracker.swallowing(tap_trigger_id(kind, code));
}

namespace {

// Adds the controls that are grabbed for one trigger to set, unsorted.
void add_grabs(const Trigger &trigger, const KeyMap &keys, GrabSet &set) {
    if (const auto *key = std::get_if<Trigger::Key>(&trigger)) {
        // A row can hold several codes and each is grabbed, except slots set to no_code. A name
        // without a row adds nothing.
        if (const auto row = keys.row_of(key_lookup_name(key->name))) {
            for (auto code : keys.codes(*row)) {
                if (code != KeyMap::no_code)
                    set.keys.push_back(code);
            }
        }
    } else if (const auto *mouse = std::get_if<Trigger::MouseButton>(&trigger)) {
        set.buttons.push_back(mouse->button == MouseButton::X1 ? mouse_button_x1 : mouse_button_x2);
    }
}

} // namespace

GrabSet TapCore::grabs() const {
    GrabSet set;
    const auto &lists = m_bindings.lists();
    for (const auto *list : {&lists.talk, &lists.send, &lists.teach}) {
        for (const Trigger &trigger : *list)
            add_grabs(trigger, m_keys, set);
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first: {70, 65, 70}
    // becomes {65, 70, 70}, then {65, 70}. The fixed order also makes two sets of the same
    // controls compare equal, whatever the order of the bindings.
    for (auto *codes : {&set.keys, &set.buttons}) {
        std::sort(codes->begin(), codes->end());
        codes->erase(std::unique(codes->begin(), codes->end()), codes->end());
    }
    return set;
}

std::vector<Trigger> TapCore::triggers_grabbing(ControlKind kind, std::uint32_t code) const {
    std::vector<Trigger> found;
    const auto &lists = m_bindings.lists();
    for (const auto *list : {&lists.talk, &lists.send, &lists.teach}) {
        for (const Trigger &trigger : *list) {
            // A fresh set for each trigger shows which one brings in the code; the merged result
            // of grabs() can't tell.
            GrabSet set;
            add_grabs(trigger, m_keys, set);
            const auto &codes = kind == ControlKind::Key ? set.keys : set.buttons;
            if (std::find(codes.begin(), codes.end(), code) != codes.end() &&
                std::find(found.begin(), found.end(), trigger) == found.end())
                found.push_back(trigger);
        }
    }
    return found;
}

} // namespace quillsong::hotkey
