#pragma once

// The platform factory for unit tests: every object it makes is a scriptable fake that the test
// can reach. Each call makes a new fake, as the real factory makes a new backend, and keeps it
// in the list of that kind; set up the fakes a caller will receive through the hooks below.
//
// Thread contract: the factory may be called from any thread; the lists are read by the test
// after the calls it waits for (under the fake's mutex through the accessors). The hooks are set
// before the code under test runs.

#include "platform/backends.h"
#include "testing/fake_audio_host.h"
#include "testing/fake_permission_probes.h"
#include "testing/fake_system_sounds.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillsong::testing {

class FakeBackends final : public PlatformBackends {
public:
    std::shared_ptr<audio::AudioHost> make_audio_host() override;
    std::shared_ptr<cue::SystemSounds> make_system_sounds() override;
    // The caller owns the probes; script them with set_up_permission_probes.
    std::unique_ptr<PermissionProbes> make_permission_probes() override;

    // Every fake made so far, in order.
    std::vector<std::shared_ptr<FakeAudioHost>> audio_hosts() const;
    std::vector<std::shared_ptr<FakeSystemSounds>> system_sounds() const;

    // Run on each new fake before it is handed out; set before the code under test runs.
    std::function<void(FakeAudioHost &)> set_up_audio_host = [](FakeAudioHost &) {};
    std::function<void(FakeSystemSounds &)> set_up_system_sounds = [](FakeSystemSounds &) {};
    std::function<void(FakePermissionProbes &)> set_up_permission_probes =
        [](FakePermissionProbes &) {};

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FakeAudioHost>> m_audio_hosts;
    std::vector<std::shared_ptr<FakeSystemSounds>> m_system_sounds;
};

} // namespace quillsong::testing
