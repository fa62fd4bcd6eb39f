#pragma once

// The key table's X11 column, read from the server: every bindable key, Escape, Caps Lock and the
// typing keys are found by their XKB key names (FK13, RALT, AC01, ...), which name physical
// positions whatever the layout, so a binding follows the physical key the user pressed.
//
// Thread contract: call on the thread that uses the display.

#include "platform/hotkey/key_map.h"

#include <optional>

// Xlib's own declaration, so including this header brings no Xlib macros along.
typedef struct _XDisplay Display;

namespace quillsong::x11 {

// Nothing when the server does not offer the XKB extension or its key names.
std::optional<hotkey::KeyMap> resolve_key_map(Display *display);

// The server's map, or the evdev codes moved by 8 (how X servers on Linux number keys).
hotkey::KeyMap key_map_for(Display *display);

} // namespace quillsong::x11
