/*
 * Turns meeting metadata and transcript segments into JSON text and back. On the way out, a record
 * becomes an ordered tree whose insertion order is the member order of the text, and
 * dump_meeting_json serialises it. On the way in, parse_strict first builds a tree free of
 * repeated keys, then read_record fills a struct from a list of member descriptions, calling
 * nested readers for lists and inner records. Both directions share the enumeration name tables,
 * so a spelling is defined once. Value rules such as length limits are not applied here; they
 * belong to the validate methods of the records.
 */
#include "meeting/model_json.h"

#include "core/json_read.h"
#include "core/json_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <span>

namespace quillsong::meeting {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Deeper nesting than any record has is refused before it can cost a deep tree.
constexpr std::size_t max_json_depth = 128;

// Inner readers fail with a bare message; it is wrapped into a MeetingError only at the public
// functions, so the "meeting JSON is invalid" prefix is not added once per nesting level.
template <class T> using Read = Result<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Writing

Ordered optional_text(const std::optional<std::string> &text) {
    // Both arms must be Ordered for the conditional to compile. The member is written as null, not
    // left out, which also keeps its position for the array form. An empty string is a present
    // value and stays "".
    return text ? Ordered(*text) : Ordered(nullptr);
}

// The "kind" member is the tag by which read_source picks the variant alternative, so its two
// spellings must match the ones compared there.
Ordered source_json(const MeetingSource &source) {
    Ordered out = Ordered::object();
    if (const auto *live = std::get_if<LiveSource>(&source)) {
        out["kind"] = "live";
        out["microphone"] = live->microphone;
        out["system_audio"] = live->system_audio;
        return out;
    }
    // With LiveSource ruled out, ImportedSource is the alternative left. A third alternative added
    // to MeetingSource would reach this point and make std::get throw.
    out["kind"] = "imported";
    out["file_name"] = std::get<ImportedSource>(source).file_name;
    return out;
}

// The assignment order is the order in the text, and it is also the order read_note lists its
// members in for the array form. Change both together.
Ordered note_json(const NoteRef &note) {
    Ordered out = Ordered::object();
    out["segment_id"] = note.segment_id;
    out["at_ms"] = note.at_ms;
    out["text"] = note.text;
    return out;
}

// Empty lists are written as [] because read_summary requires all four lists to be present;
// leaving one out would make the saved text unreadable.
Ordered summary_json(const MeetingSummary &summary) {
    Ordered overview = Ordered::array();
    for (const auto &note : summary.overview)
        overview.push_back(note_json(note));
    Ordered decisions = Ordered::array();
    for (const auto &note : summary.decisions)
        decisions.push_back(note_json(note));
    Ordered actions = Ordered::array();
    for (const auto &item : summary.action_items) {
        Ordered entry = Ordered::object();
        entry["text"] = item.text;
        entry["owner"] = optional_text(item.owner);
        entry["due"] = optional_text(item.due);
        entry["source"] = note_json(item.source);
        actions.push_back(std::move(entry));
    }
    Ordered questions = Ordered::array();
    for (const auto &question : summary.open_questions) {
        Ordered entry = Ordered::object();
        entry["text"] = question.text;
        entry["source"] = note_json(question.source);
        questions.push_back(std::move(entry));
    }
    Ordered out = Ordered::object();
    out["overview"] = std::move(overview);
    out["decisions"] = std::move(decisions);
    out["action_items"] = std::move(actions);
    out["open_questions"] = std::move(questions);
    out["generated_locally"] = summary.generated_locally;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading: a strict parse, then one reader per record over the parsed tree.

struct Refused {
    // Thrown to leave the parser at once. Returning false from an nlohmann callback merely
    // discards the value and lets the parse go on. It does not derive from Json::exception, so it
    // needs its own catch.
    std::string message;
};

// nlohmann keeps the last of a repeated key; this callback sees every key and refuses a repeat.
class StrictParse {
public:
    bool operator()(int depth, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // nlohmann passes the depth of the parent, so the outermost container arrives with 0.
            // With a limit of 128, depths 0 to 127 pass and the 129th nested container is refused.
            if (static_cast<std::size_t>(depth) >= max_json_depth)
                throw Refused{
                    fmt::format("recursion limit exceeded (more than {} levels)", max_json_depth)};
            // Arrays get a set too, although they have no keys of their own, so that the pop at
            // either kind of end event matches its push.
            m_keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            m_keys.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto key = parsed.get<std::string>();
            // The last set belongs to the innermost open object. {"id":1,"id":2} is refused, while
            // {"id":1,"source":{"id":2}} passes because the inner object has its own set. This
            // also holds inside unknown members that the record readers later skip.
            if (!m_keys.back().insert(key).second)
                throw Refused{fmt::format("duplicate field `{}`", key)};
            break;
        }
        case Json::parse_event_t::value:
            break;
        }
        // True keeps the parsed element in the tree; refusal happens by exception alone.
        return true;
    }

private:
    // One set of seen keys per open container, outermost first. It starts empty for each parse
    // because parse_strict passes a fresh object.
    std::vector<std::set<std::string>> m_keys;
};

