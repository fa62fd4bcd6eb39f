#include "app/meetings/meeting_reminder.h"
#include "testing/fake_foreground.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quillsong;
using namespace quillsong::meetings;
using namespace std::chrono_literals;
using quillsong::testing::FakeForegroundSource;

namespace {

// The front window as the X11 probe reports it: a known program gets the identifier its window
// class maps to, any other keeps its class as its name.
ForegroundWindow window(std::string_view window_class, std::string name, std::string title) {
    ForegroundWindow w;
    w.pid = 42;
    if (auto identifier = linux_application_identifier(window_class, window_class))
        w.identifier = std::string(*identifier);
    w.name = std::move(name);
    w.title = std::move(title);
    return w;
}

std::optional<MeetingReminder> detect(const ForegroundWindow &w) {
    FakeForegroundSource source;
    source.set(w);
    const auto app = foreground_application(source);
    return app ? detect_meeting(*app) : std::nullopt;
}

Config reminding_config() {
    Config config;
    config.smart_meeting_reminders = true;
    config.onboarded = true;
    return config;
}

// The probe over a fake front window, a fake clock (seconds since the handler was made) and the
// shared settings.
struct Rig {
    FakeForegroundSource source;
    SharedSettings settings{reminding_config()};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    MeetingReminderProbe probe{source, start};

    std::optional<MeetingReminder> at(std::chrono::milliseconds t,
                                      ReminderContext context = {false, true, false}) {
        return probe.on_pass(start + t, settings, context);
    }
    // Probes every two seconds from from to to (inclusive); the times it fired, in seconds.
    std::vector<std::int64_t> run(std::chrono::seconds from, std::chrono::seconds to,
                                  ReminderContext context = {false, true, false}) {
        std::vector<std::int64_t> fired;
        for (auto t = from; t <= to; t += 2s)
            if (at(t, context))
                fired.push_back(t.count());
        return fired;
    }
    void front(std::optional<ForegroundWindow> w) { source.set(std::move(w)); }
};

const auto zoom_meeting = [] { return window("zoom", "Zoom", "Zoom Meeting"); };
const auto text_editor = [] { return window("gedit", "Text Editor", "notes.txt"); };

} // namespace

