/*
 * Creates, reads, updates and repairs meeting records on disk. Operations that take an id resolve
 * it to a checked directory before they touch its files; reads and appends then go through one
 * opener, and whole-file writes through a temporary file and a rename. A recording runs as create,
 * then append_segment and save_appended for each line, in that order, so after a crash it is the
 * metadata that lags and not the transcript. recover_interrupted builds on this: it lists the
 * meetings, reloads the unfinished ones with the count taken from their transcript and saves them.
 * The store holds only its root path, and the one state shared between stores is a process-wide
 * counter.
 */
#include "meeting/store.h"

#include "meeting/directories.h"
#include "meeting/model_json.h"

#include "core/log.h"
#include "core/safe_file.h"
#include "core/sys.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

namespace quillsong::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quillsong_meeting::store";
constexpr std::string_view metadata_file = "meeting.json";
constexpr std::string_view transcript_file = "transcript.jsonl";
constexpr std::string_view audio_dir = "audio";
// Bounds the search for a free id in create, so that names already taken cannot keep it looping
// forever.
constexpr int max_id_attempts = 1000;

// Atomic, so threads creating meetings or temporary files at once get different numbers. It starts
// at 0 in each process, which is why the names built from it also carry the process id.
std::atomic<std::uint64_t> g_counter{0};

MeetingError storage(const fs::path &path, IoError cause) {
    return MeetingError::storage(path.string(), std::move(cause));
}

// Takes the code's value as an errno number, which is what std::filesystem reports on POSIX
// systems.
MeetingError storage(const fs::path &path, const std::error_code &code) {
    return storage(path, IoError::from_errno(code.value()));
}

// The size comes from the open descriptor and not from the path, so it belongs to the very file
// that is read or written, even if another file is renamed onto the path meanwhile. It is a
// snapshot: readers must expect growth, and append_segment uses it as the length to return to.
struct RegularFile {
    sys::Fd fd;
    std::uint64_t size = 0;
};

// Opens a file of the store. Not following links keeps every access inside the store; opening
// without blocking lets a FIFO reach the type check instead of stalling the caller.
MeetingResult<RegularFile> open_regular_file(const fs::path &path, int flags, mode_t mode = 0) {
    auto fd = sys::open(path.string(), flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd)
        return fail(storage(path, std::move(fd).error()));
    auto st = sys::fstat(*fd);
    if (!st)
        return fail(storage(path, std::move(st).error()));
    if (!S_ISREG(st->st_mode))
        return fail(
            storage(path, IoError::with_message(IoErrorKind::InvalidInput, "not a regular file")));
    return RegularFile{std::move(*fd), static_cast<std::uint64_t>(st->st_size)};
}

// A transcript line with its line feed, or the reason the segment cannot be
// stored.
MeetingResult<std::string> transcript_line(const TranscriptSegment &segment) {
    TRY(segment.validate());
    auto line = TRY(write_segment_json(segment));
    // The limit is measured before the line feed is added, so a stored line may take 131073 bytes.
    if (line.size() > max_transcript_line_bytes)
        return fail(MeetingError::too_large("encoded transcript segment is too large"));
    // The line feed travels in the same buffer as the segment and comes last, so a write that
    // stops early leaves a line without one. read_transcript uses that to recognise a torn line.
    line.push_back('\n');
    return line;
}

MeetingError transcript_too_large() {
    return MeetingError::too_large("meeting transcript exceeds the local limit");
}

// The insert reports false for an id that is already in the set, so ids 4, 7, 4 fail at the third
// segment. An empty transcript passes.
MeetingResult<void> refuse_duplicate_ids(const std::vector<TranscriptSegment> &transcript) {
    std::set<std::uint64_t> ids;
    for (const auto &segment : transcript)
        if (!ids.insert(segment.id).second)
            return fail(
                MeetingError::invalid("meeting transcript contains a duplicate segment id"));
    return {};
}

