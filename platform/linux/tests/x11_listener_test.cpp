#include "platform/linux/x11/x11_listener.h"

#include "core/thread.h"
#include "platform/hotkey/hotkey_supervisor.h"
#include "platform/linux/x11/x11_key_map.h"
#include "testing/simulated_input.h"
#include "testing/x11_rig.h"
#include "testing/x11_test_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

// After GoogleTest: Xlib defines macros (None, Bool) that clash with it.
#include "platform/linux/x11/display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillsong::x11 {
namespace {

using namespace std::chrono_literals;
using testing::SeenEvent;

// X keycodes of the rig's keyboard (evdev numbering).
constexpr unsigned f5 = 71, f13 = 191, f14 = 192, right_alt = 108, key_a = 38, key_b = 56,
                   num_lock = 77, caps_lock = 66, scroll_lock = 78;

TriggerId kb(std::uint32_t code) {
    return TriggerId{TriggerSource::Keyboard, 0, code};
}

bool wait_until(const std::function<bool()> &condition, std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One X11 listener running on its own thread against the rig's display.
struct RunningListener {
    explicit RunningListener(TriggerBindings::Lists lists) : shared(std::move(lists)) {
        thread = spawn_thread("test-x11-listener", [this] {
            X11HotkeyListener listener(options());
            auto outcome = listener.run(shared.sender, stop.get_token());
            if (!outcome)
                error = outcome.error().display();
        });
        EXPECT_TRUE(thread);
        EXPECT_TRUE(wait_until([&] { return listener_ready->load() || thread->is_finished(); }));
        EXPECT_TRUE(listener_ready->load()) << error.value_or("");
    }
    ~RunningListener() {
        stop.request_stop();
        if (thread) {
            EXPECT_FALSE(thread->join());
        }
        EXPECT_FALSE(error) << *error;
    }

    X11ListenerOptions options() {
        X11ListenerOptions o;
        o.context = shared.context();
        o.listener_ready = listener_ready;
        o.status_notice = [this](const std::string &text) {
            std::lock_guard lock(mutex);
            notices.push_back(text);
        };
        o.held_elsewhere = [this](std::vector<std::string> codes) {
            std::lock_guard lock(mutex);
            held_elsewhere.push_back(std::move(codes));
        };
        o.synthetic = &ledger;
        o.hid_devices.reset(); // no HID devices on the rig
        return o;
    }

    // The next event on the bus, without waiting. Read only once the listener is done (see
    // settle): a press the listener sends while the receiver holds the bus lock would be refused
    // as if the bus were full, and a release would arrive as a force stop.
    std::optional<TriggerEvent> next_event() {
        auto event = shared.receiver.try_recv();
        if (!event)
            return std::nullopt;
        return *event;
    }

    testing::SimulatedInput shared;
    std::shared_ptr<std::atomic<bool>> listener_ready = std::make_shared<std::atomic<bool>>(false);
    SyntheticKeyLedger ledger; // the test's own, apart from the process's

    std::stop_source stop;
    std::optional<std::string> error;
    std::mutex mutex;
    std::vector<std::string> notices;
    std::vector<std::vector<std::string>> held_elsewhere; // each report, in order
    IoResult<WorkerThread> thread = fail(IoError::with_message(IoErrorKind::Other, "not started"));
};

TriggerBindings::Lists talk(std::vector<Trigger> triggers) {
    return {std::move(triggers), {}, {}};
}

bool contains(const std::vector<SeenEvent> &events, SeenEvent wanted) {
    return std::find(events.begin(), events.end(), wanted) != events.end();
}

// Waits until the listener has handled every key event sent so far, bus events included.
// First an unbound key reaches the window: the server freezes the keyboard at every grabbed key
// until the listener decided on it, so every grabbed press and release was handled by then.
// Then a capture is opened and the same key tapped again: its offer shows that the listener also
// read every raw event before it (the releases of keys it passed on).
void settle(testing::SimulatedInput &shared, testing::XTestInput &input,
            testing::X11TestWindow &window) {
    const SeenEvent a_up{SeenEvent::KeyUp, key_a};
    const auto seen = [&] {
        const auto &events = window.events();
        return std::count(events.begin(), events.end(), a_up);
    };
    const auto before = seen();
    input.tap_key(key_a);
    ASSERT_TRUE(wait_until([&] { return seen() > before; }));
    auto &capture = *shared.capture;
    capture.start_for("settle", 60s);
    input.tap_key(key_a);
    ASSERT_TRUE(wait_until([&] { return capture.has_result(); }));
    (void)capture.answer("");
    while (capture.take_result()) {
    }
}

// A focused test window, an XTest input and the display lock for each test; start() runs the
// listener with the given bindings.
class ListenerX11Rig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_X11_RIG();
        ASSERT_NO_FATAL_FAILURE(lock.emplace());
        window = testing::X11TestWindow::open();
        ASSERT_TRUE(window);
        input.emplace();
    }
    RunningListener &start(TriggerBindings::Lists lists) {
        m_listener = std::make_unique<RunningListener>(std::move(lists));
        return *m_listener;
    }
    void settle() { quillsong::x11::settle(m_listener->shared, *input, *window); }

