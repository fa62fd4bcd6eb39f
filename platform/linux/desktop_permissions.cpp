#include "platform/linux/desktop_permissions.h"

#include "core/command.h"
#include "core/log.h"
#include "core/own_environment.h"
#include "platform/linux/atspi/atspi_bus.h"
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

private:
    std::shared_ptr<audio::AudioHost> m_audio;
    std::shared_ptr<GDBusConnection> m_atspi_bus;
    bool m_input_extensions = false;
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
