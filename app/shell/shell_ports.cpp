/*
 * Connects the page's ports to the update workers, the permission probes, the shutdown request and
 * GTK's file dialogs. The update and shutdown ports only start something and return; the work goes
 * on elsewhere. Both pickers follow one course: pick stores the callback and shows the dialog, and
 * on_response later clears that state and hands over the path. A non-null m_dialog means a dialog
 * is open, and each picker has at most one.
 */
#include "app/shell/shell_ports.h"

#include "app/desktop/permissions.h"
#include "app/lifecycle/shutdown.h"
#include "app/update/update_check.h"
#include "app/update/update_install.h"
#include "app/webui/small_actions.h"
#include "core/log.h"

#include <nlohmann/json.hpp>

namespace quillsong::shell {
namespace {

constexpr std::string_view log_target = "quillsong_app::shell";

} // namespace

QResult<webui::StartOutcome> CheckedUpdates::start_manual_check() {
    auto started = start_manual_update_check(m_shared, built_in_update_check_config());
    if (!started)
        return fail(QuillsongError::message(std::move(started.error())));
    // A successful result holds true when a check was already under way, so asking twice is an
    // outcome and not an error.
    return *started ? webui::StartOutcome::AlreadyRunning : webui::StartOutcome::Started;
}
QResult<webui::StartOutcome> CheckedUpdates::start_install(webui::UpdateInstallJob job) {
    // The worker may outlive this object; it needs only the shared state and the proxy, which
    // live until every worker is joined.
    auto setup = std::make_shared<const UpdateInstallSetup>(built_in_update_install_setup(
        [](std::string_view url) {
            // Made afresh for each call, so the callback captures nothing that could go away
            // before the worker uses it.
            webui::SpawnOpener opener;
            (void)webui::open_https_url(opener, url);
        },
        [&shared = m_shared, &proxy = m_proxy] {
            (void)request_shutdown(shared, proxy, ShutdownIntent::RestartAfterUpdate);
        }));
    // The worker shares ownership of the setup, and the job's strings are moved into the request,
    // so neither depends on this call's locals.
    auto started =
        start_update_install(m_shared, std::move(setup),
                             UpdateInstallRequest{std::move(job.version), std::move(job.url),
                                                  std::move(job.sha256), job.size});
    if (!started)
        return fail(QuillsongError::message(std::move(started.error())));
    return *started ? webui::StartOutcome::AlreadyRunning : webui::StartOutcome::Started;
}

QResult<void> UnavailableClipboard::write_text(std::string_view) {
    return fail(QuillsongError::other("the clipboard is not available"));
}

void ProbePermissions::ensure_microphone_access() {
    // The call below names its namespace because the plain name would find this method instead,
    // which takes no argument.
    if (m_probes)
        quillsong::ensure_microphone_access(*m_probes);
}

void ProbePermissions::open_privacy_pane(webui::PrivacyPane pane) {
    // Any pane other than InputMonitoring leads to the accessibility button.
    if (m_probes)
        handle_permission_button(*m_probes, pane == webui::PrivacyPane::InputMonitoring
                                                ? "input_monitoring"
                                                : "accessibility");
}

// Nothing is deleted during this call; it only asks for a shutdown that carries the RemoveAppData
// intent.
void DataRemoval::request_data_removal() {
    (void)request_shutdown(m_shared, m_proxy, ShutdownIntent::RemoveAppData);
}

NativeAudioFilePicker::~NativeAudioFilePicker() {
    if (m_dialog) {
        // Disconnected first, so that no response can reach a picker being destroyed. Destroying
        // the dialog does not give up our reference, hence the separate unref. A waiting callback
        // is dropped without being called.
        g_signal_handlers_disconnect_by_data(m_dialog, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(m_dialog));
        g_object_unref(m_dialog);
    }
}

void NativeAudioFilePicker::pick(
    std::move_only_function<void(std::optional<std::filesystem::path>)> done) {
    if (m_dialog) {
        // One dialog at a time: the open one keeps its answer.
        log::info(log_target, "an audio file dialog is already open");
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_dialog));
        // The new callback is dropped uncalled; only the one stored with the open dialog gets an
        // answer.
        return;
    }
    m_done = std::move(done);
    m_dialog = gtk_file_chooser_native_new("Import meeting audio", m_parent,
                                           GTK_FILE_CHOOSER_ACTION_OPEN, "_Import", "_Cancel");
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Audio");
    // Patterns are case-sensitive here.
    for (const char *extension :
         {"wav", "mp3", "m4a", "mp4", "aac", "flac", "ogg", "caf", "aiff", "mkv"}) {
        // Each extension is added in both cases, such as *.wav and *.WAV; a mixed form like *.Wav
        // matches neither.
        gtk_file_filter_add_pattern(filter, (std::string("*.") + extension).c_str());
        std::string upper = std::string("*.") + extension;
        for (char &c : upper)
            c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    // The chooser takes over the filter's floating reference, so the filter is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(m_dialog), filter);
    g_signal_connect(m_dialog, "response", G_CALLBACK(&NativeAudioFilePicker::on_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_dialog));
}

