#include "platform/linux/desktop_permissions.h"

#include "core/command.h"
#include "core/log.h"
#include "core/own_environment.h"
#include "platform/linux/atspi/atspi_bus.h"
#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/x11/display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::desktop";
constexpr int bus_call_timeout_ms = 2000;

struct GErrorDeleter {
    void operator()(GError *error) const { g_error_free(error); }
};

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
    const char *path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        if (dir.empty())
            continue;
        const std::filesystem::path candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Starts program detached from this process (its own session, reparented once the short-lived
// setsid exits), so it is never left as a child to reap and outlives nothing of ours.
void launch_detached(const std::filesystem::path &program, const std::vector<std::string> &args) {
    const auto setsid = find_on_path("setsid");
    if (!setsid) {
        log::warn(log_target, "open settings pane: setsid is not installed");
        return;
    }
    // The settings program is the user's: it gets the session's environment, not our own changes.
    Command command{setsid->string(), {"-f", program.string()}, user_program_environment(), {}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto pid = start_detached(command, {.streams = DetachedStreams::Discarded});
    if (!pid) {
        log::warn(log_target, "open settings pane: {}", pid.error());
        return;
    }
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Whether the bus daemon at the other end of bus answers; it answers itself, so nothing else on
// the bus is disturbed.
bool bus_answers(GDBusConnection *bus) {
    if (g_dbus_connection_is_closed(bus))
        return false;
    GError *error = nullptr;
    GVariant *reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                    G_DBUS_CALL_FLAGS_NONE, bus_call_timeout_ms, nullptr, &error);
    std::unique_ptr<GError, GErrorDeleter> owned(error);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

// Where the desktop's change signals go: the watcher's callback until the watch is released.
// The bus's worker thread or the sound server's loop may be in a call as it is released: clearing
// waits for that call, and later ones find nothing to call.
class ChangeTarget {
public:
    explicit ChangeTarget(std::function<void()> changed) : m_changed(std::move(changed)) {}
    void tell() {
        std::lock_guard lock(m_mutex);
        if (m_changed)
            m_changed();
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_changed = nullptr;
    }

private:
    std::mutex m_mutex;
    std::function<void()> m_changed;
};

// The signals a reading depends on: the accessibility switch of the session (the bus launcher's
// IsEnabled property), the launcher itself coming and going, and the registry on the
// accessibility bus coming and going.
bool is_change_signal(GDBusMessage *message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
        return false;
    const char *member = g_dbus_message_get_member(message);
    const char *path = g_dbus_message_get_path(message);
    GVariant *body = g_dbus_message_get_body(message);
    if (member == nullptr || path == nullptr || body == nullptr || !g_variant_is_container(body) ||
        g_variant_n_children(body) == 0)
        return false;
    const atspi::VariantPtr first(g_variant_get_child_value(body, 0));
    if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING))
        return false;
    const std::string_view name = g_variant_get_string(first.get(), nullptr);
    const std::string_view signal = member;
    if (signal == "PropertiesChanged")
        return std::string_view(path) == "/org/a11y/bus" && name == "org.a11y.Status";
    if (signal == "NameOwnerChanged")
        return name == "org.a11y.Bus" || name == "org.a11y.atspi.Registry";
    return false;
}

// Runs on the bus's worker thread for every message: it only looks.
extern "C" GDBusMessage *on_bus_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                        gpointer data) {
    if (incoming != FALSE && is_change_signal(message))
        (*static_cast<std::shared_ptr<ChangeTarget> *>(data))->tell();
    return message;
}

extern "C" void free_filter_target(gpointer data) {
    delete static_cast<std::shared_ptr<ChangeTarget> *>(data);
}

extern "C" void on_source_event(pa_context *, pa_subscription_event_type_t, std::uint32_t,
                                void *data) {
    static_cast<ChangeTarget *>(data)->tell();
}

