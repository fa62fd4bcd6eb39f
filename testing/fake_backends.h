#pragma once

// The platform factory for unit tests: every object it makes is a scriptable fake that the test
// can reach. Each call makes a new fake, as the real factory makes a new backend, and keeps it
// in the list of that kind; set up the fakes a caller will receive through the hooks below.
// Delivery is composed by the factory's base over one set of delivery fakes (the members
// accessibility_fake, synth_fake and pasteboard_fake), which the test scripts directly.
//
// Thread contract: the factory may be called from any thread; the lists are read by the test
// after the calls it waits for (under the fake's mutex through the accessors). The hooks are set
// before the code under test runs.

#include "platform/backends.h"
#include "testing/fake_audio_host.h"
#include "testing/fake_delivery.h"
#include "testing/fake_foreground.h"
#include "testing/fake_hotkey_listener.h"
#include "testing/fake_permission_probes.h"
#include "testing/fake_system_sounds.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillsong::testing {

class FakeBackends final : public PlatformBackends {
public:
    std::shared_ptr<audio::AudioHost> make_audio_host() override;
    std::shared_ptr<cue::SystemSounds> make_system_sounds() override;
    // The caller owns the probes; script them with set_up_permission_probes.
    std::unique_ptr<PermissionProbes> make_permission_probes() override;
    // A FakeHotkeyListener; script it with set_up_hotkey_listener.
    std::unique_ptr<HotkeyListener> make_hotkey_listener(const HotkeyListenerSetup &setup) override;
    // A FakeForegroundSource; script it with set_up_foreground_source.
    std::unique_ptr<ForegroundSource> make_foreground_source() override;

    // What delivery is made of. Script them before the code under test runs; they are not
    // thread-safe, so read them once the delivery the test waits for has happened.
    std::shared_ptr<FakeAccessibility> accessibility_fake = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeKeySynth> synth_fake = std::make_shared<FakeKeySynth>();
    std::shared_ptr<FakePasteboard> pasteboard_fake = std::make_shared<FakePasteboard>();
    // Set: opening the clipboard fails with this error.
    std::optional<QuillsongError> pasteboard_error;

    // Every fake made so far, in order.
    std::vector<std::shared_ptr<FakeAudioHost>> audio_hosts() const;
    std::vector<std::shared_ptr<FakeSystemSounds>> system_sounds() const;

    // Run on each new fake before it is handed out; set before the code under test runs.
    std::function<void(FakeAudioHost &)> set_up_audio_host = [](FakeAudioHost &) {};
    std::function<void(FakeSystemSounds &)> set_up_system_sounds = [](FakeSystemSounds &) {};
    std::function<void(FakePermissionProbes &)> set_up_permission_probes =
        [](FakePermissionProbes &) {};
    std::function<void(FakeHotkeyListener &)> set_up_hotkey_listener = [](FakeHotkeyListener &) {};
    std::function<void(FakeForegroundSource &)> set_up_foreground_source =
        [](FakeForegroundSource &) {};

    // The setup of every listener made so far, in order.
    std::vector<HotkeyListenerSetup> hotkey_listener_setups() const;

    // How often the clipboard was opened, failures included.
    int pasteboard_opens() const;

protected:
    std::shared_ptr<Accessibility> make_accessibility() override;
    std::shared_ptr<KeySynth> make_key_synth() override;
    QResult<std::shared_ptr<Pasteboard>> open_pasteboard() override;

private:
    mutable std::mutex m_mutex;
    int m_pasteboard_opens = 0;
    std::vector<std::shared_ptr<FakeAudioHost>> m_audio_hosts;
    std::vector<std::shared_ptr<FakeSystemSounds>> m_system_sounds;
    std::vector<HotkeyListenerSetup> m_hotkey_listener_setups;
};

} // namespace quillsong::testing
