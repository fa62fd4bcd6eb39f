#include "platform/inject.h"

#include "core/log.h"
#include "core/unicode.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <thread>

namespace quillsong {

namespace {

constexpr std::string_view log_target = "quillsong_platform::inject";

std::string_view role_name(std::optional<ElementRole> role) {
    if (!role)
        return "unreadable";
    switch (*role) {
    case ElementRole::Text:
        return "text";
    case ElementRole::Password:
        return "password";
    case ElementRole::Terminal:
        return "terminal";
    case ElementRole::Other:
        break;
    }
    return "other";
}

// How often a delivery looks whether another program still holds the keyboard.
constexpr std::chrono::milliseconds keyboard_grab_poll{50};

// The last count characters of text.
std::string last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t taken = 0; taken < count && start > 0; ++taken)
        start -= unicode::decode_last(text.substr(0, start)).length;
    return std::string(text.substr(start));
}

// The same field, strictly: the same element, or the same application when neither time its
// element could be read. An application whose element could be read only once may have moved
// its focus to another of its fields meanwhile.
bool same_field(const FocusTarget &a, const FocusTarget &b) {
    if (a.kind() != b.kind() || a.pid() != b.pid())
        return false;
    switch (a.kind()) {
    case FocusTarget::Kind::None:
        return false;
    case FocusTarget::Kind::ApplicationOnly:
        return true;
    case FocusTarget::Kind::Element:
        return a.element()->identity() == b.element()->identity();
    }
    return false;
}

} // namespace

bool is_text_target(const FocusTarget &target, std::optional<ElementRole> role) {
    switch (target.kind()) {
    case FocusTarget::Kind::None:
        return false;
    case FocusTarget::Kind::ApplicationOnly:
        return true;
    case FocusTarget::Kind::Element:
        // An element that does not say its role in time may be a password field, or a widget
        // whose letters are shortcuts: nothing is typed into it.
        return role == ElementRole::Text || role == ElementRole::Terminal;
    }
    return false;
}

std::optional<std::string> read_focused_text_value(Accessibility &accessibility,
                                                   const FocusTarget &target) {
    const auto watch = accessibility.watch_focus(target);
    return read_focused_text_value(accessibility, target, *watch);
}

std::optional<std::string> read_focused_text_value(Accessibility &accessibility,
                                                   const FocusTarget &target, FocusWatch &watch) {
    if (!watch.check())
        return std::nullopt;
    if (target.kind() != FocusTarget::Kind::Element ||
        accessibility.role(*target.element()) != ElementRole::Text)
        return std::nullopt;
    auto value = accessibility.text_value(*target.element(), max_field_value_bytes);
    if (!value || value->size() > max_field_value_bytes)
        return std::nullopt;
    if (!watch.check())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split_into_chunks(std::string_view text, std::size_t characters) {
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        for (std::size_t count = 0; count < characters && end < text.size(); ++count)
            end += unicode::decode(text, end).length;
        chunks.push_back(text.substr(start, end - start));
        start = end;
    }
    return chunks;
}

SystemTextInjector::SystemTextInjector(InjectorBackends backends, InsertMode mode,
                                       std::chrono::milliseconds grab_wait)
    : m_backends(std::move(backends)), m_mode(mode), m_grab_wait(grab_wait) {}

QResult<void> SystemTextInjector::begin_utterance() {
    follow(m_backends.accessibility->current_focus());
    return {};
}

void SystemTextInjector::end_utterance() {
    m_followed.reset();
    FocusTarget released;
    std::lock_guard lock(m_target_mutex);
    std::swap(released, m_target);
}

FocusTarget SystemTextInjector::remembered_focus_target() const {
    std::lock_guard lock(m_target_mutex);
    return m_target;
}

void SystemTextInjector::follow(FocusTarget focus) {
    Accessibility &accessibility = *m_backends.accessibility;
    m_followed.reset();
    Followed followed;
    followed.role = target_role(accessibility, focus);
    followed.watch = accessibility.watch_focus(focus);
    followed.focus = std::move(focus);
    {
        std::lock_guard lock(m_target_mutex);
        m_target = followed.focus;
    }
    m_followed = std::move(followed);
}

SystemTextInjector::Followed &SystemTextInjector::focused_target() {
    // An application whose element could not be read, or an element that did not say its role
    // in time, may answer now: a password field must not pass for either.
    const bool told_enough = m_followed && m_followed->focus.kind() == FocusTarget::Kind::Element &&
                             m_followed->role.has_value();
    if (told_enough && m_followed->watch->check())
        return *m_followed;
    // An application whose element could not be read, still in front: the element its focus
    // events name since then needs its role read, not the whole focus.
    if (m_followed && m_followed->focus.kind() == FocusTarget::Kind::ApplicationOnly &&
        m_followed->watch->check()) {
        if (auto gained = m_followed->watch->element_gained();
            gained.kind() == FocusTarget::Kind::Element) {
            follow(std::move(gained));
            if (m_followed->role)
                return *m_followed;
        }
    }
    FocusTarget fresh = m_backends.accessibility->current_focus();
    // An element whose role could not be read is kept against a read that finds its application
    // alone (its tree did not answer in time): the text then goes to the clipboard, where typing
    // into the application would be typing blind into what may be a password field.
    if (m_followed && m_followed->focus.kind() == FocusTarget::Kind::Element && !m_followed->role &&
        fresh.kind() == FocusTarget::Kind::ApplicationOnly &&
        fresh.pid() == m_followed->focus.pid())
        return *m_followed;
    follow(std::move(fresh));
    return *m_followed;
}

