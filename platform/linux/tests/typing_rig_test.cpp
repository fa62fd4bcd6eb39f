// Typing through XTest into real applications on the rig's display: a GTK3 entry read back
// through AT-SPI, and xterm, under several keyboard layouts.

// GoogleTest before the X11 headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "platform/inject.h"
#include "platform/linux/atspi/atspi_accessibility.h"
#include "platform/linux/atspi/atspi_bus.h"
#include "platform/linux/atspi/atspi_focus_events.h"
#include "platform/linux/x11/active_window.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/xtest_synth.h"

#include "testing/background_process.h"
#include "testing/eventually.h"
#include "testing/fake_delivery.h"
#include "testing/temp_dir.h"
#include "testing/text_app.h"
#include "testing/x11_rig.h"
#include "testing/x11_test_client.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace quillsong {
namespace {

using testing::TextApp;

const std::string kTorture = "ação, niño, straße, €, ø, Ř, 中文, 😀 \"quoted\" 1/2 ~`";

// The user's side of the display: a connection of its own that presses keys and reads the
// keyboard state.
struct UserDisplay {
    Display *display = testing::open_test_display();
    ~UserDisplay() {
        if (display)
            x11::DisplayCloser()(display);
    }
    std::vector<KeySym> keymap() const {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(display, &min, &max);
        KeySym *syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
        std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
        XFree(syms);
        return out;
    }
    // Whether the keymap equals expected again within the deadline (remapped keys are put back
    // a moment after typing).
    bool keymap_returns_to(const std::vector<KeySym> &expected) const {
        for (int i = 0; i < 500; ++i) {
            if (keymap() == expected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::vector<unsigned> modifier_keys_down() const {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        std::vector<unsigned> down;
        XModifierKeymap *modifiers = XGetModifierMapping(display);
        for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
            const unsigned code = modifiers->modifiermap[i];
            if (code && (keys[code / 8] & (1 << (code % 8))))
                down.push_back(code);
        }
        XFreeModifiermap(modifiers);
        return down;
    }
    void key(KeySym keysym, bool press) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), press, CurrentTime);
        XSync(display, False);
    }
    void lock_group(unsigned group) {
        XkbLockGroup(display, XkbUseCoreKbd, group);
        XSync(display, False);
    }
};

// Sets a keyboard layout for the test's duration and puts "us" back afterwards.
struct Layout {
    explicit Layout(const std::string &arguments) {
        ok = std::system(("setxkbmap " + arguments).c_str()) == 0;
    }
    ~Layout() { [[maybe_unused]] int rc = std::system("setxkbmap -layout us"); }
    bool ok;
};

struct Delivery {
    explicit Delivery(InsertMode mode = InsertMode::Type,
                      std::chrono::milliseconds grab_wait = keyboard_grab_wait)
        : injector({accessibility, synth, clipboard}, mode, grab_wait) {}

    std::shared_ptr<x11::ActiveWindowReader> windows = std::make_shared<x11::ActiveWindowReader>();
    std::shared_ptr<atspi::AtspiAccessibility> accessibility =
        std::make_shared<atspi::AtspiAccessibility>(windows);
    std::shared_ptr<x11::XTestSynth> synth = std::make_shared<x11::XTestSynth>();
    std::shared_ptr<testing::FakePasteboard> pasteboard =
        std::make_shared<testing::FakePasteboard>();
    std::shared_ptr<ClipboardService> clipboard =
        std::make_shared<ClipboardService>(pasteboard, accessibility, synth);
    SystemTextInjector injector;

    QResult<void> deliver(const std::string &text) {
        TRY(injector.begin_utterance());
        auto result = injector.inject_text(text, Separator::NoSpace);
        injector.end_utterance();
        return result;
    }
};

