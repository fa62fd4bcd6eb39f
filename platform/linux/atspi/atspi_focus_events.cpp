#include "platform/linux/atspi/atspi_focus_events.h"

#include "core/log.h"

#include <fmt/format.h>

#include <future>

namespace quillsong::atspi {
namespace {

constexpr std::string_view log_target = "quillsong_platform::atspi";
constexpr const char *focus_event = "object:state-changed:focused";
// Events kept: a delivery asks about the last few hundred milliseconds, in which a person
// moves the focus a few times at most.
constexpr std::size_t journal_size = 256;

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
        fmt::format("{}:{}", sender != nullptr ? sender : "", path != nullptr ? path : ""),
        g_variant_get_int32(detail.get()) != 0);
}

// Programs send an event only while someone listens for it: the registry tells them.
bool register_listener(AtspiBus &bus) {
    const ObjectRef registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"};
    if (bus.call(registry, "org.a11y.atspi.Registry", "RegisterEvent",
                 g_variant_new("(s)", focus_event), "()"))
        return true;
    // Registries that also take the properties to send with each event and the program to
    // listen to.
    return bus.call(registry, "org.a11y.atspi.Registry", "RegisterEvent",
                    g_variant_new("(s@ass)", focus_event,
                                  g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), ""),
                    "()") != nullptr;
}

} // namespace

std::unique_ptr<AtspiFocusEvents> AtspiFocusEvents::start(AtspiBus &bus) {
    auto connection = bus.connection();
    if (!connection)
        return nullptr;
    std::unique_ptr<AtspiFocusEvents> events(new AtspiFocusEvents());
    events->m_connection = connection;
    events->m_context = g_main_context_new();
    events->m_loop = g_main_loop_new(events->m_context, FALSE);
    std::promise<void> subscribed;
    auto ready = subscribed.get_future();
    auto *self = events.get();
    auto thread = spawn_thread("atspi focus events", [self, connection, &subscribed] {
        g_main_context_push_thread_default(self->m_context);
        // The signal handlers run on this thread, whose context is the one pushed above.
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection.get(), nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr,
            "focused", G_DBUS_SIGNAL_FLAGS_NONE, on_state_changed, self, nullptr);
        subscribed.set_value();
        g_main_loop_run(self->m_loop);
        g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
        g_main_context_pop_thread_default(self->m_context);
    });
    if (!thread) {
        log::warn(log_target, "start the focus event thread: {}", thread.error());
        return nullptr;
    }
    events->m_thread = std::move(*thread);
    ready.wait();
    if (!register_listener(bus)) {
        log::debug(log_target, "the accessibility registry took no focus listener");
        return nullptr;
    }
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

void AtspiFocusEvents::note(std::string identity, bool gained) {
    m_journal.with_lock([&](Journal &journal) {
        journal.events.push_back({++journal.last, std::move(identity), gained});
        if (journal.events.size() > journal_size)
            journal.events.pop_front();
    });
}

bool AtspiFocusEvents::following() const {
    return !g_dbus_connection_is_closed(m_connection.get());
}

std::uint64_t AtspiFocusEvents::last_event() const {
    return m_journal.with_lock([](const Journal &journal) { return journal.last; });
}

std::optional<bool> AtspiFocusEvents::moved_since(std::uint64_t since,
                                                  std::string_view identity) const {
    if (!following())
        return std::nullopt;
    return m_journal.with_lock([&](const Journal &journal) -> std::optional<bool> {
        if (journal.last == since)
            return false;
        if (journal.events.empty() || journal.events.front().number > since + 1)
            return std::nullopt;
        for (const Event &event : journal.events) {
            if (event.number <= since)
                continue;
            if (event.gained != (event.identity == identity))
                return true;
        }
        return false;
    });
}

} // namespace quillsong::atspi
