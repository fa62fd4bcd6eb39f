#pragma once

// The records of a meeting: its metadata (`Meeting`, kept as "meeting.json"), its transcript lines
// (`TranscriptSegment`, one per line of "transcript.jsonl"), the summary that points into the
// transcript, and the rules every record must pass before it is written or handed out. Every
// length limit counts UTF-8 bytes; times are milliseconds (Unix time, or from the start of the
// meeting).
//
// Thread contract: plain values and pure functions, callable from any thread.

#include "meeting/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillsong::meeting {

inline constexpr std::size_t max_meeting_id_bytes = 80;
inline constexpr std::size_t max_title_bytes = 512;
inline constexpr std::size_t max_language_bytes = 64;
inline constexpr std::size_t max_import_name_bytes = 1024;
inline constexpr std::size_t max_speaker_id_bytes = 128;
inline constexpr std::size_t max_speaker_label_bytes = 128;
inline constexpr std::size_t max_bookmark_label_bytes = 256;
inline constexpr std::size_t max_segment_text_bytes = 65536;
inline constexpr std::size_t max_speakers = 64;
inline constexpr std::size_t max_bookmarks = 10000;
inline constexpr std::uint32_t meeting_schema_version = 1;

// Three groups of ASCII digits joined by "-": the creation time with exactly 13 digits, the
// process id and a process-wide counter; at most 80 bytes. It names the meeting's directory, so
// nothing else can pass.
class MeetingId {
public:
    // "unsafe meeting identifier" for any other text.
    static MeetingResult<MeetingId> parse(std::string text);

    const std::string &str() const { return m_text; }
    bool operator==(const MeetingId &) const = default;

private:
    explicit MeetingId(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

enum class MeetingStatus { Recording, Processing, Completed, Interrupted, Failed };
enum class AudioRetention { DeleteAfterTranscription, KeepUntilDeleted };
enum class SpeakerSource { Microphone, System, Imported };

struct LiveSource {
    bool microphone = false;
    bool system_audio = false;
    bool operator==(const LiveSource &) const = default;
};
struct ImportedSource {
    std::string file_name;
    bool operator==(const ImportedSource &) const = default;
};
using MeetingSource = std::variant<LiveSource, ImportedSource>;

struct Speaker {
    std::string id;
    std::string label;
    SpeakerSource source = SpeakerSource::Microphone;
    bool operator==(const Speaker &) const = default;
};

struct Bookmark {
    std::uint64_t at_ms = 0;
    std::string label;
    bool operator==(const Bookmark &) const = default;
};

// A summary item's reference to the transcript line it came from.
struct NoteRef {
    std::uint64_t segment_id = 0;
    std::uint64_t at_ms = 0;
    std::string text;
    bool operator==(const NoteRef &) const = default;
};

struct ActionItem {
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::string> due;
    NoteRef source;
    bool operator==(const ActionItem &) const = default;
};

struct OpenQuestion {
    std::string text;
    NoteRef source;
    bool operator==(const OpenQuestion &) const = default;
};

struct MeetingSummary {
    std::vector<NoteRef> overview;
    std::vector<NoteRef> decisions;
    std::vector<ActionItem> action_items;
    std::vector<OpenQuestion> open_questions;
    bool generated_locally = false;
    bool operator==(const MeetingSummary &) const = default;
};

struct TranscriptSegment {
    std::uint64_t id = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string speaker_id;
    SpeakerSource source = SpeakerSource::Microphone;
    std::string text;

    // The first rule broken, in a fixed order: times, speaker id, text size, NUL.
    MeetingResult<void> validate() const;
    bool operator==(const TranscriptSegment &) const = default;
};

struct Meeting {
    std::uint32_t schema_version = meeting_schema_version;
    std::string id;
    std::string title;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint64_t> ended_at_ms;
    std::uint64_t duration_ms = 0;
    std::uint64_t segment_count = 0;
    MeetingStatus status = MeetingStatus::Recording;
    MeetingSource source = LiveSource{};
    std::string language;
    AudioRetention audio_retention = AudioRetention::DeleteAfterTranscription;
    std::vector<Speaker> speakers;
    std::vector<Bookmark> bookmarks;
    std::optional<MeetingSummary> summary;
    std::optional<std::string> error;
    // Filled from "transcript.jsonl" when loaded; never part of "meeting.json". The transcript
    // rules apply only when it holds a segment, so metadata read alone passes them.
    std::vector<TranscriptSegment> transcript;

    // The first rule broken, in a fixed order (schema, id, title, language, sizes, import name,
    // speakers, bookmarks, then the transcript and the summary's references into it).
    MeetingResult<void> validate() const;
    // The rules up to the transcript: what a save checks for every meeting, however long.
    MeetingResult<void> validate_metadata() const;
    // One line's own rules and that its speaker is one of the meeting's.
    MeetingResult<void> validate_line(const TranscriptSegment &segment) const;
    bool operator==(const Meeting &) const = default;
};

// The input of MeetingStore::create. started_at_ms is the current time; it gives the id's first
// group and the new meeting's creation, change and start times.
struct NewMeeting {
    std::string title;
    std::string language;
    MeetingSource source = LiveSource{};
    std::uint64_t started_at_ms = 0;
    AudioRetention audio_retention = AudioRetention::DeleteAfterTranscription;

    MeetingResult<void> validate() const;
};

// One row of the meeting list, copied from the metadata.
struct MeetingListEntry {
    std::string id;
    std::string title;
    std::string language;
    MeetingSource source;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t segment_count = 0;
    MeetingStatus status = MeetingStatus::Recording;
    bool operator==(const MeetingListEntry &) const = default;
};

// 1 to 128 bytes, each an ASCII letter or digit, "_" or "-".
bool is_safe_speaker_id(std::string_view id);
// A plain file name: trimmed non-empty, at most 1,024 bytes, no NUL, no "/", not "." or "..".
MeetingResult<void> validate_import_display_name(std::string_view name);
bool contains_nul(std::string_view text);
// At least one character left after removing leading and trailing Unicode white space.
bool is_trimmed_non_empty(std::string_view text);

} // namespace quillsong::meeting
