#pragma once

// The request through which the meeting workers have one speech segment transcribed by the
// engine worker, which owns the recogniser. The engine worker serves a request only when no
// dictation is recording or waiting, so dictation always goes first; it answers each request it
// serves exactly once, and a request still waiting when it ends is dropped unanswered (the
// requester then sees its reply channel close).
//
// Thread contract: senders may be copied to any thread; the engine worker holds the one receiver.
// Sending never waits: a full or closed channel hands the request back.

#include "core/channel.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quillsong {

// The transcript of the segment, or the text of the error that prevented it.
using MeetingSegmentReply = std::expected<std::string, std::string>;

struct MeetingSegmentRequest {
    // Mono samples, -1 to 1.
    std::vector<float> samples;
    std::uint32_t sample_rate = 16000;
    ReplySender<MeetingSegmentReply> reply;
};

inline constexpr std::size_t meeting_segment_queue_capacity = 8;

// A fresh request channel with room for meeting_segment_queue_capacity requests.
inline std::pair<Sender<MeetingSegmentRequest>, Receiver<MeetingSegmentRequest>>
meeting_segment_channel() {
    return channel<MeetingSegmentRequest>(meeting_segment_queue_capacity);
}

} // namespace quillsong
