/*
 * Fakes key events over XTest to enter text, taps and shortcuts. Its public calls take m_mutex,
 * and those that send keys open the connection if needed, lift held modifiers, send events and end
 * in checked(), which collects the server's errors. For text, a Keymap read from the server says
 * which key gives which character; missing characters go on spare keycodes recorded in m_assigned.
 * finish() then sets m_restore_at, and a worker thread waits for that time to clear the keycodes,
 * unless another type_text cancels it first.
 */
#include "platform/linux/x11/xtest_synth.h"

#include "core/log.h"
#include "core/unicode.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillsong::x11 {
namespace {

// Keycodes that applications reading raw keycodes (Chromium does) take for an editing,
// navigation or clipboard key whatever keysym they carry, and keycode 8, which evdev reserves.
bool editing_keycode(unsigned keycode) {
    // X keycodes are evdev codes plus 8, so this test also keeps the subtraction below from
    // wrapping around for smaller values.
    if (keycode <= 8)
        return true;
    const unsigned evdev = keycode - 8;
    switch (evdev) {
    case 1:   // Escape
    case 14:  // Backspace
    case 15:  // Tab
    case 28:  // Enter
    case 96:  // keypad Enter
    case 176: // Edit
        return true;
    default:
        break;
    }
    // Keycode 118, for example, is evdev 110 (Insert) and falls in the first range, so add_key
    // never offers it as spare even when it carries no symbol.
    return (evdev >= 102 && evdev <= 111) || // Home, arrows, Page keys, End, Insert, Delete
           (evdev >= 128 && evdev <= 138);   // Stop, Again, Props, Undo, Front, Copy .. Help
}

// Printable Latin-1 characters are their own keysyms, so é (U+00E9) gives 0xE9. Others use the
// Unicode keysym range: the euro sign, U+20AC, gives 0x10020AC. Newline and tab are typed as the
// Return and Tab keys.
KeySym keysym_for(char32_t c) {
    if (c == U'\n')
        return XK_Return;
    if (c == U'\t')
        return XK_Tab;
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
        return c;
    return 0x1000000 + c;
}

// Keymap::add skips this range, so a digit is looked up on the main keys or gets a spare keycode.
// What a keypad key produces depends on Num Lock, whose lock clear_modifiers leaves alone.
bool is_keypad(KeySym keysym) {
    return keysym >= XK_KP_Space && keysym <= XK_KP_9;
}

// The characters of text, a CR LF pair read as one line break.
QResult<std::vector<char32_t>> characters(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode(text, pos);
        pos += decoded.length;
        char32_t c = decoded.code_point;
        if (c == U'\r') {
            // pos already points past the CR here. Before an LF the CR is dropped and the LF makes
            // the line break; a lone CR becomes one itself. "a\r\nb\rc" gives five characters, two
            // of them newlines.
            if (pos < text.size() && text[pos] == '\n')
                continue;
            c = U'\n';
        }
        // One refused character fails the whole text. type_locked converts the text before it
        // sends any key, so no part of it has been typed by then.
        if ((c < 0x20 && c != U'\n' && c != U'\t') || c == 0x7f)
            return fail(QuillsongError::inject(fmt::format(
                "cannot type the control character U+{:04X}", static_cast<std::uint32_t>(c))));
        out.push_back(c);
    }
    return out;
}

void sleep_for(std::chrono::microseconds duration) {
    if (duration.count() > 0)
        std::this_thread::sleep_for(duration);
}

} // namespace

// How to type one character: the key to press, and whether Shift has to be held around it.
struct XTestSynth::KeyChoice {
    unsigned keycode;
    bool shift;
};

// The parts of the keyboard map typing needs, read from the server for one call.
struct XTestSynth::Keymap {
    // Characters on the active group's keys, by the key and level that produce them.
    std::unordered_map<char32_t, KeyChoice> by_char;
    // Characters on the first level of the other groups' keys (for shortcuts).
    std::unordered_map<char32_t, KeyChoice> other_groups;
    // Keycodes without a symbol in any group.
    std::vector<unsigned> spare;
    // The first keysym of each key.
    std::unordered_map<unsigned, KeySym> first_keysym;

    static QResult<Keymap> read(Display *display) {
        // Key types are asked for along with the keysyms because add_key needs them to tell which
        // modifiers lead to each level.
        XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb)
            return fail(QuillsongError::inject("could not read the keyboard map"));
        XkbStateRec state{};
        XkbGetState(display, XkbUseCoreKbd, &state);
        Keymap keymap;
        // The counter is wider than the one-byte KeyCode on purpose: with a maximum of 255, a
        // KeyCode counter would wrap to 0 and the loop would not end.
        for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode)
            keymap.add_key(xkb, keycode, state.group);
        XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
        return keymap;
    }