// Match rules asked of one bus daemon and the filter that sees what they route to us; both go
// with the object. Requests to the daemon are sent without waiting for their answer.
class BusSubscription {
public:
    BusSubscription(std::shared_ptr<GDBusConnection> bus,
                    const std::shared_ptr<ChangeTarget> &target, std::vector<std::string> rules)
        : m_bus(std::move(bus)), m_rules(std::move(rules)) {
        m_filter = g_dbus_connection_add_filter(m_bus.get(), on_bus_message,
                                                new std::shared_ptr<ChangeTarget>(target),
                                                free_filter_target);
        for (const auto &rule : m_rules)
            ask_daemon("AddMatch", rule);
    }
    ~BusSubscription() {
        for (const auto &rule : m_rules)
            ask_daemon("RemoveMatch", rule);
        g_dbus_connection_remove_filter(m_bus.get(), m_filter);
    }
    BusSubscription(const BusSubscription &) = delete;
    BusSubscription &operator=(const BusSubscription &) = delete;

    const GDBusConnection *bus() const { return m_bus.get(); }

private:
    void ask_daemon(const char *method, const std::string &rule) {
        g_dbus_connection_call(m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", method, g_variant_new("(s)", rule.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_timeout_ms, nullptr,
                               nullptr, nullptr);
    }

    std::shared_ptr<GDBusConnection> m_bus;
    std::vector<std::string> m_rules;
    guint m_filter = 0;
};

std::shared_ptr<GDBusConnection> session_bus() {
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    std::unique_ptr<GError, GErrorDeleter> owned(error);
    if (bus == nullptr)
        return nullptr;
    return {bus, g_object_unref};
}

// Follows what the readings depend on and tells the target. Whatever could not be followed (or
// was lost: a sound server that stopped, an accessibility bus opened anew) is taken up again at
// the next reading.
class DesktopChangeWatch {
public:
    explicit DesktopChangeWatch(std::function<void()> changed)
        : m_target(std::make_shared<ChangeTarget>(std::move(changed))) {}
    ~DesktopChangeWatch() {
        m_target->clear();
        if (m_sound_server) {
            audio::pulse::PulseLock lock(*m_sound_server);
            pa_context_set_subscribe_callback(m_sound_server->context(), nullptr, nullptr);
        }
    }
    DesktopChangeWatch(const DesktopChangeWatch &) = delete;
    DesktopChangeWatch &operator=(const DesktopChangeWatch &) = delete;

    void renew(const std::shared_ptr<GDBusConnection> &accessibility_bus) {
        if (!m_session) {
            if (auto bus = session_bus())
                m_session.emplace(std::move(bus), m_target,
                                  std::vector<std::string>{
                                      "type='signal',interface='org.freedesktop.DBus.Properties',"
                                      "member='PropertiesChanged',path='/org/a11y/bus',"
                                      "arg0='org.a11y.Status'",
                                      "type='signal',sender='org.freedesktop.DBus',"
                                      "member='NameOwnerChanged',arg0='org.a11y.Bus'"});
        }
        if (accessibility_bus &&
            (!m_accessibility || m_accessibility->bus() != accessibility_bus.get())) {
            m_accessibility.reset();
            m_accessibility.emplace(
                accessibility_bus, m_target,
                std::vector<std::string>{
                    "type='signal',sender='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='org.a11y.atspi.Registry'"});
        }
        bool following = false;
        if (m_sound_server) {
            audio::pulse::PulseLock lock(*m_sound_server);
            following = m_sound_server->ready();
        }
        if (!following)
            follow_sound_server();
    }

private:
    void follow_sound_server() {
        m_sound_server.reset();
        auto connection = audio::pulse::PulseConnection::connect("Quillsong permission watch");
        if (!connection)
            return;
        m_sound_server = std::move(*connection);
        audio::pulse::PulseLock lock(*m_sound_server);
        pa_context *context = m_sound_server->context();
        pa_context_set_subscribe_callback(context, on_source_event, m_target.get());
        if (pa_operation *op = pa_context_subscribe(
                context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
                nullptr))
            pa_operation_unref(op);
    }

    std::shared_ptr<ChangeTarget> m_target;
    std::optional<BusSubscription> m_session;
    std::optional<BusSubscription> m_accessibility;
    std::shared_ptr<audio::pulse::PulseConnection> m_sound_server;
};

