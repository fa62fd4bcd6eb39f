#include "platform/backends.h"

namespace quillsong {

std::unique_ptr<cue::CueSounds> PlatformBackends::make_cue_player() {
    return std::make_unique<cue::CueSounds>(make_system_sounds());
}

} // namespace quillsong