// Turns text into a tree or a message. The framing check comes first, so text it rejects never
// reaches nlohmann. The try block covers parsing alone: the readers that run later on the tree
// must check types themselves.
Read<Json> parse_strict(std::string_view text) {
    if (auto framing = json_framing_error(text))
        return fail(std::move(*framing));
    try {
        return Json::parse(text, StrictParse{});
    } catch (const Refused &refused) {
        return fail(refused.message);
    } catch (const Json::exception &error) {
        return fail(std::string(json_library_message(error.what())));
    }
}

Read<std::uint64_t> read_u64(const Json &value) {
    return read_json_unsigned<std::uint64_t>(value, "u64");
}

// The type is checked before get, which would otherwise throw a type_error that nothing on the
// reading path catches.
Read<std::string> read_text(const Json &value) {
    if (!value.is_string())
        return fail(json_type_error(value, "a string"));
    return value.get<std::string>();
}

Read<bool> read_bool(const Json &value) {
    if (!value.is_boolean())
        return fail(json_type_error(value, "a boolean"));
    return value.get<bool>();
}

// The position of the matching name is cast to the enumerator, so the table must follow the enum's
// declared order. "completed" is at index 2 of status_names and gives MeetingStatus::Completed.
// The comparison is exact: "Completed" is an unknown variant.
template <class E, std::size_t N>
Read<E> read_enum(const Json &value, const std::array<std::string_view, N> &names) {
    if (!value.is_string())
        return fail(json_type_error(value, "a string"));
    const auto &text = value.get_ref<const std::string &>();
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text)
            return static_cast<E>(i);
    // Builds the list of accepted spellings for the message, for example
    // "`delete_after_transcription`, `keep_until_deleted`"; the first name gets no separator.
    std::string expected;
    for (std::size_t i = 0; i < N; ++i)
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    return fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// These tables are indexed by enumerator value when writing and searched when reading. A new
// enumerator needs its name at the same position, and reordering either side would change the
// meaning of files already written.
constexpr std::array<std::string_view, 5> status_names = {"recording", "processing", "completed",
                                                          "interrupted", "failed"};
constexpr std::array<std::string_view, 2> retention_names = {"delete_after_transcription",
                                                             "keep_until_deleted"};
constexpr std::array<std::string_view, 3> speaker_source_names = {"microphone", "system",
                                                                  "imported"};

