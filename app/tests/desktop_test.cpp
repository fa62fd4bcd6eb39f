/*
 * Exercises the desktop services: selected text offered to the dictionary, permission requests at
 * startup and from buttons, and the watcher thread that turns readings into flags. Many tests use
 * fake probes that record the requests made, so both the requests and their order can be compared.
 * The rig tests put the real platform backends against a running sound server, an X display or the
 * accessibility bus. Results that arrive from another thread or process are polled for up to a
 * deadline. Missing permission and an unreachable sound server are kept apart throughout, as two
 * separate fields of a reading.
 */
#include "app/desktop/permissions.h"
#include "app/desktop/services.h"

#include "core/log.h"
#include "platform/linux/backends.h"
#include "testing/child_process.h"
#include "testing/fake_permission_probes.h"
#include "testing/pulse_rig.h"
#include "testing/x11_rig.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quillsong::MicrophoneStatus;
using quillsong::ServicesIntake;
using quillsong::testing::FakePermissionProbes;
namespace log = quillsong::log;

// Whether seen() holds within a deadline generous enough for any rig.
template <class Seen> bool eventually(const Seen &seen) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Asks once more after the loop, so a condition met right at the deadline still counts. A
    // predicate that ends the loop by returning true is thus called again, and one with side
    // effects has them twice.
    return seen();
}

struct Offered {
    ServicesIntake intake;
    std::vector<std::string> texts;
    Offered() {
        // The callback holds this, so an Offered has to stay where it was built.
        intake.set_callback([this](std::string text) { texts.push_back(std::move(text)); });
    }
};

TEST(ServicesIntake, TextIsCheckedTrimmedAndHandedOn) {
    const std::string three_bytes = "\xe2\x82\xac"; // one euro sign
    std::string at_limit(16383, 'a');
    // 13384 letters and 1000 three-byte signs make 16384 bytes but just 14384 characters. A limit
    // counted in characters would let the oversized case below through, so the mix proves that
    // bytes are counted.
    at_limit = std::string(16384 - 3 * 1000, 'a');
    for (int i = 0; i < 1000; ++i)
        at_limit += three_bytes;
    ASSERT_EQ(at_limit.size(), quillsong::services_text_limit);

    struct Case {
        std::optional<std::string> text;
        bool readable;
        std::optional<std::string> error;
        // Empty means that the callback must not run. When error is empty too, the text was blank
        // or absent and is dropped without a complaint.
        std::optional<std::string> handed_on;
    };
    // Trimming covers Unicode white space as well: the second case has a no-break space and an
    // ideographic space in front and a line separator behind. A stray byte in readable text
    // becomes the replacement character, while readable = false refuses even valid text. The
    // literals around that byte are split because a following b would be read as part of the hex
    // escape.
    const std::vector<Case> cases = {
        {"  word \n", true, {}, "word"},
        {"\xc2\xa0\xe3\x80\x80word\xe2\x80\xa8", true, {}, "word"},
        {" \n\t\xe3\x80\x80 ", true, {}, {}},
        {"", true, {}, {}},
        {std::nullopt, true, {}, {}},
        {at_limit, true, {}, at_limit},
        // The limit counts bytes before trimming.
        {at_limit + " ",
         true,
         "The selected text is too large for a Quillsong dictionary entry.",
         {}},
        {"ok", false, "The selected text could not be read as UTF-8.", {}},
        {"a\xff"
         "b",
         true,
         {},
         "a\xef\xbf\xbd"
         "b"},
    };
    for (const Case &c : cases) {
        // Cut to 20 bytes so that a failure in a case at the limit does not print 16 KB.
        SCOPED_TRACE(c.text ? c.text->substr(0, 20) : "(none)");
        Offered offered;
        const auto error = offered.intake.offer(
            c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, c.readable);
        EXPECT_EQ(error, c.error);
        if (c.handed_on)
            EXPECT_EQ(offered.texts, std::vector<std::string>{*c.handed_on});
        else
            EXPECT_TRUE(offered.texts.empty());
    }
}