// Failure here is logged and not returned, because the caller still has the original write error
// to report. The flush makes the shorter length reach the disk as well.
void cut_back(const sys::Fd &fd, std::uint64_t length) {
    auto cut = sys::ftruncate(fd, length);
    if (cut)
        cut = sys::fsync(fd);
    if (!cut)
        log::error(log_target, "could not cut a failed transcript append back to {} bytes: {}",
                   length, cut.error());
}

// A directory named like a meeting but without metadata is what a crash inside create leaves.
// It holds nothing to show, and failing the whole list for it would hide every other meeting.
bool lacks_metadata(const fs::path &dir) {
    // Only a missing file counts. Any other error, such as denied permission, gives false, so that
    // the read which follows meets the problem and reports it.
    auto st = sys::lstat((dir / metadata_file).string());
    return !st && st.error().os_error() == ENOENT;
}

// The values fill the entry by position, so a field added or moved in MeetingListEntry has to be
// matched here.
MeetingListEntry list_entry(const Meeting &meeting) {
    return MeetingListEntry{meeting.id,          meeting.title,         meeting.language,
                            meeting.source,      meeting.created_at_ms, meeting.updated_at_ms,
                            meeting.duration_ms, meeting.segment_count, meeting.status};
}

} // namespace

std::uint64_t next_meeting_counter() {
    // Returns the value before the increment, so the first caller gets 0.
    return g_counter.fetch_add(1);
}

MeetingResult<std::string> read_meeting_file_limited(const fs::path &path, std::uint64_t limit) {
    auto [fd, size] = TRY(open_regular_file(path, O_RDONLY));
    const auto too_large =
        MeetingError::too_large(fmt::format("{} exceeds its local size limit", path.string()));
    // Refuses a file already known to be too large before any buffer is allocated for it.
    if (size > limit)
        return fail(too_large);
    std::string bytes;
    // The spare byte lets the end of the file show without growing the buffer: a file of 100 bytes
    // gets 101, the data fills 100 and the next read returns 0. Capping at limit + 1 leaves room
    // for just the one byte that proves the limit was passed.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, size + 1)));
    std::size_t filled = 0;
    for (;;) {
        // This has to come before the read, because reading into an empty span returns 0 and would
        // pass for the end of the file. With a limit of 10000, a full buffer of 101 bytes grows to
        // 101 * 2 + 4096 = 4298.
        if (filled == bytes.size()) {
            if (filled > limit)
                return fail(too_large);
            // The file grew since it was measured: read on, up to one byte past the
            // limit.
            bytes.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(limit + 1, bytes.size() * 2 + 4096)));
        }
        auto n = sys::read(fd, std::span<char>(bytes).subspan(filled));
        if (!n)
            return fail(storage(path, std::move(n).error()));
        if (*n == 0)
            break;
        filled += *n;
    }
    if (filled > limit)
        return fail(too_large);
    bytes.resize(filled);
    return bytes;
}

