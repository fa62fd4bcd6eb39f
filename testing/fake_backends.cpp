/*
 * Hands out fake platform parts. Audio hosts, system sounds, permission probes, hotkey listeners
 * and foreground sources are made afresh on each call and go through their set_up call before they
 * are returned, while the accessibility, key and pasteboard fakes come from members and are shared
 * between callers. The mutex guards the recorded lists and the pasteboard count, and the accessors
 * return copies taken under it.
 */
#include "testing/fake_backends.h"

namespace quillsong::testing {

std::shared_ptr<audio::AudioHost> FakeBackends::make_audio_host() {
    auto host = std::make_shared<FakeAudioHost>();
    set_up_audio_host(*host);
    // Locked only once set_up_audio_host has returned, so that call runs without the mutex and may
    // use the accessors.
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

std::unique_ptr<HotkeyListener>
FakeBackends::make_hotkey_listener(const HotkeyListenerSetup &setup) {
    auto listener = std::make_unique<FakeHotkeyListener>();
    // Filled in first, so it is already in place when set_up_hotkey_listener gets the listener.
    listener->listener_ready = setup.listener_ready;
    set_up_hotkey_listener(*listener);
    std::lock_guard lock(m_mutex);
    m_hotkey_listener_setups.push_back(setup);
    return listener;
}

std::unique_ptr<ForegroundSource> FakeBackends::make_foreground_source() {
    auto source = std::make_unique<FakeForegroundSource>();
    set_up_foreground_source(*source);
    return source;
}

std::shared_ptr<Accessibility> FakeBackends::make_accessibility() {
    return accessibility_fake;
}

std::shared_ptr<KeySynth> FakeBackends::make_key_synth() {
    return synth_fake;
}

QResult<std::shared_ptr<Pasteboard>> FakeBackends::open_pasteboard() {
    std::lock_guard lock(m_mutex);
    // Counted before the error is looked at, so failed opens count too. The error is not cleared
    // here and keeps failing opens while it is set.
    ++m_pasteboard_opens;
    if (pasteboard_error)
        return fail(*pasteboard_error);
    return std::shared_ptr<Pasteboard>(pasteboard_fake);
}

int FakeBackends::pasteboard_opens() const {
    std::lock_guard lock(m_mutex);
    return m_pasteboard_opens;
}

std::vector<HotkeyListenerSetup> FakeBackends::hotkey_listener_setups() const {
    std::lock_guard lock(m_mutex);
    return m_hotkey_listener_setups;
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