private:
    void add(std::unordered_map<char32_t, KeyChoice> &table, KeySym keysym, unsigned keycode,
             bool shift) {
        if (keysym == NoSymbol || is_keypad(keysym))
            return;
        // Return converts to a carriage return, while characters() hands out newlines, so it is
        // mapped by hand. Keys that stand for no character, such as Shift, convert to 0 and are
        // left out.
        char32_t c = keysym == XK_Return ? U'\n' : xkb_keysym_to_utf32(keysym);
        if (c == 0)
            return;
        auto found = table.find(c);
        // The first key found for a character keeps it, except that a key giving it without Shift
        // replaces one that needs Shift. shortcut() profits from this, as it accepts only
        // unshifted keys from by_char.
        if (found == table.end() || (found->second.shift && !shift))
            table[c] = KeyChoice{keycode, shift};
    }

    void add_key(XkbDescPtr xkb, unsigned keycode, int active_group) {
        const int groups = XkbKeyNumGroups(xkb, keycode);
        bool any = false;
        for (int group = 0; group < groups; ++group)
            for (int level = 0; level < XkbKeyGroupWidth(xkb, keycode, group); ++level)
                any = any || XkbKeySymEntry(xkb, keycode, level, group) != NoSymbol;
        // Keys without symbols end here, as spares or ignored. Leaving early also protects the
        // modulo below, since a key may have zero groups, and keeps such keys out of first_keysym,
        // which type_locked reads as "no longer ours".
        if (!any) {
            if (!editing_keycode(keycode))
                spare.push_back(keycode);
            return;
        }
        first_keysym[keycode] = XkbKeySymEntry(xkb, keycode, 0, 0);
        // A group past the key's own groups wraps around, as the server does by default.
        const int group = active_group < groups ? active_group : active_group % groups;
        XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
        for (int level = 0; level < XkbKeyGroupWidth(xkb, keycode, group); ++level) {
            // Level 0 needs no modifier; a higher level counts only if exactly Shift selects it.
            // On a key with q, Q and an AltGr @, q and Q are added and @ is not, so @ gets a spare
            // keycode unless another key offers it.
            bool reachable = level == 0;
            for (int entry = 0; !reachable && entry < type->map_count; ++entry)
                reachable = type->map[entry].active && type->map[entry].level == level &&
                            type->map[entry].mods.mask == ShiftMask;
            if (reachable)
                add(by_char, XkbKeySymEntry(xkb, keycode, level, group), keycode, level != 0);
        }
        // With a Cyrillic layout active and a Latin one as second group, this is where shortcut()
        // finds the key for "c". It presses that keycode without switching groups.
        for (int other = 0; other < groups; ++other)
            if (other != group)
                add(other_groups, XkbKeySymEntry(xkb, keycode, 0, other), keycode, false);
    }
};

XTestSynth::XTestSynth(XTestSynthSettings settings, SyntheticKeyLedger &ledger)
    : m_settings(settings), m_ledger(ledger) {}

XTestSynth::~XTestSynth() {
    // The join must come before the lock: the worker needs m_mutex to come out of its wait, so
    // joining with the mutex held would deadlock.
    m_stop.request_stop();
    if (m_restorer.joinable()) {
        if (auto failure = m_restorer.join())
            log::error("quillsong_platform::inject", "keymap restorer panicked: {}", *failure);
    }
    std::lock_guard lock(m_mutex);
    if (m_display && !connection_lost(m_display.get())) {
        // With the flag cleared, restore_assignments skips its settle sleep and destruction is not
        // held up by it.
        m_typed_since_assign = false;
        restore_assignments();
    }
}

// Worker loop behind finish(). It holds m_mutex except while waiting, so keycodes are never put
// back in the middle of a type_text call.
void XTestSynth::run_restorer(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        if (!m_restore_at) {
            m_wake.wait(lock, stop, [&] { return m_restore_at.has_value(); });
            continue;
        }
        const auto at = *m_restore_at;
        // The copy in at reveals a change. type_text cancels without a notification, so the wait
        // may run to its old deadline, find m_restore_at different and start over. A false result
        // means either that the time has come or that a stop was requested, hence the test that
        // follows.
        if (m_wake.wait_until(lock, stop, at, [&] { return m_restore_at != at; }))
            continue; // rescheduled or cancelled
        if (stop.stop_requested())
            break;
        m_restore_at.reset();
        if (m_display && !connection_lost(m_display.get())) {
            // The delay has passed: what was typed with these keycodes has been read.
            m_typed_since_assign = false;
            restore_assignments();
        }
    }
}

