#include "app/shell/run_shell.h"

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

// The page's copies take their turn on the clipboard with the pastes of dictation and the
// selection copies of teach, as every user of the one clipboard service does.
class ServiceClipboardWriter final : public webui::ClipboardWriter {
public:
    explicit ServiceClipboardWriter(std::shared_ptr<ClipboardService> service)
        : m_service(std::move(service)) {}
    QResult<void> write_text(std::string_view text) override {
        return m_service->write_clipboard_text(text);
    }

private:
    std::shared_ptr<ClipboardService> m_service;
};

} // namespace

ShellParts shell_parts(const std::shared_ptr<PlatformBackends> &backends) {
    ShellParts parts;
    if (!backends)
        return parts;
    parts.microphones = [backends]() -> std::unique_ptr<webui::MicrophoneList> {
        auto host = backends->make_audio_host();
        if (!host)
            return nullptr;
        return std::make_unique<OwnedHostMicrophones>(std::move(host));
    };
    parts.permission_probes = [backends] { return backends->make_permission_probes(); };
    parts.clipboard = std::make_shared<ServiceClipboardWriter>(backends->clipboard_service());
    parts.foreground = [backends] { return backends->make_foreground_source(); };
    return parts;
}

RunUi native_ui(std::shared_ptr<PlatformBackends> backends) {
    return
        [backends = std::move(backends)](UiRun &ui) { return run_ui(ui, shell_parts(backends)); };
}

} // namespace quillsong::shell
