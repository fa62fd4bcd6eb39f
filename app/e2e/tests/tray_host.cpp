/*
 * Puts a StatusNotifierWatcher on the session bus over a private connection and drives the menus
 * of items that register with it. TrayHost::start opens the connection, then starts a thread whose
 * GLib main loop exports the watcher object, claims its bus name and answers incoming calls. Those
 * handlers and the test thread share the item list and the name's outcome under one mutex, with a
 * condition variable to wake waiters. Menu reading and clicking run on the test thread as blocking
 * D-Bus calls and take no lock. An item travels as a pair of bus name and object path, from
 * registration through wait_for_item into menu_labels and click.
 */
#include "tray_host.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillsong::testing {

namespace {

constexpr const char *watcher_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Applies to each blocking call separately: entries makes up to two, so it can block for 20
// seconds, and click adds a third for up to 30.
constexpr int call_timeout_ms = 10000;

} // namespace

// Owns the GLib objects and the watcher thread. The thread and the GDBus callbacks hold a raw
// pointer to it, so it stays at one heap address and must outlive the loop.
struct TrayHost::State {
    // Declared before loop, whose initializer uses it.
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    GDBusConnection *connection = nullptr;
    GDBusNodeInfo *node = nullptr;
    guint registration = 0;
    guint owner = 0;
    std::thread thread;

    // Guards name_settled, name_owned and items, which the watcher thread writes and the test
    // thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    bool name_settled = false;
    bool name_owned = false;
    std::vector<std::pair<std::string, std::string>> items;

    // Teardown order matters: the name and object are withdrawn first, then the loop is stopped
    // and its thread joined, and only then are the connection, node and context it used released.
    // After a failed connection there is no thread, so the join is skipped.
    ~State() {
        if (owner != 0)
            g_bus_unown_name(owner);
        if (registration != 0)
            g_dbus_connection_unregister_object(connection, registration);
        g_main_loop_quit(loop);
        if (thread.joinable())
            thread.join();
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Runs on the watcher thread. For example, sender ":1.42" registering "/Tray" is stored as
    // (":1.42", "/Tray"), while registering "org.example.App" is stored as ("org.example.App",
    // "/StatusNotifierItem"). Repeated registrations are kept as separate entries.
    static void on_call(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                        const gchar *method, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer data) {
        auto *state = static_cast<State *>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar *service = nullptr;
            // The & borrows the string from parameters, so it is copied into item rather than kept
            // as a pointer.
            g_variant_get(parameters, "(&s)", &service);
            // An item names itself by its object path (sent from its own bus name) or by a
            // bus name (whose item lives at the usual path).
            std::pair<std::string, std::string> item =
                service[0] == '/'
                    ? std::pair<std::string, std::string>{sender, service}
                    : std::pair<std::string, std::string>{service, "/StatusNotifierItem"};
            {
                std::lock_guard lock(state->mutex);
                state->items.push_back(item);
            }
            state->changed.notify_all();
        }
        // Host registration needs no bookkeeping and lands here too: a null value sends the empty
        // reply both methods declare, without which the caller would wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant *on_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                 const gchar *property, GError **, gpointer data) {
        auto *state = static_cast<State *>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0)
            return g_variant_new_int32(0);
        // The one other property in the XML is the item list, each entry being bus name and path
        // joined, such as ":1.42/Tray".
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        std::lock_guard lock(state->mutex);
        for (const auto &[name, path] : state->items)
            g_variant_builder_add(&names, "s", (name + path).c_str());
        return g_variant_builder_end(&names);
    }

    // Called from the name callbacks on the watcher thread. A refusal settles the name too, so
    // start need not sit out its full wait when the name is taken.
    void settle_name(bool owned) {
        {
            std::lock_guard lock(mutex);
            name_settled = true;
            name_owned = owned;
        }
        changed.notify_all();
    }

    // The menu's top-level entries: (id, label).
    std::vector<std::pair<gint32, std::string>>
    entries(const std::pair<std::string, std::string> &item) {
        std::vector<std::pair<gint32, std::string>> out;
        // Asks the item where its menu lives. A failed call yields an empty list, which callers
        // cannot tell from a menu without labels.
        GVariant *menu = g_dbus_connection_call_sync(
            connection, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
        if (menu == nullptr)
            return out;
        GVariant *boxed = nullptr;
        g_variant_get(menu, "(v)", &boxed);
        // Copied into the member before the variant that owns the text is released; click reuses
        // it for its Event call.
        menu_path = g_variant_get_string(boxed, nullptr);
        g_variant_unref(boxed);
        g_variant_unref(menu);

        // Parent 0 is the menu's root, depth 1 stops at its direct children, and the empty name
        // list asks for all properties.
        GVariant *layout = g_dbus_connection_call_sync(
            connection, item.first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
            "GetLayout", g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
            G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
            nullptr);
        if (layout == nullptr)
            return out;
        // The reply is (revision, root), and root is (id, properties, children), hence the indexes
        // 1 and 2.
        GVariant *root = g_variant_get_child_value(layout, 1);
        GVariant *children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant *boxed_child = g_variant_get_child_value(children, i);
            // Each child is wrapped in a variant of its own and has to be unboxed before its tuple
            // can be read.
            GVariant *child = g_variant_get_variant(boxed_child);
            gint32 id = 0;
            GVariant *properties = nullptr;
            GVariant *grandchildren = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
            const gchar *label = nullptr;
            // Entries without a string label, as separators usually are, are left out. The label
            // is borrowed from properties, so it is copied before the unref.
            if (g_variant_lookup(properties, "label", "&s", &label))
                out.emplace_back(id, label);
            g_variant_unref(properties);
            g_variant_unref(grandchildren);
            g_variant_unref(child);
            g_variant_unref(boxed_child);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        return out;
    }

    std::string menu_path;
};

