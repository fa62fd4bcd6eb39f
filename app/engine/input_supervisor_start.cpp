/*
 * Starts the supervisor thread and gives it a closure that builds another listener from the same
 * setup at each call.
 */
#include "app/engine/input_supervisor_start.h"

#include "platform/hotkey/hotkey_supervisor.h"

#include <utility>

namespace quillsong {

WorkerStarter input_supervisor_starter() {
    return [](WorkerStart &start) -> IoResult<WorkerThread> {
        if (!start.backends)
            return fail(IoError::with_message(IoErrorKind::InvalidInput,
                                              "no platform backends to build the listener from"));
        const HotkeyListenerSetup setup{
            hotkey::ListenerContext{start.bindings, start.capture, start.diagnostics, start.ready},
            start.listener_ready, start.status_notice, start.held_elsewhere};
        hotkey::SupervisorOptions options;
        options.ready = start.ready;
        options.listener_ready = start.listener_ready;
        options.status_notice = start.status_notice;
        // Owns copies of the factory pointer and the setup, because listeners are still made after
        // the start record has gone.
        options.make_listener = [backends = start.backends, setup] {
            return backends->make_hotkey_listener(setup);
        };
        // Mutable so that the body can move its options and sender into the supervisor; it can
        // therefore run only once.
        return spawn_thread(
            std::string(input_supervisor_thread_name),
            [options = std::move(options), sender = start.bus_sender, stop = start.stop]() mutable {
                hotkey::input_listener_supervisor(stop, std::move(options), std::move(sender));
            });
    };
}

} // namespace quillsong
