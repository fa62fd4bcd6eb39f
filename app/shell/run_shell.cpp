#include "app/shell/run_shell.h"

#include "app/shell/ui_host.h"
#include "app/webui/microphones.h"

namespace quillsong::shell {
namespace {

// The settings page's device list over an audio host of its own.
class OwnedHostMicrophones final : public webui::MicrophoneList {
public:
    explicit OwnedHostMicrophones(std::shared_ptr<audio::AudioHost> host)
        : m_host(std::move(host)), m_list(*m_host) {}
    std::vector<webui::MicrophoneChoice> list() override { return m_list.list(); }

private:
    std::shared_ptr<audio::AudioHost> m_host;
    webui::AudioHostMicrophones m_list;
};

} // namespace

RunUi native_ui(std::shared_ptr<PlatformBackends> backends) {
    return [backends = std::move(backends)](UiRun &ui) {
        ShellParts parts;
        if (backends) {
            parts.microphones = [backends]() -> std::unique_ptr<webui::MicrophoneList> {
                auto host = backends->make_audio_host();
                if (!host)
                    return nullptr;
                return std::make_unique<OwnedHostMicrophones>(std::move(host));
            };
            parts.permission_probes = [backends] { return backends->make_permission_probes(); };
        }
        return run_ui(ui, std::move(parts));
    };
}

} // namespace quillsong::shell
