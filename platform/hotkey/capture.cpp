/*
 * Keeps the one open capture and the queue of its results. start_for opens it, the listener or the
 * page answers through submit, answer or offer, and the consumer waits for an arrival and takes
 * the results. Public operations take the mutex and then call expire, so an overdue capture is
 * closed before anything else looks at it; expire, queue_result and the functions ending in
 * _locked expect the mutex to be held. No timer runs: a timeout is noticed by the next call or by
 * a thread in wait_for_arrival.
 */
#include "platform/hotkey/capture.h"

#include "core/key_names.h"
#include "core/log.h"
#include "core/trigger_json.h"

#include <algorithm>
#include <array>

namespace quillsong::hotkey {

namespace {

// Key codes of the page (the physical-key codes of its keyboard events) of keys that type text,
// besides the letters and digits.
constexpr std::array<std::string_view, 13> page_typing_codes = {
    "Enter",     "Comma",     "Slash",     "Quote",       "Minus",       "Equal",        "Period",
    "Backspace", "Semicolon", "Backslash", "NumpadEnter", "BracketLeft", "BracketRight",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N> &table, std::string_view code) {
    return std::find(table.begin(), table.end(), code) != table.end();
}

struct PageAnswer {
    std::string answer;
    Usable usable;
};

PageAnswer page_answer(std::string_view code) {
    // Escape is tested before the key table, so it always cancels, with an empty answer that
    // counts as final.
    if (code == "Escape")
        return {"", Usable::Yes};
    // Space, Tab and Backquote have names because a settings file may bind them, but they type
    // text.
    if (const KeyName *key = find_key_name(code)) {
        switch (key->capture) {
        case KeyCapture::Bindable:
            return {"key:" + std::string(code), Usable::Yes};
        case KeyCapture::TypesText:
            return {"typing_key", Usable::No};
        // Leaves the switch for the rules below, where the code ends as a typing key or as
        // unsupported.
        case KeyCapture::NotOffered:
            break;
        }
    }
    if (code.starts_with("Key") || code.starts_with("Digit") || contains(page_typing_codes, code))
        return {"typing_key", Usable::No};
    return {"unsupported", Usable::No};
}

} // namespace

CaptureShared::CaptureShared(std::shared_ptr<HookDiagnostics> diagnostics, Clock clock)
    : m_diagnostics(std::move(diagnostics)), m_clock(std::move(clock)) {}

// Reached with the mutex held, so a diagnostics sink must not call back into this object.
void CaptureShared::emit(const HookDiagnostic &diagnostic) {
    if (m_diagnostics)
        m_diagnostics->emit(diagnostic);
}

void CaptureShared::expire(State &state) {
    if (state.deadline && m_clock() >= *state.deadline) {
        // The exchange empties pending while reading it, so one capture can queue only one
        // timeout.
        if (auto target = std::exchange(state.pending, std::nullopt)) {
            emit(diagnostic::CaptureTimeout{});
            queue_result(state, {std::move(*target), "timeout"});
        }
        state.deadline.reset();
        state.opened_at.reset();
    }
}

void CaptureShared::queue_result(State &state, CaptureResult result) {
    // Counts only the step from empty to non-empty: a second result behind an untaken one leaves
    // the number alone. A consumer that waits on the count must therefore take results until none
    // is left.
    if (state.results.empty())
        ++state.arrivals;
    state.results.push_back(std::move(result));
    m_changed.notify_all();
}

void CaptureShared::start_for(const std::string &target, std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    State &state = m_state;
    // Must come before the re-arm test: an overdue capture for the same target first gets its
    // timeout, and a fresh one is then opened.
    expire(state);
    log::info(hotkey_log_target, "capture: opened for {} ({}s)", target,
              std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    const bool rearm = state.pending == target;
    if (state.pending && !rearm) {
        log::info(hotkey_log_target, "capture: cancelling the pending {} capture first",
                  *state.pending);
        queue_result(state, {*state.pending, ""});
    } else if (rearm) {
        log::info(hotkey_log_target, "capture: re-arming the pending {} capture", target);
    }
    state.pending = target;
    ++state.generation;
    state.timeout = timeout;
    const auto now = m_clock();
    // Re-arming also restarts the time from which the ceiling is counted.
    state.opened_at = now;
    state.deadline = now + timeout;
    // A re-armed capture remembers its last offer, so the same unusable key is not reported again.
    if (!rearm)
        state.last_offer.reset();
    m_changed.notify_all();
}

bool CaptureShared::answer_locked(State &state, std::string answer) {
    if (!state.pending)
        return false;
    emit(diagnostic::Answered{});
    queue_result(state, {std::move(*state.pending), std::move(answer)});
    // The move above leaves the optional engaged, so without this reset the capture would still
    // count as open.
    state.pending.reset();
    state.deadline.reset();
    state.opened_at.reset();
    return true;
}

void CaptureShared::offer_locked(State &state, std::string answer) {
    if (!state.pending)
        return;
    const auto now = m_clock();
    auto deadline = now + state.timeout;
    // With a 30 s timeout, an offer 170 s after opening would reach 200 s and is held to 180 s.
    if (state.opened_at)
        deadline = std::min(deadline, *state.opened_at + capture_ceiling);
    state.deadline = deadline;
    m_changed.notify_all();
    // A repeated offer, as from a held key, extends the deadline but queues nothing. Only the last
    // one is compared, so "typing_key", "unsupported", "typing_key" queues three results.
    if (state.last_offer == answer)
        return;
    state.last_offer = answer;
    emit(diagnostic::UnbindableControl{});
    queue_result(state, {*state.pending, std::move(answer)});
}

bool CaptureShared::answer(std::string answer) {
    std::lock_guard lock(m_mutex);
    expire(m_state);
    return answer_locked(m_state, std::move(answer));
}

void CaptureShared::offer(std::string answer) {
    std::lock_guard lock(m_mutex);
    expire(m_state);
    offer_locked(m_state, std::move(answer));
}

bool CaptureShared::submit(std::string answer, Usable usable) {
    std::lock_guard lock(m_mutex);
    expire(m_state);
    if (usable == Usable::Yes)
        return answer_locked(m_state, std::move(answer));
    offer_locked(m_state, std::move(answer));
    return false;
}

void CaptureShared::answer_from_page(std::string_view code) {
    auto [answer, usable] = page_answer(code);
    log::info(hotkey_log_target, "capture: page key {} -> {} (usable={})", code, answer,
              usable == Usable::Yes);
    (void)submit(std::move(answer), usable);
}

bool CaptureShared::has_result() {
    std::lock_guard lock(m_mutex);
    expire(m_state);
    return !m_state.results.empty();
}

std::optional<CaptureResult> CaptureShared::take_result() {
    std::lock_guard lock(m_mutex);
    expire(m_state);
    if (m_state.results.empty())
        return std::nullopt;
    CaptureResult result = std::move(m_state.results.front());
    m_state.results.pop_front();
    return result;
}

std::uint64_t CaptureShared::wait_for_arrival(std::uint64_t seen, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Runs on each round, since the wait may have ended because the deadline passed; the
        // timeout it queues can then change the count checked next.
        expire(m_state);
        if (m_state.arrivals != seen || stop.stop_requested())
            return m_state.arrivals;
        // Woken by an arrival, or by a new deadline (a capture opened, or an offer pushed it out).
        const auto deadline = m_state.deadline;
        // Comparing with the deadline read above matters because a thread sleeping towards an old
        // deadline must measure its wait anew once that moves.
        const auto changed = [&] {
            return m_state.arrivals != seen || m_state.deadline != deadline;
        };
        if (!deadline) {
            m_changed.wait(lock, stop, changed);
            continue;
        }
        // The deadline is on the capture's clock; the wait is measured on the real one.
        const auto left = *deadline - m_clock();
        // The clock may pass the deadline after expire has run; the zero floor makes that an
        // immediate return and another round.
        m_changed.wait_for(lock, stop, std::max(left, std::chrono::steady_clock::duration::zero()),
                           changed);
    }
}

bool CaptureShared::is_capturing() {
    std::lock_guard lock(m_mutex);
    expire(m_state);
    return m_state.pending.has_value();
}

std::string serialized_capture_code(const Trigger &trigger) {
    return "trigger:" + serialize_trigger_json(trigger);
}

} // namespace quillsong::hotkey
