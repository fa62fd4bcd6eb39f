#include "platform/linux/x11/x11_listener.h"

#include "core/log.h"
#include "core/stop_wakeup.h"
#include "core/trigger_json.h"
#include "platform/hotkey/event_tap.h"
#include "platform/linux/evdev/evdev_listener.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/x11_key_map.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quillsong::x11 {

namespace {

constexpr std::string_view log_target = "quillsong_platform::x11";

std::atomic<bool> hid_unavailable_reported{false};

// X numbers the thumb buttons 8 and 9; the tap knows them as 3 and 4. Buttons 1 and 3 (left
// and right) are not "other" buttons, and 4 to 7 are the wheels.
std::optional<std::uint32_t> tap_button(unsigned int x_button) {
    if (x_button == 2)
        return 2;
    if (x_button == 8)
        return hotkey::mouse_button_x1;
    if (x_button == 9)
        return hotkey::mouse_button_x2;
    if (x_button >= 10)
        return x_button;
    return std::nullopt;
}

unsigned int x_button(std::uint32_t tap_code) {
    return tap_code == hotkey::mouse_button_x1 ? 8 : 9;
}

// The tap on one display: two connections, the grabs and the decision core.
class X11Tap {
public:
    static Result<std::unique_ptr<X11Tap>, std::string> open(const X11ListenerOptions &options,
                                                             TriggerEventSender sender);
    ~X11Tap();

    int grab_fd() const { return ConnectionNumber(m_grab.get()); }
    int observer_fd() const { return ConnectionNumber(m_observer.get()); }
    // Handles every event that arrived; an error when the display was lost.
    Result<void, std::string> dispatch();
    // Renews the grabs when the bindings changed.
    void follow_bindings();
    // Sends what was asked of the server; true when no event waits in either connection's
    // queue, so the thread may sleep in poll until a descriptor wakes it. Xlib reads events into
    // its own queue during other calls, where poll on the socket cannot see them.
    bool settled();

private:
    X11Tap(DisplayPtr grab, DisplayPtr observer, int xi_opcode, hotkey::KeyMap keys,
           const X11ListenerOptions &options, TriggerEventSender sender)
        : m_grab(std::move(grab)), m_observer(std::move(observer)), m_xi_opcode(xi_opcode),
          m_keys(keys), m_core(options.context, std::move(sender), m_keys),
          m_synthetic(options.synthetic), m_notice(options.status_notice),
          m_held_elsewhere(options.held_elsewhere), m_capture(options.context.capture) {}

    void apply_grabs(const hotkey::GrabSet &wanted);
    void release_grabs();
    void on_grab_event(XEvent &event);
    void on_grabbed_press(hotkey::ControlKind kind, std::uint32_t code);
    void drain_observer();
    void on_raw_event(const XIRawEvent &raw);
    // The modifiers a lock key locks (Num Lock's Mod2), or 0 for any other key.
    unsigned int lock_mask(std::uint32_t keycode) const;
    // A swallowed lock key was released: its lock goes back to what it was before the press.
    void restore_lock(std::uint32_t keycode);
    bool synthetic(std::uint32_t keycode, KeyDirection direction) {
        return m_synthetic && m_synthetic->take(keycode, direction);
    }
    bool lost() const { return connection_lost(m_grab.get()) || connection_lost(m_observer.get()); }
    bool is_grabbed_key(std::uint32_t keycode) const;
    // A bound key or mouse button whose grab another program holds: it fires nothing here.
    bool is_refused(hotkey::ControlKind kind, std::uint32_t code) const;
    void hold_keyboard(bool held) {
        if (m_synthetic)
            m_synthetic->set_listener_holds_keyboard(held);
    }
    // The page codes of the bound triggers a control is grabbed for ("key:ScrollLock",
    // "mouse_x1").
    std::vector<std::string> trigger_codes(hotkey::ControlKind kind, std::uint32_t code) const;
    std::string control_name(hotkey::ControlKind kind, std::uint32_t code) const;

