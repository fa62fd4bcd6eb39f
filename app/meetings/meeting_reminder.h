#pragma once

// The meeting reminder: when a known meeting program, or a web meeting in a browser, stays in
// front for 20 seconds, the main page is asked to offer a recording. One source is offered at
// most once in two hours; the last 32 reminders are remembered. The reminder runs inside the
// event loop's handler: it owns no thread or timer, and looks at the front window about every
// two seconds.
//
// Thread contract: MeetingReminderProbe is used on the main thread only. detect_meeting is a
// pure function.

#include "app/app_shared.h"
#include "platform/foreground.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::meetings {

inline constexpr std::uint64_t reminder_dwell_ms = 20000;
inline constexpr std::uint64_t reminder_quiet_ms = 7200000;
inline constexpr std::size_t reminder_history_limit = 32;
inline constexpr std::chrono::seconds reminder_probe_interval{2};

struct MeetingReminder {
    std::string app_key;
    std::string app_name;
    std::string suggested_title;
    bool operator==(const MeetingReminder &) const = default;
};

nlohmann::json reminder_json(const MeetingReminder &reminder);

// The meeting the front application shows, if it is one the reminder knows.
std::optional<MeetingReminder> detect_meeting(const ForegroundApp &app);

// What the probe needs besides the settings.
struct ReminderContext {
    // The main window is shown as the teach capsule.
    bool teach_capsule = false;
    bool model_loaded = false;
    // A meeting records or imports.
    bool meeting_active = false;
};

class MeetingReminderProbe {
public:
    MeetingReminderProbe(ForegroundSource &source, std::chrono::steady_clock::time_point created)
        : m_source(source), m_created(created), m_next_probe(created + reminder_probe_interval) {}

    // Runs on every pass of the handler; probes when its time has come. Returns the reminder to
    // show when one fires. A busy settings lock skips the probe without changing anything.
    std::optional<MeetingReminder> on_pass(std::chrono::steady_clock::time_point now,
                                           SharedSettings &settings,
                                           const ReminderContext &context);

    // The candidate under watch (key and first sighting) and the history, for tests.
    std::optional<std::pair<std::string, std::uint64_t>> candidate() const;
    std::size_t history_size() const { return m_history.size(); }

private:
    struct Reminded {
        std::string app_key;
        std::uint64_t reminded_ms = 0;
    };

    std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point now) const;
    std::optional<MeetingReminder> consider(std::optional<MeetingReminder> detected,
                                            const std::vector<std::string> &ignored,
                                            bool meeting_active, std::uint64_t now_ms);

    ForegroundSource &m_source;
    std::chrono::steady_clock::time_point m_created;
    std::chrono::steady_clock::time_point m_next_probe;
    std::optional<std::string> m_candidate_key;
    std::uint64_t m_first_seen_ms = 0;
    std::deque<Reminded> m_history;
};

} // namespace quillsong::meetings