// The text of the focused element, read through AT-SPI, once it equals expected or the
// deadline passed.
std::string atspi_text(Accessibility &accessibility, const std::string &expected) {
    std::string last;
    for (int i = 0; i < 500; ++i) {
        const auto focus = accessibility.current_focus();
        if (focus.kind() == FocusTarget::Kind::Element)
            last = accessibility.text_value(*focus.element(), 1 << 20).value_or("");
        if (last == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
}

// Stops a process (a program, the registry) for a scope, so that it can neither answer nor send.
struct StoppedProcess {
    explicit StoppedProcess(pid_t process) : pid(process), stopped(::kill(process, SIGSTOP) == 0) {}
    ~StoppedProcess() {
        if (stopped)
            ::kill(pid, SIGCONT);
    }
    StoppedProcess(const StoppedProcess &) = delete;
    StoppedProcess &operator=(const StoppedProcess &) = delete;
    pid_t pid;
    bool stopped;
};

// Holds the display for the test; app_ is the GTK3 text program with its entry focused.
class TypingX11Rig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_X11_RIG();
        ASSERT_NO_FATAL_FAILURE(m_lock.emplace());
    }
    void start_app() {
        QUILLSONG_REQUIRE_ATSPI_RIG();
        std::string why;
        app = TextApp::start({}, &why);
        ASSERT_TRUE(app) << why;
    }

    // Reads the focus until the program shows its focused element.
    static void read_focused_element(Accessibility &accessibility, FocusTarget &element) {
        ASSERT_TRUE(testing::eventually([&] {
            element = accessibility.current_focus();
            return element.kind() == FocusTarget::Kind::Element;
        }));
    }

    std::optional<testing::X11DisplayLock> m_lock;
    std::unique_ptr<TextApp> app;
    UserDisplay user;
};

TEST_F(TypingX11Rig, UnicodeReachesAGtkEntryExactlyAsReadThroughAtspi) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    Delivery delivery;
    const auto keymap_before = user.keymap();

    const std::string text = "Grüße — 世界 👋 é";
    ASSERT_TRUE(delivery.deliver(text));
    EXPECT_EQ(atspi_text(*delivery.accessibility, text), text);
    EXPECT_EQ(app->get("entry"), text);
    EXPECT_TRUE(user.keymap_returns_to(keymap_before));
    EXPECT_TRUE(user.modifier_keys_down().empty());
}

// The checks between chunks follow the accessibility bus's focus events: a watch holds while
// its field keeps the focus and fails once another field of the same window takes it, and it
// says so without asking the program, which may have stopped answering meanwhile. The window in
// front is followed by the X server's focus and active-window events: while they say nothing
// changed, a check does not ask the server (which a grab by another client would hold up), and
// a move to another program's window fails the check.
TEST_F(TypingX11Rig, AFocusWatchFollowsTheFocusByEventsWithoutAskingTheProgram) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    Delivery delivery;
    const FocusTarget entry = delivery.accessibility->current_focus();
    ASSERT_EQ(entry.kind(), FocusTarget::Kind::Element);
    const auto on_entry = delivery.accessibility->watch_focus(entry);
    EXPECT_TRUE(on_entry->check());

    {
        // The window manager's last words on the new window come first; the check takes them.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(on_entry->check());
        auto grabber = x11::open_display();
        ASSERT_TRUE(grabber);
        XGrabServer(grabber->get());
        XSync(grabber->get(), False);
        auto checked =
            std::async(std::launch::async, [&] { return on_entry->check().has_value(); });
        const bool answered =
            checked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        XUngrabServer(grabber->get());
        XSync(grabber->get(), False);
        EXPECT_TRUE(answered) << "the check waited for the X server";
        EXPECT_TRUE(checked.get());
    }

    ASSERT_TRUE(app->focus("view"));
    FocusTarget view;
    ASSERT_TRUE(testing::eventually([&] {
        view = delivery.accessibility->current_focus();
        return view.kind() == FocusTarget::Kind::Element &&
               view.element()->identity() != entry.element()->identity();
    }));
    const auto on_view = delivery.accessibility->watch_focus(view);
    EXPECT_TRUE(testing::eventually([&] { return !on_entry->check(); }));

    // A program that does not answer cannot say where its focus is: the events already did. The
    // reader does not stand in for it with the element it read before, which a missed event
    // would leave standing: each dictation reads its target afresh.
    bool entry_left = false;
    bool view_kept = false;
    FocusTarget still;
    {
        const StoppedProcess stopped(app->pid());
        ASSERT_TRUE(stopped.stopped);
        entry_left = !on_entry->check();
        view_kept = on_view->check().has_value();
        still = delivery.accessibility->current_focus();
    }
    EXPECT_TRUE(entry_left);
    EXPECT_TRUE(view_kept);
    EXPECT_NE(still.kind(), FocusTarget::Kind::Element)
        << "the reader gave an element it did not read";

    std::string why;
    const auto other = TextApp::start({"--name", "quillsong-other-app"}, &why);
    ASSERT_TRUE(other) << why;
    EXPECT_TRUE(testing::eventually([&] { return !on_view->check(); }));
}

// The accessibility registry as its bus shows it: who owns its name, and its process.
struct RegistryOnBus {
    std::shared_ptr<GDBusConnection> bus = atspi::open_accessibility_bus();