TEST(ServicesIntake, TheFirstCallbackStaysAndRegistrationHappensOnce) {
    log::CaptureRecords records;
    ServicesIntake intake;
    // Text offered before a callback is set gives no error and is not kept: "early" is missing
    // from what the first callback receives below.
    EXPECT_EQ(intake.offer("early"), std::nullopt);
    std::vector<std::string> first;
    std::vector<std::string> second;
    EXPECT_TRUE(intake.set_callback([&](std::string t) { first.push_back(t); }));
    // A second callback is refused with false, and the first goes on receiving the text.
    EXPECT_FALSE(intake.set_callback([&](std::string t) { second.push_back(t); }));
    (void)intake.offer("one");
    (void)intake.offer("two");
    EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(second.empty());
    intake.register_provider();
    intake.register_provider();
    EXPECT_TRUE(
        records.contains(log::Level::Warn, "services: could not declare the provider class"));
}

struct StartupCase {
    bool accessibility;
    bool input;
    // Successive answers of the fake microphone; an empty one means that the sound server did not
    // reply.
    std::vector<std::optional<MicrophoneStatus>> microphone;
    quillsong::PermissionReading reading;
    // Compared as a whole list, so an extra request or a different order fails the case.
    std::vector<std::string> calls;
    std::vector<std::pair<log::Level, std::string>> records;
};

