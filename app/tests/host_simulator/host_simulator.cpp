// quillsong_host_simulator: the host side of the page protocol without a window, so that the
// pages' own tests can exercise both sides of it. The real message intake, the real pump, the
// real settings-save worker and the real rules file run over an in-memory shared state; the
// window, the input listeners, meetings, updates, the clipboard and the desktop's opener are
// fakes whose calls are reported.
//
// With QUILLSONG_SIM_MEETINGS=1 in the environment the real meeting service runs over
// DATA_ROOT/meetings instead of the fake meetings port (without recording or import workers), the
// export dialog is scripted with "@save", and each line's answer waits until the service has
// published its answer to every request the line sent it.
//
// Usage: quillsong_host_simulator [DATA_ROOT]
//   DATA_ROOT is created when missing; without it a temporary one is used and removed at the end.
//   The settings file and the rules file there are read as the application reads them; without
//   a settings file the simulator starts as a user past the first run (language "en",
//   onboarded), since a fresh record (language "auto", no model) cannot be saved.
//
// Input, one line each on standard input:
//   TEXT                 a text the main page posted (exactly what window.ipc.postMessage got)
//   @review TEXT         a text the correction-review page posted
//   @pass                nothing posted: just the work of one event-loop pass
//   @reload              the main page starts loading again (answers wait until it is ready)
//   @set {...}           changes the simulated state; every member is optional:
//                          "recording", "ready", "model_loaded", "permissions_ok",
//                          "sound_server_ok", "wayland_session", "tray",
//                          "update_install_running", "meeting_active": booleans;
//                          "status", "teach", "runtime_error", "history": texts ("history" adds
//                          one dictation); "update_offer": {"version","url","notes","sha256",
//                          "size"} or null; "update_check": "newer", "current" or "failed";
//                          "capture": a code the input listener answers an open capture with
//                          ("trigger:{...}", "key:F13"); "meetings": an object to publish;
//                          "microphones": [{"selector","label","legacy_name"}], what the next
//                          list of the microphones finds
//   @pick "PATH"|null    closes the open import dialog with that file, or cancels it
//   @save "PATH"|null    closes the open meeting-export dialog with that file, or cancels it
//   @rules-file "TEXT"   another program replaces the rules file with TEXT (a JSON string)
//   @settings-file "TEXT" another program replaces the settings file likewise
//
// Output, for every input line: first one line per call the host made elsewhere
// ("@event Drag", "@open ARG", "@clipboard TEXT", "@meeting ...", "@export-dialog NAME",
// "@update check", "@update install VERSION", "@permission PANE",
// "@shutdown remove-data"; texts as JSON strings; "@review SCRIPT" for each script the pass ran in
// the correction-review page), then every script the pass ran in the main
// page, one per line, exactly as evaluated, then the line "@end". An input line that cannot be
// read gives "@error MESSAGE" before "@end". After each line the simulator does what the running
// application would: the settings-save worker takes the queued saves, the engine applies accepted
// settings (which answers the page), page-request workers finish, and one pump pass runs (and
// one more once the page workers it started have finished).

#include "app/app_shared.h"
#include "app/dictionary/replacement_rules.h"
#include "app/meetings/meeting_page.h"
#include "app/meetings/meeting_service.h"
#include "app/meetings/service_meeting_port.h"
#include "app/settings/config_save_worker.h"
#include "app/settings/settings_store.h"
#include "app/webui/ipc_intake.h"
#include "app/webui/page_json.h"
#include "app/webui/page_workers.h"
#include "app/webui/pump.h"
#include "app/webui/settings_init.h"
#include "core/thread.h"
#include "testing/app/fake_launch_at_login.h"
#include "testing/fake_page_ports.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace quillsong;
using namespace quillsong::webui;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const char *event_name(UiEvent event) {
    switch (event) {
    case UiEvent::Drag:
        return "Drag";
    case UiEvent::Minimize:
        return "Minimize";
    case UiEvent::Close:
        return "Close";
    case UiEvent::TeachPopupOpen:
        return "TeachPopupOpen";
    case UiEvent::TeachPopupClose:
        return "TeachPopupClose";
    case UiEvent::Zoom:
        return "Zoom";
    case UiEvent::CaptureReady:
        return "CaptureReady";
    case UiEvent::Exit:
        return "Exit";
    case UiEvent::SettingsReady:
        return "SettingsReady";
    case UiEvent::ReviewReady:
        return "ReviewReady";
    case UiEvent::ReviewClose:
        return "ReviewClose";
    }
    return "?";
}