QResult<void> XTestSynth::prepare() {
    std::lock_guard lock(m_mutex);
    return prepare_locked();
}

// Expects m_mutex to be held. The mutex is not recursive, so methods that already own it must call
// this and not prepare(). With a live connection it returns at once.
QResult<void> XTestSynth::prepare_locked() {
    if (m_display && connection_lost(m_display.get())) {
        m_display.reset();
        m_assigned.clear();
    }
    if (m_display)
        return {};
    auto display = TRY(open_display());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return fail(QuillsongError::inject("the X server has no XTest extension"));
    int opcode = 0;
    // XkbQueryExtension reads these two as the version the client was built for and then
    // overwrites them. They have to be set again because the XTest query stored its own version
    // there.
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display.get(), &opcode, &event_base, &error_base, &major, &minor))
        return fail(QuillsongError::inject("the X server has no XKB extension"));
    // Our own typing must not be held up by a grab of another client.
    XTestGrabControl(display.get(), True);
    // Stored only after both extensions have answered, so a non-null m_display is ready for
    // typing. After a failure it stays null and the next call starts from the beginning.
    m_display = std::move(display);
    return {};
}

// Xlib reports errors late. The round trip makes the server handle every request sent so far, so
// their errors have arrived before they are looked up. Callers run clear_error first, or an older
// error would be blamed on this action.
QResult<void> XTestSynth::checked(std::string_view what) {
    XSync(m_display.get(), False);
    if (connection_lost(m_display.get()))
        return fail(
            QuillsongError::inject(fmt::format("{}: lost the connection to the X server", what)));
    if (auto error = take_error(m_display.get()))
        return fail(QuillsongError::inject(fmt::format("{}: {}", what, *error)));
    return {};
}

// The single place that sends fake keys, which keeps each event paired with its ledger entry. The
// event may stay in Xlib's buffer until a flush or sync.
void XTestSynth::key_event(unsigned keycode, KeyDirection direction) {
    m_ledger.announce(keycode, direction);
    XTestFakeKeyEvent(m_display.get(), keycode, direction == KeyDirection::Press, CurrentTime);
}

void XTestSynth::press_and_release(unsigned keycode, bool shift, unsigned shift_keycode) {
    if (shift)
        key_event(shift_keycode, KeyDirection::Press);
    key_event(keycode, KeyDirection::Press);
    key_event(keycode, KeyDirection::Release);
    if (shift)
        key_event(shift_keycode, KeyDirection::Release);
    // Flushing before the pause spaces the keys out at the server; otherwise they would gather in
    // the buffer and arrive in a burst. At the default gap of 500 microseconds, 1000 characters
    // take at least half a second.
    XFlush(m_display.get());
    sleep_for(m_settings.key_gap);
}

bool XTestSynth::clear_modifiers() {
    Display *display = m_display.get();
    char keys[32] = {};
    XQueryKeymap(display, keys);
    if (XModifierKeymap *modifiers = XGetModifierMapping(display)) {
        for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
            const unsigned keycode = modifiers->modifiermap[i];
            // XQueryKeymap gives one bit per keycode: keycode 50 is bit 2 of byte 6. Unused slots
            // of the modifier map hold 0. Clearing the bit after the release keeps a key listed
            // under two modifiers from being released twice.
            if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8)))) {
                key_event(keycode, KeyDirection::Release);
                keys[keycode / 8] &= static_cast<char>(~(1 << (keycode % 8)));
            }
        }
        XFreeModifiermap(modifiers);
    }
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    // A latched modifier has no key down, so the loop above misses it, yet it would still apply to
    // the next key typed.
    if (state.latched_mods)
        XkbLatchModifiers(display, XkbUseCoreKbd, state.latched_mods, 0);
    const bool caps = state.locked_mods & LockMask;
    if (caps)
        XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    XSync(display, False);
    return caps;
}

void XTestSynth::relock_caps() {
    XkbLockModifiers(m_display.get(), XkbUseCoreKbd, LockMask, LockMask);
}

