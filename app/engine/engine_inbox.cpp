/*
 * Moves commands between the posting threads and the engine worker through one locked state. Posts
 * share a helper that changes the state under the lock and wakes the worker afterwards, while the
 * worker's own calls take or return commands without a wake-up. Settings and reload requests
 * collapse into one pending item each, whereas segments queue in order up to a limit. Closing is
 * final: nothing here clears the closed flag.
 */
#include "app/engine/engine_inbox.h"

#include <utility>

namespace quillsong {

// Equal generations keep the parked save. If the worker took 5 and 6 was posted meanwhile, putting
// 5 back leaves 6 in place.
void park_newer_settings_snapshot(std::optional<StagedSettings> &slot, StagedSettings staged) {
    if (slot && slot->config_generation >= staged.config_generation)
        return;
    slot = std::move(staged);
}

// Copies the waker under the lock so that it can be used after release, even if it is replaced
// meanwhile. The result is held across the wake-up, so a change must return a value; those with
// nothing to report return true.
template <class Fn> auto EngineInbox::post(Fn &&change) {
    TriggerBusWaker waker;
    auto result = m_state.with_lock([&](State &state) {
        waker = state.waker;
        return std::forward<Fn>(change)(state);
    });
    waker.wake();
    return result;
}

void EngineInbox::post_settings(StagedSettings staged) {
    post([&](State &state) {
        park_newer_settings_snapshot(state.settings, std::move(staged));
        return true;
    });
}

void EngineInbox::request_model_reload() {
    post([](State &state) {
        state.model_reload = true;
        return true;
    });
}

void EngineInbox::wake() {
    post([](State &) { return true; });
}

std::expected<void, TrySendError<MeetingSegmentRequest>>
EngineInbox::post_segment(MeetingSegmentRequest request) {
    using Posted = std::expected<void, TrySendError<MeetingSegmentRequest>>;
    return post([&](State &state) -> Posted {
        // Tested before capacity, so a closed inbox reports Disconnected. The request is moved
        // only in the branch taken, which lets a refusal hand it back intact.
        if (state.closed)
            return std::unexpected(TrySendError<MeetingSegmentRequest>{
                TrySendErrorKind::Disconnected, std::move(request)});
        if (state.segments.size() >= meeting_segment_queue_capacity)
            return std::unexpected(
                TrySendError<MeetingSegmentRequest>{TrySendErrorKind::Full, std::move(request)});
        state.segments.push_back(std::move(request));
        return {};
    });
}

void EngineInbox::attach(TriggerBusWaker waker) {
    m_state.with_lock([&](State &state) { state.waker = std::move(waker); });
}

std::optional<StagedSettings> EngineInbox::take_settings() {
    // Exchange empties the slot; a plain move would leave the optional engaged with a moved-from
    // save.
    return m_state.with_lock(
        [](State &state) { return std::exchange(state.settings, std::nullopt); });
}

void EngineInbox::put_back_settings(StagedSettings staged) {
    m_state.with_lock(
        [&](State &state) { park_newer_settings_snapshot(state.settings, std::move(staged)); });
}

bool EngineInbox::take_model_reload() {
    // Reading and clearing in one step means several requests made before this call lead to one
    // reload.
    return m_state.with_lock([](State &state) { return std::exchange(state.model_reload, false); });
}

std::optional<MeetingSegmentRequest> EngineInbox::take_segment() {
    return m_state.with_lock([](State &state) -> std::optional<MeetingSegmentRequest> {
        if (state.segments.empty())
            return std::nullopt;
        MeetingSegmentRequest request = std::move(state.segments.front());
        state.segments.pop_front();
        return request;
    });
}

void EngineInbox::close() {
    // Dropped outside the lock: each drop closes a reply, which wakes its requester.
    std::deque<MeetingSegmentRequest> unserved;
    // Setting the flag and emptying the queue under one lock leaves no gap in which a segment
    // could be queued and then stranded.
    m_state.with_lock([&](State &state) {
        state.closed = true;
        state.waker = TriggerBusWaker{};
        unserved.swap(state.segments);
    });
}

} // namespace quillsong