std::string json_quoted(std::string_view text) {
    return to_page_json(Json(std::string(text)));
}

void replace_file(const fs::path &path, const std::string &text) {
    const auto temporary = fs::path(path.string() + ".simulator");
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path);
}

// A machine that gives the same init object everywhere.
HardwareProfile fixed_hardware() {
    HardwareProfile profile;
    profile.memory_mib = 16384;
    profile.logical_cores = 8;
    profile.inference_cores = 8;
    return profile;
}

// The native save dialog of a meeting export, closed by "@save".
class ScriptedExportPicker final : public meetings::ExportTargetPicker {
public:
    bool pick(const meetings::ExportDialogRequest &request,
              std::move_only_function<void(std::optional<fs::path>)> done) override {
        if (m_done)
            return false;
        opened.push_back(request);
        m_done = std::move(done);
        return true;
    }
    // False when no dialog is open.
    bool close(std::optional<fs::path> chosen) {
        if (!m_done)
            return false;
        auto done = std::exchange(m_done, {});
        done(std::move(chosen));
        return true;
    }
    std::vector<meetings::ExportDialogRequest> opened;

private:
    std::move_only_function<void(std::optional<fs::path>)> m_done;
};

// The real meetings port, counting the requests it hands the service: each is answered by one
// publish (this host has no recording or import workers, so a start is refused with one too).
class CountingMeetingPort final : public MeetingPort {
public:
    CountingMeetingPort(std::shared_ptr<meetings::MeetingServiceHandle> handle, AppShared &shared,
                        ScriptedExportPicker &picker)
        : m_port(std::move(handle), shared, picker) {}
    QResult<void> start_live(const LiveMeetingStart &start) override {
        return count(m_port.start_live(start));
    }
    QResult<void> stop() override { return m_port.stop(); }
    QResult<void> import_file(const fs::path &path, std::string title,
                              std::string language) override {
        return count(m_port.import_file(path, std::move(title), std::move(language)));
    }
    QResult<void> select(std::string_view id) override { return count(m_port.select(id)); }
    QResult<void> remove(std::string_view id) override { return count(m_port.remove(id)); }
    QResult<void> search(std::string query) override {
        return count(m_port.search(std::move(query)));
    }
    QResult<void> page_request(std::string_view type, const Json &message) override {
        auto outcome = m_port.page_request(type, message);
        // An export only opens its dialog here; "@save" sends it.
        return type == "meeting_export" ? std::move(outcome) : count(std::move(outcome));
    }
    bool active() const override { return m_port.active(); }
    bool transcribing() const override { return m_port.transcribing(); }
    std::uint64_t version() const override { return m_port.version(); }
    Json page_object() const override { return m_port.page_object(); }

    // The generation the handle reaches once every request sent so far is answered.
    std::uint64_t expected_generation = 0;

private:
    QResult<void> count(QResult<void> outcome) {
        if (outcome)
            ++expected_generation;
        return outcome;
    }

    meetings::ServiceMeetingPort m_port;
};

bool real_meetings_from_environment() {
    const char *value = std::getenv("QUILLSONG_SIM_MEETINGS");
    return value != nullptr && std::string_view(value) == "1";
}