MeetingResult<void> write_meeting_file_atomic(const fs::path &path, std::string_view bytes,
                                              SaveDurability durability) {
    if (!path.has_parent_path() || !path.has_filename())
        return fail(MeetingError::invalid("metadata path has no parent"));
    // The temporary file goes into the target's own directory because a rename can replace a file
    // only within one file system.
    const auto dir = path.parent_path();
    const auto name = path.filename().string();
    // The fallback affects the temporary name only; the target keeps its own name.
    const auto file_name = utf8::is_valid(name) ? name : std::string("meeting");
    // For meeting.json, process 4120 and counter 7 this gives ".meeting.json.tmp-4120-7".
    const auto temp =
        dir / fmt::format(".{}.tmp-{}-{}", file_name, ::getpid(), next_meeting_counter());

    // The order of steps matters. Flushing before the rename keeps a crash from leaving the
    // target's name on a file whose content never reached the disk, and closing first lets a late
    // write error surface while the old file is still in place.
    auto written = [&]() -> MeetingResult<void> {
        auto fd = sys::open(temp.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!fd)
            return fail(storage(temp, std::move(fd).error()));
        if (auto r = sys::write_all(*fd, std::span<const char>(bytes.data(), bytes.size())); !r)
            return fail(storage(temp, std::move(r).error()));
        if (auto r = sys::fsync(*fd); !r)
            return fail(storage(temp, std::move(r).error()));
        if (auto r = fd->close(); !r)
            return fail(storage(temp, std::move(r).error()));
        if (auto r = sys::rename(temp.string(), path.string()); !r)
            return fail(storage(path, std::move(r).error()));
        return {};
    }();
    // The result of the unlink is dropped, so the caller gets the error that stopped the write.
    if (!written) {
        (void)sys::unlink(temp.string());
        return written;
    }
    // Without this a power loss could bring back the old file beside newer
    // neighbours (an old meeting.json beside a newer transcript).
    switch (durability) {
    case SaveDurability::Durable:
        full_fsync_path(dir);
        return {};
    case SaveDurability::Progress:
        return {};
    }
    return {};
}

MeetingResult<MeetingStore> MeetingStore::open(const fs::path &root) {
    TRY(make_real_directory(root, "meeting store root must be a real directory"));
    std::error_code code;
    // meeting_dir compares canonical parents with this path, so the root has to be canonical too.
    // A relative root, or one below a linked directory, would otherwise never match.
    auto canonical = fs::canonical(root, code);
    if (code)
        return fail(storage(root, code));
    return MeetingStore(std::move(canonical));
}

// The id is parsed before it becomes part of a path, and the directory is checked before it is
// made canonical, because that step resolves links and would hide that there was one.
MeetingResult<fs::path> MeetingStore::meeting_dir(std::string_view id) const {
    const auto parsed = TRY(MeetingId::parse(std::string(id)));
    const auto joined = m_root / parsed.str();
    TRY(ensure_real_directory(joined));
    std::error_code code;
    auto canonical = fs::canonical(joined, code);
    if (code)
        return fail(storage(joined, code));
    // Requires the root to be the direct parent; a directory deeper inside the root is refused as
    // well.
    if (canonical.parent_path() != m_root)
        return fail(MeetingError::invalid("meeting directory escaped the local store"));
    return canonical;
}

MeetingResult<Meeting> MeetingStore::create(const NewMeeting &input) const {
    TRY(input.validate());
    for (int attempt = 0; attempt < max_id_attempts; ++attempt) {
        // The time is padded to 13 digits, so 5000 becomes 0000000005000 and names of up to that
        // length sort by start time. Each attempt draws a new counter value and so tries a new
        // name.
        const auto id = TRY(MeetingId::parse(
            fmt::format("{:013}-{}-{}", input.started_at_ms, ::getpid(), next_meeting_counter())));
        const auto dir = m_root / id.str();
        // mkdir tests for the name and claims it in one step, so two processes cannot both take
        // the same id. A name in use leads to the next attempt, and any other error ends the call.
        if (auto made = sys::mkdir(dir.string(), 0777); !made) {
            if (made.error().kind() == IoErrorKind::AlreadyExists)
                continue;
            return fail(storage(dir, std::move(made).error()));
        }
        Meeting meeting;
        meeting.id = id.str();
        meeting.title = input.title;
        meeting.created_at_ms = input.started_at_ms;
        meeting.updated_at_ms = input.started_at_ms;
        meeting.started_at_ms = input.started_at_ms;
        meeting.status = MeetingStatus::Recording;
        meeting.source = input.source;
        meeting.language = input.language;
        meeting.audio_retention = input.audio_retention;
        // The save finds the directory through the id, so it can only run after mkdir. On failure
        // rmdir is enough, as it removes only an empty directory and the writer takes its
        // temporary file away itself.
        if (auto saved = save(meeting); !saved) {
            // An id-named directory without metadata would make every later listing
            // fail.
            if (auto removed = sys::rmdir(dir.string()); !removed)
                log::warn(log_target,
                          "could not remove the directory of a meeting that was not "
                          "created, {}: {}; it stays",
                          dir.string(), removed.error().display());
            return fail(std::move(saved).error());
        }
        return meeting;
    }
    return fail(MeetingError::invalid("could not allocate a unique meeting identifier"));
}