TEST(MeetingReminder, KnownProgramsAndWebMeetingsByWindowClassAndTitle) {
    struct Case {
        const char *window_class;
        std::string name;
        std::string title;
        std::optional<MeetingReminder> expected;
    };
    const auto app = [](std::string key, std::string name) {
        return MeetingReminder{std::move(key), name, name + " meeting"};
    };
    const auto web = [](std::string key, std::string service, std::string label) {
        return MeetingReminder{std::move(key), service + " (" + label + ")", service + " meeting"};
    };
    const std::vector<Case> cases = {
        {"zoom", "Zoom", "Zoom Meeting", app("app:us.zoom.xos:zoom", "Zoom")},
        {"zoom", "Zoom", "  ZOOM WEBINAR  ", app("app:us.zoom.xos:zoom", "Zoom")},
        {"zoom", "Zoom", "Zoom Workplace - Home", std::nullopt},
        {"teams-for-linux", "Teams", "Meeting with Ana | Microsoft Teams",
         app("app:com.microsoft.teams:teams", "Microsoft Teams")},
        {"Microsoft Teams - Preview", "Teams", "Call | Microsoft Teams",
         app("app:com.microsoft.teams:teams", "Microsoft Teams")},
        {"teams-for-linux", "Teams", "Chat | Microsoft Teams", std::nullopt},
        {"Slack", "Slack", "Huddle: #design – Slack",
         app("app:com.tinyspeck.slackmacgap:slack", "Slack Huddle")},
        {"Slack", "Slack", "general (Channel) - Acme - Slack", std::nullopt},
        {"webex", "Webex", "Webex Meeting", app("app:com.cisco.webexmeetingsapp:webex", "Webex")},
        {"CiscoCollabHost", "Webex", "Personal Room Call",
         app("app:com.cisco.webexmeetingsapp:webex", "Webex")},
        {"CiscoCollabHost", "Webex", "Webex", std::nullopt},
        // Web meetings: the en dash of a Meet tab becomes "-".
        {"google-chrome", "Google-chrome", "Meet – abc-defg-hij - Google Chrome",
         web("browser:com.google.chrome:google-meet", "Google Meet", "Google-chrome")},
        {"chromium", "Chromium", "meet.google.com/abc-defg-hij - Chromium",
         web("browser:com.google.chrome:google-meet", "Google Meet", "Chromium")},
        {"firefox", "Firefox", "Zoom Meeting — Mozilla Firefox",
         web("browser:org.mozilla.firefox:zoom", "Zoom", "Firefox")},
        {"Navigator", "Firefox", "https://us02web.zoom.us/j/123 — Mozilla Firefox",
         web("browser:org.mozilla.firefox:zoom", "Zoom", "Firefox")},
        {"microsoft-edge", "Edge", "Microsoft Teams meeting | Microsoft Teams",
         web("browser:com.microsoft.edgemac:teams", "Microsoft Teams", "Edge")},
        {"brave-browser", "Brave", "Cisco Webex Meeting - Brave",
         web("browser:com.brave.browser:webex", "Webex", "Brave")},
        {"vivaldi-stable", "Vivaldi", "Microsoft Teams - Vivaldi", std::nullopt},
        // An ordinary page is no meeting, even when its title says meeting.
        {"google-chrome", "Chrome", "Team meeting notes - Google Docs - Google Chrome",
         std::nullopt},
        // A name of control characters only gives the label "Browser".
        {"google-chrome", "\x01\x7f\u0085", "Google Meet - Google Chrome",
         web("browser:com.google.chrome:google-meet", "Google Meet", "Browser")},
        {"gedit", "Text Editor", "Zoom Meeting notes", std::nullopt},
        {"zoom", "Zoom", "   ", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detect(window(c.window_class, c.name, c.title)), c.expected)
            << c.window_class << " / " << c.title;

    // The label keeps 48 characters.
    const auto long_name = detect(window("firefox", std::string(60, 'b'), "Google Meet"));
    ASSERT_TRUE(long_name);
    EXPECT_EQ(long_name->app_name, "Google Meet (" + std::string(48, 'b') + ")");
    EXPECT_EQ(reminder_json(*long_name)["suggested_title"], "Google Meet meeting");
}

TEST(MeetingReminder, TwentySecondsInFrontThenQuietForTwoHours) {
    Rig rig;
    rig.front(zoom_meeting());
    // No probe before two seconds; the first sighting is at 2 s.
    EXPECT_FALSE(rig.at(1s));
    EXPECT_EQ(rig.run(2s, 20s), std::vector<std::int64_t>{});
    ASSERT_TRUE(rig.probe.candidate());
    EXPECT_EQ(rig.probe.candidate()->second, 2000u);
    // 21.9 s after the sighting is not a probe (the last was at 20 s), 22 s is.
    EXPECT_FALSE(rig.at(21900ms));
    EXPECT_EQ(rig.run(22s, 7200s), std::vector<std::int64_t>{22});
    // Two hours after the reminder the same source is offered again.
    EXPECT_TRUE(rig.run(7202s, 7220s).empty());
    EXPECT_EQ(rig.run(7222s, 7240s), std::vector<std::int64_t>{7222});
    EXPECT_EQ(rig.probe.history_size(), 1u);
}

TEST(MeetingReminder, LookingAwayOnceStartsTheWaitAgain) {
    Rig rig;
    rig.front(zoom_meeting());
    EXPECT_TRUE(rig.run(2s, 18s).empty());
    rig.front(text_editor());
    EXPECT_FALSE(rig.at(20s));
    EXPECT_FALSE(rig.probe.candidate());
    rig.front(zoom_meeting());
    EXPECT_EQ(rig.run(22s, 44s), std::vector<std::int64_t>{42});
    // No front window at all forgets the candidate too.
    rig.front(std::nullopt);
    EXPECT_FALSE(rig.at(46s));
    EXPECT_FALSE(rig.probe.candidate());
}

TEST(MeetingReminder, GatesForgetTheWaitingCandidate) {
    struct Case {
        const char *name;
        std::function<void(Config &)> change;
        ReminderContext context;
    };
    const std::vector<Case> cases = {
        {"reminders off",
         [](Config &c) { c.smart_meeting_reminders = false; },
         {false, true, false}},
        {"not onboarded", [](Config &c) { c.onboarded = false; }, {false, true, false}},
        {"teach capsule", [](Config &) {}, {true, true, false}},
        {"model loading", [](Config &) {}, {false, false, false}},
        {"meeting active", [](Config &) {}, {false, true, true}},
        {"ignored",
         [](Config &c) { c.ignored_meeting_apps = {"app:us.zoom.xos:zoom"}; },
         {false, true, false}},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.front(zoom_meeting());
        EXPECT_TRUE(rig.run(2s, 18s).empty()) << c.name;
        rig.settings.with_lock(c.change);
        EXPECT_TRUE(rig.run(20s, 60s, c.context).empty()) << c.name;
        EXPECT_FALSE(rig.probe.candidate()) << c.name;
        // Back to normal, the wait starts from the next probe.
        rig.settings.with_lock([](Config &config) { config = reminding_config(); });
        EXPECT_EQ(rig.run(62s, 90s), std::vector<std::int64_t>{82}) << c.name;
    }
    // Another ignored key changes nothing.
    Rig rig;
    rig.settings.with_lock([](Config &c) { c.ignored_meeting_apps = {"app:us.zoom.xos:zoo"}; });
    rig.front(zoom_meeting());
    EXPECT_EQ(rig.run(2s, 30s), std::vector<std::int64_t>{22});
}

TEST(MeetingReminder, ABusySettingsLockSkipsTheProbeWithoutChangingAnything) {
    Rig rig;
    rig.front(zoom_meeting());
    EXPECT_TRUE(rig.run(2s, 10s).empty());
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool done = false;
    std::thread holder([&] {
        rig.settings.with_lock([&](Config &) {
            std::unique_lock lock(mutex);
            held = true;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return done; });
        });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held; }));
    }
    // Even another front window is not looked at while the lock is busy.
    rig.front(text_editor());
    EXPECT_TRUE(rig.run(12s, 30s).empty());
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
    holder.join();
    ASSERT_TRUE(rig.probe.candidate());
    EXPECT_EQ(rig.probe.candidate()->second, 2000u);
    rig.front(zoom_meeting());
    EXPECT_TRUE(rig.at(32s));
}

TEST(MeetingReminder, TheHistoryKeepsThirtyTwoReminders) {
    Rig rig;
    const auto source = [](int n) {
        ForegroundWindow w;
        w.pid = 42;
        w.identifier = "x" + std::to_string(n) + ".zoom.xos";
        w.name = "Zoom";
        w.title = "Zoom Meeting";
        return w;
    };
    auto t = 2s;
    // 33 sources, each in front long enough to be reminded once.
    for (int n = 0; n < 33; ++n) {
        rig.front(source(n));
        const auto fired = rig.run(t, t + 20s);
        EXPECT_EQ(fired.size(), 1u) << n;
        t += 22s;
    }
    EXPECT_EQ(rig.probe.history_size(), 32u);
    // The first was dropped to make room, so it is offered again within the two hours; the
    // second is still remembered.
    rig.front(source(1));
    EXPECT_TRUE(rig.run(t, t + 40s).empty());
    t += 42s;
    rig.front(source(0));
    EXPECT_EQ(rig.run(t, t + 20s).size(), 1u);
}
