#pragma once

// A meeting as a document: plain text, SubRip subtitles, Markdown, or JSON
// ("quillsong-meeting-v1"). Each function reads one loaded meeting (with its
// transcript) and returns the whole document; segments appear by start time,
// then by id.
//
// Thread contract: pure functions, callable from any thread.

#include "meeting/model.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::meeting {

std::string export_text(const Meeting &meeting);
std::string export_srt(const Meeting &meeting);
std::string export_markdown(const Meeting &meeting);
// MeetingError::Json when a text cannot be written as JSON (invalid UTF-8).
MeetingResult<std::string> export_json(const Meeting &meeting);

// "MM:SS" below one hour, "HH:MM:SS" from then on (hours not limited to two
// digits); the milliseconds are dropped.
std::string clock_form(std::uint64_t ms);
// Every carriage return and line feed becomes one blank.
std::string single_line_text(std::string_view text);
// A backslash before "\", "*", "_", "[" and "]", then single_line_text.
std::string escape_markdown(std::string_view text);

} // namespace quillsong::meeting
