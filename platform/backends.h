#pragma once

// The platform objects the application is built from, behind one interface. The real ones come
// from make_platform_backends (platform/linux/backends.h); tests use FakeBackends
// (testing/fake_backends.h). Code that needs a platform object is handed the factory, or the
// object the owner made with it, and never reaches for a backend of its own.
//
// Thread contract: the factory's members may be called from any thread; each object they return
// follows its own interface's thread contract and belongs to the caller that asked for it.

#include "platform/audio_facility.h"
#include "platform/cue.h"
#include "platform/permissions.h"

#include <memory>

namespace quillsong {

class PlatformBackends {
public:
    virtual ~PlatformBackends() = default;

    // A new audio device facility with its own connection and audio thread. A host is used from
    // one thread at a time, so every owner thread (the engine worker's microphone, the device
    // list, meeting capture) takes its own.
    virtual std::shared_ptr<audio::AudioHost> make_audio_host() = 0;

    // A new connection to the system's sound service. What it registered goes away with it.
    virtual std::shared_ptr<cue::SystemSounds> make_system_sounds() = 0;

    // The probes of the access the application needs, with an audio host of their own.
    virtual std::unique_ptr<PermissionProbes> make_permission_probes() = 0;

    // The start and stop cues over a new sound service connection; the caller holds it for as
    // long as cues may play.
    std::unique_ptr<cue::CueSounds> make_cue_player();
};

} // namespace quillsong