    std::optional<testing::X11DisplayLock> lock;
    std::unique_ptr<testing::X11TestWindow> window;
    std::optional<testing::XTestInput> input;
    std::unique_ptr<RunningListener> m_listener;
};

TEST(KeyMapX11Rig, TheServersKeyNamesGiveTheEvdevColumn) {
    QUILLSONG_REQUIRE_X11_RIG();
    Display *display = testing::open_test_display();
    ASSERT_NE(display, nullptr);
    const auto resolved = resolve_key_map(display);
    x11::DisplayCloser()(display);
    ASSERT_TRUE(resolved);
    const auto expected = hotkey::evdev_key_map().shifted(8);
    for (std::size_t row = 0; row < hotkey::key_row_count; ++row)
        EXPECT_EQ(resolved->codes(row), expected.codes(row)) << hotkey::key_row_names()[row];
    for (std::uint32_t code = 0; code < 256; ++code)
        EXPECT_EQ(resolved->classify(code), expected.classify(code)) << code;
    EXPECT_EQ(*resolved, expected);
}

TEST_F(ListenerX11Rig, ABoundKeyIsTwoEventsAndNeverReachesTheWindow) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    input->tap_key(f13);
    settle();
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f13)));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f13)));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, f13}));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyUp, f13}));
}