class Simulator {
public:
    Simulator(const fs::path &root, const Config &loaded)
        : m_root(root), m_settings(loaded),
          m_shared(loaded), m_save_context{root, m_shared, m_settings, m_launch},
          m_channel(channel<ConfigSaveRequest>(config_save_queue_capacity)),
          m_meetings(start_meetings(root)), m_intake{m_shared,
                                                     m_settings,
                                                     root,
                                                     m_channel.first,
                                                     {m_ports.events, m_ports.capture, m_meetings,
                                                      m_ports.file_picker, m_ports.updates,
                                                      m_ports.permissions, m_ports.shutdown,
                                                      m_ports.clipboard, m_ports.opener},
                                                     {},
                                                     {}},
          m_pump(PumpContext{m_shared, m_settings, root, m_page, m_ports.capture, m_meetings,
                             m_ports.microphones, fixed_hardware(), panel_from_environment(),
                             [this] { return m_tray.load(); }, &m_review_page}) {
        if (auto rules = load_user_replacement_rules(root))
            m_shared.dictionary->with_lock([&](std::vector<ReplacementRule> &effective) {
                effective = build_effective_rules(rules->rules);
            });
        m_shared.status.with_lock([](std::string &status) { status = "SenseVoice"; });
        *m_shared.ready = true;
        m_shared.model_loaded = true;
        m_shared.permissions_ok = true;
    }

    ~Simulator() {
        m_meeting_handle->close_sender();
        if (m_meeting_service.joinable() && m_meeting_service.join())
            std::cerr << "the meeting service panicked\n";
    }

    void line(const std::string &text) {
        if (text.starts_with("@"))
            command(text);
        else
            handle_ipc_message(text, m_intake, PageOrigin::Main);
        run_pass();
        std::cout << "@end" << std::endl;
    }

private:
    void command(const std::string &text) {
        const auto space = text.find(' ');
        const std::string name = text.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
        if (name == "@review")
            return handle_ipc_message(argument, m_intake, PageOrigin::Review);
        if (name == "@pass")
            return;
        if (name == "@reload")
            return m_pump.page_load_started();
        const auto value = parse_page_json(argument);
        if (!value)
            return error("the argument is not JSON");
        if (name == "@set")
            return set_state(*value);
        if (name == "@pick") {
            if (value->is_null())
                return m_ports.file_picker.close(std::nullopt);
            if (value->is_string())
                return m_ports.file_picker.close(fs::path(value->get<std::string>()));
            return error("@pick takes a path or null");
        }
        if (name == "@save") {
            if (!m_real_meetings)
                return error("@save needs the real meeting service");
            if (!value->is_null() && !value->is_string())
                return error("@save takes a path or null");
            const bool sends = value->is_string();
            if (!m_export_picker.close(sends ? std::optional(fs::path(value->get<std::string>()))
                                             : std::nullopt))
                return error("no export dialog is open");
            if (sends)
                ++m_real_meetings->expected_generation;
            return;
        }
        if ((name == "@rules-file" || name == "@settings-file") && value->is_string()) {
            replace_file(name == "@rules-file" ? rules_path_in(m_root) : settings_path_in(m_root),
                         value->get<std::string>());
            return;
        }
        error("unknown command " + name);
    }

    void error(const std::string &message) { std::cout << "@error " << message << "\n"; }

    void set_flag(const Json &state, const char *name, std::atomic<bool> &flag) {
        if (const auto *value = member(state, name); value != nullptr && value->is_boolean())
            flag = value->get<bool>();
    }

    template <class T> void set_text(const Json &state, const char *name, Guarded<T> &slot) {
        if (const auto *value = string_member(state, name))
            slot.with_lock([&](T &text) { text = *value; });
    }