    atspi::VariantPtr ask_bus(const char *method, GVariant *args, const char *reply,
                              GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START) const {
        return atspi::VariantPtr(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, args, G_VARIANT_TYPE(reply), flags, 5000, nullptr, nullptr));
    }
    std::string owner() const {
        const auto owner =
            ask_bus("GetNameOwner", g_variant_new("(s)", "org.a11y.atspi.Registry"), "(s)");
        if (!owner)
            return {};
        const gchar *name = nullptr;
        g_variant_get(owner.get(), "(&s)", &name);
        return name;
    }
    // Started unless running; the owner differs from `other` once it is there.
    bool running(const std::string &other) const {
        return testing::eventually([&] {
            (void)ask_bus("StartServiceByName",
                          g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), "(u)",
                          G_DBUS_CALL_FLAGS_NONE);
            const std::string now = owner();
            return !now.empty() && now != other;
        });
    }
    // How many listeners the registry knows for events whose name contains `event`.
    int listeners(std::string_view event) const {
        const atspi::VariantPtr listed(g_dbus_connection_call_sync(
            bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
            "org.a11y.atspi.Registry", "GetRegisteredEvents", nullptr, G_VARIANT_TYPE("(a(ss))"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr));
        if (!listed)
            return -1;
        GVariantIter *iter = nullptr;
        g_variant_get(listed.get(), "(a(ss))", &iter);
        const gchar *listener = nullptr;
        const gchar *name = nullptr;
        int count = 0;
        while (g_variant_iter_loop(iter, "(&s&s)", &listener, &name))
            count += std::string_view(name).find(event) != std::string_view::npos ? 1 : 0;
        g_variant_iter_free(iter);
        return count;
    }
    pid_t pid() const {
        const auto pid = ask_bus("GetConnectionUnixProcessID",
                                 g_variant_new("(s)", "org.a11y.atspi.Registry"), "(u)");
        guint32 out = 0;
        if (pid)
            g_variant_get(pid.get(), "(u)", &out);
        return static_cast<pid_t>(out);
    }
};

// The registry tells the programs whom to send focus events to, and a registry that restarts
// knows nobody: the reader, built before the restart, tells the new one, so that a program
// started afterwards, which asks only the new registry, sends it focus events.
TEST_F(TypingX11Rig, AFocusWatchStillFollowsTheFocusAfterTheRegistryRestarts) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    const RegistryOnBus registry;
    ASSERT_TRUE(registry.bus);
    ASSERT_TRUE(registry.running(""));
    const std::string before = registry.owner();
    Delivery delivery;

    const pid_t registry_pid = registry.pid();
    ASSERT_GT(registry_pid, 0);
    ASSERT_EQ(::kill(registry_pid, SIGTERM), 0);
    ASSERT_TRUE(registry.running(before)) << "the registry did not come back";

    ASSERT_NO_FATAL_FAILURE(start_app());
    FocusTarget entry;
    ASSERT_NO_FATAL_FAILURE(read_focused_element(*delivery.accessibility, entry));
    const auto on_entry = delivery.accessibility->watch_focus(entry);
    EXPECT_TRUE(on_entry->check());
    ASSERT_TRUE(app->focus("view"));
    // Stopped once its focus events are out, the program cannot answer a read: a reader that
    // stopped following would read "the same program" and let the watch hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool entry_left = false;
    {
        const StoppedProcess stopped(app->pid());
        ASSERT_TRUE(stopped.stopped);
        entry_left =
            testing::eventually([&] { return !on_entry->check(); }, std::chrono::seconds(10));
    }
    EXPECT_TRUE(entry_left);
}

// Programs with a bridge send every change of their text while anyone listens for it (a
// terminal, each line): the registry hears of the text-changed listener while a field's changes
// are followed, and no longer once they are not.
TEST_F(TypingX11Rig, TextChangesAreAskedForOnlyWhileAFieldIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    const RegistryOnBus registry;
    ASSERT_TRUE(registry.bus);
    Delivery delivery;
    FocusTarget entry;
    ASSERT_NO_FATAL_FAILURE(read_focused_element(*delivery.accessibility, entry));
    const int before = registry.listeners("TextChanged");
    ASSERT_GE(before, 0);
    auto followed = delivery.accessibility->follow_changes(entry, [] {});
    ASSERT_TRUE(followed);
    EXPECT_TRUE(testing::eventually([&] { return registry.listeners("TextChanged") == before + 1; },
                                    std::chrono::seconds(10)))
        << "the registry did not hear of the listener";
    auto also = delivery.accessibility->follow_changes(entry, [] {});
    ASSERT_TRUE(also);
    followed.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(registry.listeners("TextChanged"), before + 1) << "one field is still followed";
    also.reset();
    EXPECT_TRUE(testing::eventually([&] { return registry.listeners("TextChanged") == before; },
                                    std::chrono::seconds(10)))
        << "the listener stayed after the last field";
}

