#pragma once

// The meetings on disk: one directory per meeting under the store root, named
// by its MeetingId, holding "meeting.json" (the metadata), "transcript.jsonl"
// (one compact segment per line, each ended by a line feed) and, while audio is
// kept, the directory "audio".
//
// Every record is validated before it is written or handed out. Metadata and
// whole transcripts are replaced atomically (a flushed temporary file renamed
// into place, then the directory flushed); transcript lines are appended and
// flushed one at a time, and a last line torn by a crash is ignored when the
// transcript is read. Every read is bounded and refuses symbolic links and
// anything but a regular file; every operation that names a meeting refuses ids
// that are not MeetingIds and directories that are links or lie outside the
// root.
//
// Thread contract: a plain value holding the root path and no lock. Copies may
// be used from several threads at once, provided one meeting is written by one
// thread at a time; a concurrent reader sees the old or the new metadata and
// transcript, and maybe a torn last line.

#include "meeting/model.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::meeting {

inline constexpr std::uint64_t max_metadata_bytes = 4194304;
inline constexpr std::uint64_t max_transcript_line_bytes = 131072;
inline constexpr std::uint64_t max_transcript_bytes = 536870912;
inline constexpr std::string_view interrupted_meeting_error =
    "Quillsong stopped before this meeting completed. The recovered transcript "
    "and audio are "
    "still available locally.";

// How far a metadata save waits for the disk. Durable flushes the file and then its directory,
// so the new metadata survives a power loss. Progress flushes the file only: after a power loss
// the previous metadata may come back, which is fine only where the store's recovery rebuilds
// what it lacks from the transcript (a segment count that fell behind its appended lines).
enum class SaveDurability { Durable, Progress };

class MeetingStore {
public:
    // Creates the root with its missing parents, requires it to be a real
    // directory (not a link) and keeps its canonical path.
    static MeetingResult<MeetingStore> open(const std::filesystem::path &root);

    const std::filesystem::path &root() const { return m_root; }

    // A new meeting directory and its metadata, status Recording. When the
    // metadata cannot be saved the new directory is removed again, so no
    // unreadable meeting is left behind.
    MeetingResult<Meeting> create(const NewMeeting &input) const;
    // Writes the metadata only; the transcript on disk is not touched.
    MeetingResult<void> save(const Meeting &meeting,
                             SaveDurability durability = SaveDurability::Durable) const;
    // The save that follows append_segment: it checks the metadata and the line just appended
    // (the transcript's last, counted in segment_count) rather than every line again, so a long
    // meeting costs the same per line. The file is flushed, its directory is not (Progress).
    // A meeting with a summary is checked whole, as the summary refers to every line.
    MeetingResult<void> save_appended(const Meeting &meeting) const;
    // The meeting with its transcript.
    MeetingResult<Meeting> load(std::string_view id) const;
    // Every meeting's row, the latest change first (equal times in directory
    // order). Fails as a whole when any directory named like a meeting cannot be
    // read or validated.
    MeetingResult<std::vector<MeetingListEntry>> list() const;
    MeetingResult<void> delete_meeting(std::string_view id) const;
    // Appends one line; the caller saves the new segment_count.
    MeetingResult<void> append_segment(std::string_view id, const TranscriptSegment &segment) const;
    MeetingResult<void> replace_transcript(std::string_view id,
                                           const std::vector<TranscriptSegment> &segments) const;
    // The meeting's "audio" directory, created when missing.
    MeetingResult<std::filesystem::path> audio_directory(std::string_view id) const;
    // Removes the "audio" directory; nothing to do when there is none.
    MeetingResult<void> delete_audio(std::string_view id) const;
    // Marks every meeting still Recording or Processing as Interrupted at now_ms
    // and returns their ids in list order. A meeting whose metadata fell behind
    // its transcript (a crash between an append or a transcript replacement and
    // the following save) is recovered with the count of its transcript, and a
    // summary that no longer matches the transcript is dropped. A meeting that
    // still cannot be recovered is logged and left as it is; the others are still
    // marked. Only a failing list is an error.
    MeetingResult<std::vector<std::string>> recover_interrupted(std::uint64_t now_ms) const;

    // The canonical directory of a meeting, which must be a real directory
    // directly in the root.
    MeetingResult<std::filesystem::path> meeting_dir(std::string_view id) const;

private:
    explicit MeetingStore(std::filesystem::path root) : m_root(std::move(root)) {}

    MeetingResult<void> write_metadata(const Meeting &meeting, SaveDurability durability) const;
    MeetingResult<Meeting> read_metadata(const std::filesystem::path &dir,
                                         std::string_view id) const;
    MeetingResult<std::vector<TranscriptSegment>>
    read_transcript(const std::filesystem::path &dir) const;
    MeetingResult<Meeting> load_for_recovery(std::string_view id) const;

    std::filesystem::path m_root;
};

// At most limit bytes of a regular file; TooLarge "{path} exceeds its local
// size limit" when it is larger. Links are not followed and a FIFO or device is
// refused without blocking.
MeetingResult<std::string> read_meeting_file_limited(const std::filesystem::path &path,
                                                     std::uint64_t limit);
// Replaces path with bytes through a flushed temporary file
// ".{name}.tmp-{pid}-{n}" beside it, then flushes the directory (Durable only). The
// temporary file never outlives a failure.
MeetingResult<void> write_meeting_file_atomic(const std::filesystem::path &path,
                                              std::string_view bytes,
                                              SaveDurability durability = SaveDurability::Durable);

// The next value of the process-wide counter that numbers new meeting ids and
// temporary files.
std::uint64_t next_meeting_counter();

} // namespace quillsong::meeting