    DisplayPtr m_grab;
    DisplayPtr m_observer;
    int m_xi_opcode;
    hotkey::KeyMap m_keys;
    hotkey::TapCore m_core;
    SyntheticKeyLedger *m_synthetic;
    std::function<void(const std::string &)> m_notice;
    std::function<void(std::vector<std::string>)> m_held_elsewhere;
    std::shared_ptr<hotkey::CaptureShared> m_capture;
    hotkey::GrabSet m_requested; // what the bindings asked for
    hotkey::GrabSet m_grabbed;   // what the server granted
    // Lock keys whose press was swallowed, until their release puts the lock back.
    std::vector<std::uint32_t> m_relock;
};

Result<std::unique_ptr<X11Tap>, std::string> X11Tap::open(const X11ListenerOptions &options,
                                                          TriggerEventSender sender) {
    const char *name = options.display_name.empty() ? nullptr : options.display_name.c_str();
    auto grab = open_display(name);
    if (!grab)
        return fail(grab.error().message());
    auto observer = open_display(name);
    if (!observer)
        return fail(observer.error().message());
    Display *od = observer->get();
    int xi_opcode = 0, event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(od, "XInputExtension", &xi_opcode, &event, &error) ||
        XIQueryVersion(od, &major, &minor) != Success)
        return fail(std::string("the X server lacks the XInput 2 extension"));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISelectEvents(od, DefaultRootWindow(od), &mask, 1);
    XSync(od, False);

    Display *gd = grab->get();
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(gd, True, &detectable);
    if (!detectable)
        log::warn(log_target, "the X server cannot report held keys without release events");
    auto keys = key_map_for(gd);
    std::unique_ptr<X11Tap> tap(new X11Tap(std::move(*grab), std::move(*observer), xi_opcode, keys,
                                           options, std::move(sender)));
    if (tap->lost())
        return fail(std::string("lost the connection to the X display"));
    tap->m_core.refresh_bindings();
    tap->apply_grabs(tap->m_core.grabs());
    return tap;
}

X11Tap::~X11Tap() {
    hold_keyboard(false);
    if (!lost())
        release_grabs();
}

std::vector<std::string> X11Tap::trigger_codes(hotkey::ControlKind kind, std::uint32_t code) const {
    std::vector<std::string> codes;
    for (const auto &trigger : m_core.triggers_grabbing(kind, code))
        codes.push_back(trigger_page_id(trigger));
    return codes;
}

std::string X11Tap::control_name(hotkey::ControlKind kind, std::uint32_t code) const {
    if (kind == hotkey::ControlKind::MouseButton)
        return code == hotkey::mouse_button_x1 ? "mouse button X1" : "mouse button X2";
    return std::string(m_keys.name_of(code).value_or("a key"));
}

void X11Tap::release_grabs() {
    Display *d = m_grab.get();
    const Window root = DefaultRootWindow(d);
    for (auto key : m_grabbed.keys)
        XUngrabKey(d, static_cast<int>(key), AnyModifier, root);
    for (auto button : m_grabbed.buttons)
        XUngrabButton(d, x_button(button), AnyModifier, root);
    XSync(d, False);
    clear_error(d);
    m_grabbed = {};
}

void X11Tap::apply_grabs(const hotkey::GrabSet &wanted) {
    release_grabs();
    m_requested = wanted;
    Display *d = m_grab.get();
    const Window root = DefaultRootWindow(d);
    // One round trip per grab: a grab another program holds fails asynchronously (BadAccess),
    // and only the error right after its own request tells which control it was.
    std::vector<std::string> refused;
    std::vector<std::string> refused_codes;
    auto grab = [&](hotkey::ControlKind kind, std::uint32_t code, auto &&request) {
        clear_error(d);
        request();
        XSync(d, False);
        const auto error = take_error(d);
        if (!error)
            return true;
        const auto name = control_name(kind, code);
        log::warn(log_target, "could not grab {}: {}", name, *error);
        refused.push_back(name);
        // Scroll Lock and F14 are grabbed for the same binding: it is named once.
        for (auto &trigger : trigger_codes(kind, code)) {
            if (std::find(refused_codes.begin(), refused_codes.end(), trigger) ==
                refused_codes.end())
                refused_codes.push_back(std::move(trigger));
        }
        return false;
    };
    hotkey::GrabSet granted;
    for (auto key : wanted.keys) {
        if (grab(hotkey::ControlKind::Key, key, [&] {
                XGrabKey(d, static_cast<int>(key), AnyModifier, root, False, GrabModeAsync,
                         GrabModeSync);
            }))
            granted.keys.push_back(key);
    }
    for (auto button : wanted.buttons) {
        if (grab(hotkey::ControlKind::MouseButton, button, [&] {
                XGrabButton(d, x_button(button), AnyModifier, root, False,
                            ButtonPressMask | ButtonReleaseMask, GrabModeSync, GrabModeAsync, None,
                            None);
            }))
            granted.buttons.push_back(button);
    }
    m_grabbed = granted;
    // Said every time, so a key given back by the other program is no longer shown as held.
    if (m_held_elsewhere)
        m_held_elsewhere(refused_codes);
    if (!refused.empty() && m_notice)
        m_notice(fmt::format("Another program holds {}, so it cannot be used as a trigger. Close "
                             "that program or choose another trigger.",
                             fmt::join(refused, ", ")));
}