// A registry that does not answer when the events start (busy at login, or with every program
// registering after a restart) is asked again until it takes the listeners, without a change
// of its owner to prompt it.
TEST_F(TypingX11Rig, FocusEventsFollowOnceARegistryThatDidNotAnswerDoes) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    const RegistryOnBus registry;
    ASSERT_TRUE(registry.bus);
    ASSERT_TRUE(registry.running(""));
    const pid_t registry_pid = registry.pid();
    ASSERT_GT(registry_pid, 0);
    atspi::AtspiBus bus;
    ASSERT_TRUE(testing::eventually([&] { return bus.connection() != nullptr; }));

    std::unique_ptr<atspi::AtspiFocusEvents> events;
    bool followed_while_stopped = true;
    {
        const StoppedProcess stopped(registry_pid);
        ASSERT_TRUE(stopped.stopped);
        events = atspi::AtspiFocusEvents::start(bus);
        ASSERT_TRUE(events);
        // Past the registration's own deadlines, short of the first retry.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        followed_while_stopped = events->following();
    }
    EXPECT_FALSE(followed_while_stopped);
    EXPECT_TRUE(testing::eventually([&] { return events->following(); }, std::chrono::seconds(20)))
        << "the registry was not asked again";
}

// The reader is built at start-up, on the thread that starts everything else: a grab of the X
// server by another client must not hold it. The X focus is followed once the grab ends.
TEST_F(TypingX11Rig, FocusEventsStartWhileAnotherClientGrabsTheServer) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    atspi::AtspiBus bus;
    ASSERT_TRUE(testing::eventually([&] { return bus.connection() != nullptr; }));
    auto grabber = x11::open_display();
    ASSERT_TRUE(grabber);
    XGrabServer(grabber->get());
    XSync(grabber->get(), False);
    auto started =
        std::async(std::launch::async, [&] { return atspi::AtspiFocusEvents::start(bus); });
    const bool answered = started.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    XUngrabServer(grabber->get());
    XSync(grabber->get(), False);
    EXPECT_TRUE(answered) << "the start waited for the X server";
    const auto events = started.get();
    ASSERT_TRUE(events);
    EXPECT_TRUE(testing::eventually([&] { return events->window_changes().has_value(); }))
        << "the X focus was not followed after the grab";
}

// A window whose program has no accessibility sends no focus event: the X server's events alone
// tell that the focus left the field, to a watch, to the reader, and to whoever follows the
// field's changes. The GTK program is stopped, so that neither its events nor a read of it can
// answer instead.
TEST_F(TypingX11Rig, AMoveToAWindowWithoutAccessibilityIsToldByTheXServerAlone) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    Delivery delivery;
    FocusTarget entry;
    ASSERT_NO_FATAL_FAILURE(read_focused_element(*delivery.accessibility, entry));
    const auto on_entry = delivery.accessibility->watch_focus(entry);
    // The window manager's last words on the program's window come first; the check takes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(on_entry->check());
    std::atomic<int> woken{0};
    const auto followed = delivery.accessibility->follow_changes(entry, [&] { ++woken; });
    ASSERT_TRUE(followed);

    const StoppedProcess stopped(app->pid());
    ASSERT_TRUE(stopped.stopped);
    const int woken_before = woken;
    const auto window = testing::X11TestWindow::open();
    ASSERT_TRUE(window);
    const auto deadline = std::chrono::seconds(10);
    EXPECT_TRUE(testing::eventually([&] { return woken > woken_before; }, deadline))
        << "the follower was not told";
    EXPECT_TRUE(testing::eventually([&] { return !on_entry->check(); }, deadline))
        << "the watch held";
    const FocusTarget now = delivery.accessibility->current_focus();
    EXPECT_FALSE(now.kind() == FocusTarget::Kind::Element &&
                 now.element()->identity() == entry.element()->identity())
        << "the reader gave the element it read before";
}

