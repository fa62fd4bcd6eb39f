#pragma once

// What teach needs of the desktop: the text the user has selected in the frontmost application,
// copied through the clipboard without losing what the clipboard held before.
//
// Thread contract: copy_selection runs on a teach worker thread, never on the engine worker or
// the main thread: it sends a copy keystroke and waits (about a second at most) for the
// clipboard to change. Implementations serialise it with every other clipboard use of the
// process.

#include "core/error.h"

#include <optional>
#include <string>

namespace quillsong {

// A selection larger than this is refused: it could not become a dictionary entry.
inline constexpr std::size_t max_selection_bytes = 16384;

class SelectionCopier {
public:
    virtual ~SelectionCopier() = default;
    // The selected text; nothing when no selection was copied; an error when the clipboard
    // exchange failed or the selection is over max_selection_bytes ("the selected text is too
    // large for a Quillsong dictionary entry"). The previous clipboard is put back unless someone
    // changed it meanwhile.
    virtual QResult<std::optional<std::string>> copy_selection() = 0;
};

} // namespace quillsong