TEST(PermissionStartup, ReadsAsksAndLogsWhatWillNotWork) {
    const auto A = MicrophoneStatus::Authorized;
    const auto D = MicrophoneStatus::Denied;
    const auto U = MicrophoneStatus::NotDetermined;
    const std::string mic_denied = "Microphone not granted — speech audio cannot be captured";
    const std::string status_unavailable = "Microphone authorization status is unavailable";
    const std::string no_sound_server =
        "the sound server cannot be reached — speech audio cannot be captured until it is back";
    const std::string input_missing =
        "Input Monitoring not granted — the push-to-talk key will not be seen";
    const std::string access_missing =
        "Accessibility not granted — transcribed text cannot be typed";
    const std::string all_granted =
        "desktop permissions: microphone + accessibility + input monitoring granted";
    // The first field tells whether the permissions are in place, the second whether the sound
    // server answered.
    const quillsong::PermissionReading granted{true, true};
    const quillsong::PermissionReading missing{false, true};
    // Findings are logged in the order microphone, input monitoring, accessibility, and the line
    // saying that all is granted appears when none of them is missing. A denied microphone is
    // reported but not requested again, whereas missing input monitoring or accessibility is asked
    // for. With no answer from the sound server and the other two granted, the reading is {true,
    // false}: granted, but no sound.
    const std::vector<StartupCase> cases = {
        {true, true, {A}, granted, {}, {{log::Level::Info, all_granted}}},
        {true, true, {D}, missing, {}, {{log::Level::Warn, mic_denied}}},
        // A sound server that does not answer is no missing permission: it is reported apart.
        {true,
         true,
         {std::nullopt},
         {true, false},
         {},
         {{log::Level::Error, status_unavailable}, {log::Level::Error, no_sound_server}}},
        {false,
         true,
         {std::nullopt},
         {false, false},
         {"accessibility prompt"},
         {{log::Level::Error, status_unavailable},
          {log::Level::Error, no_sound_server},
          {log::Level::Warn, access_missing}}},
        // Undetermined: asked; the answer logs; the later reading decides.
        {true,
         true,
         {U, U, A},
         granted,
         {"request microphone"},
         {{log::Level::Info, "Microphone permission granted"}, {log::Level::Info, all_granted}}},
        {false, true, {A}, missing, {"accessibility prompt"}, {{log::Level::Warn, access_missing}}},
        {true,
         false,
         {A},
         missing,
         {"request input monitoring"},
         {{log::Level::Warn, input_missing}}},
        {false,
         false,
         {D},
         missing,
         {"request input monitoring", "accessibility prompt"},
         {{log::Level::Warn, mic_denied},
          {log::Level::Warn, input_missing},
          {log::Level::Warn, access_missing}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const StartupCase &c = cases[i];
        // The cases have no names, so the index identifies the failing one.
        SCOPED_TRACE(i);
        // Capturing has to begin before the pass runs, or its log lines would be missed.
        log::CaptureRecords records;
        FakePermissionProbes probes;
        probes.accessibility = {c.accessibility};
        probes.input_monitoring = {c.input};
        probes.microphone = {c.microphone.begin(), c.microphone.end()};
        const auto reading = quillsong::run_startup_permission_pass(probes);
        EXPECT_EQ(reading.granted, c.reading.granted);
        EXPECT_EQ(reading.sound_server, c.reading.sound_server);
        EXPECT_EQ(probes.recorded_calls(), c.calls);
        std::vector<std::pair<log::Level, std::string>> seen;
        // Keeps the desktop target's lines and drops those of other parts, so the exact comparison
        // below depends on this pass alone.
        for (const auto &record : records.records())
            if (record.target == "quillsong_app::desktop")
                seen.emplace_back(record.level, record.message);
        EXPECT_EQ(seen, c.records);
    }
}

TEST(WaylandSession, EitherVariableMarksTheSession) {
    struct Case {
        const char *wayland_display;
        const char *session_type;
        bool wayland;
    };
    // An empty WAYLAND_DISPLAY counts as unset, while a filled one marks the session as Wayland
    // even if the session type says x11. Without it, the type must be wayland; tty is not enough.
    const Case cases[] = {
        {nullptr, nullptr, false},  {nullptr, "x11", false},      {"", "x11", false},
        {"", nullptr, false},       {"wayland-0", nullptr, true}, {"wayland-0", "x11", true},
        {nullptr, "wayland", true}, {nullptr, "tty", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.wayland_display ? c.wayland_display : "(unset)") + " / " +
                     (c.session_type ? c.session_type : "(unset)"));
        EXPECT_EQ(quillsong::is_wayland_session(c.wayland_display, c.session_type), c.wayland);
    }
}

TEST(PermissionButtons, EachButtonReachesItsPaneOrRequest) {
    struct Case {
        std::string pane;
        std::optional<MicrophoneStatus> microphone;
        std::vector<std::string> calls;
    };
    // For the microphone the current status chooses the action: undetermined asks, denied,
    // restricted or unanswered opens the settings pane, and authorized does nothing. An unknown
    // pane name such as camera does nothing either, whatever the microphone status.
    const std::vector<Case> cases = {
        {"input_monitoring", MicrophoneStatus::Authorized, {"pane input monitoring"}},
        {"accessibility", MicrophoneStatus::Authorized, {"pane accessibility"}},
        {"microphone", MicrophoneStatus::Authorized, {}},
        {"microphone", MicrophoneStatus::NotDetermined, {"request microphone"}},
        {"microphone", MicrophoneStatus::Denied, {"pane microphone"}},
        {"microphone", MicrophoneStatus::Restricted, {"pane microphone"}},
        {"microphone", std::nullopt, {"pane microphone"}},
        {"camera", MicrophoneStatus::Denied, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pane);
        FakePermissionProbes probes;
        probes.microphone = {c.microphone};
        quillsong::handle_permission_button(probes, c.pane);
        EXPECT_EQ(probes.recorded_calls(), c.calls);
    }
}

// A watcher over fake probes that read everything refused at first; stopped at the end.
struct WatcherRun {
    // The probes are set to refuse before the thread starts, so its first reading is known. The
    // thread starts in the constructor body, when the members declared further down already exist;
    // it works on these atomics by reference, which ties it to this object's lifetime.
    explicit WatcherRun(std::chrono::milliseconds reread) {
        probes.grant_all(false);
        watcher = std::thread([this, reread] {
            quillsong::run_permission_watcher(
                probes, {permissions_ok, sound_server_ok, [this] { ++changes; }}, quit,
                stop.get_token(), {reread});
        });
    }
    // The thread must end before the members it refers to are destroyed. A test may have joined it
    // already, hence the joinable() check; joining twice would throw.
    ~WatcherRun() {
        stop.request_stop();
        if (watcher.joinable())
            watcher.join();
    }
    WatcherRun(const WatcherRun &) = delete;
    WatcherRun &operator=(const WatcherRun &) = delete;

    FakePermissionProbes probes;
    std::atomic<bool> permissions_ok{false};
    std::atomic<bool> sound_server_ok{false};
    std::atomic<bool> quit{false};
    std::atomic<int> changes{0};
    std::stop_source stop;
    std::thread watcher;
};

TEST(PermissionWatcherThreads, FollowsTheReadingsAndEndsOnQuit) {
    WatcherRun run(1ms);
    auto &probes = run.probes;
    // Waits for both flags to match in one look, since a change of one must not be taken for the
    // wanted state of the pair.
    const auto wait_for = [&](bool granted, bool sound_server) {
        return eventually([&] {
            return run.permissions_ok.load() == granted &&
                   run.sound_server_ok.load() == sound_server;
        });
    };
    probes.grant_all(true);
    EXPECT_TRUE(wait_for(true, true));
    // Refused permissions leave the sound server flag set, as the server still answers.
    probes.grant_all(false);
    EXPECT_TRUE(wait_for(false, true));
    // The sound server stops and comes back: no permission is asked for, and the flag clears.
    probes.grant_all(true);
    // The watcher may read between this call and the one before it. That does no harm, because the
    // test waits for the final state and not for each step.
    probes.set_microphone(std::nullopt);
    EXPECT_TRUE(wait_for(true, false));
    probes.set_microphone(MicrophoneStatus::Authorized);
    EXPECT_TRUE(wait_for(true, true));
    // Ends the loop through the quit flag, without a stop request. If the watcher ignored the
    // flag, the join below would hang.
    run.quit.store(true);
    run.watcher.join();
    // The watcher only reads: it never asked for anything.
    EXPECT_TRUE(probes.recorded_calls().empty());
}

// At rest the watcher reads only when the desktop tells of a change (the slow re-reading is an
// hour away here): a told change is read at once, and after the watcher ends nothing is called.
TEST(PermissionWatcherThreads, ReadsWhenTheDesktopTellsOfAChange) {
    WatcherRun run(std::chrono::hours(1));
    auto &probes = run.probes;
    // Telling a change fails until the watcher has started listening, so it is retried. The helper
    // calls the predicate again after it succeeds, so the watcher is told at least twice, yet the
    // change count expected next is 1.
    ASSERT_TRUE(eventually([&] { return probes.tell_change(); }));
    EXPECT_TRUE(eventually([&] { return run.changes.load() == 1; }));
    // The one change so far is the sound server going from its initial false to true; the
    // permissions are still refused.
    EXPECT_FALSE(run.permissions_ok.load());
    EXPECT_TRUE(run.sound_server_ok.load());
    probes.grant_all(true);
    // The watcher is known to be listening by now, so one attempt has to succeed.
    ASSERT_TRUE(probes.tell_change());
    EXPECT_TRUE(eventually([&] { return run.permissions_ok.load(); }));
    EXPECT_TRUE(eventually([&] { return run.changes.load() == 2; }));
    // The stop request must wake a watcher that is resting for an hour, or the join would wait
    // just as long.
    run.stop.request_stop();
    run.watcher.join();
    // Asked after the join, when the listener must be gone.
    EXPECT_FALSE(probes.tell_change());
}

TEST(MicrophoneProbePulseRig, AnInputDeviceMeansAuthorised) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    auto host = quillsong::make_platform_backends()->make_audio_host();
    // The status is read in two ways, straight from an audio host and through the permission
    // probes, and both must agree.
    EXPECT_EQ(quillsong::microphone_status_of(*host), MicrophoneStatus::Authorized);
    EXPECT_EQ(quillsong::make_platform_backends()->make_permission_probes()->microphone_status(),
              MicrophoneStatus::Authorized);
}

