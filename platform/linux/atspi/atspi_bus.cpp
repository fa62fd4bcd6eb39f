/*
 * Speaks the accessibility protocol over a private D-Bus connection and turns each reply into a
 * plain value, or into nothing when the request fails. The connection is opened on demand by a
 * detached thread, so a caller waits a limited time for it; the link state they share lets one
 * opening run at a time and spaces out retries after a failure. Requests go through one blocking
 * call with a short deadline, and the readers of properties, children, states and text only build
 * arguments and unpack replies. Process ids are remembered for the connection they were asked on
 * and forgotten when it is replaced.
 */
#include "platform/linux/atspi/atspi_bus.h"

#include "core/log.h"
#include "core/thread.h"
#include "platform/linux/x11/active_window.h"

#include <cstdlib>
#include <future>

#include <string_view>

namespace quillsong::atspi {
namespace {

constexpr std::string_view log_target = "quillsong_platform::atspi";
// A request to another program waits for that program's main loop: a busy one is not waited for.
constexpr int call_timeout_ms = 250;
// Asking the session bus for the accessibility bus may start the bus's launcher first.
constexpr int launch_timeout_ms = 2000;
constexpr auto retry_after = std::chrono::seconds(2);
// Shorter than the launcher's own timeout: if the launcher needs 1500 ms, the caller that began
// the opening gets null after 1000 ms, and a call made after the thread has finished finds the
// connection.
constexpr auto open_deadline = std::chrono::milliseconds(1000);
// Bus names whose process is kept at most.
constexpr std::size_t max_known_processes = 256;

constexpr const char *accessible_interface = "org.a11y.atspi.Accessible";
// A reply naming this path stands for "no object"; child_at and first_match turn it into an empty
// result.
constexpr const char *null_path = "/org/a11y/atspi/null";
// The match rule's sets as the collection search reads them: two words of states, four of roles.
constexpr int state_words = 2;
constexpr int role_words = 4;
// Match when every listed state, attribute, role and interface is present (an empty list is).
constexpr std::int32_t match_all = 1;
constexpr std::uint32_t sort_canonical = 1;

struct ErrorFree {
    void operator()(GError *error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Disposing of the last reference closes the connection; the asynchronous close would complete
// on the calling thread's default context, which nothing may ever iterate.
void close_connection(GDBusConnection *connection) {
    g_object_unref(connection);
}

// A private connection: a shared one would be the toolkit's too, and would end the process when
// the bus went away.
std::shared_ptr<GDBusConnection> connect_to(const char *address) {
    GError *error = nullptr;
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Taken over only after the call, which is what fills the pointer. The raw pointer stays
    // readable for the log line, and a null one is never passed to the deleter.
    ErrorPtr owned(error);
    if (connection == nullptr) {
        log::debug(log_target, "connect to {}: {}", address, error ? error->message : "failed");
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::shared_ptr<GDBusConnection>(connection, close_connection);
}

// Uses a session bus connection of its own, which lives only for this one question and is dropped
// on every return path.
std::optional<std::string> ask_bus_launcher() {
    gchar *session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr)
        return std::nullopt;
    const auto bus = connect_to(session);
    g_free(session);
    if (!bus)
        return std::nullopt;
    GError *error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, launch_timeout_ms, nullptr, &error));
    ErrorPtr owned(error);
    if (!reply) {
        log::debug(log_target, "ask the session bus for the accessibility bus: {}",
                   error ? error->message : "no reply");
        return std::nullopt;
    }
    const gchar *address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (address == nullptr || *address == '\0')
        return std::nullopt;
    // The "&s" format borrows the string from the reply, so it is copied before the reply is
    // released.
    return std::string(address);
}

} // namespace

// Tries the cheapest source first: the environment, then the X root window, and only then a D-Bus
// request that may have to wait for the launcher. An empty value counts as missing, so the next
// source is tried.
std::optional<std::string> accessibility_bus_address() {
    const char *from_environment = std::getenv("AT_SPI_BUS_ADDRESS");
    if (from_environment != nullptr && *from_environment != '\0')
        return std::string(from_environment);
    if (auto from_display = x11::root_window_text("AT_SPI_BUS");
        from_display && !from_display->empty())
        return from_display;
    return ask_bus_launcher();
}

// Blocks for as long as finding the address and connecting take, which is why connection() runs it
// on a separate thread.
std::shared_ptr<GDBusConnection> open_accessibility_bus() {
    const auto address = accessibility_bus_address();
    if (!address)
        return nullptr;
    return connect_to(address->c_str());
}

ObjectRef registry_root() {
    return {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
}

// Returns the open connection, or null when there is none yet. The caller's shared pointer keeps
// the connection alive through its request even if another thread replaces the link meanwhile.
std::shared_ptr<GDBusConnection> AtspiBus::connection() {
    bool open_now = false;
    auto current = m_link->with_lock([&open_now](Link &link) -> std::shared_ptr<GDBusConnection> {
        if (link.connection && !g_dbus_connection_is_closed(link.connection.get()))
            return link.connection;
        link.connection.reset();
        // While one thread is opening, other callers get null at once instead of queueing. After a
        // failure at 0 s, a call at 1.5 s also gets null, and one at 2 s starts a new attempt.
        if (link.opening ||
            (link.failed_at && std::chrono::steady_clock::now() - *link.failed_at < retry_after))
            return nullptr;
        link.opening = true;
        open_now = true;
        return nullptr;
    });
    if (!open_now)
        return current;
    // GDBus gives the bus's greeting no deadline of ours, and a bus that accepts and never
    // answers would hold the caller for good: the opening thread may stay behind, the caller does
    // not. A late connection is kept for the next caller.
    auto opened = std::make_shared<std::promise<void>>();
    auto done = opened->get_future();
    // The thread shares ownership of the link and the promise and does not capture this object,
    // since it may outlive both the waiting call and the AtspiBus itself.
    auto thread = spawn_thread("atspi open", [link = m_link, opened] {
        auto connection = open_accessibility_bus();
        link->with_lock([&connection](Link &state) {
            state.opening = false;
            state.connection = std::move(connection);
            state.failed_at.reset();
            if (!state.connection)
                state.failed_at = std::chrono::steady_clock::now();
        });
        // Signalled after the link is updated, so that the waiting caller reads the finished
        // result and not the state before it.
        opened->set_value();
    });
    if (!thread) {
        log::debug(log_target, "open the accessibility bus: {}", thread.error());
        m_link->with_lock([](Link &link) {
            // No thread will run to clear the flag, and left set it would make every later call
            // return null.
            link.opening = false;
            link.failed_at = std::chrono::steady_clock::now();
        });
        return nullptr;
    }
    thread->detach();
    if (done.wait_for(open_deadline) != std::future_status::ready) {
        log::debug(log_target, "open the accessibility bus: no answer within {} ms",
                   open_deadline.count());
        // The opening flag stays set here: the thread left behind still owns the attempt and
        // clears the flag itself when it ends.
        return nullptr;
    }
    return m_link->with_lock([](Link &link) { return link.connection; });
}

// Takes over floating arguments, even when the request fails. A timeout, an error reply and a
// reply of another type than reply_type all come back as null, so callers can unpack without
// checking the signature again. A service that is not running is not started for the request.
VariantPtr call_on(GDBusConnection *connection, const ObjectRef &object, const char *interface,
                   const char *method, GVariant *args, const char *reply_type) {
    GError *error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, object.bus.c_str(), object.path.c_str(), interface, method, args,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr,
        &error));
    ErrorPtr owned(error);
    return reply;
}