// The reader must be on the bus of the programs it reads, so it looks for the bus where their
// bridges do, in their order: the environment, then the root window, then the bus launcher.
TEST_F(TypingX11Rig, TheAccessibilityBusIsFoundWhereTheProgramsBridgesLookForIt) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    const char *saved = std::getenv("AT_SPI_BUS_ADDRESS");
    const std::optional<std::string> kept_environment =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    const Atom property = XInternAtom(user.display, "AT_SPI_BUS", False);
    const auto set_root = [&](const std::string &address) {
        XChangeProperty(user.display, DefaultRootWindow(user.display), property, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char *>(address.data()),
                        static_cast<int>(address.size()));
        XSync(user.display, False);
    };
    XDeleteProperty(user.display, DefaultRootWindow(user.display), property);
    XSync(user.display, False);

    const auto launched = atspi::accessibility_bus_address();
    set_root("unix:path=/nonexistent/from-root");
    const auto from_root = atspi::accessibility_bus_address();
    ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/from-environment", 1);
    const auto from_environment = atspi::accessibility_bus_address();
    // The reader connects where the lookup points, even when the launcher knows another bus.
    const bool connected_elsewhere = atspi::AtspiBus().connection() != nullptr;
    ::setenv("AT_SPI_BUS_ADDRESS", launched.value_or("").c_str(), 1);
    const bool connected_to_launched = atspi::AtspiBus().connection() != nullptr;

    XDeleteProperty(user.display, DefaultRootWindow(user.display), property);
    XSync(user.display, False);
    if (kept_environment)
        ::setenv("AT_SPI_BUS_ADDRESS", kept_environment->c_str(), 1);
    else
        ::unsetenv("AT_SPI_BUS_ADDRESS");

    ASSERT_TRUE(launched.has_value());
    EXPECT_FALSE(launched->empty());
    EXPECT_EQ(from_root, "unix:path=/nonexistent/from-root");
    EXPECT_EQ(from_environment, "unix:path=/nonexistent/from-environment");
    EXPECT_FALSE(connected_elsewhere);
    EXPECT_TRUE(connected_to_launched);
}

// Keys sent while another client holds the keyboard would all go to that client: typing waits
// for the grab to end, and gives the text to the clipboard when it does not end in time.
TEST_F(TypingX11Rig, NothingIsTypedWhileAnotherClientHoldsTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    // Closed, and its grab with it, however the test ends.
    const x11::DisplayPtr grabbing(testing::open_test_display());
    ASSERT_NE(grabbing, nullptr);
    Display *grabber = grabbing.get();
    const auto grab = [&] {
        return XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync,
                             GrabModeAsync, CurrentTime) == GrabSuccess;
    };
    ASSERT_TRUE(grab());
    XSync(grabber, False);

    // The listener's own grab, while a talk key is held, is no reason to wait.
    x11::SyntheticKeyLedger ledger;
    x11::XTestSynth synth({}, ledger);
    EXPECT_TRUE(synth.keyboard_grabbed_elsewhere());
    ledger.set_listener_holds_keyboard(true);
    EXPECT_FALSE(synth.keyboard_grabbed_elsewhere());

    Delivery held(InsertMode::Type, std::chrono::milliseconds(500));
    auto refused = held.deliver("held keys");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Another program is holding the keyboard, so the transcript was copied to the "
              "clipboard — paste it with Ctrl+V once that program lets go.");
    EXPECT_EQ(held.pasteboard->read_string(plain_text_type, 100), "held keys");

    // A grab that ends while the delivery waits: the text arrives whole, once.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        XUngrabKeyboard(grabber, CurrentTime);
        XSync(grabber, False);
    });
    Delivery waiting;
    ASSERT_TRUE(waiting.deliver("after the menu"));
    release.join();
    EXPECT_EQ(atspi_text(*waiting.accessibility, "after the menu"), "after the menu");
    EXPECT_EQ(app->get("entry"), "after the menu");
    EXPECT_FALSE(synth.keyboard_grabbed_elsewhere());
}

