#pragma once

// In-memory stand-ins for the ports of the page protocol: each records what it was asked and
// answers as the test scripts it.

#include "app/ui_proxy.h"
#include "app/webui/page_ports.h"
#include "core/thread.h"
#include "platform/hotkey/capture.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::testing {

// Records every script. While failing, the page is gone (evaluate is false). A script that calls
// the function named by throwing_call ("window.quillsongInit") throws in the page: its failure
// is held until report_failures(), as a real page reports it on a later turn of the main loop.
class RecordingScriptSink final : public webui::ScriptSink {
public:
    using ScriptSink::evaluate;
    bool evaluate(std::string_view script, Failed failed) override {
        scripts.emplace_back(script);
        if (failing)
            return false;
        if (!throwing_call.empty() && script.starts_with(throwing_call + "(") && failed)
            held_failures.push_back(std::move(failed));
        return true;
    }
    // The scripts evaluated since the last call.
    std::vector<std::string> take() { return std::exchange(scripts, {}); }
    // Reports the held failures; how many there were.
    std::size_t report_failures() {
        auto held = std::exchange(held_failures, {});
        for (auto &failed : held)
            failed("TypeError: the page threw");
        return held.size();
    }

    std::vector<std::string> scripts;
    bool failing = false;
    std::string throwing_call;
    std::vector<Failed> held_failures;
};

class FakeMeetingPort final : public webui::MeetingPort {
public:
    QResult<void> start_live(const webui::LiveMeetingStart &start) override {
        starts.push_back(start);
        return outcome();
    }
    QResult<void> stop() override {
        requests.push_back("stop");
        return outcome();
    }
    QResult<void> import_file(const std::filesystem::path &path, std::string title,
                              std::string language) override {
        imports.push_back({path, std::move(title), std::move(language)});
        return outcome();
    }
    QResult<void> select(std::string_view id) override {
        requests.push_back("select " + std::string(id));
        return outcome();
    }
    QResult<void> remove(std::string_view id) override {
        requests.push_back("delete " + std::string(id));
        return outcome();
    }
    QResult<void> search(std::string query) override {
        requests.push_back("search " + query);
        return outcome();
    }
    QResult<void> page_request(std::string_view type, const nlohmann::json &message) override {
        requests.push_back(std::string(type) + " " + message.dump());
        return outcome();
    }
    bool active() const override { return is_active; }
    bool transcribing() const override { return is_transcribing; }
    std::uint64_t version() const override { return published_version; }
    nlohmann::json page_object() const override { return published; }

    struct Import {
        std::filesystem::path path;
        std::string title;
        std::string language;
    };

    std::vector<webui::LiveMeetingStart> starts;
    std::vector<Import> imports;
    std::vector<std::string> requests;
    // The refusal of every request while set.
    std::optional<std::string> refusal;
    bool is_active = false;
    bool is_transcribing = false;
    std::uint64_t published_version = 0;
    nlohmann::json published = nlohmann::json::object();

private:
    QResult<void> outcome() const {
        if (refusal)
            return fail(QuillsongError::message(*refusal));
        return {};
    }
};

class FakeAudioFilePicker final : public webui::AudioFilePicker {
public:
    void pick(std::move_only_function<void(std::optional<std::filesystem::path>)> done) override {
        ++opened;
        pending = std::move(done);
    }
    // Closes the open dialog with the user's choice (nothing: cancelled).
    void close(std::optional<std::filesystem::path> chosen) {
        auto done = std::exchange(pending, nullptr);
        if (done)
            done(std::move(chosen));
    }

    int opened = 0;
    std::move_only_function<void(std::optional<std::filesystem::path>)> pending;
};

class FakeUpdatePort final : public webui::UpdatePort {
public:
    QResult<webui::StartOutcome> start_manual_check() override {
        ++checks;
        return check_outcome;
    }
    QResult<webui::StartOutcome> start_install(webui::UpdateInstallJob job) override {
        installs.push_back(std::move(job));
        return install_outcome;
    }

    int checks = 0;
    std::vector<webui::UpdateInstallJob> installs;
    QResult<webui::StartOutcome> check_outcome = webui::StartOutcome::Started;
    QResult<webui::StartOutcome> install_outcome = webui::StartOutcome::Started;
};

class FakePermissionPort final : public webui::PermissionPort {
public:
    void ensure_microphone_access() override { calls.push_back("microphone"); }
    void open_privacy_pane(webui::PrivacyPane pane) override {
        calls.push_back(pane == webui::PrivacyPane::InputMonitoring ? "input_monitoring"
                                                                    : "accessibility");
    }
    std::vector<std::string> calls;
};

class FakeShutdownPort final : public webui::ShutdownPort {
public:
    void request_data_removal() override { ++removals; }
    int removals = 0;
};

// Called from page-request workers: every member is guarded.
class FakeClipboardWriter final : public webui::ClipboardWriter {
public:
    QResult<void> write_text(std::string_view text) override {
        std::lock_guard lock(m_mutex);
        m_texts.emplace_back(text);
        m_threads.push_back(current_thread_name());
        if (m_failure)
            return fail(QuillsongError::other(*m_failure));
        return {};
    }
    void fail_with(std::optional<std::string> failure) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(failure);
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    // The name of the thread each write came from.
    std::vector<std::string> threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    std::vector<std::string> m_threads;
    std::optional<std::string> m_failure;
};

class FakeOpener final : public webui::Opener {
public:
    QResult<void> open(std::string_view argument) override {
        std::lock_guard lock(m_mutex);
        m_opened.emplace_back(argument);
        if (failure)
            return fail(QuillsongError::other(*failure));
        return {};
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    std::optional<std::string> failure;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
};

class FakeMicrophoneList final : public webui::MicrophoneList {
public:
    std::vector<webui::MicrophoneChoice> list() override { return devices; }
    std::vector<webui::MicrophoneChoice> devices;
};

// Every port at once, for a test or a simulated host.
struct FakePagePorts {
    // The real door of the event loop: tests read what was posted with take_events.
    UiProxy events;
    hotkey::CaptureShared capture;
    FakeMeetingPort meetings;
    FakeAudioFilePicker file_picker;
    FakeUpdatePort updates;
    FakePermissionPort permissions;
    FakeShutdownPort shutdown;
    FakeClipboardWriter clipboard;
    FakeOpener opener;
    FakeMicrophoneList microphones;
};

} // namespace quillsong::testing