MeetingResult<void> MeetingStore::save(const Meeting &meeting, SaveDurability durability) const {
    // Validation runs before any file is touched, so a refused meeting leaves the earlier metadata
    // in place.
    TRY(meeting.validate());
    return write_metadata(meeting, durability);
}

MeetingResult<void> MeetingStore::save_appended(const Meeting &meeting) const {
    // An empty transcript also takes the full path, since back() needs at least one line.
    if (meeting.summary || meeting.transcript.empty())
        return save(meeting, SaveDurability::Progress);
    TRY(meeting.validate_metadata());
    TRY(meeting.validate_line(meeting.transcript.back()));
    // The caller has to raise segment_count before this save: 12 lines with a count still at 11
    // are refused. Earlier lines are not looked at again, so they must have been valid when they
    // were added.
    if (meeting.transcript.size() != meeting.segment_count)
        return fail(MeetingError::invalid("meeting segment count does not match its transcript"));
    return write_metadata(meeting, SaveDurability::Progress);
}

// Does not validate; both callers do that first, each to its own depth.
MeetingResult<void> MeetingStore::write_metadata(const Meeting &meeting,
                                                 SaveDurability durability) const {
    const auto dir = TRY(meeting_dir(meeting.id));
    const auto text = TRY(write_meeting_json(meeting));
    // read_metadata applies the same limit, so a larger file would be written once and then
    // refused at every load.
    if (text.size() > max_metadata_bytes)
        return fail(MeetingError::too_large("meeting metadata exceeds the local limit"));
    return write_meeting_file_atomic(dir / metadata_file, text, durability);
}

MeetingResult<Meeting> MeetingStore::read_metadata(const fs::path &dir, std::string_view id) const {
    const auto bytes = TRY(read_meeting_file_limited(dir / metadata_file, max_metadata_bytes));
    auto meeting = TRY(read_meeting_json(bytes));
    // A directory that was copied or renamed would otherwise show a meeting under an id that leads
    // to a different directory.
    if (meeting.id != id)
        return fail(
            MeetingError::invalid("meeting metadata identifier does not match its directory"));
    return meeting;
}

MeetingResult<std::vector<TranscriptSegment>>
MeetingStore::read_transcript(const fs::path &dir) const {
    const auto path = dir / transcript_file;
    std::vector<TranscriptSegment> transcript;
    // A new meeting has no transcript file until its first line is stored, so this is an empty
    // transcript and not an error.
    if (!sys::lstat(path.string()))
        return transcript;
    const auto bytes = TRY(read_meeting_file_limited(path, max_transcript_bytes));
    const std::string_view all(bytes);
    std::size_t start = 0;
    while (start < all.size()) {
        // Without a further line feed, find returns npos and the minimum turns it into the end of
        // the text. For "a\nb" the first piece ends at 1 and the second at 3, the full size, so
        // only the second counts as unterminated.
        const auto end = std::min(all.find('\n', start), all.size());
        const auto piece = all.substr(start, end - start);
        const bool last_unterminated = end == all.size();
        start = end + 1;
        if (piece.empty())
            continue;
        auto segment = read_segment_json(piece);
        // Only a line that does not parse is dropped as torn. An unterminated last line that
        // parses is kept, and it still has to pass validation below.
        if (!segment) {
            // A line torn by an interrupted append: the crash left it without its
            // line feed.
            if (last_unterminated)
                break;
            return fail(std::move(segment).error());
        }
        TRY(segment->validate());
        transcript.push_back(std::move(*segment));
    }
    return transcript;
}