// Whether another client holds a grab of keycode: the grab the listener would make fails for it
// (BadAccess). Asked before the listener makes its own grabs.
bool held_by_another_client(unsigned keycode) {
    Display *d = testing::open_test_display();
    EXPECT_NE(d, nullptr);
    if (!d)
        return false;
    const Window root = DefaultRootWindow(d);
    clear_error(d);
    XGrabKey(d, static_cast<int>(keycode), AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    const bool held = take_error(d).has_value();
    if (!held) {
        XUngrabKey(d, static_cast<int>(keycode), AnyModifier, root);
        XSync(d, False);
    }
    DisplayCloser()(d);
    return held;
}

unsigned locked_modifiers(Display *display) {
    XkbStateRec state{};
    EXPECT_EQ(XkbGetState(display, XkbUseCoreKbd, &state), Success);
    return state.locked_mods;
}

// Keys of a PC keyboard that the reference keyboard lacks are bound and fire like any other.
TEST_F(ListenerX11Rig, PcOnlyKeysAreTriggers) {
    struct Case {
        const char *name;
        unsigned keycode; // evdev code + 8, the XKB name's key on the rig
    };
    const std::vector<Case> cases = {
        {"Insert", 118}, {"PrintScreen", 107}, {"Pause", 127}, {"NumLock", 77},
        {"F21", 199},    {"F22", 200},         {"F23", 201},   {"F24", 202},
    };
    std::vector<Trigger> bound;
    for (const auto &c : cases)
        bound.push_back(Trigger::Key{c.name});
    // Desktops bind Print Screen to a screenshot, the rig's window manager among them: then it is
    // named as held by another program, which takes its code, and fires nothing here. Where no
    // one holds it (ListenerBareX11Rig) it fires like the others.
    const bool print_held = held_by_another_client(107);
    const unsigned locked = locked_modifiers(input->display());
    auto &listener = start(talk(bound));
    {
        std::lock_guard guard(listener.mutex);
        ASSERT_FALSE(listener.held_elsewhere.empty());
        EXPECT_EQ(listener.held_elsewhere.back(), print_held
                                                      ? std::vector<std::string>{"key:PrintScreen"}
                                                      : std::vector<std::string>{});
        if (print_held) {
            ASSERT_FALSE(listener.notices.empty());
            EXPECT_NE(listener.notices.back().find("Another program holds Print"),
                      std::string::npos)
                << listener.notices.back();
        }
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        input->tap_key(c.keycode);
        settle();
        if (print_held && std::string_view(c.name) == "PrintScreen") {
            EXPECT_FALSE(listener.next_event());
            continue;
        }
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(c.keycode)));
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(c.keycode)));
        EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, c.keycode}));
    }
    // Num Lock fired as a trigger and left its lock as it was.
    EXPECT_TRUE(wait_until([&] { return locked_modifiers(input->display()) == locked; }));
}

// The same keys on a display whose window manager holds none of them: Print Screen fires too.
class ListenerBareX11Rig : public ListenerX11Rig {};

TEST_F(ListenerBareX11Rig, PrintScreenFiresWhereNoOneElseHoldsIt) {
    // scripts/with-x11-rig starts this suite's display without one; a shared display is no rig.
    ASSERT_FALSE(testing::window_manager_check_window(input->display()))
        << "this test needs a display of its own without a window manager";
    ASSERT_FALSE(held_by_another_client(107));
    auto &listener = start(talk({Trigger::Key{"PrintScreen"}}));
    input->tap_key(107);
    settle();
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(107)));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(107)));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, 107}));
    std::lock_guard guard(listener.mutex);
    EXPECT_EQ(listener.held_elsewhere, std::vector<std::vector<std::string>>{{}});
}

// A lock key the listener swallows still changes its lock in the server; the listener puts it
// back, whether the lock was on or off, for a trigger and for a capture answer alike.
TEST_F(ListenerX11Rig, ALockKeyTriggerLeavesItsLockAlone) {
    struct Case {
        const char *name;
        unsigned keycode;
        unsigned mask;
        // Caps Lock is no capture answer: the capture passes it on, and it locks as usual.
        bool capturable;
    };
    const Case cases[] = {{"NumLock", num_lock, Mod2Mask, true},
                          {"CapsLock", caps_lock, LockMask, false}};
    Display *d = input->display();
    auto &listener = start(talk({Trigger::Key{"NumLock"}, Trigger::Key{"CapsLock"}}));
    auto &capture = *listener.shared.capture;
    for (const auto &c : cases) {
        for (const bool on : {false, true}) {
            for (const bool capturing : {false, true}) {
                if (capturing && !c.capturable)
                    continue;
                SCOPED_TRACE(fmt::format("{} {} {}", c.name, on ? "on" : "off",
                                         capturing ? "captured" : "as a trigger"));
                XkbLockModifiers(d, XkbUseCoreKbd, c.mask, on ? c.mask : 0);
                XSync(d, False);
                ASSERT_EQ(locked_modifiers(d) & c.mask, on ? c.mask : 0);
                if (capturing)
                    capture.start_for("talk", 60s);
                input->tap_key(c.keycode);
                if (capturing) {
                    ASSERT_TRUE(wait_until([&] { return capture.has_result(); }));
                    EXPECT_EQ(capture.take_result(),
                              (hotkey::CaptureResult{"talk", std::string("key:") + c.name}));
                }
                settle();
                if (capturing) {
                    EXPECT_FALSE(listener.next_event());
                } else {
                    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(c.keycode)));
                    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(c.keycode)));
                }
                EXPECT_TRUE(wait_until(
                    [&] { return (locked_modifiers(d) & c.mask) == (on ? c.mask : 0); }));
            }
        }
    }
    XkbLockModifiers(d, XkbUseCoreKbd, Mod2Mask | LockMask, 0);
    XSync(d, False);
}

