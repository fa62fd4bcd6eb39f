#pragma once

// The one rendezvous between the settings page, which asks for the next pressed control to bind,
// and the two parties that may answer: the input listener (keys, thumb buttons, HID controls
// anywhere in the system) and the page itself (keys that reach its window).
//
// At most one capture is open, for one target (the page's name for the action, passed through
// unchanged) and until a deadline. A final answer closes it; an offer ("typing_key",
// "unsupported") tells the page what was pressed, pushes the deadline out (never past 180 s after
// opening) and leaves it open. Results queue as (target, answer) pairs until the UI thread takes
// them. Answers:
//   ""             cancelled (Escape, or replaced by a capture for another target)   final
//   "timeout"      the deadline passed                                               final
//   "mouse_x1/x2"  a thumb mouse button                                              final
//   "key:" name    a key of the key table (from the listener) or the page's table    final
//   "trigger:" {}  a HID control with its device selector                            final
//   "typing_key"   a key that types text                                             offer
//   "unsupported"  a control that cannot be bound                                    offer
//
// Thread contract: every operation may be called from any thread; all state is under one mutex,
// held briefly, and each operation first closes a capture whose deadline has passed. Nothing here
// waits for anything else, except wait_for_arrival, which waits for the others.

#include "core/trigger.h"
#include "platform/hotkey/hook_diagnostics.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace quillsong::hotkey {

inline constexpr std::chrono::seconds capture_ceiling{180};

enum class Usable { No, Yes };

struct CaptureResult {
    std::string target;
    std::string answer;
    bool operator==(const CaptureResult &) const = default;
};

class CaptureShared {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Diagnostics may be null (nothing is emitted); the clock is for tests.
    explicit CaptureShared(std::shared_ptr<HookDiagnostics> diagnostics = nullptr,
                           Clock clock = std::chrono::steady_clock::now);

    // Opens a capture for target, or re-arms the one already open for it. One open for another
    // target is cancelled first (it gets the empty answer).
    void start_for(const std::string &target, std::chrono::milliseconds timeout);
    // The page saw a key with this key code ("F13", "KeyA", "Escape").
    void answer_from_page(std::string_view code);

    bool has_result();
    std::optional<CaptureResult> take_result();
    // How many times the queue of results went from empty to holding one. Waits until that
    // count differs from seen, or stop is requested, and returns it. An open capture whose
    // deadline passes during the wait queues its "timeout" as it would for any caller. With
    // nothing open and nothing queued, it waits without waking.
    std::uint64_t wait_for_arrival(std::uint64_t seen, std::stop_token stop);

    bool is_capturing();
    // A final answer; false (and dropped) when no capture is open.
    bool answer(std::string answer);
    // A tentative answer; ignored when no capture is open.
    void offer(std::string answer);
    // answer() when usable, else offer() and false.
    bool submit(std::string answer, Usable usable);

private:
    struct State {
        std::deque<CaptureResult> results;
        std::optional<std::string> pending;
        std::optional<std::string> last_offer;
        std::chrono::milliseconds timeout{0};
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::optional<std::chrono::steady_clock::time_point> opened_at;
        std::uint64_t generation = 0;
        std::uint64_t arrivals = 0;
    };

    void expire(State &state);
    void queue_result(State &state, CaptureResult result);
    bool answer_locked(State &state, std::string answer);
    void offer_locked(State &state, std::string answer);
    void emit(const HookDiagnostic &diagnostic);

    std::shared_ptr<HookDiagnostics> m_diagnostics;
    Clock m_clock;
    std::mutex m_mutex;
    // Notified whenever a result is queued or the deadline changes.
    std::condition_variable_any m_changed;
    State m_state;
};

// "trigger:" followed by the trigger's compact JSON form.
std::string serialized_capture_code(const Trigger &trigger);

} // namespace quillsong::hotkey