MeetingResult<Meeting> MeetingStore::load(std::string_view id) const {
    const auto dir = TRY(meeting_dir(id));
    auto meeting = TRY(read_metadata(dir, id));
    meeting.transcript = TRY(read_transcript(dir));
    // Validation waits until the transcript is attached, so that metadata and lines are judged
    // together.
    TRY(meeting.validate());
    TRY(refuse_duplicate_ids(meeting.transcript));
    return meeting;
}

MeetingResult<Meeting> MeetingStore::load_for_recovery(std::string_view id) const {
    const auto dir = TRY(meeting_dir(id));
    auto meeting = TRY(read_metadata(dir, id));
    meeting.transcript = TRY(read_transcript(dir));
    // The transcript on disk is the truth: the metadata may be one save behind
    // it.
    meeting.segment_count = meeting.transcript.size();
    // The summary is given up only if the meeting is valid without it. If it is not, the meeting
    // keeps its summary and the validation below reports the error.
    if (meeting.summary && !meeting.validate()) {
        auto without_summary = meeting;
        without_summary.summary.reset();
        if (without_summary.validate()) {
            log::warn(log_target,
                      "meeting {}: dropped a summary that no longer matches its "
                      "transcript",
                      id);
            meeting = std::move(without_summary);
        }
    }
    TRY(meeting.validate());
    TRY(refuse_duplicate_ids(meeting.transcript));
    return meeting;
}

MeetingResult<std::vector<MeetingListEntry>> MeetingStore::list() const {
    std::error_code code;
    fs::directory_iterator entries(m_root, code);
    if (code)
        return fail(storage(m_root, code));
    std::vector<MeetingListEntry> rows;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(code)) {
        if (code)
            return fail(storage(m_root, code));
        const auto &entry = *it;
        // symlink_status does not follow links, so a link to a directory is passed over like a
        // plain file.
        const auto status = entry.symlink_status(code);
        if (code)
            return fail(storage(entry.path(), code));
        if (status.type() != fs::file_type::directory)
            continue;
        const auto name = entry.path().filename().string();
        // Directories with other names are skipped here, because meeting_dir would refuse them and
        // that refusal would fail the whole list.
        if (!utf8::is_valid(name) || !MeetingId::parse(name))
            continue;
        const auto dir = TRY(meeting_dir(name));
        if (lacks_metadata(dir)) {
            log::warn(log_target, "skipping meeting directory {} without {}", name, metadata_file);
            continue;
        }
        // Rows are built from the metadata alone, so the cost of listing does not grow with the
        // length of the transcripts.
        const auto meeting = TRY(read_metadata(dir, name));
        TRY(meeting.validate());
        rows.push_back(list_entry(meeting));
    }
    // A failed increment makes the iterator equal to the end and the loop simply stops. Without
    // this check a partial list would be returned as complete.
    if (code)
        return fail(storage(m_root, code));
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        return a.updated_at_ms > b.updated_at_ms;
    });
    return rows;
}

MeetingResult<void> MeetingStore::delete_meeting(std::string_view id) const {
    const auto dir = TRY(meeting_dir(id));
    std::error_code code;
    // Links inside the directory are removed themselves and their targets stay. An error part way
    // can leave some of the files already gone.
    fs::remove_all(dir, code);
    if (code)
        return fail(storage(dir, code));
    return {};
}

MeetingResult<void> MeetingStore::append_segment(std::string_view id,
                                                 const TranscriptSegment &segment) const {
    TRY(segment.validate());
    const auto dir = TRY(meeting_dir(id));
    const auto line = TRY(transcript_line(segment));
    const auto path = dir / transcript_file;
    std::uint64_t current = 0;
    if (auto st = sys::lstat(path.string()))
        current = static_cast<std::uint64_t>(st->st_size);
    // Checked before the file is opened, so a refused append does not create an empty transcript.
    // A missing file counts as 0 bytes.
    if (current + line.size() > max_transcript_bytes)
        return fail(transcript_too_large());
    const auto file = TRY(open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666));
    auto written = sys::write_all(file.fd, std::span<const char>(line.data(), line.size()));
    // The line is flushed before the caller saves the new count, so the saved count does not run
    // ahead of the lines on disk.
    if (written)
        written = sys::fsync(file.fd);
    // The size was measured at open, before the write, so it is the right length to return to only
    // while nobody else appends to this meeting.
    if (!written) {
        // A torn line left in place would glue the next append onto it, and the next line would
        // be lost with it: the transcript goes back to where it was.
        cut_back(file.fd, file.size);
        return fail(storage(path, std::move(written).error()));
    }
    return {};
}

