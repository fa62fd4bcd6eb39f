#pragma once

#include "platform/permissions.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

// Permission readings from a script: each reading takes the next scripted value of its kind and
// keeps the last one once the script is used up. Records the requests and the panes opened.
// The readings may be changed from another thread while a watcher reads.
class FakePermissionProbes final : public PermissionProbes {
public:
    bool accessibility_trusted(bool prompt) override {
        std::lock_guard lock(m_mutex);
        if (prompt)
            calls.push_back("accessibility prompt");
        return next(accessibility);
    }
    bool input_monitoring_granted() override {
        std::lock_guard lock(m_mutex);
        return next(input_monitoring);
    }
    void request_input_monitoring() override {
        std::lock_guard lock(m_mutex);
        calls.push_back("request input monitoring");
    }
    std::optional<MicrophoneStatus> microphone_status() override {
        std::lock_guard lock(m_mutex);
        return next(microphone);
    }
    void request_microphone(std::function<void(bool)> done) override {
        {
            std::lock_guard lock(m_mutex);
            calls.push_back("request microphone");
        }
        done(microphone_answer);
    }
    void open_pane(PrivacyPane pane) override {
        std::lock_guard lock(m_mutex);
        calls.push_back(pane == PrivacyPane::Accessibility     ? "pane accessibility"
                        : pane == PrivacyPane::InputMonitoring ? "pane input monitoring"
                                                               : "pane microphone");
    }

    // Keeps changed until the handle is released; tell_change calls it.
    std::shared_ptr<void> watch_changes(std::function<void()> changed) override {
        std::lock_guard lock(m_mutex);
        m_changed = std::make_shared<std::function<void()>>(std::move(changed));
        return m_changed;
    }
    // What the desktop does on a change: calls the watcher's callback, if one is still held.
    // False when nobody watches.
    bool tell_change() {
        std::shared_ptr<std::function<void()>> changed;
        {
            std::lock_guard lock(m_mutex);
            if (m_changed.use_count() > 1)
                changed = m_changed;
        }
        if (!changed)
            return false;
        (*changed)();
        return true;
    }

    // Sets every later reading of all three at once.
    void grant_all(bool granted) {
        std::lock_guard lock(m_mutex);
        accessibility = {granted};
        input_monitoring = {granted};
        microphone = {granted ? std::optional(MicrophoneStatus::Authorized)
                              : std::optional(MicrophoneStatus::Denied)};
    }
    // Sets every later microphone reading (nothing: the sound server does not answer).
    void set_microphone(std::optional<MicrophoneStatus> status) {
        std::lock_guard lock(m_mutex);
        microphone = {status};
    }
    std::vector<std::string> recorded_calls() {
        std::lock_guard lock(m_mutex);
        return calls;
    }

    std::deque<bool> accessibility{true};
    std::deque<bool> input_monitoring{true};
    std::deque<std::optional<MicrophoneStatus>> microphone{MicrophoneStatus::Authorized};
    bool microphone_answer = true;
    std::vector<std::string> calls;

private:
    template <class T> static T next(std::deque<T> &script) {
        T value = script.front();
        if (script.size() > 1)
            script.pop_front();
        return value;
    }

    std::mutex m_mutex;
    std::shared_ptr<std::function<void()>> m_changed;
};

} // namespace quillsong::testing