void XTestSynth::restore_assignments() {
    if (m_assigned.empty())
        return;
    // Sleeps with m_mutex held, so other calls wait too. Keycodes that were assigned but not typed
    // with need no delay.
    if (m_typed_since_assign)
        std::this_thread::sleep_for(m_settings.settle);
    for (const auto &[keycode, keysym] : m_assigned) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(m_display.get(), static_cast<int>(keycode), 2, none, 1);
    }
    // Once the server has handled the changes, the next Keymap::read lists these keycodes as spare
    // again, which type_locked relies on.
    XSync(m_display.get(), False);
    m_assigned.clear();
    m_typed_since_assign = false;
}

QResult<void> XTestSynth::type_text(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_restore_at.reset(); // the assignments stay for this text
    TRY(prepare_locked());
    clear_error(m_display.get());
    const bool caps = clear_modifiers();
    // The result is kept rather than returned at once, so a failed typing still gets its modifiers
    // cleared and Caps Lock put back. The second clear_modifiers lifts modifiers that went down
    // meanwhile; only the first call's answer decides about relocking.
    auto typed = type_locked(text);
    clear_modifiers();
    if (caps)
        relock_caps();
    TRY(typed);
    return checked("typing");
}

QResult<void> XTestSynth::type_locked(std::string_view text) {
    const auto chars = TRY(characters(text));
    Display *display = m_display.get();
    // Read afresh for each text, since the layout may have changed. Characters assigned by an
    // earlier call appear in it as ordinary keys and need no new mapping.
    auto keymap = TRY(Keymap::read(display));
    // A keycode we assigned that the keymap no longer shows with our keysym was overwritten
    // (the layout was loaded again): it is not ours to put back.
    std::erase_if(m_assigned, [&](const auto &entry) {
        auto found = keymap.first_keysym.find(entry.first);
        return found == keymap.first_keysym.end() || found->second != entry.second;
    });
    const unsigned shift_keycode = XKeysymToKeycode(display, XK_Shift_L);

    std::size_t pos = 0;
    while (pos < chars.size()) {
        std::vector<char32_t> needed;
        // Collects the distinct missing characters from pos onwards in text order. The first one
        // is what typing stopped at, so even a batch of one moves pos forward.
        for (std::size_t i = pos; i < chars.size(); ++i)
            if (!keymap.by_char.contains(chars[i]) &&
                std::find(needed.begin(), needed.end(), chars[i]) == needed.end())
                needed.push_back(chars[i]);
        if (!needed.empty()) {
            // Suppose 10 spare keycodes and 25 missing characters that each occur once: they go
            // out in batches of 10, 10 and 5, with a restore before the second and the third.
            // m_assigned is empty after a restore, so this branch cannot repeat without an
            // assignment in between.
            if (keymap.spare.size() < needed.size() && !m_assigned.empty()) {
                // Out of spare keycodes: take them all back once the application has read
                // what was typed with them.
                restore_assignments();
                keymap = TRY(Keymap::read(display));
                continue;
            }
            if (keymap.spare.empty())
                return fail(QuillsongError::inject(
                    fmt::format("no spare keycode to type U+{:04X}",
                                static_cast<std::uint32_t>(needed.front()))));
            // The highest spare keycodes first: the low ones lie among the keys of a keyboard.
            const std::size_t count = std::min(needed.size(), keymap.spare.size());
            for (std::size_t i = 0; i < count; ++i) {
                // spare is in ascending order, so counting from its end takes the highest. With
                // spares 93, 97, 200 and 248 and two characters, 248 and 200 are used and the
                // resize below leaves 93 and 97.
                const unsigned keycode = keymap.spare[keymap.spare.size() - 1 - i];
                KeySym both[2] = {keysym_for(needed[i]), keysym_for(needed[i])};
                XChangeKeyboardMapping(display, static_cast<int>(keycode), 2, both, 1);
                m_assigned[keycode] = both[0];
                keymap.by_char[needed[i]] = KeyChoice{keycode, false};
            }
            keymap.spare.resize(keymap.spare.size() - count);
            // The server has the new mapping before the first key that needs it, and the
            // applications had a moment to take it in.
            XSync(display, False);
            std::this_thread::sleep_for(m_settings.remap_settle);
        }
        for (; pos < chars.size(); ++pos) {
            auto found = keymap.by_char.find(chars[pos]);
            if (found == keymap.by_char.end())
                break;
            // Set before the key goes out, so a later restore knows it must wait for the
            // application to read it.
            if (m_assigned.contains(found->second.keycode))
                m_typed_since_assign = true;
            press_and_release(found->second.keycode, found->second.shift, shift_keycode);
        }
    }
    return {};
}