// Sends, from a bus connection of this process's own, the event of one of its elements gaining
// the focus, and returns once a journal of the bus's focus events has it. The sender stays open
// while the caller holds it, so that its process can be asked.
void announce_focus_from_elsewhere(std::shared_ptr<GDBusConnection> &sender) {
    atspi::AtspiBus bus;
    ASSERT_TRUE(testing::eventually([&] { return bus.connection() != nullptr; }));
    const auto journal = atspi::AtspiFocusEvents::start(bus);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(testing::eventually([&] { return journal->following(); }));
    const std::uint64_t since = journal->last_event();
    sender = atspi::open_accessibility_bus();
    ASSERT_TRUE(sender);
    const char *path = "/org/a11y/atspi/accessible/elsewhere";
    GError *error = nullptr;
    g_dbus_connection_emit_signal(
        sender.get(), nullptr, path, "org.a11y.atspi.Event.Object", "StateChanged",
        g_variant_new("(siiv@a{sv})", "focused", 1, 0, g_variant_new_int32(0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_TRUE(g_dbus_connection_flush_sync(sender.get(), nullptr, nullptr));
    const std::string name = g_dbus_connection_get_unique_name(sender.get());
    EXPECT_TRUE(testing::eventually([&] {
        const auto named = journal->gained_since(since);
        return named && named->object.bus == name && named->object.path == path;
    })) << "the journal never heard the event";
}

// While another client (the talk key's grab) holds the keyboard, the GTK program reports no
// focused element; once the grab ends, its entry's focus event names the entry, and a watch made
// on the application alone gives it without asking the program. The delivery started during the
// grab types into that entry.
TEST_F(TypingX11Rig, TheElementThatGetsTheFocusBackAfterAGrabIsNamedByItsEvent) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    Delivery delivery;
    FocusTarget entry;
    ASSERT_NO_FATAL_FAILURE(read_focused_element(*delivery.accessibility, entry));
    const x11::DisplayPtr grabbing(testing::open_test_display());
    ASSERT_NE(grabbing, nullptr);
    Display *grabber = grabbing.get();
    const auto grab = [&](bool on) {
        if (on)
            ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync,
                                    GrabModeAsync, CurrentTime),
                      GrabSuccess);
        else
            XUngrabKeyboard(grabber, CurrentTime);
        XSync(grabber, False);
    };

    ASSERT_NO_FATAL_FAILURE(grab(true));
    FocusTarget held;
    ASSERT_TRUE(testing::eventually([&] {
        held = delivery.accessibility->current_focus();
        return held.kind() == FocusTarget::Kind::ApplicationOnly;
    })) << "the program still reports its entry focused during the grab";
    const auto watch = delivery.accessibility->watch_focus(held);
    const auto on_ourselves =
        delivery.accessibility->watch_focus(FocusTarget::application_only(::getpid()));
    EXPECT_NE(watch->element_gained().kind(), FocusTarget::Kind::Element);
    ASSERT_TRUE(delivery.injector.begin_utterance());
    ASSERT_EQ(delivery.injector.remembered_focus_target().kind(),
              FocusTarget::Kind::ApplicationOnly);

    // Any connection on the bus may say an element of its own gained the focus: one of this
    // process, not the program's, is named by neither watch.
    std::shared_ptr<GDBusConnection> elsewhere;
    ASSERT_NO_FATAL_FAILURE(announce_focus_from_elsewhere(elsewhere));
    EXPECT_FALSE(testing::eventually(
        [&] {
            return watch->element_gained().kind() == FocusTarget::Kind::Element ||
                   on_ourselves->element_gained().kind() == FocusTarget::Kind::Element;
        },
        std::chrono::seconds(1)));
    ASSERT_NO_FATAL_FAILURE(grab(false));

    FocusTarget gained;
    ASSERT_TRUE(testing::eventually([&] {
        gained = watch->element_gained();
        return gained.kind() == FocusTarget::Kind::Element;
    }));
    EXPECT_EQ(gained.element()->identity(), entry.element()->identity());
    EXPECT_EQ(gained.pid(), app->pid());
    {
        const StoppedProcess stopped(app->pid());
        ASSERT_TRUE(stopped.stopped);
        const FocusTarget named = watch->element_gained();
        ASSERT_EQ(named.kind(), FocusTarget::Kind::Element);
        EXPECT_EQ(named.element()->identity(), entry.element()->identity());
    }

    EXPECT_EQ(delivery.injector.text_before_insertion(), "");
    const FocusTarget target = delivery.injector.remembered_focus_target();
    ASSERT_EQ(target.kind(), FocusTarget::Kind::Element);
    EXPECT_EQ(target.element()->identity(), entry.element()->identity());
    ASSERT_TRUE(delivery.injector.inject_text("after the grab", Separator::NoSpace));
    delivery.injector.end_utterance();
    EXPECT_EQ(app->wait_for_text("entry", "after the grab"), "after the grab");

    // The focus moved on within the program: the events name the new element, and the entry's
    // watch fails.
    const auto on_entry = delivery.accessibility->watch_focus(gained);
    EXPECT_TRUE(on_entry->check());
    ASSERT_TRUE(app->focus("view"));
    EXPECT_TRUE(testing::eventually([&] {
        const FocusTarget now = watch->element_gained();
        return now.kind() == FocusTarget::Kind::Element &&
               now.element()->identity() != entry.element()->identity();
    }));
    EXPECT_TRUE(testing::eventually([&] { return !on_entry->check(); }));
}

