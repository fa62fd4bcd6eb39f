// Cost of a meeting search over a store of 50 and 200 two-hour meetings (every
// meeting loaded with its transcript and searched, as the meetings page asks on
// each query), against reading the same files' raw bytes; and the local summary
// of a 1,500-segment transcript, against one lower-casing pass over the same
// text.

#include "meeting/search.h"
#include "meeting/store.h"
#include "meeting/summary.h"
#include "meeting/text.h"

#include "core/safe_file.h"

#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace quillsong;
using namespace quillsong::meeting;

namespace {

// A two-hour meeting cut into speech segments of about five seconds.
constexpr std::size_t segments_per_meeting = 1500;
// Segments start every 4.8 s, so 1,500 of them span 7,200,000 ms, which is exactly two hours.
constexpr std::uint64_t segment_ms = 4800;

// The same seed gives the same text, so the summary benchmark and its lower-casing baseline, both
// with seed 7, work on identical transcripts.
std::vector<TranscriptSegment> synthetic_transcript(std::uint32_t seed) {
    static const char *const words[] = {
        "budget",  "launch", "pricing", "customer", "release", "we",     "need",     "to",
        "review",  "the",    "plan",    "for",      "next",    "week",   "team",     "report",
        "decided", "will",   "follow",  "up",       "with",    "design", "tests",    "latency",
        "发布",    "计划",   "测试",    "客户",     "预算",    "下周",   "approved", "question"};
    // The standard fixes the output sequence of mt19937, and taking plain remainders instead of a
    // library distribution keeps the text the same across standard libraries.
    std::mt19937 random(seed);
    std::vector<TranscriptSegment> out;
    for (std::uint64_t i = 0; i < segments_per_meeting; ++i) {
        std::string text;
        // The remainder is 0 to 13, so a segment has 8 to 21 words.
        const auto count = 8 + random() % 14;
        for (std::size_t w = 0; w < count; ++w) {
            if (w > 0)
                text += ' ';
            text += words[random() % std::size(words)];
        }
        text += random() % 4 == 0 ? "?" : ".";
        // Each segment ends 200 ms before the next one starts: segment 1 runs from 4,800 to 9,400
        // ms. Odd segments go to "mic" and even ones to "sys-1", the speaker ids that stored()
        // declares.
        out.push_back(TranscriptSegment{
            i, i * segment_ms, i * segment_ms + segment_ms - 200, i % 2 ? "mic" : "sys-1",
            i % 2 ? SpeakerSource::Microphone : SpeakerSource::System, std::move(text)});
    }
    return out;
}

// A store of count meetings, made once per size and kept for the whole run.
struct StoredMeetings {
    // Declared before the store, so it is destroyed after it.
    testing::TempDir dir;
    std::optional<MeetingStore> store;
    std::vector<std::filesystem::path> files;
};

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count; the static map makes those calls, and the raw-read baseline of the same size, share one
// store. Callers fetch it before their timed loop, so building it is not measured.
const StoredMeetings &stored(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<StoredMeetings>> made;
    auto &slot = made[count];
    if (slot)
        return *slot;
    slot = std::make_unique<StoredMeetings>();
    slot->store.emplace(*MeetingStore::open(slot->dir / "meetings"));
    const auto &store = *slot->store;
    for (std::size_t i = 0; i < count; ++i) {
        auto meeting =
            *store.create(NewMeeting{fmt::format("Meeting {}", i), "en", LiveSource{true, true},
                                     1700000000000 + i, AudioRetention::DeleteAfterTranscription});
        meeting.speakers = {{"mic", "Me", SpeakerSource::Microphone},
                            {"sys-1", "Remote", SpeakerSource::System}};
        // Seeding with the index gives each meeting its own text, and makes the first 50
        // transcripts of the 200-meeting store equal to those of the 50-meeting store.
        meeting.transcript = synthetic_transcript(static_cast<std::uint32_t>(i));
        meeting.segment_count = meeting.transcript.size();
        meeting.duration_ms = segments_per_meeting * segment_ms;
        meeting.status = MeetingStatus::Completed;
        // Derived from the transcript, so it has to come after the transcript is set.
        meeting.summary = build_local_summary(meeting.transcript, SummaryLimits{});
        (void)store.replace_transcript(meeting.id, meeting.transcript);
        (void)store.save(meeting);
        const auto dir = *store.meeting_dir(meeting.id);
        // Both files of each meeting are recorded, so the raw-read baseline covers metadata as
        // well as transcripts.
        slot->files.push_back(dir / "meeting.json");
        slot->files.push_back(dir / "transcript.jsonl");
    }
    return *slot;
}

void BM_SearchStoredMeetings(benchmark::State &state) {
    const auto &data = stored(static_cast<std::size_t>(state.range(0)));
    std::size_t hits = 0;
    for (auto _ : state) {
        // Built afresh in each iteration, so that listing and loading are timed together with the
        // search.
        std::vector<Meeting> meetings;
        const auto rows = data.store->list();
        if (!rows) {
            // SkipWithError does not leave the function by itself; the return keeps the failed
            // result from being dereferenced below.
            state.SkipWithError(rows.error().display().c_str());
            return;
        }
        for (const auto &row : *rows)
            meetings.push_back(*data.store->load(row.id));
        // All three query words come from the synthetic word list, mixing Latin and Chinese text.
        const auto found = search_meetings("launch plan 发布", meetings);
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_ReadRawMeetingFiles(benchmark::State &state) {
    const auto &data = stored(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset per iteration so that it holds the bytes of one pass; the total below multiplies
        // it by the iteration count.
        bytes = 0;
        for (const auto &file : data.files) {
            const auto read = read_file_limited(file, max_transcript_bytes);
            // A file that cannot be read adds nothing to the byte count.
            bytes += read ? read->size() : 0;
            benchmark::DoNotOptimize(read);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The transcript is generated before the loop, so only the summary is timed.
void BM_LocalSummary(benchmark::State &state) {
    const auto transcript = synthetic_transcript(7);
    for (auto _ : state)
        benchmark::DoNotOptimize(build_local_summary(transcript, SummaryLimits{}));
}

void BM_LowerCaseTranscript(benchmark::State &state) {
    const auto transcript = synthetic_transcript(7);
    for (auto _ : state)
        for (const auto &segment : transcript)
            benchmark::DoNotOptimize(lower_case(segment.text));
}

} // namespace

// The argument is the number of meetings and reaches the function as state.range(0).
BENCHMARK(BM_SearchStoredMeetings)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRawMeetingFiles)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerCaseTranscript)->Unit(benchmark::kMillisecond);