QResult<void> XTestSynth::tap(SynthKey key, std::size_t count) {
    std::lock_guard lock(m_mutex);
    TRY(prepare_locked());
    clear_error(m_display.get());
    const KeySym keysym = key == SynthKey::Return ? XK_Return : XK_BackSpace;
    const unsigned keycode = XKeysymToKeycode(m_display.get(), keysym);
    // Checked before clear_modifiers, so a missing key leaves the user's modifiers as they are.
    // Clearing them matters for the taps: a held Control would turn BackSpace into a different
    // command.
    if (keycode == 0)
        return fail(QuillsongError::inject(
            fmt::format("the keyboard map has no {} key", XKeysymToString(keysym))));
    const bool caps = clear_modifiers();
    for (std::size_t i = 0; i < count; ++i)
        press_and_release(keycode, false, 0);
    if (caps)
        relock_caps();
    return checked("key press");
}

bool XTestSynth::keyboard_grabbed_elsewhere() {
    std::lock_guard lock(m_mutex);
    // When the connection cannot be prepared, nothing is known about a grab and the answer is no.
    if (!prepare_locked())
        return false;
    Display *display = m_display.get();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // A grab on the focus window itself sends no focus events, which applications would take
    // for the user leaving them.
    const Window window =
        focus == None || focus == PointerRoot ? DefaultRootWindow(display) : focus;
    clear_error(display);
    const int grabbed =
        XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        return false;
    }
    (void)take_error(display);
    // Other refusals, such as a window that is not viewable, say nothing about another client's
    // grab. The last step discounts a grab that the ledger puts down to this process's own
    // listener.
    if (grabbed != AlreadyGrabbed && grabbed != GrabFrozen)
        return false;
    return !m_ledger.listener_holds_keyboard();
}

QResult<void> XTestSynth::shortcut(Shortcut shortcut) {
    std::lock_guard lock(m_mutex);
    TRY(prepare_locked());
    clear_error(m_display.get());
    Display *display = m_display.get();
    const bool copy = shortcut == Shortcut::Copy || shortcut == Shortcut::TerminalCopy;
    const char32_t letter = copy ? U'c' : U'v';
    auto keymap = TRY(Keymap::read(display));
    std::optional<KeyChoice> key;
    // A letter that needs Shift is not used, because the added Shift would make it another
    // shortcut. The first level of the other groups is the fallback.
    if (auto found = keymap.by_char.find(letter);
        found != keymap.by_char.end() && !found->second.shift)
        key = found->second;
    else if (auto other = keymap.other_groups.find(letter); other != keymap.other_groups.end())
        key = other->second;
    if (!key)
        return fail(QuillsongError::inject(
            fmt::format("the keyboard map has no key for {}", static_cast<char>(letter))));
    const unsigned control = XKeysymToKeycode(display, XK_Control_L);
    const unsigned shift = XKeysymToKeycode(display, XK_Shift_L);
    const bool with_shift =
        shortcut == Shortcut::TerminalPaste || shortcut == Shortcut::TerminalCopy;

    const bool caps = clear_modifiers();
    // Keys are released in the reverse order of their presses, so the letter goes down and up
    // while its modifiers are held. TerminalCopy makes six events. Nothing is flushed here; the
    // sync in checked() sends what is still buffered.
    key_event(control, KeyDirection::Press);
    if (with_shift)
        key_event(shift, KeyDirection::Press);
    key_event(key->keycode, KeyDirection::Press);
    key_event(key->keycode, KeyDirection::Release);
    if (with_shift)
        key_event(shift, KeyDirection::Release);
    key_event(control, KeyDirection::Release);
    if (caps)
        relock_caps();
    return checked("shortcut");
}

void XTestSynth::finish() {
    std::lock_guard lock(m_mutex);
    if (m_assigned.empty())
        return;
    // Started once and kept until the destructor. The new thread blocks on m_mutex, held here, so
    // it first looks at m_restore_at after the time below is set.
    if (!m_restorer.joinable()) {
        auto thread = spawn_thread("quillsong-keymap-restore",
                                   [this, stop = m_stop.get_token()] { run_restorer(stop); });
        if (!thread) {
            // Without the thread the keymap goes back now, after the settle delay.
            log::warn("quillsong_platform::inject", "could not start the keymap restorer: {}",
                      thread.error().display());
            restore_assignments();
            return;
        }
        m_restorer = std::move(*thread);
    }
    // Each call moves the time on. With the default delay of 1500 ms, calls at 0 and 1000 ms lead
    // to one restore at 2500 ms.
    m_restore_at = std::chrono::steady_clock::now() + m_settings.restore_delay;
    m_wake.notify_all();
}

} // namespace quillsong::x11
