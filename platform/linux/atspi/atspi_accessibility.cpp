#include "platform/linux/atspi/atspi_accessibility.h"

#include "platform/linux/atspi/atspi_bus.h"
#include "platform/linux/atspi/atspi_focus_events.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>

namespace quillsong::atspi {
namespace {

// Elements visited at most when an application offers no collection search.
constexpr int max_walk = 4000;
constexpr auto events_retry_after = std::chrono::seconds(5);

// AT-SPI's numbering of states and roles (AtspiStateType and AtspiRole).
namespace state {
constexpr std::uint32_t active = 1;
constexpr std::uint32_t editable = 7;
constexpr std::uint32_t focused = 12;
constexpr std::uint32_t showing = 25;
} // namespace state
namespace role {
constexpr std::uint32_t combo_box = 11;
constexpr std::uint32_t password_text = 40;
constexpr std::uint32_t terminal = 60;
constexpr std::uint32_t text = 61;
constexpr std::uint32_t paragraph = 73;
constexpr std::uint32_t entry = 79;
constexpr std::uint32_t section = 85;
constexpr std::uint32_t document_text = 94;
constexpr std::uint32_t document_web = 95;
} // namespace role

constexpr const char *text_interface = "org.a11y.atspi.Text";

class AtspiElement final : public AccessibleElement {
public:
    // events_seen: the last focus event noted before the element was read.
    AtspiElement(ObjectRef object, std::shared_ptr<const AtspiFocusEvents> events,
                 std::uint64_t events_seen)
        : m_object(std::move(object)),
          m_identity(fmt::format("{}:{}", m_object.bus, m_object.path)),
          m_events(std::move(events)), m_events_seen(events_seen) {}
    std::string_view identity() const override { return m_identity; }
    const ObjectRef &object() const { return m_object; }
    // The focus events followed when the element was read; null when there were none.
    const std::shared_ptr<const AtspiFocusEvents> &events() const { return m_events; }
    // Whether the focus left this element since it was read; nothing when that is not known.
    std::optional<bool> focus_moved() const {
        if (!m_events)
            return std::nullopt;
        return m_events->moved_since(m_events_seen, m_identity);
    }

private:
    ObjectRef m_object;
    std::string m_identity;
    std::shared_ptr<const AtspiFocusEvents> m_events;
    std::uint64_t m_events_seen;
};

const ObjectRef &object_of(const AccessibleElement &element) {
    return static_cast<const AtspiElement &>(element).object();
}

bool has_state(AtspiBus &bus, const ObjectRef &object, std::uint32_t wanted) {
    const auto states = bus.states(object);
    return states && states->has(wanted);
}

// The focused descendant of node by walking the tree, at most budget elements.
std::optional<ObjectRef> walk_focused(AtspiBus &bus, const ObjectRef &node, int &budget) {
    if (--budget < 0)
        return std::nullopt;
    if (has_state(bus, node, state::focused))
        return node;
    const std::int32_t count = bus.child_count(node).value_or(0);
    for (std::int32_t i = 0; i < count && budget > 0; ++i) {
        const auto child = bus.child_at(node, i);
        if (!child || !has_state(bus, *child, state::showing))
            continue;
        if (auto found = walk_focused(bus, *child, budget))
            return found;
    }
    return std::nullopt;
}

// The focused element of the application with this pid.
std::optional<ObjectRef> focused_element(AtspiBus &bus, std::int32_t pid) {
    const ObjectRef desktop = registry_root();
    const std::int32_t apps = bus.child_count(desktop).value_or(0);
    for (std::int32_t i = 0; i < apps; ++i) {
        const auto app = bus.child_at(desktop, i);
        if (!app || bus.process_id(app->bus) != pid)
            continue;
        const std::int32_t windows = bus.child_count(*app).value_or(0);
        for (std::int32_t w = 0; w < windows; ++w) {
            const auto window = bus.child_at(*app, w);
            if (!window || !has_state(bus, *window, state::active))
                continue;
            if (auto found = bus.first_match(*window, state::focused))
                return found;
            int budget = max_walk;
            if (auto found = walk_focused(bus, *window, budget))
                return found;
        }
    }
    return std::nullopt;
}

} // namespace

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<x11::ActiveWindowReader> windows)
    : m_windows(std::move(windows)), m_bus(std::make_shared<AtspiBus>()) {
    // Followed from now on, so that the first dictation's checks already have the events.
    (void)focus_events();
}

