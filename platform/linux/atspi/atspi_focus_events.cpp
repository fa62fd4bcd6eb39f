#include "platform/linux/atspi/atspi_focus_events.h"

#include "core/log.h"

#include <X11/Xatom.h>
#include <glib-unix.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace quillsong::atspi {
namespace {

constexpr std::string_view log_target = "quillsong_platform::atspi";
constexpr const char *focus_event = "object:state-changed:focused";
constexpr const char *text_event = "object:text-changed";
// Events kept: a delivery asks about the last few hundred milliseconds, in which a person
// moves the focus a few times at most.
constexpr std::size_t journal_size = 256;
// A focus that did not hold still while its window was selected is looked at again after this.
constexpr guint unsettled_retry_ms = 50;
// Beyond the registration's own call deadlines.
constexpr std::chrono::milliseconds registration_wait{2000};

void on_state_changed(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *,
                      const gchar *, GVariant *parameters, gpointer user_data) {
    // (kind, detail1, detail2, any_data, properties): detail1 is 1 when the state was gained.
    if (!g_variant_is_container(parameters) || g_variant_n_children(parameters) < 2)
        return;
    VariantPtr kind(g_variant_get_child_value(parameters, 0));
    VariantPtr detail(g_variant_get_child_value(parameters, 1));
    if (!g_variant_is_of_type(kind.get(), G_VARIANT_TYPE_STRING) ||
        !g_variant_is_of_type(detail.get(), G_VARIANT_TYPE_INT32) ||
        std::string_view(g_variant_get_string(kind.get(), nullptr)) != "focused")
        return;
    static_cast<AtspiFocusEvents *>(user_data)->note(
        ObjectRef{sender != nullptr ? sender : "", path != nullptr ? path : ""},
        g_variant_get_int32(detail.get()) != 0);
}

// Programs send an event only while someone listens for it: the registry tells them.
const ObjectRef &registry_object() {
    static const ObjectRef registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"};
    return registry;
}

bool register_event(GDBusConnection *connection, const char *event) {
    if (call_on(connection, registry_object(), "org.a11y.atspi.Registry", "RegisterEvent",
                g_variant_new("(s)", event), "()"))
        return true;
    // Registries that also take the properties to send with each event and the program to
    // listen to.
    return static_cast<bool>(call_on(
        connection, registry_object(), "org.a11y.atspi.Registry", "RegisterEvent",
        g_variant_new("(s@ass)", event, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), ""),
        "()"));
}

bool deregister_event(GDBusConnection *connection, const char *event) {
    return static_cast<bool>(call_on(connection, registry_object(), "org.a11y.atspi.Registry",
                                     "DeregisterEvent", g_variant_new("(s)", event), "()"));
}

// A registry that restarts knows no listener, and one that was not running yet when the events
// started never heard of them: whenever one takes the name, it is told.
void on_registry_owner(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *, GVariant *parameters, gpointer user_data) {
    const gchar *name = nullptr;
    const gchar *old_owner = nullptr;
    const gchar *new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    static_cast<AtspiFocusEvents *>(user_data)->registry_changed(*new_owner != '\0');
}

// One followed field: its callback, until the subscription is released.
struct TextFollow {
    std::mutex mutex;
    std::function<void()> changed; // empty once released
    guint id = 0;
    bool released = false;
    std::shared_ptr<GDBusConnection> connection;
    ObjectRef object;
};

void on_text_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                     GVariant *, gpointer user_data) {
    auto &follow = **static_cast<std::shared_ptr<TextFollow> *>(user_data);
    std::function<void()> changed;
    {
        std::lock_guard lock(follow.mutex);
        changed = follow.changed;
    }
    if (changed)
        changed();
}

class TextSubscription final : public ChangeSubscription {
public:
    // release: run once the field's signal is no longer followed.
    TextSubscription(std::shared_ptr<TextFollow> follow, std::function<void()> release)
        : m_follow(std::move(follow)), m_release(std::move(release)) {}
    ~TextSubscription() override {
        guint id = 0;
        {
            std::lock_guard lock(m_follow->mutex);
            m_follow->released = true;
            m_follow->changed = nullptr;
            id = std::exchange(m_follow->id, 0);
        }
        if (id != 0)
            g_dbus_connection_signal_unsubscribe(m_follow->connection.get(), id);
        m_release();
    }

private:
    std::shared_ptr<TextFollow> m_follow;
    std::function<void()> m_release;
};

} // namespace