void X11Tap::follow_bindings() {
    if (lost())
        return;
    // A press may have taken the new lists already, so compare what the lists ask for now with
    // what was last asked of the server (not with what it granted: a refused key stays refused
    // until the bindings change).
    m_core.refresh_bindings();
    auto wanted = m_core.grabs();
    if (wanted != m_requested)
        apply_grabs(wanted);
}

bool X11Tap::settled() {
    // A lost connection is not waited on: the next dispatch reports it.
    if (lost())
        return false;
    return XEventsQueued(m_grab.get(), QueuedAfterFlush) == 0 &&
           XEventsQueued(m_observer.get(), QueuedAfterFlush) == 0;
}

Result<void, std::string> X11Tap::dispatch() {
    drain_observer();
    Display *d = m_grab.get();
    while (!lost() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        on_grab_event(event);
    }
    drain_observer();
    if (lost())
        return fail(std::string("lost the connection to the X display"));
    return {};
}

bool X11Tap::is_grabbed_key(std::uint32_t keycode) const {
    return std::binary_search(m_grabbed.keys.begin(), m_grabbed.keys.end(), keycode);
}

bool X11Tap::is_refused(hotkey::ControlKind kind, std::uint32_t code) const {
    const bool key = kind == hotkey::ControlKind::Key;
    const auto &requested = key ? m_requested.keys : m_requested.buttons;
    const auto &granted = key ? m_grabbed.keys : m_grabbed.buttons;
    return std::binary_search(requested.begin(), requested.end(), code) &&
           !std::binary_search(granted.begin(), granted.end(), code);
}

void X11Tap::on_grab_event(XEvent &event) {
    Display *d = m_grab.get();
    log::trace(log_target, "grab event type {} detail {}", event.type,
               event.type == ButtonPress || event.type == ButtonRelease ? event.xbutton.button
                                                                        : event.xkey.keycode);
    switch (event.type) {
    case KeyPress:
    case KeyRelease: {
        const std::uint32_t code = event.xkey.keycode;
        if (!is_grabbed_key(code)) {
            // Another key while a swallowed trigger keeps the keyboard: it and everything after
            // it go to the focused window, and the keyboard is given back (see the header).
            XAllowEvents(d, ReplayKeyboard, CurrentTime);
            hold_keyboard(false);
            break;
        }
        if (event.type == KeyPress) {
            on_grabbed_press(hotkey::ControlKind::Key, code);
            break;
        }
        // The release of a grabbed key while the keyboard is still held. Its raw release reaches
        // the observer as well and is decided there, the one place every release is seen: were
        // it decided here too, a release this process synthesised would be claimed from the
        // ledger here and taken for the user's own there.
        XAllowEvents(d, SyncKeyboard, CurrentTime);
        hold_keyboard(false);
        break;
    }
    case ButtonPress:
        if (const auto code = tap_button(event.xbutton.button))
            on_grabbed_press(hotkey::ControlKind::MouseButton, *code);
        else
            XAllowEvents(d, ReplayPointer, CurrentTime);
        break;
    case ButtonRelease:
        if (const auto code = tap_button(event.xbutton.button))
            (void)m_core.on_event(
                {hotkey::TapEventType::Release, hotkey::ControlKind::MouseButton, *code});
        break;
    case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
    default:
        break;
    }
    XFlush(d);
}

