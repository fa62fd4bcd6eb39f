#pragma once

// The engine worker's inbox: the commands other threads post to the engine worker, beside the
// trigger events it takes from the trigger bus. It holds the newest accepted settings save, a
// request to prepare the speech model again, and the meeting segments waiting to be transcribed
// (each with its one-slot reply). Posting wakes the worker at once: it waits on the trigger bus,
// and the inbox ends that wait through the bus's waker.
//
// Thread contract: every member may be called from any thread; the take_ and put_back_ members
// are meant for the engine worker alone. The inbox's own lock is held only to move a command in
// or out, never across a wake-up or any other work; it may be taken under the runtime state's
// lock (the settings-save worker posts with it held) and no other lock is ever taken under it.
// Posting never waits for the worker.

#include "app/engine/meeting_segment.h"
#include "core/channel.h"
#include "core/config.h"
#include "core/guarded.h"
#include "core/trigger_bus.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>

namespace quillsong {

// An accepted save, waiting for the engine worker to apply it.
struct StagedSettings {
    Config config;
    std::uint64_t config_generation = 0;
    // The page request to answer once the settings were applied or rolled back; absent when the
    // save awaits no per-request answer.
    std::optional<std::uint64_t> request_id;
    // False for settings adopted from a file edited outside the application: the page was
    // answered already, when its save was refused.
    bool answer_when_applied = true;
};

// Keeps the newer of a parked save and staged: with no parked save, staged is parked; a parked
// save of the same or a later generation stays and staged is dropped.
void park_newer_settings_snapshot(std::optional<StagedSettings> &slot, StagedSettings staged);

class EngineInbox {
public:
    // Hands the worker an accepted save. Only the newest waits: an older one not yet taken is
    // replaced, and a save older than the one waiting is dropped.
    void post_settings(StagedSettings staged);
    // Asks the worker to prepare a speech model that failed again, when it next can.
    void request_model_reload();
    // Has the worker look again at the flags its readiness reads (a meeting starting or ending):
    // at rest it runs no tick that would notice.
    void wake();
    // Queues a meeting segment; Full when meeting_segment_queue_capacity wait already, and
    // Disconnected once the worker has ended. The request is handed back in both cases.
    std::expected<void, TrySendError<MeetingSegmentRequest>>
    post_segment(MeetingSegmentRequest request);

    // Worker side. The worker attaches the waker of the bus it waits on when it starts; commands
    // posted before that wait for its first look.
    void attach(TriggerBusWaker waker);
    std::optional<StagedSettings> take_settings();
    // Returns a save the worker cannot apply yet, without waking it: it looks again on a later
    // pass. A newer save posted meanwhile stays instead.
    void put_back_settings(StagedSettings staged);
    bool take_model_reload();
    std::optional<MeetingSegmentRequest> take_segment();
    // The worker has ended: waiting segments are dropped unanswered (their requesters see the
    // reply close) and later ones are refused.
    void close();

private:
    struct State {
        std::optional<StagedSettings> settings;
        bool model_reload = false;
        std::deque<MeetingSegmentRequest> segments;
        bool closed = false;
        TriggerBusWaker waker;
    };

    // Runs change under the lock, then wakes the worker outside it.
    template <class Fn> auto post(Fn &&change);

    Guarded<State> m_state;
};

} // namespace quillsong
