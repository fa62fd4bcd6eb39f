// A meeting search over 50 and over 500 two-hour meetings (1,440 segments of about five seconds
// each, a dozen words per segment, drawn from a fixed vocabulary), each against the way it was
// done before in the same run:
// - the service's in-memory catalogue, which looks the query's tokens up per meeting;
// - the baseline: list the store, load every meeting with its transcript and score every field.
// The queries are a rare word, a common word and a two-word phrase.
//
// Start-up over the same stores: the time from the service's start to its first published page,
// which lists the meetings and leaves their transcripts to be indexed afterwards, against the
// baseline of listing and indexing every transcript before that page.

#include "app/meetings/meeting_catalogue.h"
#include "app/meetings/meeting_service.h"

#include "core/channel.h"
#include "core/log.h"
#include "meeting/search.h"
#include "meeting/store.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using quillsong::testing::TempDir;

namespace {

constexpr std::uint64_t segment_ms = 5000;
constexpr std::size_t segments_per_meeting = 1440; // two hours
constexpr std::array<std::string_view, 3> queries = {"kubernetes", "budget", "release plan"};

const std::vector<std::string> &vocabulary() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out = {"budget", "release", "plan",   "team",    "customer",
                                        "review", "design",  "ship",   "friday",  "notes",
                                        "we",     "the",     "should", "decided", "think",
                                        "next",   "week",    "test",   "build",   "question"};
        for (int i = 0; i < 400; ++i)
            out.push_back(fmt::format("word{}", i));
        return out;
    }();
    return words;
}

meeting::Meeting synthetic_meeting(std::size_t n, std::mt19937 &random) {
    meeting::Meeting m;
    m.id = fmt::format("17000000{:05}-1-{}", n, n);
    m.title = fmt::format("Synthetic meeting {}", n);
    m.created_at_ms = m.started_at_ms = 1700000000000 + n;
    m.updated_at_ms = m.created_at_ms + segments_per_meeting * segment_ms;
    m.ended_at_ms = m.updated_at_ms;
    m.duration_ms = segments_per_meeting * segment_ms;
    m.status = meeting::MeetingStatus::Completed;
    m.source = meeting::LiveSource{true, true};
    m.language = "en";
    m.speakers = {{"you", "You", meeting::SpeakerSource::Microphone},
                  {"speaker-1", "Speaker 1", meeting::SpeakerSource::System}};
    const auto &words = vocabulary();
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    for (std::size_t i = 0; i < segments_per_meeting; ++i) {
        std::string text;
        for (int w = 0; w < 12; ++w) {
            if (!text.empty())
                text += ' ';
            text += words[pick(random)];
        }
        // One meeting in fifty mentions the rare word once.
        if (n % 50 == 7 && i == 100)
            text += " kubernetes";
        const bool mic = i % 2 == 0;
        m.transcript.push_back(
            {i + 1, i * segment_ms, (i + 1) * segment_ms, mic ? "you" : "speaker-1",
             mic ? meeting::SpeakerSource::Microphone : meeting::SpeakerSource::System,
             std::move(text)});
    }
    m.segment_count = m.transcript.size();
    return m;
}

// One store per size, written once for the whole run.
struct Fixture {
    TempDir dir;
    std::optional<meeting::MeetingStore> store;
    meetings::MeetingCatalogue catalogue;
};

Fixture &fixture(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
    auto &slot = fixtures[count];
    if (slot)
        return *slot;
    log::set_filter(log::LevelFilter::parse("warn"));
    slot = std::make_unique<Fixture>();
    slot->store.emplace(meeting::MeetingStore::open(slot->dir / "meetings").value());
    std::mt19937 random(42);
    for (std::size_t n = 0; n < count; ++n) {
        const auto m = synthetic_meeting(n, random);
        std::filesystem::create_directory(slot->store->root() / m.id);
        (void)slot->store->save(m);
        (void)slot->store->replace_transcript(m.id, m.transcript);
    }
    slot->catalogue.reload(*slot->store);
    while (slot->catalogue.index_some(std::numeric_limits<std::size_t>::max())) {
    }
    return *slot;
}

void BM_MeetingSearchIndexed(benchmark::State &state) {
    auto &f = fixture(static_cast<std::size_t>(state.range(0)));
    const auto query = queries[static_cast<std::size_t>(state.range(1))];
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = f.catalogue.search(query);
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_MeetingSearchReloadBaseline(benchmark::State &state) {
    auto &f = fixture(static_cast<std::size_t>(state.range(0)));
    const auto query = queries[static_cast<std::size_t>(state.range(1))];
    std::size_t hits = 0;
    for (auto _ : state) {
        std::vector<meeting::Meeting> loaded;
        if (auto rows = f.store->list())
            for (const auto &row : *rows)
                if (auto m = f.store->load(row.id))
                    loaded.push_back(std::move(*m));
        auto found = meeting::search_meetings(query, loaded);
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_MeetingServiceFirstPublish(benchmark::State &state) {
    auto &f = fixture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto handle = std::make_shared<meetings::MeetingServiceHandle>();
        auto [sender, receiver] =
            channel<meetings::MeetingRequest>(meetings::meeting_request_capacity);
        meetings::MeetingServiceOptions options;
        options.store_root = f.store->root();
        const auto started = std::chrono::steady_clock::now();
        std::jthread service([&options, &handle,
                              receiver = std::move(receiver)](std::stop_token stop) mutable {
            meetings::run_meeting_service(std::move(options), std::move(receiver), handle, stop);
        });
        while (handle->generation() == 0)
            std::this_thread::yield();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(took.count());
        // The jthread's stop ends the indexing that follows the first page.
    }
}

void BM_MeetingStartIndexAllBaseline(benchmark::State &state) {
    auto &f = fixture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        meetings::MeetingCatalogue catalogue;
        catalogue.reload(*f.store);
        while (catalogue.index_some(std::numeric_limits<std::size_t>::max())) {
        }
        benchmark::DoNotOptimize(catalogue);
    }
}

} // namespace

BENCHMARK(BM_MeetingServiceFirstPublish)
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_MeetingStartIndexAllBaseline)
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_MeetingSearchIndexed)
    ->ArgsProduct({{50, 500}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MeetingSearchReloadBaseline)
    ->ArgsProduct({{50, 500}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