void X11Tap::on_grabbed_press(hotkey::ControlKind kind, std::uint32_t code) {
    Display *d = m_grab.get();
    // Releases seen on the other connection before this press was made must count first, or the
    // press would look like a repeat of a key still down.
    XSync(m_observer.get(), False);
    drain_observer();
    const bool is_key = kind == hotkey::ControlKind::Key;
    const bool own_key = is_key && synthetic(code, KeyDirection::Press);
    hotkey::Verdict verdict;
    if (own_key)
        verdict = m_core.swallowing(kind, code) ? hotkey::Verdict::Swallow : hotkey::Verdict::Pass;
    else
        verdict = m_core.on_event({hotkey::TapEventType::Press, kind, code});
    log::trace(log_target, "press {} {}", code,
               verdict == hotkey::Verdict::Swallow ? "swallowed" : "passed");
    if (is_key) {
        if (!own_key && verdict == hotkey::Verdict::Swallow && lock_mask(code) != 0 &&
            std::find(m_relock.begin(), m_relock.end(), code) == m_relock.end())
            m_relock.push_back(code);
        // A swallowed key keeps the keyboard, one event at a time, so that its repeats and its
        // release come here too; the first other key takes it back.
        XAllowEvents(d, verdict == hotkey::Verdict::Swallow ? SyncKeyboard : ReplayKeyboard,
                     CurrentTime);
        hold_keyboard(verdict == hotkey::Verdict::Swallow);
    } else {
        XAllowEvents(d, verdict == hotkey::Verdict::Swallow ? AsyncPointer : ReplayPointer,
                     CurrentTime);
    }
}

unsigned int X11Tap::lock_mask(std::uint32_t keycode) const {
    Display *d = m_grab.get();
    const KeySym keysym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(keycode), 0, 0);
    if (keysym != XK_Num_Lock && keysym != XK_Caps_Lock && keysym != XK_Shift_Lock)
        return 0;
    return XkbKeysymToModifiers(d, keysym);
}

// A lock key changes its lock once per press and release (locked at the press, or unlocked at
// the release when it was locked before). The server acts on the release together with its raw
// event, before it serves the request below, so the lock then is the opposite of what it was
// before the press.
void X11Tap::restore_lock(std::uint32_t keycode) {
    const auto pending = std::find(m_relock.begin(), m_relock.end(), keycode);
    if (pending == m_relock.end())
        return;
    m_relock.erase(pending);
    Display *d = m_grab.get();
    const unsigned int mask = lock_mask(keycode);
    XkbStateRec state{};
    if (mask == 0 || XkbGetState(d, XkbUseCoreKbd, &state) != Success) {
        log::warn(log_target, "could not put back the lock of {}: {}",
                  control_name(hotkey::ControlKind::Key, keycode),
                  "the keyboard state is unavailable");
        return;
    }
    XkbLockModifiers(d, XkbUseCoreKbd, mask, (state.locked_mods & mask) ^ mask);
    XFlush(d);
}

void X11Tap::drain_observer() {
    Display *d = m_observer.get();
    while (!lost() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        XGenericEventCookie *cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != m_xi_opcode ||
            !XGetEventData(d, cookie))
            continue;
        on_raw_event(*static_cast<const XIRawEvent *>(cookie->data));
        XFreeEventData(d, cookie);
    }
}

