#pragma once

// The request through which the meeting workers have one speech segment transcribed by the
// engine worker, which owns the recogniser. The engine worker serves a request only when no
// dictation is recording or waiting, so dictation always goes first; it answers each request it
// serves exactly once, and a request still waiting when it ends is dropped unanswered (the
// requester then sees its reply channel close). Requests reach the worker through its inbox
// (EngineInbox::post_segment), which never waits: a full inbox or an ended worker hands the
// request back.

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

} // namespace quillsong