std::unique_ptr<AtspiFocusEvents> AtspiFocusEvents::start(AtspiBus &bus) {
    auto connection = bus.connection();
    if (!connection)
        return nullptr;
    std::unique_ptr<AtspiFocusEvents> events(new AtspiFocusEvents());
    events->m_connection = connection;
    events->m_context = g_main_context_new();
    events->m_loop = g_main_loop_new(events->m_context, FALSE);
    // Shared with the thread, which may answer after the caller gave up waiting.
    auto subscribed = std::make_shared<std::promise<void>>();
    auto ready = subscribed->get_future();
    auto *self = events.get();
    auto thread = spawn_thread("atspi focus events", [self, connection, subscribed] {
        g_main_context_push_thread_default(self->m_context);
        // The signal handlers run on this thread, whose context is the one pushed above.
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection.get(), nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr,
            "focused", G_DBUS_SIGNAL_FLAGS_NONE, on_state_changed, self, nullptr);
        const guint registry = g_dbus_connection_signal_subscribe(
            connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", "org.a11y.atspi.Registry", G_DBUS_SIGNAL_FLAGS_NONE,
            on_registry_owner, self, nullptr);
        // A registry not running yet is told when it comes (registry_changed). The caller
        // (start-up, a delivery) waits for this answer, which has deadlines of its own, so that
        // the first dictation already has the events; not for the X server, which another
        // client's grab may hold: until it answered, the window changes count as not followed.
        self->registry_changed(true);
        subscribed->set_value();
        if (auto display = x11::open_display())
            self->m_display = std::move(*display);
        else
            log::debug(log_target, "follow the X focus: {}", display.error());
        if (self->m_display) {
            Display *display = self->m_display.get();
            XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | FocusChangeMask);
            self->follow_focused_window();
            GSource *source = g_unix_fd_source_new(ConnectionNumber(display), G_IO_IN);
            g_source_set_callback(
                source,
                // A descriptor source calls back with the descriptor and its condition first.
                reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(
                    +[](gint, GIOCondition, gpointer data) -> gboolean {
                        return static_cast<AtspiFocusEvents *>(data)->take_window_events()
                                   ? G_SOURCE_CONTINUE
                                   : G_SOURCE_REMOVE;
                    })),
                self, nullptr);
            g_source_attach(source, self->m_context);
            g_source_unref(source);
            self->m_windows_followed = true;
            // Events read while the focused window was asked for wait in Xlib's queue.
            (void)self->take_window_events();
        }
        g_main_loop_run(self->m_loop);
        g_dbus_connection_signal_unsubscribe(connection.get(), registry);
        g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
        g_main_context_pop_thread_default(self->m_context);
    });
    if (!thread) {
        log::warn(log_target, "start the focus event thread: {}", thread.error());
        return nullptr;
    }
    events->m_thread = std::move(*thread);
    if (ready.wait_for(registration_wait) != std::future_status::ready)
        log::debug(log_target, "the focus listeners are registered later");
    return events;
}

