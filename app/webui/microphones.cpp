/*
 * Turns the audio host's device entries into the page's choices, in the order received, moving
 * each entry's three texts instead of copying them.
 */
#include "app/webui/microphones.h"

#include "platform/hotkey/input_devices.h"

#include <utility>

namespace quillsong::webui {

std::vector<MicrophoneChoice> AudioHostMicrophones::list() {
    std::vector<MicrophoneChoice> choices;
    for (auto &device : audio::list_input_device_choices(m_host))
        choices.push_back({std::move(device.id), std::move(device.label), std::move(device.name)});
    return choices;
}

} // namespace quillsong::webui