void NativeAudioFilePicker::on_response(GtkNativeDialog *dialog, gint response, gpointer self) {
    auto &picker = *static_cast<NativeAudioFilePicker *>(self);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice has no local path; the callback then gets an empty
        // optional, just as after a cancel.
        if (gchar *file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(file);
            g_free(file);
        }
    }
    g_signal_handlers_disconnect_by_data(dialog, self);
    // The picker's dialog and callback are moved into locals before the callback runs. The
    // callback may therefore call pick again and get a new dialog, or destroy the picker, since no
    // member is touched after it.
    GtkFileChooserNative *finished = std::exchange(picker.m_dialog, nullptr);
    auto done = std::move(picker.m_done);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(finished));
    g_object_unref(finished);
    if (done)
        done(std::move(chosen));
}

NativeExportPicker::~NativeExportPicker() {
    if (m_dialog) {
        g_signal_handlers_disconnect_by_data(m_dialog, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(m_dialog));
        g_object_unref(m_dialog);
    }
}

bool NativeExportPicker::pick(
    const meetings::ExportDialogRequest &request,
    std::move_only_function<void(std::optional<std::filesystem::path>)> done) {
    if (m_dialog) {
        log::info(log_target, "an export dialog is already open");
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_dialog));
        // False tells the caller that its callback was not kept and will not be called. True means
        // the dialog is shown and the answer, possibly empty, comes through the callback later.
        return false;
    }
    m_done = std::move(done);
    m_dialog = gtk_file_chooser_native_new(request.title.c_str(), m_parent,
                                           GTK_FILE_CHOOSER_ACTION_SAVE, "_Export", "_Cancel");
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(m_dialog), request.default_name.c_str());
    // The service refuses an existing file itself; the dialog asks first all the same.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(m_dialog), TRUE);
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    // The extension is given without its dot: "txt" becomes *.txt. Unlike the audio filter, no
    // upper-case pattern is added.
    gtk_file_filter_add_pattern(filter, ("*." + request.extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(m_dialog), filter);
    g_signal_connect(m_dialog, "response", G_CALLBACK(&NativeExportPicker::on_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_dialog));
    return true;
}

void NativeExportPicker::on_response(GtkNativeDialog *dialog, gint response, gpointer self) {
    auto &picker = *static_cast<NativeExportPicker *>(self);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar *file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(file);
            g_free(file);
        }
    }
    g_signal_handlers_disconnect_by_data(dialog, self);
    // As in the audio picker, the state is cleared before the callback runs, so an export started
    // from within it finds no open dialog.
    GtkFileChooserNative *finished = std::exchange(picker.m_dialog, nullptr);
    auto done = std::move(picker.m_done);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(finished));
    g_object_unref(finished);
    if (done)
        done(std::move(chosen));
}

} // namespace quillsong::shell