AtspiFocusEvents::~AtspiFocusEvents() {
    if (m_loop != nullptr) {
        g_main_context_invoke(
            m_context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
    }
    if (m_thread.joinable())
        (void)m_thread.join();
    if (m_loop != nullptr)
        g_main_loop_unref(m_loop);
    if (m_context != nullptr)
        g_main_context_unref(m_context);
}

void AtspiFocusEvents::note(ObjectRef object, bool gained) {
    std::string identity = fmt::format("{}:{}", object.bus, object.path);
    m_journal.with_lock([&](Journal &journal) {
        journal.events.push_back({++journal.last, std::move(object), std::move(identity), gained});
        if (journal.events.size() > journal_size)
            journal.events.pop_front();
    });
    wake_followers();
}

void AtspiFocusEvents::wake_followers() {
    // A followed field that lost the focus is read once more, and found gone.
    std::vector<std::function<void()>> followers;
    m_followers.with_lock([&](Followers &all) {
        for (const auto &[id, changed] : all.callbacks)
            followers.push_back(changed);
    });
    for (const auto &changed : followers)
        changed();
}

std::unique_ptr<ChangeSubscription>
AtspiFocusEvents::follow_text(const ObjectRef &object, std::function<void()> changed) const {
    auto follow = std::make_shared<TextFollow>();
    follow->changed = changed;
    follow->connection = m_connection;
    follow->object = object;
    // Focus moves wake the follower too; the entry goes with the subscription.
    const std::uint64_t id = m_followers.with_lock([&](Followers &all) {
        all.callbacks.emplace(++all.last, std::move(changed));
        return all.last;
    });
    {
        std::lock_guard lock(m_registering);
        ++m_text_followers;
    }
    update_text_listener();
    // The signal is subscribed on the receiving thread, whose context runs its callbacks.
    g_main_context_invoke_full(
        m_context, G_PRIORITY_DEFAULT,
        [](gpointer data) {
            auto &field = **static_cast<std::shared_ptr<TextFollow> *>(data);
            std::lock_guard lock(field.mutex);
            if (field.released)
                return G_SOURCE_REMOVE;
            field.id = g_dbus_connection_signal_subscribe(
                field.connection.get(), field.object.bus.c_str(), "org.a11y.atspi.Event.Object",
                "TextChanged", field.object.path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                on_text_changed,
                new std::shared_ptr<TextFollow>(*static_cast<std::shared_ptr<TextFollow> *>(data)),
                [](gpointer held) { delete static_cast<std::shared_ptr<TextFollow> *>(held); });
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<TextFollow>(follow),
        [](gpointer data) { delete static_cast<std::shared_ptr<TextFollow> *>(data); });

    return std::make_unique<TextSubscription>(std::move(follow), [events = shared_from_this(), id] {
        events->m_followers.with_lock([&](Followers &all) { all.callbacks.erase(id); });
        {
            std::lock_guard lock(events->m_registering);
            --events->m_text_followers;
        }
        events->update_text_listener();
    });
}

void AtspiFocusEvents::update_text_listener() const {
    // Every program with a bridge sends each change of its text while anyone listens (a
    // terminal's every line): the listener is there only while a field is followed. The calls
    // wait for the registry, so they are made on the receiving thread. A change made before
    // the programs heard of the listener is found by the monitor's occasional read.
    g_main_context_invoke(
        m_context,
        [](gpointer data) {
            const auto *self = static_cast<const AtspiFocusEvents *>(data);
            std::lock_guard lock(self->m_registering);
            const bool wanted = self->m_text_followers > 0 && self->m_registered;
            if (wanted == self->m_text_registered)
                return G_SOURCE_REMOVE;
            GDBusConnection *connection = self->m_connection.get();
            if (wanted ? register_event(connection, text_event)
                       : deregister_event(connection, text_event))
                self->m_text_registered = wanted;
            return G_SOURCE_REMOVE;
        },
        const_cast<AtspiFocusEvents *>(this));
}

bool AtspiFocusEvents::take_window_events() {
    Display *display = m_display.get();
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    for (;;) {
        bool changed = false;
        while (!x11::connection_lost(display) && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
            case FocusIn:
            case FocusOut:
                // A grab (a menu, a key held by another program) lends the keyboard for a while
                // and moves no focus; nor does the pointer crossing windows.
                if (event.xfocus.mode != NotifyGrab && event.xfocus.mode != NotifyUngrab &&
                    event.xfocus.detail != NotifyPointer)
                    changed = true;
                break;
            case PropertyNotify:
                changed = changed || event.xproperty.atom == active;
                break;
            case UnmapNotify:
            case DestroyNotify:
                changed = true;
                break;
            default:
                break;
            }
        }
        if (x11::connection_lost(display)) {
            m_windows_followed = false;
            return false;
        }
        if (changed) {
            ++m_window_changes;
            follow_focused_window();
            // A move to a program that sends no focus event of its own is told by the X server
            // alone.
            wake_followers();
        }
        // Events that came with the replies above sit in Xlib's queue, where the descriptor no
        // longer tells of them: they are taken now, not at some later traffic.
        if (XEventsQueued(display, QueuedAlready) == 0)
            return true;
    }
}

void AtspiFocusEvents::follow_focused_window() {
    Display *display = m_display.get();
    const Window root = DefaultRootWindow(display);
    // Asked again until it holds still: the focus may move on while the selection is made.
    for (int tries = 0; tries < 3; ++tries) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == m_focused_window) {
            // Moves while it did not hold still went uncounted: one change stands for them.
            if (!m_focused_window_known) {
                ++m_window_changes;
                m_focused_window_known = true;
            }
            return;
        }
        x11::clear_error(display);
        if (m_focused_window != None && m_focused_window != root)
            XSelectInput(display, m_focused_window, NoEventMask);
        if (focus != None && focus != PointerRoot && focus != root)
            XSelectInput(display, focus, FocusChangeMask | StructureNotifyMask);
        XSync(display, False);
        // A window that went away meanwhile: the next event tells.
        (void)x11::take_error(display);
        m_focused_window = focus;
    }
    // Still moving: the window that has the focus now may not be the one whose moves are
    // followed, so until it holds still the window changes say nothing and every check asks.
    m_focused_window_known = false;
    GSource *source = g_timeout_source_new(unsettled_retry_ms);
    g_source_set_callback(
        source,
        [](gpointer data) {
            auto *self = static_cast<AtspiFocusEvents *>(data);
            if (self->m_focused_window_known || x11::connection_lost(self->m_display.get()))
                return G_SOURCE_REMOVE;
            self->follow_focused_window();
            // The events that came with its replies.
            (void)self->take_window_events();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, m_context);
    g_source_unref(source);
}