// The members of one record, found by name in its object form or by position in its array form.
class Fields {
public:
    // Collects pointers into the given tree without copying members, so the tree must stay alive
    // and unchanged while the Fields object is used. Absent members keep a null pointer, and keys
    // that match no name are skipped.
    static Read<Fields> of(const Json &value, std::string_view record,
                           std::span<const std::string_view> names) {
        Fields fields(names);
        if (value.is_object()) {
            for (const auto &[key, member] : value.items())
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (names[i] == key)
                        fields.m_values[i] = &member;
            return fields;
        }
        if (value.is_array()) {
            // The array form names no member, so every position must be there.
            if (value.size() != names.size())
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                        value.size(), record, names.size()));
            // Position i stands for names[i], so [1,0,500,"s1","system","Hello"] reads as a
            // TranscriptSegment with id 1, from 0 to 500 ms. An empty optional must be given as
            // null here to hold its place.
            for (std::size_t i = 0; i < names.size(); ++i)
                fields.m_values[i] = &value[i];
            return fields;
        }
        return fail(json_type_error(value, fmt::format("struct {}", record)));
    }

    // Fails for an absent member only. An explicit null counts as present and goes on to the
    // member's reader, where read_text, for instance, reports a type error and not a missing
    // field.
    Read<const Json *> required(std::size_t i) const {
        if (m_values[i] == nullptr)
            return fail(fmt::format("missing field `{}`", m_names[i]));
        return m_values[i];
    }
    // Nothing for an absent member or null.
    const Json *optional(std::size_t i) const {
        return m_values[i] == nullptr || m_values[i]->is_null() ? nullptr : m_values[i];
    }

private:
    explicit Fields(std::span<const std::string_view> names)
        : m_names(names), m_values(names.size(), nullptr) {}

    // A view, not a copy: the array of names must outlive this object. read_record keeps it as a
    // local declared before the Fields.
    std::span<const std::string_view> m_names;
    std::vector<const Json *> m_values;
};