// A microphone plugged in or taken away is told at once, not found at the next slow re-reading.
TEST(PermissionWatchPulseRig, ASourceComingAndGoingIsTold) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    auto probes = quillsong::make_platform_backends()->make_permission_probes();
    // Declared before the watch, so it is destroyed after it and the callback has a live counter
    // to the end.
    std::atomic<int> told{0};
    auto watch = probes->watch_changes([&] { ++told; });
    ASSERT_NE(watch, nullptr);
    // Looks for more notices than before and not for an exact number, since one device may cause
    // several.
    const auto told_after = [&](int seen) {
        return eventually([&] { return told.load() > seen; });
    };
    quillsong::testing::PulseModule source("module-null-source source_name=" +
                                           quillsong::testing::unique_device_name("watched"));
    ASSERT_TRUE(source.loaded());
    EXPECT_TRUE(told_after(0));
    // Takes the count reached so far as the new baseline, so the notices already seen for the
    // arrival do not count for the removal.
    const int plugged = told.load();
    source.unload();
    EXPECT_TRUE(told_after(plugged));
}

// A sound server of its own, stopped and started again under the probes: while it is away the
// reading says so without calling it a missing permission, and once it is back the same probes
// find it again (the page's notice clears on that reading).
TEST(SoundServerProbePulseRig, AStoppedServerIsToldApartAndFoundAgainWhenBack) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    quillsong::testing::TempDir dir;
    const auto socket = dir / "native";
    std::filesystem::create_directories(dir / "runtime");
    // The XDG standard asks that a runtime directory be accessible to its owner alone.
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    quillsong::testing::write_file(
        dir / "rig.pa", "load-module module-native-protocol-unix auth-anonymous=1 "
                        "socket=" +
                            socket.string() + "\nload-module module-null-source source_name=mic\n");
    // Off the session bus, where the rig's own daemon holds the sound server's name.
    const std::string command = "exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR=" +
                                (dir / "runtime").string() +
                                " XDG_CONFIG_HOME=" + dir.path().string() +
                                " HOME=" + dir.path().string() +
                                " pulseaudio -n --daemonize=no --exit-idle-time=-1 "
                                "--use-pid-file=no --log-target=stderr -F " +
                                (dir / "rig.pa").string() + " 2>/dev/null";
    // Held in an optional so that the daemon can be stopped by reset() and started again with the
    // same command and socket. The command begins with exec, so the shell is replaced by env and
    // then by the daemon, and stopping the child process reaches the daemon itself.
    std::optional<quillsong::testing::BackgroundProcess> daemon;
    daemon.emplace(std::vector<std::string>{"sh", "-c", command});

    const char *saved = std::getenv("PULSE_SERVER");
    // Copied now because the setenv call below may invalidate the pointer that getenv returned.
    const std::string saved_value = saved != nullptr ? saved : "";
    ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    // Made after the variable points to the private socket, and kept through the stop and restart:
    // the same probes have to notice both.
    auto probes = quillsong::make_platform_backends()->make_permission_probes();
    // Polls full readings until the sound server field has the wanted value, and gives false once
    // the deadline has passed.
    const auto sound_server_is = [&](bool wanted) {
        const auto deadline =
            std::chrono::steady_clock::now() + quillsong::testing::pulse_outcome_deadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (quillsong::read_permissions(*probes).sound_server == wanted)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    // Outcomes are stored here and checked at the end, after the environment has been put back for
    // the tests that follow.
    const bool found = sound_server_is(true);
    const auto while_running = probes->microphone_status();
    daemon.reset();
    const bool lost = sound_server_is(false);
    const auto while_stopped = probes->microphone_status();
    daemon.emplace(std::vector<std::string>{"sh", "-c", command});
    const bool found_again = sound_server_is(true);
    // A variable that was unset is removed again and not set to an empty string, which would be a
    // different state.
    if (saved != nullptr)
        ::setenv("PULSE_SERVER", saved_value.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");

    EXPECT_TRUE(found);
    EXPECT_EQ(while_running, MicrophoneStatus::Authorized);
    EXPECT_TRUE(lost);
    EXPECT_EQ(while_stopped, std::nullopt) << "no answer, not a refusal";
    EXPECT_TRUE(found_again);
}

TEST(DesktopProbesX11Rig, TheRigDisplayHasTheInputExtensions) {
    QUILLSONG_REQUIRE_X11_RIG();
    EXPECT_TRUE(
        quillsong::make_platform_backends()->make_permission_probes()->input_monitoring_granted());
}

TEST(DesktopProbesX11Rig, TheRigSessionReachesTheAccessibilityBus) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    EXPECT_TRUE(
        quillsong::make_platform_backends()->make_permission_probes()->accessibility_trusted(
            false));
}

