#pragma once

#include "core/traits.h"
#include "core/trigger.h"
#include "testing/call_log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillsong::testing {

// A listener that plays a script of trigger events into the bus, the way the platform listener
// does from its input callbacks: a press that the bus refuses is passed through to the focused
// application (recorded in passed_through) instead of being swallowed. After the script it waits
// until stop is requested and then returns `result`.
//
// Thread contract: run() runs on the listener's own thread; the accessors may be called from any
// thread at any time.
class FakeHotkeyListener final : public HotkeyListener {
public:
    explicit FakeHotkeyListener(std::vector<TriggerEvent> script_events = {},
                                std::shared_ptr<CallLog> call_log = make_call_log())
        : script(std::move(script_events)), log(std::move(call_log)) {}

    QResult<void> run(TriggerEventSender sender, std::stop_token stop) override;

    // Events the bus accepted, in the order sent.
    std::vector<TriggerEvent> swallowed() const;
    // Presses the bus refused, which went on to the focused application.
    std::vector<TriggerEvent> passed_through() const;
    // Critical events the bus refused (only when its receiver is gone).
    std::vector<TriggerEvent> lost() const;

    // Set once the whole script has been sent, like the platform listener's readiness flag.
    std::atomic<bool> script_sent{false};

    // Set these before run() starts.
    std::vector<TriggerEvent> script;
    std::optional<QuillsongError> result;
    // Set while run() runs, as the platform listener sets it while its hook is installed.
    std::shared_ptr<std::atomic<bool>> listener_ready;
    // Receives "listener.run" and "listener.stop" (written before run() starts and after it
    // returns, so a test reads it only after joining the listener's thread).
    std::shared_ptr<CallLog> log;

private:
    mutable std::mutex m_mutex;
    std::vector<TriggerEvent> m_swallowed;
    std::vector<TriggerEvent> m_passed_through;
    std::vector<TriggerEvent> m_lost;
};

} // namespace quillsong::testing