// Reads elements in order and gives up at the first that fails, returning its message and no
// partial list. An empty array gives an empty vector, and no maximum count is applied.
template <class T, class F> Read<std::vector<T>> read_list(const Json &value, F read_one) {
    if (!value.is_array())
        return fail(json_type_error(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto &element : value)
        out.push_back(TRY(read_one(element)));
    return out;
}

// The lambda keeps a reference to the table, so pass one with static storage, as the tables above
// have. E is named by the caller because the table's type does not reveal which enumeration it
// spells.
template <class E, std::size_t N> auto enum_reader(const std::array<std::string_view, N> &names) {
    return [&names](const Json &value) { return read_enum<E>(value, names); };
}

// Adapts an element reader into a reader for the whole list, so that a vector can be a member of a
// record like any single value. The element reader is held by copy.
template <class T, class F> auto list_reader(F read_one) {
    return [read_one](const Json &value) { return read_list<T>(value, read_one); };
}

Read<std::uint32_t> read_u32(const Json &value) {
    return read_json_unsigned<std::uint32_t>(value, "u32");
}

// A required member fails the record with "missing field `{}`" when absent; an optional one
// leaves its slot empty when absent or null.
enum class Presence { Required, Optional };

// One member of a record: its name, where its value goes and how it is read.
template <class R, class T, class F> struct Member {
    std::string_view name;
    // A pointer to member, because the record to fill does not exist until read_record creates it.
    T R::*slot;
    F read;
    Presence presence;
};

template <class R, class T, class F>
Member<R, T, F> required_member(std::string_view name, T R::*slot, F read) {
    return {name, slot, read, Presence::Required};
}

// The slot has to be a std::optional, so marking a plain field as optional does not compile. The
// reader yields the bare T, and assigning it fills the optional.
template <class R, class T, class F>
Member<R, std::optional<T>, F> optional_member(std::string_view name, std::optional<T> R::*slot,
                                               F read) {
    return {name, slot, read, Presence::Optional};
}

// Reads a record from its object or array form, member by member in the given order; the first
// member that cannot be read names the error.
template <class R, class... Members>
Read<R> read_record(const Json &value, std::string_view record, const Members &...members) {
    // The order of the arguments defines the positions of the array form as well as which error is
    // reported first.
    const std::array<std::string_view, sizeof...(Members)> names = {members.name...};
    const auto fields = TRY(Fields::of(value, record, names));
    // Starts from the record's default values; an optional that is absent or null simply keeps its
    // empty default.
    R out;
    std::size_t index = 0;
    std::string error;
    const auto read_member = [&](const auto &member) {
        // Must advance once per member, before any return, to stay in step with the names array.
        const std::size_t i = index++;
        const Json *json = fields.optional(i);
        // optional() has turned an explicit null into no value, so a required member is looked up
        // again to hand that null to its reader instead of silently skipping it.
        if (member.presence == Presence::Required) {
            auto present = fields.required(i);
            if (!present) {
                error = std::move(present).error();
                return false;
            }
            json = *present;
        }
        // Reached with no value just for an optional member, since a required one has either
        // failed or been set above.
        if (json == nullptr)
            return true;
        auto read = member.read(*json);
        if (!read) {
            // The message passes up unchanged, with no path added: a note without "text" inside an
            // action item reports the same "missing field `text`" as the item itself would.
            error = std::move(read).error();
            return false;
        }
        out.*member.slot = std::move(*read);
        return true;
    };
    // The fold over && runs left to right and stops at the first false. An empty object read as a
    // Bookmark therefore reports `at_ms` and never gets to `label`. The partly filled record is
    // dropped.
    if (!(read_member(members) && ...))
        return fail(std::move(error));
    return out;
}

// Unlike the other records, a source is accepted in object form only, since its tag has to be
// found by name before the record type is known.
Read<MeetingSource> read_source(const Json &value) {
    if (!value.is_object())
        return fail(json_type_error(value, "internally tagged enum MeetingSource"));
    const auto kind = value.find("kind");
    if (kind == value.end())
        return fail(std::string("missing field `kind`"));
    if (!kind->is_string())
        return fail(json_type_error(*kind, "variant identifier"));
    const auto &name = kind->get_ref<const std::string &>();
    // The same object is read again as the chosen record. "kind" is not among that record's names,
    // so it is skipped like an unknown member.
    if (name == "live")
        return MeetingSource(TRY(read_record<LiveSource>(
            value, "Live", required_member("microphone", &LiveSource::microphone, read_bool),
            required_member("system_audio", &LiveSource::system_audio, read_bool))));
    if (name == "imported")
        return MeetingSource(TRY(read_record<ImportedSource>(
            value, "Imported",
            required_member("file_name", &ImportedSource::file_name, read_text))));
    return fail(fmt::format("unknown variant `{}`, expected `live` or `imported`", name));
}

// The member order here, as in the readers below, matches the order in which the writer emits
// them; the array form relies on it.
Read<Speaker> read_speaker(const Json &value) {
    return read_record<Speaker>(value, "Speaker", required_member("id", &Speaker::id, read_text),
                                required_member("label", &Speaker::label, read_text),
                                required_member("source", &Speaker::source,
                                                enum_reader<SpeakerSource>(speaker_source_names)));
}

Read<Bookmark> read_bookmark(const Json &value) {
    return read_record<Bookmark>(value, "Bookmark",
                                 required_member("at_ms", &Bookmark::at_ms, read_u64),
                                 required_member("label", &Bookmark::label, read_text));
}

Read<NoteRef> read_note(const Json &value) {
    return read_record<NoteRef>(value, "NoteRef",
                                required_member("segment_id", &NoteRef::segment_id, read_u64),
                                required_member("at_ms", &NoteRef::at_ms, read_u64),
                                required_member("text", &NoteRef::text, read_text));
}

// A missing "owner" and "owner":null both give an empty optional, while "owner":"" gives one that
// holds an empty string.
Read<ActionItem> read_action_item(const Json &value) {
    return read_record<ActionItem>(value, "ActionItem",
                                   required_member("text", &ActionItem::text, read_text),
                                   optional_member("owner", &ActionItem::owner, read_text),
                                   optional_member("due", &ActionItem::due, read_text),
                                   required_member("source", &ActionItem::source, read_note));
}

Read<OpenQuestion> read_open_question(const Json &value) {
    return read_record<OpenQuestion>(value, "OpenQuestion",
                                     required_member("text", &OpenQuestion::text, read_text),
                                     required_member("source", &OpenQuestion::source, read_note));
}

// The four lists may be empty but not absent. One bad note anywhere fails the summary, and with it
// the whole meeting that contains it.
Read<MeetingSummary> read_summary(const Json &value) {
    return read_record<MeetingSummary>(
        value, "MeetingSummary",
        required_member("overview", &MeetingSummary::overview, list_reader<NoteRef>(read_note)),
        required_member("decisions", &MeetingSummary::decisions, list_reader<NoteRef>(read_note)),
        required_member("action_items", &MeetingSummary::action_items,
                        list_reader<ActionItem>(read_action_item)),
        required_member("open_questions", &MeetingSummary::open_questions,
                        list_reader<OpenQuestion>(read_open_question)),
        required_member("generated_locally", &MeetingSummary::generated_locally, read_bool));
}

// The transcript is not listed, so a "transcript" member in the text would be skipped and the
// vector left empty. Any schema_version that fits 32 bits is read, and the id is taken as plain
// text; judging them is left to validate_metadata. A new required member makes texts written
// without it unreadable.
Read<Meeting> read_meeting(const Json &value) {
    return read_record<Meeting>(
        value, "Meeting", required_member("schema_version", &Meeting::schema_version, read_u32),
        required_member("id", &Meeting::id, read_text),
        required_member("title", &Meeting::title, read_text),
        required_member("created_at_ms", &Meeting::created_at_ms, read_u64),
        required_member("updated_at_ms", &Meeting::updated_at_ms, read_u64),
        required_member("started_at_ms", &Meeting::started_at_ms, read_u64),
        optional_member("ended_at_ms", &Meeting::ended_at_ms, read_u64),
        required_member("duration_ms", &Meeting::duration_ms, read_u64),
        required_member("segment_count", &Meeting::segment_count, read_u64),
        required_member("status", &Meeting::status, enum_reader<MeetingStatus>(status_names)),
        required_member("source", &Meeting::source, read_source),
        required_member("language", &Meeting::language, read_text),
        required_member("audio_retention", &Meeting::audio_retention,
                        enum_reader<AudioRetention>(retention_names)),
        required_member("speakers", &Meeting::speakers, list_reader<Speaker>(read_speaker)),
        required_member("bookmarks", &Meeting::bookmarks, list_reader<Bookmark>(read_bookmark)),
        optional_member("summary", &Meeting::summary, read_summary),
        optional_member("error", &Meeting::error, read_text));
}

// Checks shape and types only. Whether the times, speaker id and text size are acceptable is
// decided by TranscriptSegment::validate.
Read<TranscriptSegment> read_segment(const Json &value) {
    return read_record<TranscriptSegment>(
        value, "TranscriptSegment", required_member("id", &TranscriptSegment::id, read_u64),
        required_member("start_ms", &TranscriptSegment::start_ms, read_u64),
        required_member("end_ms", &TranscriptSegment::end_ms, read_u64),
        required_member("speaker_id", &TranscriptSegment::speaker_id, read_text),
        required_member("source", &TranscriptSegment::source,
                        enum_reader<SpeakerSource>(speaker_source_names)),
        required_member("text", &TranscriptSegment::text, read_text));
}

// The step from inner message to public error, used where the record type is the same on both
// sides. A value is moved through, not copied.
template <class T> MeetingResult<T> as_meeting_result(Read<T> read) {
    if (!read)
        return fail(MeetingError::json(std::move(read).error()));
    return std::move(read).value();
}

} // namespace

