#pragma once

// The JSON forms of the meeting records.
//
// Writing: members in their declared order, an absent optional written as null, texts as UTF-8
// (not escaped beyond what JSON requires). "meeting.json" is pretty-printed with two blanks of
// indent and no final line feed; a transcript line is one compact object.
//
// Reading: members in any order, unknown members skipped, a repeated member refused, every
// required member present, enumerations only in their exact spelling, integers non-negative and
// within their width; a record may also be an array of its values in member order. Every
// failure is MeetingError::Json "meeting JSON is invalid: {}".
//
// Thread contract: pure functions, callable from any thread.

#include "meeting/model.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace quillsong::meeting {

// The metadata object of "meeting.json" (the transcript is not part of it).
nlohmann::ordered_json meeting_metadata_json(const Meeting &meeting);
nlohmann::ordered_json segment_json(const TranscriptSegment &segment);

// Serialises a value the way the meeting files hold it: indent 2 (pretty) or -1 (compact).
// Invalid UTF-8 in a text is MeetingError::Json.
MeetingResult<std::string> dump_meeting_json(const nlohmann::ordered_json &value, int indent);

// The text of "meeting.json".
MeetingResult<std::string> write_meeting_json(const Meeting &meeting);
// One transcript line, without its line feed.
MeetingResult<std::string> write_segment_json(const TranscriptSegment &segment);

// Reads exactly one JSON value (white space around it allowed) as a record. The meeting's
// transcript is left empty.
MeetingResult<Meeting> read_meeting_json(std::string_view text);
MeetingResult<TranscriptSegment> read_segment_json(std::string_view text);

std::string_view status_name(MeetingStatus status);
std::string_view speaker_source_name(SpeakerSource source);
std::string_view retention_name(AudioRetention retention);

} // namespace quillsong::meeting
