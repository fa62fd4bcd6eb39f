#pragma once

// What the application can find out about the access it needs: reaching the focused text field
// (accessibility), seeing the trigger keys and buttons (input monitoring) and recording the
// microphone. The desktop implementation probes for the facilities behind each one; a desktop
// that asks the user for such access would prompt in the request calls.
//
// Thread contract: one probe object is used by one thread at a time (start-up, then the
// permission watcher). request_microphone's callback may run on any thread.

#include "platform/audio_facility.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quillsong {

enum class MicrophoneStatus : std::uint8_t {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3,
};

enum class PrivacyPane { Accessibility, InputMonitoring, Microphone };

class PermissionProbes {
public:
    virtual ~PermissionProbes() = default;
    // Whether the focused element of other applications can be read; prompt asks the user
    // where the desktop can.
    virtual bool accessibility_trusted(bool prompt) = 0;
    virtual bool input_monitoring_granted() = 0;
    virtual void request_input_monitoring() = 0;
    // Nothing when the status cannot be read at all (no audio facility).
    virtual std::optional<MicrophoneStatus> microphone_status() = 0;
    // Asks for microphone access; done(granted) runs once with the answer.
    virtual void request_microphone(std::function<void(bool granted)> done) = 0;
    // Opens the desktop's settings for the pane where there are such settings.
    virtual void open_pane(PrivacyPane pane) = 0;
    // Calls changed, on a thread of the desktop's, whenever the desktop says something a reading
    // depends on may have changed, until the returned handle is released (no call starts after
    // that). Null when this desktop says nothing: only the slow re-reading sees changes then.
    virtual std::shared_ptr<void> watch_changes(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

// Whether the desktop session is Wayland, from WAYLAND_DISPLAY and XDG_SESSION_TYPE (null when
// unset). There the talk key is seen, and text typed, only in windows of X11 programs.
bool is_wayland_session(const char *wayland_display, const char *session_type);
// The same for this process's environment.
bool wayland_session_from_environment();

// The microphone status a sound server gives: authorised with an input-capable device,
// denied with none, nothing when the server cannot be asked.
std::optional<MicrophoneStatus> microphone_status_of(audio::AudioHost &host);

} // namespace quillsong
