// The page protocol's hot paths, each against the plain JSON work they are made of, in the same
// run:
// - one pump pass whose status carries a full history (50 dictations of 16 KiB) against dumping
//   the same status object alone; the pass runs every 180 ms, so it must stay far below that;
// - reading the largest dictionary save a page can send (512 rules filling the document limit:
//   depth check, parse and rule checks) against the plain parse of the same text.

#include "app/app_shared.h"
#include "app/webui/dictionary_save.h"
#include "app/webui/page_json.h"
#include "app/webui/pump.h"
#include "core/log.h"
#include "testing/fake_page_ports.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace quillsong;
using namespace quillsong::webui;

namespace {

void fill_history(AppShared &shared) {
    shared.history.with_lock([](std::deque<DictationHistoryEntry> &history) {
        for (std::uint64_t i = 0; i < dictation_history_limit; ++i)
            history.push_back(
                {1'700'000'000 + i, std::string(16384, static_cast<char>('a' + i % 26))});
    });
}

void BM_PumpPassWithFullHistory(benchmark::State &state) {
    log::set_filter(log::LevelFilter::parse("warn"));
    testing::TempDir dir;
    Config config;
    SharedSettings settings(config);
    AppShared shared(config);
    fill_history(shared);
    testing::FakePagePorts ports;
    testing::RecordingScriptSink page;
    PagePump pump(PumpContext{shared,
                              settings,
                              dir.path(),
                              page,
                              ports.capture,
                              ports.meetings,
                              ports.microphones,
                              HardwareProfile{},
                              "",
                              {}});
    pump.page_reported_ready();
    pump.pump_ui();
    std::uint64_t words = 0;
    for (auto _ : state) {
        // A changed count makes every pass send the status, as during dictation.
        shared.totals.with_lock([&](Totals &totals) { totals.words = ++words; });
        pump.pump_ui();
        benchmark::DoNotOptimize(page.take());
    }
}
BENCHMARK(BM_PumpPassWithFullHistory)->Unit(benchmark::kMicrosecond);

void BM_StatusDumpBaseline(benchmark::State &state) {
    Config config;
    AppShared shared(config);
    fill_history(shared);
    testing::FakeMeetingPort meetings;
    const auto status = build_status(shared, meetings);
    for (auto _ : state)
        benchmark::DoNotOptimize(status.dump());
}
BENCHMARK(BM_StatusDumpBaseline)->Unit(benchmark::kMicrosecond);

// 512 rules of about 2 KB: just under the document limit.
std::string large_dictionary_message() {
    nlohmann::json rules = nlohmann::json::array();
    for (int i = 0; i < 512; ++i)
        rules.push_back({fmt::format("heard {} {}", i, std::string(990, 'h')),
                         fmt::format("written {} {}", i, std::string(990, 'w'))});
    return nlohmann::json({{"type", "save_dict"},
                           {"request_id", 1},
                           {"revision", std::string(64, '0')},
                           {"rules", rules}})
        .dump();
}

void BM_ReadLargeDictionaryMessage(benchmark::State &state) {
    const auto text = large_dictionary_message();
    for (auto _ : state) {
        auto message = parse_page_json(text);
        auto lines = validate_page_rules(message->at("rules"));
        if (!lines) {
            state.SkipWithError(lines.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLargeDictionaryMessage)->Unit(benchmark::kMillisecond);

void BM_PlainParseBaseline(benchmark::State &state) {
    const auto text = large_dictionary_message();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParseBaseline)->Unit(benchmark::kMillisecond);

} // namespace