TEST_F(ListenerX11Rig, LockKeysMakeNoDifference) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    input->tap_key(num_lock);
    input->tap_key(caps_lock);
    input->tap_key(f13);
    settle();
    input->tap_key(num_lock);
    input->tap_key(caps_lock);
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f13)));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f13)));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, f13}));
}

TEST_F(ListenerX11Rig, KeysTypedWhileATriggerIsHeldReachTheWindow) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    input->key(f13, true);
    input->tap_key(key_b);
    EXPECT_TRUE(window->wait_for({SeenEvent::KeyUp, key_b}));
    EXPECT_TRUE(contains(window->events(), {SeenEvent::KeyDown, key_b}));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f13)));
    input->key(f13, false);
    settle();
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f13)));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, f13}));
}

TEST_F(ListenerX11Rig, NotReadyOrAFullBusLetsThePressThrough) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));

    listener.shared.ready->store(false);
    input->tap_key(f13);
    EXPECT_TRUE(window->wait_for({SeenEvent::KeyUp, f13}));
    EXPECT_TRUE(contains(window->events(), {SeenEvent::KeyDown, f13}));
    window->clear();

    listener.shared.ready->store(true);
    {
        auto full = listener.shared.hold_bus();
        input->tap_key(f13);
        EXPECT_TRUE(window->wait_for({SeenEvent::KeyUp, f13}));
        EXPECT_TRUE(contains(window->events(), {SeenEvent::KeyDown, f13}));
    }
    window->clear();

    // The passed presses were released as well: the next press fires again.
    input->tap_key(f13);
    settle();
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f13)));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f13)));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, f13}));
}

TEST_F(ListenerX11Rig, RightAltAloneIsATrigger) {
    auto &listener = start(talk({Trigger::Key{"AltRight"}}));
    input->tap_key(right_alt);
    settle();
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(right_alt)));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(right_alt)));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, right_alt}));
}

TEST_F(ListenerX11Rig, ThumbButtonsAreTriggersOtherButtonsPass) {
    auto &listener = start(talk({Trigger::MouseButton{MouseButton::X1}}));
    input->move_pointer(window->root_x(), window->root_y());
    // The pointer freezes at a grabbed button until the listener decided, so once the middle
    // button (passed on) reaches the window, the press was handled. The bus is read only once the
    // listener is done with the release too: a release sent while the test holds the bus lock
    // would arrive as a force stop.
    input->button(8, true);
    input->button(8, false);
    input->button(2, true);
    input->button(2, false);
    EXPECT_TRUE(window->wait_for({SeenEvent::ButtonUp, 2}));
    settle();
    const TriggerId x1{TriggerSource::Mouse, 0, 3};
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(x1));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(x1));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::ButtonDown, 8}));
    EXPECT_FALSE(contains(window->events(), {SeenEvent::ButtonUp, 8}));
}