QResult<void> SystemTextInjector::check_focus() {
    if (m_followed)
        return m_followed->watch->check();
    return check_focus_unchanged(remembered_focus_target(),
                                 m_backends.accessibility->current_focus());
}

QResult<void> SystemTextInjector::inject_text(std::string_view text, Separator separator) {
    if (text.empty())
        return {};
    if (auto invalid = utf8::validate(text))
        return fail(QuillsongError::inject(
            fmt::format("text to insert is not UTF-8: {}", invalid->describe())));

    // The text goes to the field focused now, not the one focused when the recording started;
    // from here on a focus change stops the delivery.
    Followed &target = focused_target();
    if (!is_text_target(target.focus, target.role)) {
        // What was focused instead, for whoever wonders where the text went.
        if (target.focus.kind() == FocusTarget::Kind::None)
            log::debug(log_target, "no text field has the focus: none could be identified");
        else
            log::debug(log_target,
                       "no text field has the focus: process {} has an element of role {}",
                       target.focus.pid(), role_name(target.role));
        TRY(m_backends.clipboard->write_clipboard_text(text));
        return fail(QuillsongError::message("No text field was focused, so the transcript was "
                                            "copied to the clipboard — paste it with Ctrl+V."));
    }
    m_last.reset();
    if (!wait_for_keyboard()) {
        log::info(log_target,
                  "another program held the keyboard for {} ms; the transcript goes "
                  "to the clipboard",
                  m_grab_wait.count());
        TRY(m_backends.clipboard->write_clipboard_text(text));
        return fail(QuillsongError::message(
            "Another program is holding the keyboard, so the transcript was copied to the "
            "clipboard — paste it with Ctrl+V once that program lets go."));
    }
    const std::string typed = fmt::format("{}{}", separator == Separator::Space ? " " : "", text);
    TRY(deliver(typed, target));
    m_last = LastDelivery{target.focus, last_characters(typed, characters_before_insertion)};
    return {};
}

QResult<void> SystemTextInjector::deliver(std::string_view text, Followed &target) {
    if (m_mode == InsertMode::Type)
        return type_chunks(text);
    if (!target.terminal)
        target.terminal = m_backends.accessibility->terminal_kind(target.focus, target.role);
    switch (*target.terminal) {
    case TerminalKind::NotTerminal:
        return m_backends.clipboard->paste(text, Shortcut::Paste, [this] { return check_focus(); });
    case TerminalKind::ShiftKeys:
        return m_backends.clipboard->paste(text, Shortcut::TerminalPaste,
                                           [this] { return check_focus(); });
    case TerminalKind::NoPasteKey:
        // Its paste keys read only the primary selection: typing is the one way in.
        return type_chunks(text);
    }
    return type_chunks(text);
}

bool SystemTextInjector::wait_for_keyboard() {
    const auto deadline = std::chrono::steady_clock::now() + m_grab_wait;
    while (m_backends.synth->keyboard_grabbed_elsewhere()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(keyboard_grab_poll);
    }
    return true;
}

std::string SystemTextInjector::text_before_insertion() {
    const Followed &target = focused_target();
    if (target.focus.kind() == FocusTarget::Kind::Element && target.role == ElementRole::Text) {
        if (auto before = m_backends.accessibility->text_before_caret(*target.focus.element(),
                                                                      characters_before_insertion))
            return *before;
    }
    // A field that does not show its text (a terminal, an application without accessibility):
    // what was delivered into it last is the best guess, blind to what the user typed since.
    if (m_last && same_field(m_last->target, target.focus))
        return m_last->end;
    return {};
}

QResult<void> SystemTextInjector::type_chunks(std::string_view text) {
    TRY(check_focus());
    if (auto ready = m_backends.synth->prepare(); !ready)
        return fail(
            QuillsongError::inject(fmt::format("init input synth: {}", ready.error().message())));
    TRY(check_focus());
    struct Finish {
        KeySynth &synth;
        ~Finish() { synth.finish(); }
    } finish{*m_backends.synth};

    std::size_t typed = 0; // characters already in the field
    // A delivery that stops after some chunks went out says so: the engine keeps the whole
    // transcript, and pasting it again would repeat what was typed.
    auto stopped = [&](QuillsongError error) {
        if (typed == 0)
            return error;
        return QuillsongError(error.kind(),
                              fmt::format("{}; the first {} characters had already been typed",
                                          error.message(), typed));
    };
    for (auto chunk : split_into_chunks(text, typing_chunk_characters)) {
        if (auto same = check_focus(); !same)
            return fail(stopped(same.error()));
        if (auto done = m_backends.synth->type_text(chunk); !done)
            return fail(stopped(
                QuillsongError::inject(fmt::format("type text: {}", done.error().message()))));
        for (std::size_t pos = 0; pos < chunk.size(); pos += unicode::decode(chunk, pos).length)
            ++typed;
    }
    return {};
}

QResult<void> SystemTextInjector::send_enter() {
    // Enter usually sends or clears the line, so the last delivery's end no longer comes
    // before the insertion point.
    m_last.reset();
    auto entered = m_backends.synth->tap(SynthKey::Return, 1);
    if (!entered)
        return fail(
            QuillsongError::inject(fmt::format("send enter: {}", entered.error().message())));
    return {};
}

QResult<void> SystemTextInjector::backspace(std::size_t count) {
    if (count == 0)
        return {};
    // Erasing changes what comes before the insertion point; nothing is known about it now.
    m_last.reset();
    TRY(check_focus());
    auto erased = m_backends.synth->tap(SynthKey::BackSpace, count);
    if (!erased)
        return fail(QuillsongError::inject(fmt::format("backspace: {}", erased.error().message())));
    return {};
}

} // namespace quillsong
