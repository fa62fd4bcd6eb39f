#include "platform/linux/atspi/atspi_accessibility.h"

#include <atspi/atspi.h>

#include <fmt/format.h>

#include <unistd.h>

#include <mutex>

namespace quillsong::atspi {
namespace {

constexpr int timeout_ms = 250;
// Elements visited at most when an application offers no collection search.
constexpr int max_walk = 4000;

std::mutex &atspi_lock() {
    static std::mutex lock;
    return lock;
}

// Called with the lock held. Initialises libatspi once on a private main context, then hands
// it whatever its connection received since the last call.
bool ready_locked() {
    static GMainContext *context = nullptr;
    static bool ok = false;
    if (!context) {
        context = g_main_context_new();
        ok = atspi_init() <= 1;
        if (ok) {
            atspi_set_main_context(context);
            atspi_set_timeout(timeout_ms, timeout_ms);
        }
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    return ok;
}

template <class T> struct GObjectUnref {
    void operator()(T *object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using GRef = std::unique_ptr<T, GObjectUnref<T>>;

void clear(GError *&error) {
    if (error)
        g_error_free(error);
    error = nullptr;
}

class AtspiElement final : public AccessibleElement {
public:
    explicit AtspiElement(AtspiAccessible *accessible) : m_accessible(accessible) {
        auto *object = ATSPI_OBJECT(accessible);
        m_identity = fmt::format("{}:{}", object->app ? object->app->bus_name : "",
                                 object->path ? object->path : "");
    }
    ~AtspiElement() override {
        std::lock_guard lock(atspi_lock());
        g_object_unref(m_accessible);
    }
    std::string_view identity() const override { return m_identity; }
    AtspiAccessible *get() const { return m_accessible; }

private:
    AtspiAccessible *m_accessible; // owned reference
    std::string m_identity;
};

bool has_state(AtspiAccessible *accessible, AtspiStateType state) {
    GRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

// The focused descendant of root, by the application's collection search.
AtspiAccessible *search_focused(AtspiAccessible *root) {
    AtspiCollection *collection = atspi_accessible_get_collection_iface(root);
    if (!collection)
        return nullptr;
    GRef<AtspiCollection> collection_ref(collection);
    GRef<AtspiStateSet> states(atspi_state_set_new(nullptr));
    atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    GRef<AtspiMatchRule> rule(atspi_match_rule_new(
        states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GError *error = nullptr;
    GArray *matches = atspi_collection_get_matches(
        collection, rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    clear(error);
    if (!matches)
        return nullptr;
    AtspiAccessible *found = nullptr;
    if (matches->len > 0)
        found = static_cast<AtspiAccessible *>(
            g_object_ref(g_array_index(matches, AtspiAccessible *, 0)));
    for (guint i = 0; i < matches->len; ++i)
        g_object_unref(g_array_index(matches, AtspiAccessible *, i));
    g_array_free(matches, TRUE);
    return found;
}

// The focused descendant of node by walking the tree, at most budget elements.
AtspiAccessible *walk_focused(AtspiAccessible *node, int &budget) {
    if (--budget < 0)
        return nullptr;
    if (has_state(node, ATSPI_STATE_FOCUSED))
        return static_cast<AtspiAccessible *>(g_object_ref(node));
    GError *error = nullptr;
    const gint count = atspi_accessible_get_child_count(node, &error);
    clear(error);
    for (gint i = 0; i < count && budget > 0; ++i) {
        GRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, &error));
        clear(error);
        if (!child || !has_state(child.get(), ATSPI_STATE_SHOWING))
            continue;
        if (auto *found = walk_focused(child.get(), budget))
            return found;
    }
    return nullptr;
}

// The focused element of the application with this pid, with a reference for the caller.
AtspiAccessible *focused_element(std::int32_t pid) {
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return nullptr;
    // Cached lists and states follow the signals libatspi happens to dispatch during its own
    // calls; nothing else runs its main context, so read the tree afresh. (Turning the cache
    // off instead makes libatspi call out from inside its own dispatch, which deadlocks.)
    atspi_accessible_clear_cache(desktop.get());
    GError *error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    clear(error);
    for (gint i = 0; i < apps; ++i) {
        GRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
        clear(error);
        if (!app)
            continue;
        const guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
        clear(error);
        if (static_cast<std::int32_t>(app_pid) != pid)
            continue;
        const gint windows = atspi_accessible_get_child_count(app.get(), &error);
        clear(error);
        for (gint w = 0; w < windows; ++w) {
            GRef<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, &error));
            clear(error);
            if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE))
                continue;
            if (auto *found = search_focused(window.get()))
                return found;
            int budget = max_walk;
            if (auto *found = walk_focused(window.get(), budget))
                return found;
        }
    }
    return nullptr;
}

} // namespace

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<x11::ActiveWindowReader> windows)
    : m_windows(std::move(windows)) {}

FocusTarget AtspiAccessibility::current_focus() {
    auto window = m_windows->read(x11::FocusSource::KeyboardFocus);
    if (!window || window->pid <= 0)
        return FocusTarget::none();
    // This process's own windows are not on the accessibility bus: the program keeps the
    // toolkit's bridge out, as the bridge would share this reader's connection and run on
    // whichever thread waits on it. Their fields get the text typed without being read.
    if (window->pid == ::getpid())
        return FocusTarget::application_only(window->pid);
    std::lock_guard lock(atspi_lock());
    if (!ready_locked())
        return FocusTarget::application_only(window->pid);
    AtspiAccessible *found = focused_element(window->pid);
    if (!found)
        return FocusTarget::application_only(window->pid);
    return FocusTarget::element(std::make_shared<AtspiElement>(found), window->pid);
}

std::optional<ElementRole> AtspiAccessibility::role(const AccessibleElement &element) {
    auto *accessible = static_cast<const AtspiElement &>(element).get();
    std::lock_guard lock(atspi_lock());
    if (!ready_locked())
        return std::nullopt;
    GError *error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    if (error) {
        clear(error);
        return std::nullopt;
    }
    switch (role) {
    case ATSPI_ROLE_PASSWORD_TEXT:
        return ElementRole::Password;
    case ATSPI_ROLE_TERMINAL:
        return ElementRole::Terminal;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
        return ElementRole::Text;
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
        return has_state(accessible, ATSPI_STATE_EDITABLE) ? ElementRole::Text : ElementRole::Other;
    default:
        return ElementRole::Other;
    }
}

namespace {

// Characters start to end of text, or nothing when the read fails.
std::optional<std::string> read_text_range(AtspiText *text, gint start, gint end) {
    GError *error = nullptr;
    gchar *value = atspi_text_get_text(text, start, end, &error);
    if (error || !value) {
        clear(error);
        g_free(value);
        return std::nullopt;
    }
    std::string out(value);
    g_free(value);
    return out;
}

// The element's text interface, or nothing; the caller holds atspi_lock().
GRef<AtspiText> text_interface_locked(const AccessibleElement &element) {
    if (!ready_locked())
        return GRef<AtspiText>();
    auto *accessible = static_cast<const AtspiElement &>(element).get();
    return GRef<AtspiText>(atspi_accessible_get_text_iface(accessible));
}

} // namespace

std::optional<std::string> AtspiAccessibility::text_value(const AccessibleElement &element,
                                                          std::size_t max_bytes) {
    std::lock_guard lock(atspi_lock());
    GRef<AtspiText> text = text_interface_locked(element);
    if (!text)
        return std::nullopt;
    GError *error = nullptr;
    const gint count = atspi_text_get_character_count(text.get(), &error);
    if (error) {
        clear(error);
        return std::nullopt;
    }
    // A character takes at most four bytes: a field surely too long is not transferred.
    if (static_cast<std::size_t>(count) > max_bytes)
        return std::nullopt;
    auto out = read_text_range(text.get(), 0, count);
    if (out && out->size() > max_bytes)
        return std::nullopt;
    return out;
}

std::optional<std::string> AtspiAccessibility::text_before_caret(const AccessibleElement &element,
                                                                 std::size_t characters) {
    std::lock_guard lock(atspi_lock());
    GRef<AtspiText> text = text_interface_locked(element);
    if (!text)
        return std::nullopt;
    GError *error = nullptr;
    const gint caret = atspi_text_get_caret_offset(text.get(), &error);
    if (error || caret < 0) {
        clear(error);
        return std::nullopt;
    }
    const gint start = std::max<gint>(0, caret - static_cast<gint>(characters));
    return read_text_range(text.get(), start, caret);
}

TerminalKind AtspiAccessibility::terminal_kind(const FocusTarget &target) {
    auto window = m_windows->read(x11::FocusSource::KeyboardFocus);
    if (window && window->pid == target.pid()) {
        if (x11::has_no_paste_key(window->instance, window->window_class))
            return TerminalKind::NoPasteKey;
        if (x11::is_terminal_class(window->instance, window->window_class))
            return TerminalKind::ShiftKeys;
    }
    if (target.kind() == FocusTarget::Kind::Element &&
        role(*target.element()) == ElementRole::Terminal)
        return TerminalKind::ShiftKeys;
    return TerminalKind::NotTerminal;
}

bool atspi_available() {
    std::lock_guard lock(atspi_lock());
    if (!ready_locked())
        return false;
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return false;
    GError *error = nullptr;
    atspi_accessible_get_child_count(desktop.get(), &error);
    const bool ok = error == nullptr;
    clear(error);
    return ok;
}

} // namespace quillsong::atspi