TEST_F(ListenerX11Rig, AutoRepeatOfAHeldTriggerSendsNoSecondPress) {
    unsigned int old_delay = 0, old_interval = 0;
    Display *d = input->display();
    ASSERT_TRUE(XkbGetAutoRepeatRate(d, XkbUseCoreKbd, &old_delay, &old_interval));
    ASSERT_TRUE(XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 30, 10));
    XSync(d, False);
    {
        auto &listener = start(talk({Trigger::Key{"F13"}}));
        // The same hold on an unbound key repeats in the window: the server does repeat.
        input->key(key_b, true);
        std::this_thread::sleep_for(300ms);
        input->key(key_b, false);
        EXPECT_TRUE(window->wait_for({SeenEvent::KeyUp, key_b}));
        const auto &seen = window->events();
        EXPECT_GT(std::count(seen.begin(), seen.end(), SeenEvent{SeenEvent::KeyDown, key_b}), 1);
        input->key(f13, true);
        std::this_thread::sleep_for(300ms);
        input->key(f13, false);
        settle();
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f13)));
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f13)));
        EXPECT_FALSE(listener.next_event());
        EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyDown, f13}));
    }
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, old_delay, old_interval);
    XSync(d, False);
}

TEST_F(ListenerX11Rig, ABindingChangeMovesTheGrab) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    listener.shared.bindings->replace(talk({Trigger::Key{"F14"}}));
    // The listener renews its grabs on its next turn; until then F14 still reaches the window.
    std::optional<TriggerEvent> event;
    for (int attempt = 0; attempt < 600 && !event; ++attempt) {
        input->tap_key(f14);
        settle();
        event = listener.next_event();
    }
    EXPECT_EQ(event, TriggerEvent::talk_pressed(kb(f14)));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f14)));
    window->clear();
    input->tap_key(f13);
    EXPECT_TRUE(window->wait_for({SeenEvent::KeyDown, f13}));
}

// The listener sleeps without a timeout: only the bindings change itself may wake it, as no key
// is touched here. Every renewal of the grabs reports the held keys, which shows it happened.
TEST_F(ListenerX11Rig, ABindingChangeWakesTheListenerWithoutInput) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    const auto reports = [&] {
        std::lock_guard guard(listener.mutex);
        return listener.held_elsewhere.size();
    };
    const auto first = reports();
    ASSERT_GE(first, 1u);
    for (const char *key : {"F14", "F13", "F14"}) {
        const auto before = reports();
        listener.shared.bindings->replace(talk({Trigger::Key{key}}));
        ASSERT_TRUE(wait_until([&] { return reports() > before; })) << key;
    }
    input->tap_key(f14);
    settle();
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f14)));
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f14)));
}

// The key goes to the program that grabbed it; firing as well would dictate into that program.
TEST_F(ListenerX11Rig, AKeyAnotherProgramHoldsIsNamedFiresNothingAndTheOthersWork) {
    Display *other = testing::open_test_display();
    ASSERT_NE(other, nullptr);
    XGrabKey(other, f13, AnyModifier, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    {
        auto &listener = start(talk({Trigger::Key{"F13"}, Trigger::Key{"F14"}}));
        {
            std::lock_guard guard(listener.mutex);
            ASSERT_EQ(listener.notices.size(), 1u);
            EXPECT_NE(listener.notices[0].find("F13"), std::string::npos) << listener.notices[0];
            EXPECT_EQ(listener.notices[0].find("F14"), std::string::npos) << listener.notices[0];
            EXPECT_EQ(listener.held_elsewhere, std::vector<std::vector<std::string>>{{"key:F13"}});
        }
        input->tap_key(f13);
        input->tap_key(f14);
        settle();
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f14)));
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(kb(f14)));
        EXPECT_FALSE(listener.next_event());

        // Given back by the other program: taken at the next change of the bindings, and no
        // longer shown as held.
        XUngrabKey(other, f13, AnyModifier, DefaultRootWindow(other));
        XSync(other, False);
        listener.shared.bindings->replace(talk({Trigger::Key{"F13"}}));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard guard(listener.mutex);
            return listener.held_elsewhere.size() == 2;
        }));
        std::lock_guard guard(listener.mutex);
        EXPECT_TRUE(listener.held_elsewhere.back().empty());
    }
    x11::DisplayCloser()(other);
}

