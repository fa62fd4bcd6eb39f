/*
 * Works out the session type from two environment strings and the microphone status from the sound
 * server's device list, keeping no state between calls.
 */
#include "platform/permissions.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quillsong {

bool is_wayland_session(const char *wayland_display, const char *session_type) {
    // An empty WAYLAND_DISPLAY counts as unset, leaving session_type to decide.
    if (wayland_display != nullptr && *wayland_display != '\0')
        return true;
    return session_type != nullptr && std::string_view(session_type) == "wayland";
}

bool wayland_session_from_environment() {
    return is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

std::optional<MicrophoneStatus> microphone_status_of(audio::AudioHost &host) {
    auto devices = host.devices();
    if (!devices)
        return std::nullopt;
    // An empty device list also gives false, hence Denied rather than nothing.
    const bool any_input =
        std::any_of(devices->begin(), devices->end(),
                    [](const audio::DeviceHandle &device) { return device->input_capable(); });
    return any_input ? MicrophoneStatus::Authorized : MicrophoneStatus::Denied;
}

} // namespace quillsong
