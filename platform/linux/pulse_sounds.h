#pragma once

// The system sound service on PulseAudio's sample cache: registering uploads the WAV file's
// samples once under a name of this process; playing asks the server to play that sample on the
// default sink and returns without waiting for it.
//
// Thread contract: see cue::SystemSounds. register_sound blocks for at most the server deadline.

#include "platform/cue.h"

#include <memory>

namespace quillsong::cue {

std::shared_ptr<SystemSounds> make_pulse_system_sounds();

} // namespace quillsong::cue