std::optional<std::uint64_t> AtspiFocusEvents::window_changes() const {
    if (!m_windows_followed || !m_focused_window_known)
        return std::nullopt;
    return m_window_changes.load();
}

void AtspiFocusEvents::registry_changed(bool running) {
    std::lock_guard lock(m_registering);
    m_registry_running = running;
    if (!running) {
        m_registered = false;
        m_text_registered = false;
        return;
    }
    // A registry that comes knows no listener: the text one too is told again if wanted.
    m_text_registered = false;
    if (!register_event(m_connection.get(), focus_event) ||
        (m_text_followers > 0 && !register_event(m_connection.get(), text_event))) {
        m_registered = false;
        retry_registration();
        return;
    }
    m_text_registered = m_text_followers > 0;
    if (m_retry_after != first_retry_after)
        log::info(log_target, "the accessibility registry took the focus listener");
    m_retry_after = first_retry_after;
    // Events missed while no registry knew of the listener leave a gap: elements read before
    // it cannot be answered from the journal.
    m_journal.with_lock([](Journal &journal) { journal.gap_end = ++journal.last; });
    m_registered = true;
}

void AtspiFocusEvents::retry_registration() {
    // A registry busy at login or just after a restart, when every program registers with it,
    // may not answer in time: without a retry the events would stay off for the whole session.
    if (m_retry_after == first_retry_after)
        log::info(log_target, "the accessibility registry took no focus listener; asking again");
    if (m_retry_pending.exchange(true))
        return;
    const auto after = m_retry_after;
    m_retry_after = std::min(after * 2, last_retry_after);
    GSource *source = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(
        source,
        [](gpointer data) {
            auto *self = static_cast<AtspiFocusEvents *>(data);
            self->m_retry_pending = false;
            // A registry that went away meanwhile is told when the next one comes.
            if (self->m_registry_running && !self->m_registered)
                self->registry_changed(true);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, m_context);
    g_source_unref(source);
}

bool AtspiFocusEvents::connected() const {
    return !g_dbus_connection_is_closed(m_connection.get());
}

bool AtspiFocusEvents::following() const {
    return m_registered && connected();
}

std::uint64_t AtspiFocusEvents::last_event() const {
    return m_journal.with_lock([](const Journal &journal) { return journal.last; });
}

std::optional<std::deque<AtspiFocusEvents::Event>::const_iterator>
AtspiFocusEvents::events_after(const Journal &journal, std::uint64_t since) const {
    if (!following() || since < journal.gap_end)
        return std::nullopt;
    if (journal.last == since)
        return journal.events.end();
    if (journal.events.empty() || journal.events.front().number > since + 1)
        return std::nullopt;
    return std::find_if(journal.events.begin(), journal.events.end(),
                        [since](const Event &event) { return event.number > since; });
}

std::optional<bool> AtspiFocusEvents::moved_since(std::uint64_t since,
                                                  std::string_view identity) const {
    return m_journal.with_lock([&](const Journal &journal) -> std::optional<bool> {
        const auto after = events_after(journal, since);
        if (!after)
            return std::nullopt;
        return std::any_of(*after, journal.events.end(), [&](const Event &event) {
            return event.gained != (event.identity == identity);
        });
    });
}

std::optional<AtspiFocusEvents::Gained> AtspiFocusEvents::gained_since(std::uint64_t since) const {
    return m_journal.with_lock([&](const Journal &journal) -> std::optional<Gained> {
        const auto after = events_after(journal, since);
        if (!after)
            return std::nullopt;
        const Event *focused = nullptr;
        for (auto event = *after; event != journal.events.end(); ++event) {
            if (event->gained)
                focused = &*event;
            else if (focused != nullptr && event->identity == focused->identity)
                focused = nullptr;
        }
        if (focused == nullptr)
            return std::nullopt;
        return Gained{focused->object, journal.last};
    });
}

} // namespace quillsong::atspi
