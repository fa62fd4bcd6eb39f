/*
 * Keeps an input listener running by building a new one for each pass, so no listener state
 * carries over from a failed run. The loop ends only through its stop checks or a refused send; a
 * listener that returns without an error counts as a failure too.
 */
#include "platform/hotkey/hotkey_supervisor.h"

#include "core/log.h"
#include "core/thread.h"

#include <algorithm>

namespace quillsong::hotkey {

namespace {

constexpr std::string_view log_target = "quillsong_platform::hotkey_supervisor";

void clear_flags(const SupervisorOptions &options) {
    options.listener_ready->store(false);
    options.ready->store(false);
}

// Runs one listener until it ends.
QResult<void> run_once(const SupervisorOptions &options, std::stop_token stop,
                       const TriggerEventSender &sender) {
    // The listener is destroyed on return, before the supervisor clears the flags, so a value its
    // destructor stores there does not survive.
    auto listener = options.make_listener();
    return listener->run(sender, std::move(stop));
}

} // namespace

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
    return !wait_for_stop(std::move(stop), duration);
}

void input_listener_supervisor(std::stop_token stop, SupervisorOptions options,
                               TriggerEventSender sender) {
    if (!options.sleep)
        options.sleep = sleep_unless_stopped;
    const SupervisorTiming &timing = options.timing;
    clear_flags(options);
    auto delay = timing.first_delay;
    for (;;) {
        const auto started = options.now();
        const auto outcome = run_once(options, stop, sender);
        const std::string text =
            outcome ? std::string("input listener exited unexpectedly") : outcome.error().display();
        clear_flags(options);
        // Checked before reporting, so a requested stop leaves no error log or notice.
        if (stop.stop_requested())
            return;
        log::error(log_target, "hotkey listener stopped: {}", text);
        options.status_notice(fmt::format(
            "Input controls stopped working; Quillsong will retry automatically: {}", text));
        if (!sender.try_send(TriggerEvent::force_stop()))
            return;
        // Resetting before the wait makes it apply to this very failure. With the default timing,
        // short runs wait 250, 500, 1000 ms and so on up to 16000, then 30000, because 32000 is
        // capped.
        if (options.now() - started >= timing.healthy_run)
            delay = timing.first_delay;
        if (!options.sleep(stop, delay))
            return;
        delay = std::min(delay * 2, timing.max_delay);
    }
}

} // namespace quillsong::hotkey