// The element the journal names is the last one that gained the focus and has not lost it since;
// a loss with no gain after it names none, whatever other elements did meanwhile.
TEST_F(TypingX11Rig, TheJournalNamesTheElementThatGainedTheFocusLastAndKeepsIt) {
    QUILLSONG_REQUIRE_ATSPI_RIG();
    const RegistryOnBus registry;
    ASSERT_TRUE(registry.running(""));
    atspi::AtspiBus bus;
    ASSERT_TRUE(testing::eventually([&] { return bus.connection() != nullptr; }));
    const auto events = atspi::AtspiFocusEvents::start(bus);
    ASSERT_TRUE(events);
    ASSERT_TRUE(testing::eventually([&] { return events->following(); }));
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, bool>> noted; // path, gained
        const char *named;                                // nothing: none named
    };
    const std::vector<Case> cases = {
        {"nothing happened", {}, nullptr},
        {"one gained", {{"/a", true}}, "/a"},
        {"gained, then lost", {{"/a", true}, {"/a", false}}, nullptr},
        {"lost alone", {{"/a", false}}, nullptr},
        {"the old one lost after the new one gained", {{"/b", true}, {"/a", false}}, "/b"},
        {"the new one lost after it gained", {{"/a", true}, {"/b", true}, {"/b", false}}, nullptr},
        {"gained twice, another lost between", {{"/a", true}, {"/c", false}, {"/a", true}}, "/a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t since = events->last_event();
        for (const auto &[path, gained] : c.noted)
            events->note({":1.9999", path}, gained);
        const auto named = events->gained_since(since);
        ASSERT_EQ(named.has_value(), c.named != nullptr);
        if (named) {
            EXPECT_EQ(named->object.bus, ":1.9999");
            EXPECT_EQ(named->object.path, c.named);
            EXPECT_EQ(named->seen, events->last_event());
        }
    }
}

// The characters before the caret, for the space between two dictations.
TEST_F(TypingX11Rig, TheTextBeforeTheCaretOfAGtkEntry) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    Delivery delivery;
    ASSERT_TRUE(delivery.injector.begin_utterance());
    EXPECT_EQ(delivery.injector.text_before_insertion(), "");
    ASSERT_TRUE(delivery.injector.inject_text("speech", Separator::NoSpace));
    EXPECT_EQ(atspi_text(*delivery.accessibility, "speech"), "speech");
    EXPECT_EQ(delivery.injector.text_before_insertion(), "ch");
    // The user moved the caret to the start of the field.
    user.key(XK_Home, true);
    user.key(XK_Home, false);
    std::string before = "ch";
    for (int i = 0; i < 500 && before != ""; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        before = delivery.injector.text_before_insertion();
    }
    EXPECT_EQ(before, "");
}

TEST_F(TypingX11Rig, AHeldRightAltDoesNotTurnTypingIntoShortcuts) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    Delivery delivery;

    for (KeySym held : {XK_Alt_R, XK_ISO_Level3_Shift, XK_Control_L, XK_Shift_L}) {
        SCOPED_TRACE(XKeysymToString(held));
        ASSERT_TRUE(app->set("entry", ""));
        user.key(held, true); // the talk key, still held while the transcript arrives
        ASSERT_TRUE(delivery.deliver("hello world"));
        EXPECT_EQ(app->wait_for_text("entry", "hello world"), "hello world");
        EXPECT_TRUE(user.modifier_keys_down().empty()) << "typing leaves no modifier down";
        user.key(held, false);
    }
}

TEST_F(TypingX11Rig, RepeatedWordsArriveWithoutDroppedOrDoubledLetters) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    Delivery delivery;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(delivery.deliver("really smoothly, need, Committee "));
        expected += "really smoothly, need, Committee ";
    }
    EXPECT_EQ(app->wait_for_text("entry", expected), expected);
}

struct LayoutCase {
    const char *name;
    const char *setxkbmap;
    int group; // the group locked after loading the layout
};

const LayoutCase kLayouts[] = {
    {"us", "-layout us", 0},
    {"fr", "-layout fr", 0},
    {"de", "-layout de", 0},
    {"dvorak", "-layout us -variant dvorak", 0},
    {"br,us with the second group active", "-layout br,us", 1},
    {"us(intl) with dead keys", "-layout us -variant intl", 0},
};

