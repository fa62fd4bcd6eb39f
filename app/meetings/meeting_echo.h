#pragma once

// Removal of loudspeaker echo from a live meeting's transcript: when the microphone picks up
// what the system audio played, the same words appear twice, once per track, at about the same
// time. The system-audio line is the clean one and is kept; the microphone's copy goes.
//
// Thread contract: pure functions, callable from any thread.

#include "meeting/model.h"

#include <string_view>
#include <vector>

namespace quillsong::meetings {

// Whether two transcript texts say the same thing: compared on their letters and digits only,
// lower-cased, equal, one contained in the other when nearly as long, or sharing most of their
// adjacent character pairs. Texts with fewer than 2 or more than 512 such characters never match.
bool is_duplicate_text(std::string_view a, std::string_view b);

// The transcript without the microphone lines that repeat a nearby system-audio line, sorted by
// start, then id. A system-audio line that repeats an earlier kept microphone line takes that
// line's place.
std::vector<meeting::TranscriptSegment>
remove_loudspeaker_echo(std::vector<meeting::TranscriptSegment> transcript);

} // namespace quillsong::meetings
