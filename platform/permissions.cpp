#include "platform/permissions.h"

#include <algorithm>

namespace quillsong {

std::optional<MicrophoneStatus> microphone_status_of(audio::AudioHost &host) {
    auto devices = host.devices();
    if (!devices)
        return std::nullopt;
    const bool any_input =
        std::any_of(devices->begin(), devices->end(),
                    [](const audio::DeviceHandle &device) { return device->input_capable(); });
    return any_input ? MicrophoneStatus::Authorized : MicrophoneStatus::Denied;
}

} // namespace quillsong