MeetingResult<void>
MeetingStore::replace_transcript(std::string_view id,
                                 const std::vector<TranscriptSegment> &segments) const {
    const auto dir = TRY(meeting_dir(id));
    std::string text;
    // The whole text is built first, so a bad segment or an excess of size leaves the old
    // transcript untouched. No segments give an empty file, which reads back as an empty
    // transcript. The metadata is not changed here, so the caller has to save a matching
    // segment_count.
    for (const auto &segment : segments) {
        const auto line = TRY(transcript_line(segment));
        if (text.size() + line.size() > max_transcript_bytes)
            return fail(transcript_too_large());
        text += line;
    }
    return write_meeting_file_atomic(dir / transcript_file, text);
}

MeetingResult<fs::path> MeetingStore::audio_directory(std::string_view id) const {
    const auto audio = TRY(meeting_dir(id)) / audio_dir;
    TRY(make_real_directory(audio, "meeting audio path is not a real directory"));
    return audio;
}

MeetingResult<void> MeetingStore::delete_audio(std::string_view id) const {
    const auto audio = TRY(meeting_dir(id)) / audio_dir;
    // Makes a repeated delete succeed.
    if (!sys::stat(audio.string()))
        return {};
    // remove_all would also delete a plain file or a link found at this path; the check turns
    // those into an error instead.
    TRY(ensure_real_directory(audio));
    std::error_code code;
    fs::remove_all(audio, code);
    if (code)
        return fail(storage(audio, code));
    return {};
}

MeetingResult<std::vector<std::string>>
MeetingStore::recover_interrupted(std::uint64_t now_ms) const {
    const auto rows = TRY(list());
    std::vector<std::string> marked;
    for (const auto &row : rows) {
        if (row.status != MeetingStatus::Recording && row.status != MeetingStatus::Processing)
            continue;
        // The plain load does not correct a count that lags behind the transcript, which is the
        // usual trace of an interrupted recording.
        auto meeting = load_for_recovery(row.id);
        if (!meeting) {
            log::error(log_target,
                       "could not recover interrupted meeting {}: {}; it is left as it "
                       "is",
                       row.id, meeting.error().display());
            continue;
        }
        meeting->status = MeetingStatus::Interrupted;
        meeting->updated_at_ms = now_ms;
        // An end time that was already stored is kept, so a meeting interrupted while Processing
        // does not gain the time until this recovery.
        if (!meeting->ended_at_ms)
            meeting->ended_at_ms = now_ms;
        // The times are unsigned, so an end before the start would wrap to a huge duration and
        // gives 0 instead. A start of 1000 and an end of 61000 give 60000.
        meeting->duration_ms = *meeting->ended_at_ms > meeting->started_at_ms
                                   ? *meeting->ended_at_ms - meeting->started_at_ms
                                   : 0;
        meeting->error = std::string(interrupted_meeting_error);
        if (auto saved = save(*meeting); !saved) {
            log::error(log_target,
                       "could not mark meeting {} as interrupted: {}; it is left as it "
                       "is",
                       row.id, saved.error().display());
            continue;
        }
        // Only meetings whose save succeeded are reported. They are now Interrupted and skipped by
        // a later run, which can then take up those that failed.
        marked.push_back(row.id);
    }
    return marked;
}

} // namespace quillsong::meeting
