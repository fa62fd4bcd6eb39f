/*
 * Supplies the Linux implementations behind the PlatformBackends interface. The factory keeps no
 * fields, so each call builds or requests its object afresh and the caller owns what it gets.
 * Opening the pasteboard is the one step here that returns an error as a result.
 * make_platform_backends prepares Xlib before it hands out the factory, so it has to run before
 * start_x_toolkit, which forwards to the X11 layer.
 */
#include "platform/linux/backends.h"

#include "platform/linux/atspi/atspi_accessibility.h"
#include "platform/linux/desktop_permissions.h"
#include "platform/linux/pulse/pulse_host.h"
#include "platform/linux/pulse/pulse_sounds.h"
#include "platform/linux/x11/active_window.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "platform/linux/x11/x11_foreground.h"
#include "platform/linux/x11/x11_listener.h"
#include "platform/linux/x11/xtest_synth.h"

namespace quillsong {
namespace {

class LinuxBackends final : public PlatformBackends {
public:
    std::shared_ptr<audio::AudioHost> make_audio_host() override {
        return audio::make_pulse_host();
    }

    std::shared_ptr<cue::SystemSounds> make_system_sounds() override {
        return cue::make_pulse_system_sounds();
    }

    std::unique_ptr<PermissionProbes> make_permission_probes() override {
        // The probes keep this host for as long as they live and read the microphone status from
        // it; with a null host they report no status.
        return make_desktop_permission_probes(make_audio_host());
    }

    // Listens on $DISPLAY, and on /dev/input for HID controls when the user may read it.
    std::unique_ptr<HotkeyListener>
    make_hotkey_listener(const HotkeyListenerSetup &setup) override {
        // Fields not set below, hid_devices among them, keep the defaults of X11ListenerOptions.
        x11::X11ListenerOptions options;
        options.context = setup.context;
        options.listener_ready = setup.listener_ready;
        options.status_notice = setup.status_notice;
        options.held_elsewhere = setup.held_elsewhere;
        return std::make_unique<x11::X11HotkeyListener>(std::move(options));
    }

    std::unique_ptr<ForegroundSource> make_foreground_source() override {
        return std::make_unique<x11::X11ForegroundSource>(
            std::make_shared<x11::ActiveWindowReader>());
    }

protected:
    // Gets its own window reader, separate from the one make_foreground_source creates.
    std::shared_ptr<Accessibility> make_accessibility() override {
        return std::make_shared<atspi::AtspiAccessibility>(
            std::make_shared<x11::ActiveWindowReader>());
    }

    // Opens its connection when it first types.
    std::shared_ptr<KeySynth> make_key_synth() override {
        return std::make_shared<x11::XTestSynth>();
    }

    QResult<std::shared_ptr<Pasteboard>> open_pasteboard() override {
        auto opened = x11::X11Clipboard::open();
        if (!opened)
            return fail(std::move(opened).error());
        // Converts to the interface pointer explicitly, so the result carries a Pasteboard and not
        // the concrete X11 type.
        return std::shared_ptr<Pasteboard>(std::move(*opened));
    }
};

} // namespace

std::unique_ptr<PlatformBackends> make_platform_backends(const BackendOptions & /*options*/) {
    // Before the toolkit and our threads open their connections.
    x11::prepare_xlib();
    return std::make_unique<LinuxBackends>();
}

bool start_x_toolkit(const std::function<bool()> &start) {
    return x11::start_toolkit(start);
}

} // namespace quillsong