FocusTarget AtspiAccessibility::current_focus() {
    auto events = focus_events();
    // Counted before the read: a change after it counts past this.
    const auto changes = events ? events->window_changes() : std::nullopt;
    auto window = m_windows->read(x11::FocusSource::KeyboardFocus);
    if (!window || window->pid <= 0)
        return FocusTarget::none();
    if (changes)
        m_window_seen.with_lock([&](WindowSeen &seen) { seen = {events, window->pid, *changes}; });
    // This process's own windows answer on this process's UI loop, which may be the very thread
    // asking: their fields get the text typed without being read.
    if (window->pid == ::getpid())
        return FocusTarget::application_only(window->pid);
    const std::uint64_t events_seen = events ? events->last_event() : 0;
    auto found = focused_element(*m_bus, window->pid);
    if (!found)
        return FocusTarget::application_only(window->pid);
    return FocusTarget::element(
        std::make_shared<AtspiElement>(std::move(*found), std::move(events), events_seen),
        window->pid);
}

std::shared_ptr<const AtspiFocusEvents> AtspiAccessibility::focus_events() {
    return m_events.with_lock([this](Events &state) {
        if (state.events && state.events->connected())
            return state.events;
        state.events.reset();
        // A bus still being opened (the first read, say) is no failure of the events: the bus
        // paces its own retries.
        if (!m_bus->connection())
            return state.events;
        const auto now = std::chrono::steady_clock::now();
        if (state.tried_at && now - *state.tried_at < events_retry_after)
            return state.events;
        state.tried_at = now;
        state.events = AtspiFocusEvents::start(*m_bus);
        return state.events;
    });
}

namespace {

class AtspiFocusWatch final : public FocusWatch {
public:
    // window_seen: a count of window changes at which the target's process was in front.
    AtspiFocusWatch(Accessibility &accessibility, AtspiBus &bus, x11::ActiveWindowReader &windows,
                    std::shared_ptr<const AtspiFocusEvents> events, FocusTarget target,
                    std::optional<std::uint64_t> window_seen)
        : m_accessibility(accessibility), m_bus(bus), m_windows(windows),
          m_events(std::move(events)), m_events_seen(m_events ? m_events->last_event() : 0),
          m_target(std::move(target)), m_window_seen(window_seen) {}

    QResult<void> check() override {
        TRY(check_window());
        if (m_target.kind() != FocusTarget::Kind::Element)
            return {};
        const auto moved = static_cast<const AtspiElement &>(*m_target.element()).focus_moved();
        if (!moved)
            return check_focus_unchanged(m_target, m_accessibility.current_focus());
        if (*moved)
            return check_focus_unchanged(m_target, FocusTarget::none());
        return {};
    }

    // The application's element may not be readable at the moment the target is read (while
    // another program's grab holds the keyboard, a toolkit reports none focused): the event of
    // its element gaining the focus back names it, which spares the walk of its tree. Our own
    // windows are never read (see current_focus). The toolkit's event is trusted to name an
    // element of the window in front (GTK gives the focus only inside its active window): unlike
    // the walk, nothing here reads the element's window. Anyone on the bus can send the event,
    // so the sender's process must be the target's.
    FocusTarget element_gained() override {
        if (m_target.kind() != FocusTarget::Kind::ApplicationOnly || !m_events ||
            m_target.pid() == ::getpid() || !check_window())
            return FocusTarget::none();
        auto gained = m_events->gained_since(m_events_seen);
        if (!gained || m_bus.process_id(gained->object.bus) != m_target.pid())
            return FocusTarget::none();
        return FocusTarget::element(
            std::make_shared<AtspiElement>(std::move(gained->object), m_events, gained->seen),
            m_target.pid());
    }

private:
    // The window in front still belongs to the target's process: as the read that found the
    // target saw it, or asked of the X server the first time; again only after the X server said
    // the focus or the active window changed.
    QResult<void> check_window() {
        const auto changes = m_events ? m_events->window_changes() : std::nullopt;
        if (changes && changes == m_window_seen)
            return {};
        const auto window = m_windows.read(x11::FocusSource::KeyboardFocus);
        const FocusTarget in_front = window && window->pid > 0
                                         ? FocusTarget::application_only(window->pid)
                                         : FocusTarget::none();
        TRY(check_focus_unchanged(m_target, in_front));
        m_window_seen = changes;
        return {};
    }

