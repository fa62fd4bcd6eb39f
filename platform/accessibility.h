#pragma once

// The focus as the accessibility layer sees it, and the narrow interface the injector, the
// clipboard transactions and the correction monitor read it through.
//
// Thread contract: a FocusTarget is a value that any thread may copy and compare. An
// Accessibility implementation may be called from any thread; implementations serialise their
// calls into the platform's accessibility library themselves.

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

// One element of another application's accessibility tree, kept alive while referenced.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    // Equal identities name the same element of the same application.
    virtual std::string_view identity() const = 0;
};

class FocusTarget {
public:
    enum class Kind { None, ApplicationOnly, Element };

    static FocusTarget none() { return {}; }
    // The application in front is known by its process, but not its focused element.
    static FocusTarget application_only(std::int32_t pid) {
        FocusTarget target;
        target.m_kind = Kind::ApplicationOnly;
        target.m_pid = pid;
        return target;
    }
    static FocusTarget element(std::shared_ptr<const AccessibleElement> element, std::int32_t pid) {
        FocusTarget target;
        target.m_kind = Kind::Element;
        target.m_pid = pid;
        target.m_element = std::move(element);
        return target;
    }

    Kind kind() const { return m_kind; }
    std::int32_t pid() const { return m_pid; }
    // Present for Kind::Element only.
    const std::shared_ptr<const AccessibleElement> &element() const { return m_element; }

private:
    Kind m_kind = Kind::None;
    std::int32_t m_pid = 0;
    std::shared_ptr<const AccessibleElement> m_element;
};

// What an element is, as far as delivering text goes.
enum class ElementRole {
    Text,     // an editable text field
    Password, // a field whose text is hidden; never typed into
    Terminal, // a terminal: typed into like a field, pasted into with Ctrl+Shift+V
    Other,
};

// Terminals read Ctrl+C and Ctrl+V as keys for the program running in them, not as copy and
// paste.
enum class TerminalKind {
    NotTerminal, // not a terminal: Ctrl+V pastes, Ctrl+C copies
    ShiftKeys,   // Ctrl+Shift+V pastes, Ctrl+Shift+C copies
    NoPasteKey,  // no key pastes the clipboard (xterm, urxvt): text is typed into it instead
};

// Follows one focus target from the moment it was read: says whether the focus has left it
// since, as cheaply as the backend can (by its events, where it has them). Used by the thread
// that made it.
class FocusWatch {
public:
    virtual ~FocusWatch() = default;
    // Success while the focus is still on the target; otherwise the error check_focus_unchanged
    // gives.
    virtual QResult<void> check() = 0;
    // For a target known by its application alone: the element of that application that, by
    // the backend's focus events, gained the keyboard focus after the watch began and has it
    // still, while the application's window is still in front; None when the events do not tell
    // (the default). Its role is not read.
    virtual FocusTarget element_gained() { return FocusTarget::none(); }
};

// Keeps a follow_changes callback coming while it lives.
class ChangeSubscription {
public:
    virtual ~ChangeSubscription() = default;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The element with the keyboard focus in the application that has the input focus; the
    // application alone when its element cannot be read; None when neither is known. Each
    // request to the application has a deadline.
    virtual FocusTarget current_focus() = 0;
    // The element's role; nothing when it cannot be read (the application stopped answering or
    // the element is gone).
    virtual std::optional<ElementRole> role(const AccessibleElement &element) = 0;
    // The element's whole text; nothing when it cannot be read or is longer than max_bytes.
    virtual std::optional<std::string> text_value(const AccessibleElement &element,
                                                  std::size_t max_bytes) = 0;
    // At most the last `characters` characters before the element's caret ("" at the start of
    // the field); nothing when the element exposes no text or caret, or cannot be read.
    virtual std::optional<std::string> text_before_caret(const AccessibleElement &element,
                                                         std::size_t characters) = 0;
    // Whether the application of the target is a terminal (by a known terminal window class or
    // the element's role, as the caller read it: nothing when it did not or could not), and
    // which.
    virtual TerminalKind terminal_kind(const FocusTarget &target,
                                       std::optional<ElementRole> role) = 0;
    // A watch on target, which current_focus returned a moment ago. By default each check reads
    // the focus again and compares it with target.
    virtual std::unique_ptr<FocusWatch> watch_focus(FocusTarget target);
    // Calls changed, on a thread of the backend's, whenever the text of target's element may
    // have changed or the focus moved, while the returned subscription lives. Null when the
    // backend cannot follow those events (the default): the caller reads the element at
    // intervals instead.
    virtual std::unique_ptr<ChangeSubscription> follow_changes(const FocusTarget &target,
                                                               std::function<void()> changed);
};

// Success when neither target is None, both belong to one process and, when both are elements,
// they are the same element. An application-only target and an element of the same process
// count as unchanged: the application's element could not be read the first time.
QResult<void> check_focus_unchanged(const FocusTarget &remembered, const FocusTarget &current);

// The target's role when it is an element; nothing for an application-only or no target.
inline std::optional<ElementRole> target_role(Accessibility &accessibility,
                                              const FocusTarget &target) {
    return target.kind() == FocusTarget::Kind::Element ? accessibility.role(*target.element())
                                                       : std::nullopt;
}

} // namespace quillsong