TEST_F(TypingX11Rig, EveryLayoutTypesTheSameTextIntoAGtkEntry) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    for (const auto &layout_case : kLayouts) {
        SCOPED_TRACE(layout_case.name);
        Layout layout(layout_case.setxkbmap);
        ASSERT_TRUE(layout.ok);
        user.lock_group(layout_case.group);
        const auto keymap_before = user.keymap();
        Delivery delivery;
        // A key typed and seen in the entry: the application has taken in the new layout.
        ASSERT_TRUE(app->set("entry", ""));
        ASSERT_TRUE(delivery.deliver("x"));
        ASSERT_EQ(app->wait_for_text("entry", "x"), "x");
        ASSERT_TRUE(app->set("entry", ""));
        ASSERT_TRUE(delivery.deliver(kTorture));
        EXPECT_EQ(app->wait_for_text("entry", kTorture), kTorture);
        EXPECT_TRUE(user.keymap_returns_to(keymap_before));
        XkbStateRec state{};
        XkbGetState(user.display, XkbUseCoreKbd, &state);
        EXPECT_EQ(state.group, layout_case.group) << "the user's group was never switched";
        user.lock_group(0);
    }
}

TEST_F(TypingX11Rig, EveryLayoutTypesTheSameTextIntoXterm) {
    testing::TempDir dir;
    for (const auto &layout_case : kLayouts) {
        SCOPED_TRACE(layout_case.name);
        Layout layout(layout_case.setxkbmap);
        ASSERT_TRUE(layout.ok);
        user.lock_group(layout_case.group);
        const auto file =
            dir.path() / (std::string("typed-") + std::to_string(&layout_case - kLayouts));
        // xterm hands each typed line to cat, which writes it to the file.
        testing::BackgroundProcess xterm({"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-class",
                                          "QuillsongTestTerm", "-e", "sh", "-c",
                                          "stty -echo; exec cat > " + file.string()});
        x11::ActiveWindowReader windows;
        bool focused = false;
        for (int i = 0; i < 500 && !focused; ++i) {
            auto window = windows.read(x11::FocusSource::KeyboardFocus);
            focused = window && window->window_class == "QuillsongTestTerm" &&
                      std::filesystem::exists(file);
            if (!focused)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(focused) << "xterm did not get the focus";
        Delivery delivery;
        ASSERT_TRUE(delivery.deliver(kTorture + "\n"));
        // cat sees the line only at its newline, after every character, each with its keymap
        // change that xterm must take in: on a loaded machine that took longer than 10 s.
        std::string content;
        for (int i = 0; i < 3000 && content != kTorture + "\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ifstream in(file);
            std::stringstream buffer;
            buffer << in.rdbuf();
            content = buffer.str();
        }
        EXPECT_EQ(content, kTorture + "\n");
        user.lock_group(0);
    }
}

// xterm's paste keys read the primary selection, never the clipboard: in paste mode it is typed
// into, and what was typed last stands for the text before its cursor, which it does not show.
TEST_F(TypingX11Rig, PasteModeTypesIntoXtermWhichHasNoClipboardPasteKey) {
    testing::TempDir dir;
    const auto file = dir.path() / "typed";
    testing::BackgroundProcess xterm({"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-e", "sh", "-c",
                                      "stty -echo -icanon; exec cat > " + file.string()});
    x11::ActiveWindowReader windows;
    bool focused = false;
    for (int i = 0; i < 500 && !focused; ++i) {
        auto window = windows.read(x11::FocusSource::KeyboardFocus);
        focused = window && window->window_class == "XTerm" && std::filesystem::exists(file);
        if (!focused)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(focused) << "xterm did not get the focus";
    Delivery delivery(InsertMode::Paste);
    delivery.pasteboard->external_write_text("the user's clipboard");
    ASSERT_TRUE(delivery.injector.begin_utterance());
    ASSERT_TRUE(delivery.injector.inject_text("pasted speech", Separator::NoSpace));
    EXPECT_EQ(delivery.injector.text_before_insertion(), "ch");
    std::string content;
    for (int i = 0; i < 500 && content != "pasted speech"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(file);
        std::stringstream buffer;
        buffer << in.rdbuf();
        content = buffer.str();
    }
    EXPECT_EQ(content, "pasted speech");
    EXPECT_EQ(delivery.pasteboard->read_string(plain_text_type, 100), "the user's clipboard");
}

} // namespace
} // namespace quillsong