    Accessibility &m_accessibility;
    AtspiBus &m_bus;
    x11::ActiveWindowReader &m_windows;
    std::shared_ptr<const AtspiFocusEvents> m_events;
    std::uint64_t m_events_seen; // the last event noted when the watch began
    FocusTarget m_target;
    std::optional<std::uint64_t> m_window_seen;
};

} // namespace

std::unique_ptr<FocusWatch> AtspiAccessibility::watch_focus(FocusTarget target) {
    auto events = focus_events();
    // The read that found the target saw its window in front: the first check need not ask the
    // X server again, which is busy just when a delivery starts.
    const auto window_seen =
        m_window_seen.with_lock([&](const WindowSeen &seen) -> std::optional<std::uint64_t> {
            if (!events || seen.events.lock() != events || seen.pid != target.pid())
                return std::nullopt;
            return seen.changes;
        });
    return std::make_unique<AtspiFocusWatch>(*this, *m_bus, *m_windows, std::move(events),
                                             std::move(target), window_seen);
}

std::unique_ptr<ChangeSubscription>
AtspiAccessibility::follow_changes(const FocusTarget &target, std::function<void()> changed) {
    if (target.kind() != FocusTarget::Kind::Element)
        return nullptr;
    const auto &element = static_cast<const AtspiElement &>(*target.element());
    if (!element.events() || !element.events()->following())
        return nullptr;
    return element.events()->follow_text(element.object(), std::move(changed));
}

std::optional<ElementRole> AtspiAccessibility::role(const AccessibleElement &element) {
    const ObjectRef &object = object_of(element);
    const auto read = m_bus->role(object);
    if (!read)
        return std::nullopt;
    switch (*read) {
    case role::password_text:
        return ElementRole::Password;
    case role::terminal:
        return ElementRole::Terminal;
    case role::text:
    case role::entry:
        return ElementRole::Text;
    case role::combo_box:
    case role::paragraph:
    case role::section:
    case role::document_text:
    case role::document_web:
        return has_state(*m_bus, object, state::editable) ? ElementRole::Text : ElementRole::Other;
    default:
        return ElementRole::Other;
    }
}

std::optional<std::string> AtspiAccessibility::text_value(const AccessibleElement &element,
                                                          std::size_t max_bytes) {
    const ObjectRef &object = object_of(element);
    const auto count = m_bus->int_property(object, text_interface, "CharacterCount");
    if (!count || *count < 0)
        return std::nullopt;
    // A character takes at least one byte: a field surely too long is not transferred.
    if (static_cast<std::size_t>(*count) > max_bytes)
        return std::nullopt;
    auto out = m_bus->text(object, 0, *count);
    if (out && out->size() > max_bytes)
        return std::nullopt;
    return out;
}

std::optional<std::string> AtspiAccessibility::text_before_caret(const AccessibleElement &element,
                                                                 std::size_t characters) {
    const ObjectRef &object = object_of(element);
    const auto caret = m_bus->int_property(object, text_interface, "CaretOffset");
    if (!caret || *caret < 0)
        return std::nullopt;
    const std::int32_t start =
        std::max<std::int32_t>(0, *caret - static_cast<std::int32_t>(characters));
    return m_bus->text(object, start, *caret);
}

TerminalKind AtspiAccessibility::terminal_kind(const FocusTarget &target,
                                               std::optional<ElementRole> role) {
    auto window = m_windows->read(x11::FocusSource::KeyboardFocus);
    if (window && window->pid == target.pid()) {
        if (x11::has_no_paste_key(window->instance, window->window_class))
            return TerminalKind::NoPasteKey;
        if (x11::is_terminal_class(window->instance, window->window_class))
            return TerminalKind::ShiftKeys;
    }
    if (role == ElementRole::Terminal)
        return TerminalKind::ShiftKeys;
    return TerminalKind::NotTerminal;
}

bool atspi_available() {
    AtspiBus bus;
    return bus.child_count(registry_root()).has_value();
}

} // namespace quillsong::atspi
