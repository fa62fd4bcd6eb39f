#pragma once

// Lifetime usage totals (dictations, words, characters) and the list of recent dictations.
//
// The counts live in the shared state and in "totals.json" in the data root, rewritten after
// every counted dictation. Totals are secondary: a damaged or unreadable file never stops
// start-up. An unreadable file is left alone and counting is no longer saved for the rest of the
// run; an invalid one is moved into a recovery directory beside it (as the settings store does)
// and counting starts again from zero.
//
// Thread contract: load_usage_totals runs once at start-up, add_to_totals on the engine worker;
// the shell reads the shared totals and the history from any thread. Each of the two has its own
// lock, never held together, and the file is written with no lock held. The file has no lock file
// of its own: the single-instance guard keeps a second copy of the application away. Log target
// "quillsong_app".

#include "core/guarded.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::string_view totals_file_name = "totals.json";
inline constexpr std::uint64_t totals_read_limit = 65536;
inline constexpr std::size_t dictation_history_limit = 50;

struct Totals {
    std::uint64_t dictations = 0;
    std::uint64_t words = 0;
    std::uint64_t chars = 0;

    bool operator==(const Totals &) const = default;
};

struct DictationHistoryEntry {
    // Wall-clock time of the dictation in whole seconds since the Unix epoch (0 before it).
    std::uint64_t unix_seconds = 0;
    std::string text;

    bool operator==(const DictationHistoryEntry &) const = default;
};

// The slots of the shared state that counting touches.
struct UsageShared {
    Guarded<Totals> totals;
    // Newest first, at most dictation_history_limit entries.
    Guarded<std::deque<DictationHistoryEntry>> history;
};

std::filesystem::path totals_path_in(const std::filesystem::path &data_root);

// The compact form: {"dictations":N,"words":N,"chars":N}, no white space, no line break.
std::string totals_to_json(const Totals &totals);

// Reads a totals document strictly: one object holding the three counts as unsigned 64-bit
// integers (keys in any order; other keys skipped) or an array of exactly the three counts.
// A missing or repeated key, a value of another type or out of range, or text after the value
// makes it invalid; the message names the cause.
Result<Totals, std::string> parse_totals_json(std::string_view text);

// Reads "totals.json" from data_root and returns the totals to start with (zero on any problem),
// storing them into shared. Sets whether counts are saved for this run: yes when the file was
// read, missing, or invalid and replaced by zero counts; no when it could not be read or
// replaced. Logs every problem; never fails.
Totals load_usage_totals(const std::filesystem::path &data_root, UsageShared &shared);

// Whether add_to_totals writes the file (set by load_usage_totals; false until it runs).
bool totals_writable();

// Counts one delivered transcript (the callers skip empty ones): one dictation, its runs of
// non-white-space characters as words and its Unicode scalar values as characters, each sum
// saturating at the largest 64-bit value. Writes the file when writable (a failure is logged and
// changes nothing else) and puts the text at the front of the history.
void add_to_totals(UsageShared &shared, const std::filesystem::path &data_root,
                   std::string_view text);

// Words and characters as add_to_totals counts them.
std::uint64_t count_words(std::string_view text);
std::uint64_t count_chars(std::string_view text);

namespace usage_totals_testing {
void set_totals_writable(bool writable);
} // namespace usage_totals_testing

} // namespace quillsong