class DesktopPermissionProbes final : public PermissionProbes {
public:
    explicit DesktopPermissionProbes(std::shared_ptr<audio::AudioHost> audio)
        : m_audio(std::move(audio)) {}
    DesktopPermissionProbes(const DesktopPermissionProbes &) = delete;
    DesktopPermissionProbes &operator=(const DesktopPermissionProbes &) = delete;

    // The accessibility bus stays connected between readings. Connecting anew for every reading
    // makes the bus announce a new name and its loss to every accessible application each
    // time, and their accessibility bridges wake to re-read the registry: a steady cost to the
    // whole desktop while nothing happens.
    bool accessibility_trusted(bool) override {
        if (m_atspi_bus && bus_answers(m_atspi_bus.get()))
            return true;
        m_atspi_bus = atspi::open_accessibility_bus();
        return m_atspi_bus != nullptr;
    }
    // A running server's extensions never change: once found, the answer stands, and the
    // watcher's checks open no connection each time (an opening thread waits on Xlib's
    // process-wide lock, which the toolkit also takes while it holds the server grabbed).
    bool input_monitoring_granted() override {
        if (!m_input_extensions)
            m_input_extensions = x_display_has_input_extensions();
        return m_input_extensions;
    }
    void request_input_monitoring() override {}
    std::optional<MicrophoneStatus> microphone_status() override {
        // Last of a reading: the accessibility bus is the one just used.
        if (auto watch = m_watch.lock())
            watch->renew(m_atspi_bus);
        if (!m_audio)
            return std::nullopt;
        return microphone_status_of(*m_audio);
    }
    void request_microphone(std::function<void(bool)> done) override {
        done(microphone_status() == MicrophoneStatus::Authorized);
    }
    void open_pane(PrivacyPane pane) override {
        const char *panel = nullptr;
        switch (pane) {
        case PrivacyPane::Accessibility:
            panel = "universal-access";
            break;
        case PrivacyPane::Microphone:
            panel = "sound";
            break;
        case PrivacyPane::InputMonitoring:
            break;
        }
        const auto settings = find_on_path("gnome-control-center");
        if (panel == nullptr || !settings) {
            log::info(log_target, "open settings pane: this desktop has no settings for {}",
                      pane == PrivacyPane::Accessibility ? "accessibility"
                      : pane == PrivacyPane::Microphone  ? "the microphone"
                                                         : "input monitoring");
            return;
        }
        launch_detached(*settings, {panel});
    }
    std::shared_ptr<void> watch_changes(std::function<void()> changed) override {
        auto watch = std::make_shared<DesktopChangeWatch>(std::move(changed));
        watch->renew(m_atspi_bus);
        m_watch = watch;
        return watch;
    }

private:
    std::shared_ptr<audio::AudioHost> m_audio;
    std::shared_ptr<GDBusConnection> m_atspi_bus;
    bool m_input_extensions = false;
    std::weak_ptr<DesktopChangeWatch> m_watch;
};

} // namespace

bool atspi_bus_reachable() {
    return atspi::open_accessibility_bus() != nullptr;
}

bool x_display_has_input_extensions() {
    const auto connection = x11::open_display();
    if (!connection)
        return false;
    Display *display = connection->get();
    int opcode = 0;
    int event = 0;
    int error = 0;
    bool present = XQueryExtension(display, "XInputExtension", &opcode, &event, &error) != 0;
    if (present) {
        int major = 2;
        int minor = 0;
        present = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
    }
    int test_event = 0;
    int test_error = 0;
    int test_major = 0;
    int test_minor = 0;
    present = present &&
              XTestQueryExtension(display, &test_event, &test_error, &test_major, &test_minor) != 0;
    return present;
}

std::unique_ptr<PermissionProbes>
make_desktop_permission_probes(std::shared_ptr<audio::AudioHost> audio) {
    return std::make_unique<DesktopPermissionProbes>(std::move(audio));
}

} // namespace quillsong
