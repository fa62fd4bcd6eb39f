/*
 * Recognises a meeting from the front application's identifier and window title, and decides when
 * a reminder for it may be shown. Titles are normalised first, then matched against ordered
 * substring rules, one set for browsers and one for native programs. A pass that is due reads the
 * front application under the settings lock and hands the result to consider. There a single
 * candidate must stay in front for the dwell time, and a short history keeps a source quiet after
 * it has fired. Losing the meeting, or any condition that forbids reminders, drops the candidate,
 * so its dwell starts again from zero.
 */
#include "app/meetings/meeting_reminder.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "meeting/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace quillsong::meetings {

namespace {

// The two outside names the rules look for.
constexpr std::string_view google_meet_host = "meet.google.com";
constexpr std::string_view zoom_domain = "zoom.us";

// Compared with the end of the lower-cased identifier, so entries must be lower-case and text in
// front of the program name does no harm.
constexpr std::array<std::string_view, 11> browser_identifiers = {"com.google.chrome",
                                                                  "com.brave.browser",
                                                                  "com.microsoft.edgemac",
                                                                  "org.mozilla.firefox",
                                                                  "company.thebrowser.browser",
                                                                  "chrome.exe",
                                                                  "msedge.exe",
                                                                  "firefox.exe",
                                                                  "brave.exe",
                                                                  "vivaldi.exe",
                                                                  "arc.exe"};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return contains(text, part); });
}

// The title as the rules read it: trimmed, lower-cased, en and em dashes as "-".
std::string rule_title(std::string_view title) {
    // The loop walks the lowered copy, not title, because lower-casing can change byte lengths and
    // positions.
    std::string lowered = meeting::lower_case(unicode::trim(title));
    std::string out;
    for (std::size_t pos = 0; pos < lowered.size();) {
        const auto [c, length] = unicode::decode(lowered, pos);
        // Lets one pattern cover all three dashes: "Meet – Standup" becomes "meet - standup",
        // which the "meet - " rule in web_meeting finds.
        if (c == U'\u2013' || c == U'\u2014')
            out.push_back('-');
        else
            out.append(lowered, pos, length);
        pos += length;
    }
    return out;
}

// The display name without control characters, at most 48 characters, trimmed; "Browser" when
// nothing is left.
std::string app_label(std::string_view name) {
    std::string kept;
    // Counts kept characters, not bytes: 48 three-byte characters make a label of 144 bytes.
    // Dropped control characters do not use up the limit.
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < name.size() && characters < 48;) {
        const auto [c, length] = unicode::decode(name, pos);
        // Covers the ASCII controls, DEL and the C1 range, so a window name cannot bring line
        // breaks into the label.
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (!control) {
            kept.append(name, pos, length);
            ++characters;
        }
        pos += length;
    }
    // Trimming after the cut also removes a space that the 48-character limit left at the end.
    const auto trimmed = unicode::trim(kept);
    return trimmed.empty() ? std::string("Browser") : std::string(trimmed);
}

// Both views point at string literals, so a Service can be returned and copied freely. The key
// goes into app_key, the name into the texts shown.
struct Service {
    std::string_view key;
    std::string_view name;
};

// Expects a title from rule_title, since the patterns are lower-case. The first matching rule
// wins, so a title naming two services gets the earlier one.
std::optional<Service> web_meeting(std::string_view title) {
    const bool meeting_word = contains_any(title, {"meeting", "call", "会议", "通话"});
    if (contains(title, google_meet_host) || contains_any(title, {"google meet", "meet - "}))
        return Service{"google-meet", "Google Meet"};
    if (contains_any(title, {"zoom meeting", "zoom webinar"}))
        return Service{"zoom", "Zoom"};
    // The leading dot asks for a subdomain: "us02web.zoom.us" matches, a bare "zoom.us" does not.
    if (contains(title, fmt::format(".{}", zoom_domain)))
        return Service{"zoom", "Zoom"};
    // The product name alone is not enough: "chat | microsoft teams" gives nothing, "weekly call |
    // microsoft teams" gives Teams. The phrase "teams meeting" brings its own meeting word.
    if (contains_any(title, {"microsoft teams", "teams meeting"}) && meeting_word)
        return Service{"teams", "Microsoft Teams"};
    if (contains(title, "webex") &&
        contains_any(title, {"meeting", "webinar", "call", "会议", "通话"}))
        return Service{"webex", "Webex"};
    return std::nullopt;
}

// Program and title must both match, because these programs also run without a meeting: "zoom.exe"
// titled "settings" gives nothing, titled "zoom meeting" it gives Zoom. The .exe names are
// compared whole, the other identifiers as substrings.
std::optional<Service> native_meeting(std::string_view id, std::string_view title) {
    if ((id == "zoom.exe" || contains(id, zoom_domain) || contains(id, "zoom.xos")) &&
        contains_any(title, {"meeting", "webinar", "会议", "研讨会"}))
        return Service{"zoom", "Zoom"};
    if ((id == "ms-teams.exe" || id == "teams.exe" || contains(id, "microsoft.teams")) &&
        contains_any(title, {"meeting", "call", "会议", "通话"}))
        return Service{"teams", "Microsoft Teams"};
    if ((id == "slack.exe" || contains(id, "tinyspeck.slackmacgap")) &&
        contains_any(title, {"huddle", "会议", "通话"}))
        return Service{"slack", "Slack Huddle"};
    if ((contains(id, "webex") || id == "ciscocollabhost.exe") &&
        contains_any(title, {"meeting", "webinar", "call", "会议", "通话"}))
        return Service{"webex", "Webex"};
    return std::nullopt;
}

} // namespace