// Indexes without a bounds check, so the argument must be a declared enumerator. The returned view
// points to a string literal and stays valid for the whole run; the two functions below work the
// same way.
std::string_view status_name(MeetingStatus status) {
    return status_names[static_cast<std::size_t>(status)];
}

std::string_view speaker_source_name(SpeakerSource source) {
    return speaker_source_names[static_cast<std::size_t>(source)];
}

std::string_view retention_name(AudioRetention retention) {
    return retention_names[static_cast<std::size_t>(retention)];
}

// Emits the members in the order read_meeting lists them. The segments are left out on purpose of
// the format: they are stored as transcript lines, and only segment_count speaks of them here.
nlohmann::ordered_json meeting_metadata_json(const Meeting &meeting) {
    Ordered speakers = Ordered::array();
    for (const auto &speaker : meeting.speakers) {
        Ordered entry = Ordered::object();
        entry["id"] = speaker.id;
        entry["label"] = speaker.label;
        entry["source"] = speaker_source_name(speaker.source);
        speakers.push_back(std::move(entry));
    }
    Ordered bookmarks = Ordered::array();
    for (const auto &bookmark : meeting.bookmarks) {
        Ordered entry = Ordered::object();
        entry["at_ms"] = bookmark.at_ms;
        entry["label"] = bookmark.label;
        bookmarks.push_back(std::move(entry));
    }
    Ordered out = Ordered::object();
    out["schema_version"] = meeting.schema_version;
    out["id"] = meeting.id;
    out["title"] = meeting.title;
    out["created_at_ms"] = meeting.created_at_ms;
    out["updated_at_ms"] = meeting.updated_at_ms;
    out["started_at_ms"] = meeting.started_at_ms;
    // A meeting without an end time gets null, which read_meeting turns back into an empty
    // optional.
    out["ended_at_ms"] = meeting.ended_at_ms ? Ordered(*meeting.ended_at_ms) : Ordered(nullptr);
    out["duration_ms"] = meeting.duration_ms;
    out["segment_count"] = meeting.segment_count;
    out["status"] = status_name(meeting.status);
    out["source"] = source_json(meeting.source);
    out["language"] = meeting.language;
    out["audio_retention"] = retention_name(meeting.audio_retention);
    out["speakers"] = std::move(speakers);
    out["bookmarks"] = std::move(bookmarks);
    out["summary"] = meeting.summary ? summary_json(*meeting.summary) : Ordered(nullptr);
    out["error"] = optional_text(meeting.error);
    return out;
}

