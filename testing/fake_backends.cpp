#include "testing/fake_backends.h"

namespace quillsong::testing {

std::shared_ptr<audio::AudioHost> FakeBackends::make_audio_host() {
    auto host = std::make_shared<FakeAudioHost>();
    set_up_audio_host(*host);
    std::lock_guard lock(m_mutex);
    m_audio_hosts.push_back(host);
    return host;
}

std::shared_ptr<cue::SystemSounds> FakeBackends::make_system_sounds() {
    auto sounds = std::make_shared<FakeSystemSounds>();
    set_up_system_sounds(*sounds);
    std::lock_guard lock(m_mutex);
    m_system_sounds.push_back(sounds);
    return sounds;
}

std::unique_ptr<PermissionProbes> FakeBackends::make_permission_probes() {
    auto probes = std::make_unique<FakePermissionProbes>();
    set_up_permission_probes(*probes);
    return probes;
}

std::vector<std::shared_ptr<FakeAudioHost>> FakeBackends::audio_hosts() const {
    std::lock_guard lock(m_mutex);
    return m_audio_hosts;
}

std::vector<std::shared_ptr<FakeSystemSounds>> FakeBackends::system_sounds() const {
    std::lock_guard lock(m_mutex);
    return m_system_sounds;
}

} // namespace quillsong::testing
