#pragma once

// The keyboard synthesiser the injector types through.
//
// Contract for implementations: every key pressed is released before a call returns; modifiers
// the user holds do not reach the synthesised keys, and none is left down afterwards; the text
// arrives in the focused application character for character, whatever the keyboard layout.
//
// Thread contract: one caller at a time (the injector's owner, or a clipboard transaction under
// the clipboard lock).

#include "core/error.h"

#include <cstddef>
#include <string_view>

namespace quillsong {

enum class SynthKey { Return, BackSpace };

enum class Shortcut {
    Paste,         // Ctrl+V
    TerminalPaste, // Ctrl+Shift+V
    Copy,          // Ctrl+C
    // Ctrl+Shift+C: in a terminal, Ctrl+C interrupts the program running there.
    TerminalCopy,
};

class KeySynth {
public:
    virtual ~KeySynth() = default;
    // Makes the synthesiser ready (opens its connection when needed).
    virtual QResult<void> prepare() = 0;
    // Types the text ("\n" as Return, "\t" as Tab); the error's text says why it stopped.
    virtual QResult<void> type_text(std::string_view text) = 0;
    // Presses and releases key count times.
    virtual QResult<void> tap(SynthKey key, std::size_t count) = 0;
    virtual QResult<void> shortcut(Shortcut shortcut) = 0;
    // Whether another program holds the whole keyboard now (an open menu, a screen locker, a
    // program whose key grab is active): every key sent now would go to it, not to the focused
    // field. False when this cannot be told.
    virtual bool keyboard_grabbed_elsewhere() = 0;
    // Undoes what typing changed for its own ends (keys remapped for characters the layout
    // lacks), once the application has had the time to read what was typed. Called after every
    // typed delivery.
    virtual void finish() = 0;
};

} // namespace quillsong
