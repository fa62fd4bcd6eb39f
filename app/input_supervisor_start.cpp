/*
 * Wraps a listener factory in a starter that spawns the supervisor thread. The thread's closures
 * hold copies of what they need from the start data and never refer back to it.
 */
#include "app/input_supervisor_start.h"

#include "platform/hotkey_supervisor.h"

#include <utility>

namespace quillsong {

WorkerStarter input_supervisor_starter(ListenerFactory make_listener) {
    return
        [make_listener = std::move(make_listener)](WorkerStart &start) -> IoResult<WorkerThread> {
            const hotkey::ListenerContext context{start.bindings, start.capture, start.diagnostics,
                                                  start.ready};
            hotkey::SupervisorOptions options;
            options.ready = start.ready;
            options.listener_ready = start.listener_ready;
            options.status_notice = start.status_notice;
            // Copied, not moved: the supervisor may call this for run after run, and the starter
            // keeps its own factory for another call.
            options.make_listener = [make_listener, context, listener_ready = start.listener_ready,
                                     notice = start.status_notice] {
                return make_listener(context, listener_ready, notice);
            };
            // The closure is mutable so that its one run can move the options and the sender on
            // into the supervisor; the stop handle is passed as it is.
            return spawn_thread(std::string(INPUT_SUPERVISOR_THREAD_NAME),
                                [options = std::move(options), sender = start.bus_sender,
                                 stop = start.listener_stop]() mutable {
                                    hotkey::input_listener_supervisor(stop, std::move(options),
                                                                      std::move(sender));
                                });
        };
}

} // namespace quillsong
