// Cost of dictionary replacement on the dictation path and at its safety limits, each against
// what the same bytes cost glibc's memmem and one ICU lower-case pass.

#include "core/dictionary.h"

#include <benchmark/benchmark.h>
#include <unicode/ucasemap.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quillsong;

namespace {

// About 200 bytes of dictated text, with a few words the rules below rewrite.
const std::string transcript =
    "So I talked to Sarah about the quarterly report and she said we should send it to the "
    "whole team by Friday, but honestly I think teh numbers need another look before gpt-4 "
    "summarises them.";

// A full dictionary (the effective list holds at most 512 rules): made-up misspellings, brand
// names, multi-word phrases and a few CJK phrases; three of them match the transcript.
std::vector<ReplacementRule> full_dictionary() {
    static const char *const syllables[] = {"ka", "lo", "mi", "ter", "van", "sul", "dre", "po"};
    std::vector<ReplacementRule> rules = {
        {"teh", "the"}, {"gpt", "GPT"}, {"quarterly report", "Q3 report"}};
    for (std::size_t i = 0; rules.size() < max_dictionary_rules; ++i) {
        std::string heard =
            std::string(syllables[i % 8]) + syllables[(i / 8) % 8] + syllables[(i / 64) % 8];
        if (i % 5 == 0)
            heard += " and " + std::string(syllables[(i * 7) % 8]);
        if (i % 50 == 0)
            heard = "\xE5\x8C\x97\xE4\xBA\xAC" + std::to_string(i);
        rules.push_back({heard, "Replacement " + std::to_string(i)});
    }
    return rules;
}

std::string repeated_to(std::string_view unit, std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() < size)
        out.append(unit.substr(0, std::min(unit.size(), size - out.size())));
    return out;
}

void run_replace(benchmark::State &state, const std::vector<ReplacementRule> &rules,
                 const std::string &text) {
    for (auto _ : state) {
        auto result = ci_replace_rules(rules, text);
        if (!result)
            state.SkipWithError(result.error().display().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_memmem(benchmark::State &state, const std::vector<ReplacementRule> &rules,
                const std::string &text) {
    for (auto _ : state) {
        for (const auto &rule : rules) {
            const void *hit =
                memmem(text.data(), text.size(), rule.heard.data(), rule.heard.size());
            benchmark::DoNotOptimize(hit);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_icu_lower(benchmark::State &state, const std::string &text) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap *map = ucasemap_open("", 0, &status);
    std::vector<char> out(text.size() * 3 + 16);
    for (auto _ : state) {
        status = U_ZERO_ERROR;
        const int32_t n =
            ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
        benchmark::DoNotOptimize(n);
    }
    ucasemap_close(map);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The dictation path: one transcript against a full dictionary.
void BM_Replace_Typical(benchmark::State &state) {
    run_replace(state, full_dictionary(), transcript);
}
void BM_Baseline_Typical_Memmem(benchmark::State &state) {
    run_memmem(state, full_dictionary(), transcript);
}
void BM_Baseline_Typical_IcuLower(benchmark::State &state) {
    run_icu_lower(state, transcript);
}

// The most work the budget allows: six passes over the longest transcript, each rule matching.
const std::vector<ReplacementRule> six_rules = {{"teh", "the"},          {"gpt", "GPT"},
                                                {"sarah", "Sara"},       {"friday", "Friday"},
                                                {"honestly", "frankly"}, {"numbers", "figures"}};
void BM_Replace_BudgetLimit(benchmark::State &state) {
    run_replace(state, six_rules, repeated_to(transcript + " ", max_transcript_bytes));
}
void BM_Baseline_BudgetLimit_Memmem(benchmark::State &state) {
    run_memmem(state, six_rules, repeated_to(transcript + " ", max_transcript_bytes));
}
void BM_Baseline_BudgetLimit_IcuLower(benchmark::State &state) {
    run_icu_lower(state, repeated_to(transcript + " ", max_transcript_bytes));
}

// A search that is quadratic for a naive matcher: "aaa…" against a 16 KiB "aaa…ab".
const std::vector<ReplacementRule> near_miss = {
    {std::string(max_phrase_bytes - 1, 'a') + "b", "x"}};
void BM_Replace_Pathological(benchmark::State &state) {
    run_replace(state, near_miss, std::string(max_transcript_bytes, 'a'));
}
void BM_Baseline_Pathological_Memmem(benchmark::State &state) {
    run_memmem(state, near_miss, std::string(max_transcript_bytes, 'a'));
}
void BM_Baseline_Pathological_IcuLower(benchmark::State &state) {
    run_icu_lower(state, std::string(max_transcript_bytes, 'a'));
}

// The worst valid input found for a rule-by-rule pass: every one of 512 rules "a => a" matches at
// each of 13,107 positions, which the budget just allows.
const std::vector<ReplacementRule> every_rule_everywhere(max_dictionary_rules, {"a", "a"});
const std::string many_a(13107, 'a');
void BM_Replace_EveryRuleEverywhere(benchmark::State &state) {
    run_replace(state, every_rule_everywhere, many_a);
}
void BM_Baseline_EveryRuleEverywhere_Memmem(benchmark::State &state) {
    run_memmem(state, every_rule_everywhere, many_a);
}
void BM_Baseline_EveryRuleEverywhere_IcuLower(benchmark::State &state) {
    run_icu_lower(state, many_a);
}

} // namespace

BENCHMARK(BM_Replace_Typical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_Typical_Memmem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_Typical_IcuLower)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Replace_BudgetLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_BudgetLimit_Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_BudgetLimit_IcuLower)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace_Pathological)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Pathological_Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Pathological_IcuLower)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace_EveryRuleEverywhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_EveryRuleEverywhere_Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_EveryRuleEverywhere_IcuLower)->Unit(benchmark::kMillisecond);