// app_key goes out in exactly the form consider compares with the ignored list.
nlohmann::json reminder_json(const MeetingReminder &reminder) {
    return nlohmann::json{{"app_key", reminder.app_key},
                          {"app_name", reminder.app_name},
                          {"suggested_title", reminder.suggested_title}};
}

// With key "chrome.exe", name "Google Chrome" and title "Meet – Standup", the result is app_key
// "browser:chrome.exe:google-meet", app_name "Google Meet (Google Chrome)" and suggested_title
// "Google Meet meeting".
std::optional<MeetingReminder> detect_meeting(const ForegroundApp &app) {
    const std::string id = ascii::lower(unicode::trim(app.key));
    const std::string title = rule_title(app.window_title);
    if (id.empty() || title.empty())
        return std::nullopt;
    const bool browser = std::any_of(browser_identifiers.begin(), browser_identifiers.end(),
                                     [&](std::string_view b) { return id.ends_with(b); });
    // A browser is settled by the web rules alone and never falls through to the native ones.
    if (browser) {
        const auto service = web_meeting(title);
        if (!service)
            return std::nullopt;
        // The key holds no window title, so two calls on one service in one browser share a quiet
        // time. Ignored entries are compared with it exactly, so a change of format would stop
        // stored ones from matching.
        return MeetingReminder{fmt::format("browser:{}:{}", id, service->key),
                               fmt::format("{} ({})", service->name, app_label(app.name)),
                               fmt::format("{} meeting", service->name)};
    }
    const auto service = native_meeting(id, title);
    if (!service)
        return std::nullopt;
    return MeetingReminder{fmt::format("app:{}:{}", id, service->key), std::string(service->name),
                           fmt::format("{} meeting", service->name)};
}

std::uint64_t MeetingReminderProbe::elapsed_ms(std::chrono::steady_clock::time_point now) const {
    // A negative difference would turn into a huge unsigned number and look like a finished dwell.
    if (now < m_created)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_created).count();
    return static_cast<std::uint64_t>(ms);
}

// m_first_seen_ms keeps its old value after a reset, so it means something only while a key is
// set.
std::optional<std::pair<std::string, std::uint64_t>> MeetingReminderProbe::candidate() const {
    if (!m_candidate_key)
        return std::nullopt;
    return std::pair{*m_candidate_key, m_first_seen_ms};
}

std::optional<MeetingReminder>
MeetingReminderProbe::on_pass(std::chrono::steady_clock::time_point now, SharedSettings &settings,
                              const ReminderContext &context) {
    if (now < m_next_probe)
        return std::nullopt;
    // Set before the lock is tried, so a busy lock costs a whole interval instead of a retry on
    // the next pass. Counting from now keeps late passes from causing a burst of probes.
    m_next_probe = now + reminder_probe_interval;
    const auto now_ms = elapsed_ms(now);
    std::optional<MeetingReminder> fired;
    // The settings lock is only tried: the main thread never waits for the settings-save worker.
    (void)settings.try_with_lock([&](const Config &config) {
        if (!config.smart_meeting_reminders || !config.onboarded || context.teach_capsule ||
            !context.model_loaded) {
            m_candidate_key.reset();
            return;
        }
        // Read only after the checks above, so the front window is not queried while reminders are
        // off.
        const auto app = foreground_application(m_source);
        const auto detected = app ? detect_meeting(*app) : std::nullopt;
        fired = consider(detected, config.ignored_meeting_apps, context.meeting_active, now_ms);
    });
    return fired;
}

std::optional<MeetingReminder>
MeetingReminderProbe::consider(std::optional<MeetingReminder> detected,
                               const std::vector<std::string> &ignored, bool meeting_active,
                               std::uint64_t now_ms) {
    if (meeting_active || !detected) {
        m_candidate_key.reset();
        return std::nullopt;
    }
    if (std::find(ignored.begin(), ignored.end(), detected->app_key) != ignored.end()) {
        m_candidate_key.reset();
        return std::nullopt;
    }
    std::erase_if(m_history, [&](const Reminded &entry) {
        // An entry dated now or later counts as age 0, which avoids unsigned underflow.
        const auto age = now_ms > entry.reminded_ms ? now_ms - entry.reminded_ms : 0;
        return age >= reminder_quiet_ms;
    });
    // A new key only starts the watch. First seen at 4000 ms, it is still held back at 22000
    // (18000 passed) and fires at 24000 (20000 passed). An empty candidate also counts as
    // different.
    if (m_candidate_key != detected->app_key) {
        m_candidate_key = detected->app_key;
        m_first_seen_ms = now_ms;
        return std::nullopt;
    }
    const bool reminded = std::any_of(m_history.begin(), m_history.end(), [&](const Reminded &e) {
        return e.app_key == detected->app_key;
    });
    // A reminded source stays the candidate. If it is still in front when its history entry
    // expires, it fires again at once, without a new dwell.
    if (now_ms - m_first_seen_ms < reminder_dwell_ms || reminded)
        return std::nullopt;
    // Entries are appended in time order, so the front is the oldest. A source dropped here can
    // fire again before its quiet time is over.
    if (m_history.size() >= reminder_history_limit)
        m_history.pop_front();
    m_history.push_back({detected->app_key, now_ms});
    return detected;
}

} // namespace quillsong::meetings
