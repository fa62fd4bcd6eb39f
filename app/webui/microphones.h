#pragma once

// The microphones the settings page offers, listed from an audio host that belongs to the user
// interface: listing never touches the engine worker's host, which may be recording.
//
// Thread contract: list runs on one thread at a time (the page pump keeps one list in flight, on
// a page worker), as the host allows.

#include "app/webui/page_ports.h"
#include "platform/audio_facility.h"

#include <vector>

namespace quillsong::webui {

class AudioHostMicrophones final : public MicrophoneList {
public:
    // host outlives this object.
    explicit AudioHostMicrophones(audio::AudioHost &host) : m_host(host) {}

    // Every selectable microphone, sorted for display; empty when the devices cannot be listed.
    std::vector<MicrophoneChoice> list() override;

private:
    audio::AudioHost &m_host;
};

} // namespace quillsong::webui
