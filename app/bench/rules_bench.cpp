// The user-data files written after a correction or a dictation, each against the bare durable
// write of the same bytes in the same run:
// - a dictionary save of 512 rules (lock, re-read, revision, layout-preserving rebuild, write,
//   re-validation) against write_atomic of the document it writes;
// - counting one dictation (counts, history entry, totals.json) against write_atomic of the
//   compact totals;
// - a dictionary load with the effective list built from it against the bounded read alone.

#include "app/dictionary/replacement_rules.h"
#include "app/usage_totals.h"

#include "core/log.h"
#include "core/safe_file.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

using namespace quillsong;
using quillsong::testing::TempDir;

namespace {

constexpr std::size_t rule_count = 512;

std::vector<std::string> rule_lines(std::size_t generation) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < rule_count; ++i)
        lines.push_back(fmt::format("heard phrase {} => Replacement {} {}", i, i, generation));
    return lines;
}

void quiet_log() {
    log::set_filter(log::LevelFilter::parse("warn"));
}

void BM_SaveRules(benchmark::State &state) {
    quiet_log();
    TempDir dir;
    auto revision = load_user_replacement_rules(dir.path()).value().revision;
    std::size_t generation = 0;
    for (auto _ : state) {
        auto saved = save_user_replacement_rules(dir.path(), revision, rule_lines(++generation));
        if (!saved) {
            state.SkipWithError(saved.error().message.c_str());
            return;
        }
        revision = std::move(saved->revision);
    }
}
BENCHMARK(BM_SaveRules)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriteAtomicRulesBaseline(benchmark::State &state) {
    quiet_log();
    TempDir dir;
    std::string document(default_rules_document());
    for (const auto &line : rule_lines(0))
        document += line + "\n";
    for (auto _ : state)
        if (!write_atomic(dir / "replacements.txt", document)) {
            state.SkipWithError("write failed");
            return;
        }
}
BENCHMARK(BM_WriteAtomicRulesBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AddToTotals(benchmark::State &state) {
    quiet_log();
    TempDir dir;
    UsageShared shared;
    load_usage_totals(dir.path(), shared);
    for (auto _ : state)
        add_to_totals(shared, dir.path(), "please send the quarterly report to the whole team");
}
BENCHMARK(BM_AddToTotals)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriteAtomicTotalsBaseline(benchmark::State &state) {
    TempDir dir;
    const std::string json = totals_to_json({1234, 56789, 345678});
    for (auto _ : state)
        if (!write_atomic(dir / "totals.json", json)) {
            state.SkipWithError("write failed");
            return;
        }
}
BENCHMARK(BM_WriteAtomicTotalsBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadAndBuildEffectiveRules(benchmark::State &state) {
    quiet_log();
    TempDir dir;
    const auto revision = load_user_replacement_rules(dir.path()).value().revision;
    (void)save_user_replacement_rules(dir.path(), revision, rule_lines(0));
    for (auto _ : state) {
        auto loaded = load_user_replacement_rules(dir.path());
        benchmark::DoNotOptimize(build_effective_rules(loaded.value().rules));
    }
}
BENCHMARK(BM_LoadAndBuildEffectiveRules)->Unit(benchmark::kMicrosecond);

void BM_ReadRulesBaseline(benchmark::State &state) {
    quiet_log();
    TempDir dir;
    const auto revision = load_user_replacement_rules(dir.path()).value().revision;
    (void)save_user_replacement_rules(dir.path(), revision, rule_lines(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(read_file_limited(dir / "replacements.txt", rules_document_limit));
}
BENCHMARK(BM_ReadRulesBaseline)->Unit(benchmark::kMicrosecond);

} // namespace