VariantPtr AtspiBus::call(const ObjectRef &object, const char *interface, const char *method,
                          GVariant *args, const char *reply_type) {
    const auto bus = connection();
    if (!bus) {
        // Without a connection nothing consumes the floating arguments: sinking makes the
        // reference ours, and the unref then frees them.
        if (args != nullptr)
            g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    return call_on(bus.get(), object, interface, method, args, reply_type);
}

VariantPtr AtspiBus::property(const ObjectRef &object, const char *interface, const char *name) {
    VariantPtr reply = call(object, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", interface, name), "(v)");
    if (!reply)
        return nullptr;
    GVariant *inner = nullptr;
    // Unpacking "v" yields a new reference to the inner value, which the returned pointer owns, so
    // the value outlives the reply.
    g_variant_get(reply.get(), "(v)", &inner);
    return VariantPtr(inner);
}

std::optional<std::int32_t> AtspiBus::int_property(const ObjectRef &object, const char *interface,
                                                   const char *name) {
    const VariantPtr value = property(object, interface, name);
    // The reply's signature only promises some variant; the type inside is the other program's
    // choice and must be checked before it is read as an integer.
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
        return std::nullopt;
    return g_variant_get_int32(value.get());
}

std::optional<std::int32_t> AtspiBus::child_count(const ObjectRef &object) {
    return int_property(object, accessible_interface, "ChildCount");
}

std::optional<ObjectRef> AtspiBus::child_at(const ObjectRef &object, std::int32_t index) {
    VariantPtr reply = call(object, accessible_interface, "GetChildAtIndex",
                            g_variant_new("(i)", index), "((so))");
    if (!reply)
        return std::nullopt;
    const gchar *bus = nullptr;
    const gchar *path = nullptr;
    g_variant_get(reply.get(), "((&s&o))", &bus, &path);
    // The child carries its own bus name, which may differ from the parent's; later requests for
    // it go to that name.
    if (bus == nullptr || *bus == '\0' || path == nullptr || std::string_view(path) == null_path)
        return std::nullopt;
    return ObjectRef{bus, path};
}

std::optional<std::uint32_t> AtspiBus::role(const ObjectRef &object) {
    VariantPtr reply = call(object, accessible_interface, "GetRole", nullptr, "(u)");
    if (!reply)
        return std::nullopt;
    guint32 role = 0;
    g_variant_get(reply.get(), "(u)", &role);
    return role;
}

std::optional<StateSet> AtspiBus::states(const ObjectRef &object) {
    VariantPtr reply = call(object, accessible_interface, "GetState", nullptr, "(au)");
    if (!reply)
        return std::nullopt;
    VariantPtr words(g_variant_get_child_value(reply.get(), 0));
    gsize count = 0;
    // The array points into the memory of words, so the bits are copied out before that is
    // released. The 4 is the size in bytes of one element.
    const auto *bits =
        static_cast<const guint32 *>(g_variant_get_fixed_array(words.get(), &count, 4));
    StateSet set;
    // Bounded by both sizes: a longer reply is cut to what the set holds, and a shorter one fills
    // only the words it has.
    for (gsize i = 0; i < count && i < set.bits.size(); ++i)
        set.bits[i] = bits[i];
    return set;
}

// Asks the application to search its own tree in one request. Empty means either that nothing
// matched or that the search failed, for instance because it is not offered; focused_element then
// walks the tree instead.
std::optional<ObjectRef> AtspiBus::first_match(const ObjectRef &root, std::uint32_t state) {
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    // The state must be below 64, or no bit is set and the rule asks for no state at all. State 12
    // gives the words 4096 and 0; state 40 would give 0 and 256, bit 8 of the second word.
    for (int word = 0; word < state_words; ++word)
        g_variant_builder_add(
            &states, "i",
            static_cast<gint32>(word == static_cast<int>(state / 32) ? (1U << (state % 32)) : 0U));
    GVariantBuilder roles;
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    for (int word = 0; word < role_words; ++word)
        g_variant_builder_add(&roles, "i", 0);
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    // Building the rule consumes the four builders, and the call below consumes the rule, so none
    // is freed here. The final FALSE leaves the match uninverted.
    GVariant *rule = g_variant_new("(aiia{ss}iaiiasib)", &states, match_all, &attributes, match_all,
                                   &roles, match_all, &interfaces, match_all, FALSE);
    // The 1 limits the answer to one element, and TRUE lets the search go below the root's direct
    // children.
    VariantPtr reply =
        call(root, "org.a11y.atspi.Collection", "GetMatches",
             g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, sort_canonical, 1, TRUE), "(a(so))");
    if (!reply)
        return std::nullopt;
    VariantPtr matches(g_variant_get_child_value(reply.get(), 0));
    if (g_variant_n_children(matches.get()) == 0)
        return std::nullopt;
    const gchar *bus = nullptr;
    const gchar *path = nullptr;
    g_variant_get_child(matches.get(), 0, "(&s&o)", &bus, &path);
    if (bus == nullptr || path == nullptr || std::string_view(path) == null_path)
        return std::nullopt;
    return ObjectRef{bus, path};
}

// Offsets count characters, not bytes, and end is exclusive: with the caret at 10, the four
// characters before it are 6 to 10. An empty string is a successful read of no text, distinct from
// a failed one.
std::optional<std::string> AtspiBus::text(const ObjectRef &object, std::int32_t start,
                                          std::int32_t end) {
    VariantPtr reply =
        call(object, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!reply)
        return std::nullopt;
    const gchar *value = nullptr;
    g_variant_get(reply.get(), "(&s)", &value);
    return std::string(value != nullptr ? value : "");
}

std::optional<std::int32_t> AtspiBus::process_id(const std::string &bus_name) {
    const auto bus = connection();
    if (!bus)
        return std::nullopt;
    // A unique name, such as ":1.42", is not given to another program while the bus runs, so its
    // process can be remembered. A well-known name can change owner and is asked anew each time.
    const bool unique = bus_name.starts_with(':');
    const auto known =
        m_processes.with_lock([&](Processes &processes) -> std::optional<std::int32_t> {
            // A new connection may lead to a restarted bus that hands out the same unique names
            // again, so everything remembered from the old one is dropped.
            if (processes.connection.lock() != bus) {
                processes.connection = bus;
                processes.pids.clear();
            }
            const auto found = processes.pids.find(bus_name);
            if (!unique || found == processes.pids.end())
                return std::nullopt;
            return found->second;
        });
    if (known)
        return known;
    // Sent on the connection the cache was just checked against, not through call(), which could
    // pick a newer one.
    VariantPtr reply = call_on(bus.get(), {"org.freedesktop.DBus", "/org/freedesktop/DBus"},
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    if (unique) {
        m_processes.with_lock([&](Processes &processes) {
            // Applications come and go over a session: the names of those gone are dropped now
            // and then, all at once.
            if (processes.pids.size() >= max_known_processes)
                processes.pids.clear();
            // The lock was not held during the request, so another thread may have moved the cache
            // to a new connection; the answer is then returned but not stored.
            if (processes.connection.lock() == bus)
                processes.pids.emplace(bus_name, static_cast<std::int32_t>(pid));
        });
    }
    return static_cast<std::int32_t>(pid);
}

} // namespace quillsong::atspi
