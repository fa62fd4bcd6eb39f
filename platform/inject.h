#pragma once

// The text injector: delivers a transcript into the focused text field by typing it in short
// chunks or by a guarded clipboard paste. The target (element, role, terminal or not) is read
// once, at the key press, and followed by the accessibility layer's focus watch from then on;
// it is read again only when the focus moved away from it, or when the key press found the
// application but not its element: then the element its focus events name since is taken, with
// its role read, when there is one. It refuses to type into password fields,
// puts the text on the clipboard when no text field has the focus, and stops when the focus moves
// while it works. These rules hold whatever synthesiser, clipboard and accessibility backends sit
// below.
//
// A delivery waits while another program holds the whole keyboard, and gives the text to the
// clipboard when it does not let go in time. In paste mode, a terminal that no key makes paste
// is typed into instead.
//
// Thread contract: called by the engine worker only. The target lock is held only to read or
// replace the remembered target, never while typing; the paste path also holds the clipboard
// service's lock.

#include "core/traits.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

enum class InsertMode { Type, Paste };

struct InjectorBackends {
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<KeySynth> synth;
    std::shared_ptr<ClipboardService> clipboard;
};

// Characters typed between two focus checks.
inline constexpr std::size_t typing_chunk_characters = 20;
// How long a delivery waits for another program to let go of the keyboard (a menu the user is
// closing, say) before the text goes to the clipboard instead.
inline constexpr std::chrono::milliseconds keyboard_grab_wait{2000};
// Characters before the insertion point that decide whether a dictation needs a leading space:
// the last one, and the one before it when the last is a quotation mark.
inline constexpr std::size_t characters_before_insertion = 2;
// Fields longer than this are not read.
inline constexpr std::size_t max_field_value_bytes = 65536;

class SystemTextInjector final : public TextInjector {
public:
    SystemTextInjector(InjectorBackends backends, InsertMode mode,
                       std::chrono::milliseconds grab_wait = keyboard_grab_wait);

    QResult<void> begin_utterance() override;
    void end_utterance() override;
    QResult<void> inject_text(std::string_view text, Separator separator) override;
    QResult<void> send_enter() override;
    QResult<void> backspace(std::size_t count) override;
    // The characters before the caret of the focused text field when it exposes them, else the
    // end of the last text delivered when the focus is still where that went.
    std::string text_before_insertion() override;

    FocusTarget remembered_focus_target() const;

private:
    // Where the last delivery went and how it ended; engine worker only.
    struct LastDelivery {
        FocusTarget target;
        std::string end; // its last characters_before_insertion characters
    };
    // The target as read once, and the watch that follows it from then on.
    struct Followed {
        FocusTarget focus;
        std::optional<ElementRole> role;      // nothing: not an element, or not readable
        std::optional<TerminalKind> terminal; // asked for when a paste first needs it
        std::unique_ptr<FocusWatch> watch;
    };

    // The followed target while the focus is still on it; otherwise the focus read again, which
    // is followed from then on. A target that told too little to deliver into (no element, or
    // a role that could not be read) is read again too.
    Followed &focused_target();
    void follow(FocusTarget focus);
    QResult<void> deliver(std::string_view text, Followed &target);
    QResult<void> type_chunks(std::string_view text);
    QResult<void> check_focus();
    // Waits up to m_grab_wait for the keyboard to be free; false when another program still
    // holds it.
    bool wait_for_keyboard();

    InjectorBackends m_backends;
    InsertMode m_mode;
    std::chrono::milliseconds m_grab_wait;
    mutable std::mutex m_target_mutex;
    FocusTarget m_target; // guarded by m_target_mutex; the focus of m_followed
    // Read at the key press, or again when the focus moved since; engine worker only.
    std::optional<Followed> m_followed;
    std::optional<LastDelivery> m_last;
};

// Whether the target can take typed or pasted text: an element with a text or terminal role, or
// an application whose element cannot be read. A password field, an element of another role and
// an element whose role could not be read (role: nothing) are not one.
bool is_text_target(const FocusTarget &target, std::optional<ElementRole> role);

// The field's text when the focus is still target, target is a text field, and the text is at
// most max_field_value_bytes long; the focus is checked again after the read. The checks ask
// watch, a watch on target, or a new one.
std::optional<std::string> read_focused_text_value(Accessibility &accessibility,
                                                   const FocusTarget &target);
std::optional<std::string> read_focused_text_value(Accessibility &accessibility,
                                                   const FocusTarget &target, FocusWatch &watch);

// The text cut into chunks of at most `characters` characters (never inside a character).
std::vector<std::string_view> split_into_chunks(std::string_view text, std::size_t characters);

} // namespace quillsong
