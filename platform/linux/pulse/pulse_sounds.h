#pragma once

// The system sound service on PulseAudio's sample cache: registering uploads the WAV file's
// samples under a name of this process ("quillsong-cue-{pid}-{id}"); playing asks the server to
// play that sample on the default sink and returns without waiting for it. After the server
// restarted, the next play connects again and uploads every sample again under its name. The
// samples are removed from the server with the object; the first connection removes those of
// ended processes.
//
// Thread contract: see cue::SystemSounds. register_sound, and a play that has to connect again,
// block for at most the server deadline per request.

#include "platform/cue.h"

#include <memory>

namespace quillsong::cue {

std::shared_ptr<SystemSounds> make_pulse_system_sounds();

} // namespace quillsong::cue