// A thumb button another program grabbed is that program's as well.
TEST_F(ListenerX11Rig, AButtonAnotherProgramHoldsIsNamedAndFiresNothing) {
    Display *other = testing::open_test_display();
    ASSERT_NE(other, nullptr);
    XGrabButton(other, 8, AnyModifier, DefaultRootWindow(other), False,
                ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None);
    XSync(other, False);
    {
        auto &listener = start(
            talk({Trigger::MouseButton{MouseButton::X1}, Trigger::MouseButton{MouseButton::X2}}));
        {
            std::lock_guard guard(listener.mutex);
            EXPECT_EQ(listener.held_elsewhere, std::vector<std::vector<std::string>>{{"mouse_x1"}});
        }
        input->move_pointer(window->root_x(), window->root_y());
        // The raw events of X1 are read before the grabbed X2 press is decided, and the middle
        // button reaches the window only once that was done.
        input->button(8, true);
        input->button(8, false);
        input->button(9, true);
        input->button(9, false);
        input->button(2, true);
        input->button(2, false);
        EXPECT_TRUE(window->wait_for({SeenEvent::ButtonUp, 2}));
        // Read once the listener is done with the release (see above).
        settle();
        const TriggerId x2{TriggerSource::Mouse, 0, 4};
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(x2));
        EXPECT_EQ(listener.next_event(), TriggerEvent::talk_released(x2));
        EXPECT_FALSE(listener.next_event());
    }
    XUngrabButton(other, 8, AnyModifier, DefaultRootWindow(other));
    x11::DisplayCloser()(other);
}

// Scroll Lock sits on F14's row of the key map; it is reported as the binding the user chose.
TEST_F(ListenerX11Rig, AHeldKeyIsReportedAsItsBinding) {
    Display *other = testing::open_test_display();
    ASSERT_NE(other, nullptr);
    XGrabKey(other, scroll_lock, AnyModifier, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    {
        auto &listener = start(talk({Trigger::Key{"ScrollLock"}}));
        std::lock_guard guard(listener.mutex);
        EXPECT_EQ(listener.held_elsewhere,
                  std::vector<std::vector<std::string>>{{"key:ScrollLock"}});
    }
    x11::DisplayCloser()(other);
}

TEST_F(ListenerX11Rig, CaptureHearsEveryKey) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    listener.shared.capture->start_for("send", 60s);
    input->tap_key(key_a);
    input->tap_key(f13);
    ASSERT_TRUE(wait_until([&] { return !listener.shared.capture->is_capturing(); }));
    EXPECT_EQ(listener.shared.capture->take_result(),
              (hotkey::CaptureResult{"send", "typing_key"}));
    EXPECT_EQ(listener.shared.capture->take_result(), (hotkey::CaptureResult{"send", "key:F13"}));
    listener.shared.capture->start_for("send", 60s);
    input->tap_key(f5);
    ASSERT_TRUE(wait_until([&] { return !listener.shared.capture->is_capturing(); }));
    EXPECT_EQ(listener.shared.capture->take_result(), (hotkey::CaptureResult{"send", "key:F5"}));
    EXPECT_FALSE(listener.next_event());
}

TEST_F(ListenerX11Rig, SynthesisedKeysAreNeitherTriggersNorSwallowed) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    listener.ledger.announce(f13, KeyDirection::Press);
    listener.ledger.announce(f13, KeyDirection::Release);
    input->tap_key(f13);
    EXPECT_TRUE(window->wait_for({SeenEvent::KeyUp, f13}));
    EXPECT_FALSE(listener.next_event());
}

// Typing lets go of the keys the user holds; the release it sends for a held trigger reaches
// both connections (the grab's and the observer's) and must end nothing on either.
TEST_F(ListenerX11Rig, OurOwnReleaseOfAHeldTriggerEndsNothing) {
    auto &listener = start(talk({Trigger::Key{"F13"}}));
    input->key(f13, true);
    listener.ledger.announce(f13, KeyDirection::Release);
    input->key(f13, false);
    settle();
    EXPECT_EQ(listener.next_event(), TriggerEvent::talk_pressed(kb(f13)));
    EXPECT_FALSE(listener.next_event());
    EXPECT_FALSE(contains(window->events(), {SeenEvent::KeyUp, f13}));
}

