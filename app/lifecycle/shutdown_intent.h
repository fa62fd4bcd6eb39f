#pragma once

// Why the application ends. The recorded intent only ever grows in strength, and strength is
// not the order of the byte values: a data removal outranks a restart after an update, which
// outranks a plain quit.

#include <cstdint>

namespace quillsong {

enum class ShutdownIntent : std::uint8_t {
    None = 0,
    Quit = 1,
    RemoveAppData = 2,
    RestartAfterUpdate = 3,
};

// The stronger of the recorded and the requested intent.
ShutdownIntent combine_shutdown_intents(ShutdownIntent recorded, ShutdownIntent requested);

} // namespace quillsong
