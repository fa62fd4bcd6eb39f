#pragma once

// The audio device input facility on PulseAudio (also served by PipeWire's pulse server).
//
// Devices: every source, in the server's order; monitor sources are listed but are not input
// capable. The device id text is "pulse:" followed by the source name, stable across restarts.
// The default output is the default sink, recorded through its monitor source (it has no input
// of its own, so loopback is always its input path). Streams ask for short fragments with
// ADJUST_LATENCY, start corked and never follow a device that goes away (DONT_MOVE): they fail.
//
// Thread contract: see audio_facility.h. Each host has its own connection and audio thread and
// connects on first use; a lost server is reconnected at the next query.

#include "platform/audio_facility.h"

#include <memory>

namespace quillsong::audio {

std::shared_ptr<AudioHost> make_pulse_host();

} // namespace quillsong::audio