// The unique names that this process holds on the accessibility bus, apart from the
// connection that asks.
std::vector<std::string> own_names_on_accessibility_bus() {
    // The session bus is asked for the address of the accessibility bus, and a separate connection
    // is then opened to it. Failures come back as a single entry with the reason, which then
    // appears in the failed comparison.
    GDBusConnection *session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr)
        return {"no session bus"};
    GVariant *reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr)
        return {"no accessibility bus"};
    const gchar *address = nullptr;
    // &s borrows the text from the reply, so the reply has to live until the connection has been
    // opened.
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
    if (bus == nullptr)
        return {"accessibility bus unreachable"};
    // Returns null on an error or after 5 seconds; otherwise the caller owns the reply and must
    // release it.
    const auto call = [&](const char *method, GVariant *arguments, const char *type) {
        return g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            arguments, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    std::vector<std::string> own;
    if (GVariant *names = call("ListNames", nullptr, "(as)")) {
        GVariantIter *iter = nullptr;
        const gchar *name = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            // Unique names start with a colon. Well-known names are skipped because they would
            // count a connection again, and so is the connection opened here for asking.
            if (name[0] != ':' || std::string_view(name) == g_dbus_connection_get_unique_name(bus))
                continue;
            GVariant *pid = call("GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
            // A connection may leave the bus between the listing and this question, so a missing
            // answer is passed over.
            if (pid == nullptr)
                continue;
            guint32 value = 0;
            g_variant_get(pid, "(u)", &value);
            g_variant_unref(pid);
            if (value == static_cast<guint32>(::getpid()))
                own.emplace_back(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
    // The connection was closed just above, before this reference is dropped, so that it does not
    // turn up in the next call's list.
    g_object_unref(bus);
    return own;
}

// Readings come every few seconds for as long as the application runs. Each new connection to
// the accessibility bus is announced to every accessible application on the desktop, so the
// probe keeps one connection and asks over it.
TEST(DesktopProbesX11Rig, AccessibilityReadingsKeepOneConnectionToTheBus) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    // The process may already hold connections to this bus, so the test compares with this list
    // and does not expect an empty one.
    const auto before = own_names_on_accessibility_bus();
    auto probes = quillsong::make_platform_backends()->make_permission_probes();
    ASSERT_TRUE(probes->accessibility_trusted(false));
    const auto first = own_names_on_accessibility_bus();
    // The first reading opens exactly one connection.
    EXPECT_EQ(first.size(), before.size() + 1) << ::testing::PrintToString(first);
    for (int reading = 0; reading < 5; ++reading)
        ASSERT_TRUE(probes->accessibility_trusted(false));
    // Compares the names and not just their number. A bus does not reuse unique names, so closing
    // and reopening a connection for a reading would show up here even with an equal count.
    EXPECT_EQ(own_names_on_accessibility_bus(), first);
    // Destroying the probes must also give up their connection.
    probes.reset();
    EXPECT_EQ(own_names_on_accessibility_bus(), before);
}

// Without a sound server, a display or a session bus, every reading is "not available".
TEST(DesktopProbes, MissingServicesReadAsNotGranted) {
    // Runs in a child process so that the broken addresses do not leak into the environment of
    // other tests. The three readings come back as one text, so a single comparison covers them.
    const auto readings = quillsong::testing::text_from_child([] {
        ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
        ::setenv("DISPLAY", ":none", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        auto probes = quillsong::make_platform_backends()->make_permission_probes();
        const auto microphone = probes->microphone_status();
        return std::string(microphone ? "microphone read" : "microphone unavailable") +
               (probes->input_monitoring_granted() ? ", input" : ", no input") +
               (probes->accessibility_trusted(false) ? ", accessibility" : ", no accessibility");
    });
    EXPECT_EQ(readings, "microphone unavailable, no input, no accessibility");
}

} // namespace