// The connections of this process other than `own`, found through the X-Resource extension.
std::vector<XID> other_clients_of_this_process(Display *own) {
    std::vector<XID> found;
    XResClientIdSpec query{None, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue *values = nullptr;
    if (XResQueryClientIds(own, 1, &query, &count, &values) != Success)
        return found;
    // A resource of this connection tells its client number (the bits above the resource ids).
    constexpr XID resource_bits = 0x1fffff;
    const Window probe = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 1, 1, 0, 0, 0);
    for (long i = 0; i < count; ++i) {
        const XID client = values[i].spec.client;
        if (XResGetClientPid(&values[i]) == getpid() &&
            (client & ~resource_bits) != (probe & ~resource_bits))
            found.push_back(client);
    }
    XResClientIdsDestroy(count, values);
    XDestroyWindow(own, probe);
    return found;
}

TEST(SupervisorX11Rig, ALostConnectionMakesTheSupervisorStartAgain) {
    QUILLSONG_REQUIRE_X11_RIG();
    std::optional<testing::X11DisplayLock> lock;
    ASSERT_NO_FATAL_FAILURE(lock.emplace());
    testing::SimulatedInput shared(talk({Trigger::Key{"F13"}}));
    auto listener_ready = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::vector<std::string> notices;
    hotkey::SupervisorOptions options;
    options.make_listener = [&]() -> std::unique_ptr<HotkeyListener> {
        X11ListenerOptions o;
        o.context = shared.context();
        o.listener_ready = listener_ready;
        o.hid_devices.reset();
        return std::make_unique<X11HotkeyListener>(o);
    };
    options.ready = shared.ready;
    options.listener_ready = listener_ready;
    options.status_notice = [&](const std::string &text) {
        std::lock_guard guard(mutex);
        notices.push_back(text);
    };
    std::stop_source stop;
    auto thread = spawn_thread("test-supervisor", [&, sender = shared.sender] {
        hotkey::input_listener_supervisor(stop.get_token(), options, sender);
    });
    ASSERT_TRUE(thread);
    // A failed assertion returns early: the supervisor is stopped before the thread is joined.
    const std::unique_ptr<std::stop_source, void (*)(std::stop_source *)> stop_on_exit(
        &stop, [](std::stop_source *source) { source->request_stop(); });
    ASSERT_TRUE(wait_until([&] { return listener_ready->load(); }));

    Display *killer = testing::open_test_display();
    ASSERT_NE(killer, nullptr);
    const auto clients = other_clients_of_this_process(killer);
    ASSERT_FALSE(clients.empty());
    for (XID client : clients)
        XKillClient(killer, client);
    XSync(killer, False);
    x11::DisplayCloser()(killer);

    // The listener's start wakes the bus without an event; only the force stop counts.
    auto event = shared.receiver.recv_event(30s);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, TriggerEvent::force_stop());
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("lost the connection to the X display"), std::string::npos)
            << notices[0];
    }
    // Started again: the trigger works once the engine says it is ready.
    ASSERT_TRUE(wait_until([&] { return listener_ready->load(); }));
    shared.ready->store(true);
    // Opened only now: the kill above takes every other connection of this process.
    auto window = testing::X11TestWindow::open();
    ASSERT_TRUE(window);
    testing::XTestInput input;
    input.tap_key(f13);
    settle(shared, input, *window);
    auto pressed = shared.receiver.try_recv();
    ASSERT_TRUE(pressed);
    EXPECT_EQ(*pressed, TriggerEvent::talk_pressed(kb(f13)));
    stop.request_stop();
    EXPECT_FALSE(thread->join());
}

} // namespace
} // namespace quillsong::x11