std::unique_ptr<TrayHost> TrayHost::start(std::string *why) {
    auto state = std::make_unique<State>();
    const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    GError *error = nullptr;
    if (address != nullptr)
        state->connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    if (state->connection == nullptr) {
        if (why != nullptr)
            *why = error != nullptr ? error->message : "no session bus address";
        g_clear_error(&error);
        return nullptr;
    }
    // Keeps GLib from ending the test process with SIGTERM if the bus goes away.
    g_dbus_connection_set_exit_on_close(state->connection, FALSE);
    state->node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);

    // Registration and the name are made on the watcher's own context, where it answers.
    State *raw = state.get();
    state->thread = std::thread([raw] {
        // GDBus delivers callbacks to the context that is thread-default when the object is
        // registered and the name requested, so this push must come before both.
        g_main_context_push_thread_default(raw->context);
        static const GDBusInterfaceVTable vtable{&State::on_call, &State::on_property, nullptr, {}};
        raw->registration = g_dbus_connection_register_object(
            raw->connection, "/StatusNotifierWatcher", raw->node->interfaces[0], &vtable, raw,
            nullptr, nullptr);
        raw->owner = g_bus_own_name_on_connection(
            raw->connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection *, const gchar *, gpointer data) {
                static_cast<State *>(data)->settle_name(true);
            },
            [](GDBusConnection *, const gchar *, gpointer data) {
                static_cast<State *>(data)->settle_name(false);
            },
            raw, nullptr);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    std::unique_lock lock(state->mutex);
    // The result can be ignored: on a timeout name_owned is still false, so the check below covers
    // both a refusal and silence.
    state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->name_settled; });
    if (!state->name_owned) {
        if (why != nullptr)
            *why = "could not own org.kde.StatusNotifierWatcher";
        // The mutex lives in the State this return destroys, and its destructor joins a thread
        // that may be waiting for that mutex in settle_name.
        lock.unlock();
        return nullptr;
    }
    lock.unlock();
    return std::unique_ptr<TrayHost>(new TrayHost(std::move(state)));
}

TrayHost::TrayHost(std::unique_ptr<State> state) : m_state(std::move(state)) {}

TrayHost::~TrayHost() = default;

std::optional<std::pair<std::string, std::string>>
TrayHost::wait_for_item(std::chrono::milliseconds deadline) {
    std::unique_lock lock(m_state->mutex);
    // The predicate is tested before sleeping, so an item that registered before this call is
    // returned at once.
    if (!m_state->changed.wait_for(lock, deadline, [&] { return !m_state->items.empty(); }))
        return std::nullopt;
    // With several registrations the latest wins; it is copied while the lock is held.
    return m_state->items.back();
}

std::vector<std::string> TrayHost::menu_labels(const std::pair<std::string, std::string> &item) {
    std::vector<std::string> labels;
    for (const auto &[id, label] : m_state->entries(item))
        labels.push_back(label);
    return labels;
}

bool TrayHost::click(const std::pair<std::string, std::string> &item, const std::string &label) {
    // The layout is fetched afresh for each click, which supplies the current id and sets
    // menu_path for this item. With duplicate labels only the first match is clicked.
    for (const auto &[id, text] : m_state->entries(item)) {
        if (text != label)
            continue;
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            m_state->connection, item.first.c_str(), m_state->menu_path.c_str(),
            "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
        g_clear_error(&error);
        // True means the item answered the event, not that its action has finished.
        if (reply == nullptr)
            return false;
        g_variant_unref(reply);
        return true;
    }
    return false;
}

} // namespace quillsong::testing