    void set_state(const Json &state) {
        if (!state.is_object())
            return error("@set takes an object");
        try {
            set_flag(state, "recording", m_shared.recording);
            set_flag(state, "ready", *m_shared.ready);
            set_flag(state, "model_loaded", m_shared.model_loaded);
            set_flag(state, "permissions_ok", m_shared.permissions_ok);
            set_flag(state, "sound_server_ok", m_shared.sound_server_ok);
            set_flag(state, "wayland_session", m_shared.wayland_session);
            set_flag(state, "tray", m_tray);
            set_flag(state, "update_install_running", m_shared.update_install_running);
            if (const auto *active = member(state, "meeting_active"))
                m_ports.meetings.is_active = active->get<bool>();
            set_text(state, "status", m_shared.status);
            set_text(state, "teach", m_shared.pending_teach_text);
            set_text(state, "runtime_error", m_shared.runtime_error);
            set_text(state, "update_check", m_shared.update_check_state);
            if (const auto *text = string_member(state, "history"))
                m_shared.history.with_lock([&](std::deque<DictationHistoryEntry> &history) {
                    history.push_front({1'700'000'000, *text});
                });
            if (const auto *offer = member(state, "update_offer")) {
                std::optional<UpdateOffer> next;
                if (!offer->is_null())
                    next = UpdateOffer{offer->at("version"), offer->at("url"), offer->at("notes"),
                                       offer->at("sha256"), offer->at("size")};
                m_shared.update_offer.with_lock(
                    [&](std::optional<UpdateOffer> &slot) { slot = std::move(next); });
            }
            if (const auto *capture = string_member(state, "capture"))
                (void)m_ports.capture.answer(*capture);
            if (const auto *microphones = member(state, "microphones")) {
                std::vector<MicrophoneChoice> devices;
                for (const auto &device : *microphones)
                    devices.push_back(
                        {device.at("selector"), device.at("label"), device.at("legacy_name")});
                // No list runs now: the last line's page workers have finished.
                m_ports.microphones.devices = std::move(devices);
            }
            if (const auto *meetings = member(state, "meetings")) {
                m_ports.meetings.published = *meetings;
                ++m_ports.meetings.published_version;
            }
        } catch (const Json::exception &e) {
            error(e.what());
        }
    }

    // What the application's threads would have done by the next pass.
    void run_pass() {
        while (auto request = m_channel.second.try_recv()) {
            if (auto handled = handle_config_save_request(m_save_context, *request); !handled)
                error(handled.error());
        }
        apply_staged_settings();
        wait_for_ipc_workers();
        wait_for_meetings();
        report_calls();
        m_pump.pump_ui();
        // What the pass started on page workers (the init's reads) is carried by one more pass,
        // as the running application's wake-up would.
        if (live_workers(m_shared.ipc_workers) != 0) {
            wait_for_ipc_workers();
            m_pump.pump_ui();
        }
        for (const auto &script : m_review_page.take())
            std::cout << "@review " << script << "\n";
        for (const auto &script : m_page.take())
            std::cout << script << "\n";
    }

    void wait_for_ipc_workers() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (live_workers(m_shared.ipc_workers) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            reap_finished_worker(m_shared.ipc_workers, ipc_pool_name);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    webui::MeetingPort &start_meetings(const fs::path &root) {
        if (!real_meetings_from_environment())
            return m_ports.meetings;
        m_meeting_handle->publish_json(meetings::not_ready_page_object());
        auto [sender, receiver] =
            channel<meetings::MeetingRequest>(meetings::meeting_request_capacity);
        meetings::MeetingServiceOptions options;
        options.store_root = root / "meetings";
        auto thread = spawn_thread(std::string(meetings::meeting_service_thread_name),
                                   [options = std::move(options), receiver = std::move(receiver),
                                    handle = m_meeting_handle]() mutable {
                                       meetings::run_meeting_service(
                                           std::move(options), std::move(receiver), handle, {});
                                   });
        if (!thread) {
            std::cerr << "could not start the meeting service\n";
            std::exit(1);
        }
        m_meeting_service = std::move(*thread);
        m_meeting_handle->install_sender(std::move(sender));
        m_real_meetings =
            std::make_unique<CountingMeetingPort>(m_meeting_handle, m_shared, m_export_picker);
        // The "not ready" object and the service's first.
        m_real_meetings->expected_generation = 2;
        return *m_real_meetings;
    }

    // Until the service has answered every request sent so far.
    void wait_for_meetings() {
        if (!m_real_meetings)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_meeting_handle->generation() < m_real_meetings->expected_generation) {
            if (std::chrono::steady_clock::now() > deadline)
                return error("the meeting service did not answer in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The engine worker's part: take the staged settings and answer their request.
    void apply_staged_settings() {
        auto staged = m_shared.engine_inbox.take_settings();
        if (!staged)
            return;
        m_shared.toggle_mode = staged->config.talk_mode == "toggle";
        m_shared.cue_sounds = staged->config.cue_sounds;
        if (staged->answer_when_applied)
            post_settings_saved_notice(m_shared, staged->request_id, staged->config);
    }

    template <class T> std::vector<T> fresh(const std::vector<T> &all, std::size_t &seen) {
        std::vector<T> items(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return items;
    }

    void report_calls() {
        for (const auto event : m_ports.events.take_events()) {
            std::cout << "@event " << event_name(event) << "\n";
            if (event == UiEvent::SettingsReady)
                m_pump.page_reported_ready();
        }
        for (const auto &argument : fresh(m_ports.opener.opened(), m_seen.opened))
            std::cout << "@open " << json_quoted(argument) << "\n";
        for (const auto &text : fresh(m_ports.clipboard.texts(), m_seen.clipboard))
            std::cout << "@clipboard " << json_quoted(text) << "\n";
        for (const auto &start : fresh(m_ports.meetings.starts, m_seen.meeting_starts))
            std::cout << "@meeting start " << json_quoted(start.title) << "\n";
        for (const auto &import : fresh(m_ports.meetings.imports, m_seen.meeting_imports))
            std::cout << "@meeting import " << json_quoted(import.title) << "\n";
        for (const auto &request : fresh(m_ports.meetings.requests, m_seen.meeting_requests))
            std::cout << "@meeting " << request << "\n";
        for (const auto &dialog : fresh(m_export_picker.opened, m_seen.export_dialogs))
            std::cout << "@export-dialog " << json_quoted(dialog.default_name) << "\n";
        for (; m_seen.checks < m_ports.updates.checks; ++m_seen.checks)
            std::cout << "@update check\n";
        for (const auto &job : fresh(m_ports.updates.installs, m_seen.installs))
            std::cout << "@update install " << json_quoted(job.version) << "\n";
        for (const auto &pane : fresh(m_ports.permissions.calls, m_seen.permissions))
            std::cout << "@permission " << pane << "\n";
        for (; m_seen.removals < m_ports.shutdown.removals; ++m_seen.removals)
            std::cout << "@shutdown remove-data\n";
    }

    fs::path m_root;
    SharedSettings m_settings;
    AppShared m_shared;
    testing::FakeLaunchAtLogin m_launch;
    testing::FakePagePorts m_ports;
    testing::RecordingScriptSink m_page;
    // Busy is the app's meeting flag, as in the program (m_shared outlives the handle's use).
    std::shared_ptr<meetings::MeetingServiceHandle> m_meeting_handle =
        std::make_shared<meetings::MeetingServiceHandle>(
            std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &m_shared.meeting_active));
    ScriptedExportPicker m_export_picker;
    std::unique_ptr<CountingMeetingPort> m_real_meetings;
    WorkerThread m_meeting_service;
    testing::RecordingScriptSink m_review_page;
    ConfigSaveContext m_save_context;
    std::pair<Sender<ConfigSaveRequest>, Receiver<ConfigSaveRequest>> m_channel;
    webui::MeetingPort &m_meetings;
    IpcContext m_intake;
    PagePump m_pump;
    // Whether the simulated desktop shows the tray item.
    std::atomic<bool> m_tray{true};
    struct {
        std::size_t opened = 0, clipboard = 0, meeting_starts = 0, meeting_imports = 0,
                    meeting_requests = 0, installs = 0, permissions = 0, export_dialogs = 0;
        int checks = 0, removals = 0;
    } m_seen;
};

} // namespace

int main(int argc, char **argv) {
    fs::path root;
    bool temporary = false;
    if (argc > 1) {
        root = argv[1];
    } else {
        std::string pattern = (fs::temp_directory_path() / "quillsong-host-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "could not make a temporary data root\n";
            return 1;
        }
        root = pattern;
        temporary = true;
    }
    std::error_code ignored;
    fs::create_directories(root, ignored);
    if (!fs::exists(settings_path_in(root))) {
        Config first_run_done;
        first_run_done.language = "en";
        first_run_done.onboarded = true;
        if (auto text = serialize_settings(first_run_done, SettingsRendering::File))
            replace_file(settings_path_in(root), *text);
    }
    auto loaded = load_startup_settings(root);
    if (!loaded) {
        std::cerr << "startup settings: " << loaded.error() << "\n";
        return 1;
    }
    {
        Simulator simulator(root, *loaded);
        std::string text;
        while (std::getline(std::cin, text))
            simulator.line(text);
    }
    if (temporary)
        fs::remove_all(root, ignored);
    return 0;
}
