#include "platform/linux/backends.h"

#include "platform/linux/desktop_permissions.h"
#include "platform/linux/pulse_host.h"
#include "platform/linux/pulse_sounds.h"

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
        return make_desktop_permission_probes(make_audio_host());
    }
};

} // namespace

std::unique_ptr<PlatformBackends> make_platform_backends(const BackendOptions & /*options*/) {
    return std::make_unique<LinuxBackends>();
}

} // namespace quillsong
