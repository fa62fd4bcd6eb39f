#pragma once

// The page ports the native interface provides: the audio-file dialog, the permission buttons
// over the permission probes, data removal through the shutdown request, and honest answers for
// what this build does not have (update installs, a clipboard, microphones), and the save
// dialog of a meeting export.
//
// Thread contract: main thread only, except UnavailableClipboard (any thread).
// Log target "quillsong_app::shell".

#include "app/app_shared.h"
#include "app/meetings/service_meeting_port.h"
#include "app/ui_proxy.h"
#include "app/webui/page_ports.h"
#include "platform/permissions.h"

#include <gtk/gtk.h>

#include <memory>

namespace quillsong::shell {

// Checks for updates with the build's update server and installs the accepted offer, ending
// the application through proxy to restart it.
class CheckedUpdates final : public webui::UpdatePort {
public:
    CheckedUpdates(AppShared &shared, UiEventPoster &proxy) : m_shared(shared), m_proxy(proxy) {}
    QResult<webui::StartOutcome> start_manual_check() override;
    QResult<webui::StartOutcome> start_install(webui::UpdateInstallJob job) override;

private:
    AppShared &m_shared;
    UiEventPoster &m_proxy;
};

class UnavailableClipboard final : public webui::ClipboardWriter {
public:
    QResult<void> write_text(std::string_view) override;
};

class NoMicrophones final : public webui::MicrophoneList {
public:
    std::vector<webui::MicrophoneChoice> list() override { return {}; }
};

// The permission buttons of the main page over the application's probes (none: nothing to do).
class ProbePermissions final : public webui::PermissionPort {
public:
    explicit ProbePermissions(PermissionProbes *probes) : m_probes(probes) {}
    void ensure_microphone_access() override;
    void open_privacy_pane(webui::PrivacyPane pane) override;

private:
    PermissionProbes *m_probes;
};

// "Remove…": the application ends, and its data goes once the runtime has stopped.
class DataRemoval final : public webui::ShutdownPort {
public:
    DataRemoval(AppShared &shared, UiEventPoster &proxy) : m_shared(shared), m_proxy(proxy) {}
    void request_data_removal() override;

private:
    AppShared &m_shared;
    UiEventPoster &m_proxy;
};

// The desktop's file dialog, opened without a nested main loop: the answer comes later, from
// the dialog's response, on the main thread.
class NativeAudioFilePicker final : public webui::AudioFilePicker {
public:
    explicit NativeAudioFilePicker(GtkWindow *parent) : m_parent(parent) {}
    ~NativeAudioFilePicker() override;
    void pick(std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;

private:
    static void on_response(GtkNativeDialog *dialog, gint response, gpointer self);

    GtkWindow *m_parent;
    GtkFileChooserNative *m_dialog = nullptr;
    std::move_only_function<void(std::optional<std::filesystem::path>)> m_done;
};

// The desktop's save dialog for a meeting export, asynchronous like the audio-file dialog.
class NativeExportPicker final : public meetings::ExportTargetPicker {
public:
    explicit NativeExportPicker(GtkWindow *parent) : m_parent(parent) {}
    ~NativeExportPicker() override;
    bool pick(const meetings::ExportDialogRequest &request,
              std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;

private:
    static void on_response(GtkNativeDialog *dialog, gint response, gpointer self);

    GtkWindow *m_parent;
    GtkFileChooserNative *m_dialog = nullptr;
    std::move_only_function<void(std::optional<std::filesystem::path>)> m_done;
};

} // namespace quillsong::shell