nlohmann::ordered_json segment_json(const TranscriptSegment &segment) {
    Ordered out = Ordered::object();
    out["id"] = segment.id;
    out["start_ms"] = segment.start_ms;
    out["end_ms"] = segment.end_ms;
    out["speaker_id"] = segment.speaker_id;
    out["source"] = speaker_source_name(segment.source);
    out["text"] = segment.text;
    return out;
}

// Building the tree does not check encodings; nlohmann's dump does, and throws on invalid UTF-8.
// Catching that here turns it into a result, so a caller gets an error and no partial text.
MeetingResult<std::string> dump_meeting_json(const nlohmann::ordered_json &value, int indent) {
    try {
        return value.dump(indent);
    } catch (const Ordered::exception &error) {
        return fail(MeetingError::json(std::string(json_library_message(error.what()))));
    }
}

// Produces text only and runs no validation, so a record that breaks the rules in the model is
// still serialised if its texts are valid UTF-8.
MeetingResult<std::string> write_meeting_json(const Meeting &meeting) {
    return dump_meeting_json(meeting_metadata_json(meeting), 2);
}

// Indent -1 puts the object on a single line, and JSON escapes line feeds inside strings, so a
// text with several lines still takes one line of the transcript.
MeetingResult<std::string> write_segment_json(const TranscriptSegment &segment) {
    return dump_meeting_json(segment_json(segment), -1);
}

MeetingResult<Meeting> read_meeting_json(std::string_view text) {
    auto parsed = parse_strict(text);
    // The error is rewrapped by hand because the tree and the record are different result types,
    // which as_meeting_result does not convert between.
    if (!parsed)
        return fail(MeetingError::json(std::move(parsed).error()));
    // The tree is a local that lives until the reader returns, which keeps the pointers held by
    // Fields valid.
    return as_meeting_result(read_meeting(*parsed));
}

// Handles one transcript line in the same two stages. That the speaker belongs to the meeting
// cannot be told from the line alone; Meeting::validate_line covers it.
MeetingResult<TranscriptSegment> read_segment_json(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed)
        return fail(MeetingError::json(std::move(parsed).error()));
    return as_meeting_result(read_segment(*parsed));
}

} // namespace quillsong::meeting
