#pragma once

// The meetings page object, which the main page draws its meetings panel from, and the argument
// rules of the meeting messages the page sends. The object is replaced whole at every publish;
// its keys are sorted (their order carries no meaning).
//
// Thread contract: pure functions, callable from any thread.

#include "app/meetings/meeting_request.h"
#include "core/result.h"
#include "meeting/model.h"
#include "meeting/search.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::meetings {

inline constexpr std::string_view meetings_privacy_text =
    "Audio, transcripts, speaker labels, notes, and search stay on this device.";
inline constexpr std::size_t max_pending_bookmarks = 256;
// A bookmark label from the page keeps this many characters.
inline constexpr std::size_t bookmark_label_chars = 256;

// Published before the service runs.
nlohmann::json not_ready_page_object();
// Published when the store cannot be opened; cause is the store's error text.
nlohmann::json store_unavailable_page_object(std::string_view cause);

// The full object, with "active" and "transcribing" false and "phase" "idle"; the publisher sets
// those. "meetings" holds rows; detail is the selected or active meeting with its transcript.
nlohmann::json meeting_page_json(const std::vector<meeting::MeetingListEntry> &rows,
                                 const meeting::Meeting *detail, const nlohmann::json &search,
                                 const std::optional<std::string> &error,
                                 const std::optional<std::string> &notice);
nlohmann::json meeting_object(const meeting::Meeting &meeting);
nlohmann::json list_object(const meeting::MeetingListEntry &row);
nlohmann::json search_hits_json(const std::vector<meeting::SearchHit> &hits);

// The identifier, or the display text of why it is not one.
Result<std::string, std::string> parse_meeting_id_arg(std::string_view text);
// The message's "id" as an identifier; a missing or non-text "id" is the empty one.
Result<std::string, std::string> meeting_id_member(const nlohmann::json &message);

// "meeting_rename", "meeting_rename_speaker": the request, or the text for the page.
Result<Rename, std::string> parse_meeting_rename_args(const nlohmann::json &message);
Result<RenameSpeaker, std::string> parse_rename_speaker_args(const nlohmann::json &message);

// "meeting_bookmark" as read from the message, before it is queued or sent.
Result<AddBookmark, std::string> parse_bookmark_args(const nlohmann::json &message);
// A bookmark for the running meeting: the label trimmed and cut to 256 bytes, or the text why
// it cannot be queued.
Result<std::string, std::string> pending_bookmark_label(std::string_view label);

// The row of the export table that "format" chooses.
struct ExportChoice {
    std::string extension;
    std::string filter_name;
    ExportFormat format = ExportFormat::Markdown;
    bool operator==(const ExportChoice &) const = default;
};
ExportChoice export_choice(const nlohmann::json &message);

} // namespace quillsong::meetings