void X11Tap::on_raw_event(const XIRawEvent &raw) {
    const auto detail = static_cast<std::uint32_t>(raw.detail);
    log::trace(log_target, "raw event type {} detail {}", raw.evtype, detail);
    const auto grabbed = [](const std::vector<std::uint32_t> &codes, std::uint32_t code) {
        return std::binary_search(codes.begin(), codes.end(), code);
    };
    const auto refused_outside_capture = [this](hotkey::ControlKind kind, std::uint32_t code) {
        return is_refused(kind, code) && !(m_capture && m_capture->is_capturing());
    };
    switch (raw.evtype) {
    case XI_RawKeyPress:
        // A press of a grabbed key is decided on the grab connection. A bound key that another
        // program grabbed goes to that program as well: acting on it too would dictate into
        // it. It still answers a capture, which then shows it as held.
        if (grabbed(m_grabbed.keys, detail) || synthetic(detail, KeyDirection::Press))
            return;
        if (refused_outside_capture(hotkey::ControlKind::Key, detail))
            return;
        (void)m_core.on_event({hotkey::TapEventType::Press, hotkey::ControlKind::Key, detail});
        return;
    case XI_RawKeyRelease:
        if (synthetic(detail, KeyDirection::Release))
            return;
        restore_lock(detail);
        (void)m_core.on_event({hotkey::TapEventType::Release, hotkey::ControlKind::Key, detail});
        return;
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
        const auto code = tap_button(detail);
        if (!code)
            return;
        const bool press = raw.evtype == XI_RawButtonPress;
        // A press of a bound button another program grabbed is that program's, as for keys.
        if (press && (grabbed(m_grabbed.buttons, *code) ||
                      refused_outside_capture(hotkey::ControlKind::MouseButton, *code)))
            return;
        (void)m_core.on_event({press ? hotkey::TapEventType::Press : hotkey::TapEventType::Release,
                               hotkey::ControlKind::MouseButton, *code});
        return;
    }
    default:
        return;
    }
}

} // namespace

QResult<void> X11HotkeyListener::run(TriggerEventSender sender, std::stop_token stop) {
    const auto &context = m_options.context;
    if (context.diagnostics) {
        if (auto started = context.diagnostics->start(); !started)
            return fail(QuillsongError::hotkey(started.error()));
    }
    const auto unavailable = [](const std::string &why) {
        // Said once: without the input group every later run finds the same.
        if (!hid_unavailable_reported.exchange(true))
            log::warn(log_target, "external HID controls unavailable: {}", why);
        else
            log::debug(log_target, "external HID controls unavailable: {}", why);
    };
    std::unique_ptr<evdev::EvdevListener> hid;
    if (m_options.hid_devices) {
        auto opened = evdev::EvdevListener::open(*m_options.hid_devices, context, sender);
        if (!opened) {
            unavailable(opened.error());
        } else {
            hid = std::move(*opened);
            if (hid->unreadable())
                unavailable(*hid->unreadable());
            else
                log::info(log_target,
                          "evdev HID listener installed (gamepad, Consumer and vendor controls)");
        }
    }
    auto tap = X11Tap::open(m_options, sender);
    if (!tap)
        return fail(QuillsongError::hotkey(fmt::format(
            "could not create event tap — {}; Quillsong needs an X11 session", tap.error())));
    m_options.listener_ready->store(true);
    // The engine worker arms matching from this flag and sleeps at rest.
    sender.waker().wake();
    log::info(log_target, "X11 event tap installed (keys + thumb mouse buttons; external HID={})",
              hid ? "ready" : "disabled");

    std::optional<std::string> failure;
    // The thread sleeps until an X connection, a HID device, a bindings change or a stop request
    // wakes it: at rest it takes no turns at all.
    const StopWakeup wakeup(stop);
    if (wakeup.fd() < 0)
        failure = "could not create the listener's wake-up descriptor";
    const auto bindings_watch = context.bindings->watch([&wakeup] { wakeup.notify(); });
    while (!failure && !stop.stop_requested()) {
        (*tap)->follow_bindings();
        if (auto handled = (*tap)->dispatch(); !handled) {
            failure = handled.error();
            break;
        }
        if (hid)
            hid->dispatch();
        std::vector<pollfd> fds = {{(*tap)->grab_fd(), POLLIN, 0},
                                   {(*tap)->observer_fd(), POLLIN, 0},
                                   {wakeup.fd(), POLLIN, 0}};
        if (hid)
            fds.push_back({hid->fd(), POLLIN, 0});
        (void)::poll(fds.data(), fds.size(), (*tap)->settled() ? -1 : 0);
        wakeup.drain();
    }

    context.ready->store(false);
    tap->reset();
    m_options.listener_ready->store(false);
    hid.reset();
    if (failure)
        return fail(QuillsongError::hotkey(*failure));
    return {};
}

} // namespace quillsong::x11
