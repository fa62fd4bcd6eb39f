/*
 * Drops transcript lines that one track repeats from the other, comparing each line with the lines
 * kept shortly before it. Lines are walked in start order, and a pair counts as an echo only if it
 * comes from opposite tracks, lies close in time and has matching text. The text test works on
 * letters and digits alone, from the cheapest comparison to the dearest. Whichever of the two
 * arrives first, the system line is the one that stays.
 */
#include "app/meetings/meeting_echo.h"

#include "core/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace quillsong::meetings {

namespace {

using meeting::SpeakerSource;
using meeting::TranscriptSegment;

constexpr std::size_t max_compared_chars = 512;
// Bounds the search back through the kept lines, so the cost per line does not grow with the
// meeting.
constexpr std::size_t recent_kept_lines = 32;
constexpr std::uint64_t start_tolerance_ms = 1500;
constexpr std::uint64_t end_extension_ms = 350;

// The letters and digits of text, lower-cased; one character more than the limit at most, so
// that a longer text is still recognised as too long.
std::u32string reduced(std::string_view text) {
    std::u32string out;
    std::string lowered;
    for (std::size_t pos = 0; pos < text.size() && out.size() <= max_compared_chars;) {
        const auto decoded = unicode::decode(text, pos);
        pos += decoded.length;
        if (!unicode::is_alphanumeric(decoded.code_point))
            continue;
        lowered.clear();
        unicode::append_lower(lowered, decoded.code_point);
        // Lower-casing one character can yield several code points, so the result is decoded again
        // piece by piece.
        for (std::size_t at = 0; at < lowered.size() && out.size() <= max_compared_chars;) {
            const auto piece = unicode::decode(lowered, at);
            at += piece.length;
            out.push_back(piece.code_point);
        }
    }
    return out;
}

// A set, so a repeated pair counts once: "aaaa" has the single pair (a, a).
std::set<std::pair<char32_t, char32_t>> adjacent_pairs(const std::u32string &text) {
    std::set<std::pair<char32_t, char32_t>> pairs;
    for (std::size_t i = 1; i < text.size(); ++i)
        pairs.emplace(text[i - 1], text[i]);
    return pairs;
}

bool is_cross_source(const TranscriptSegment &a, const TranscriptSegment &b) {
    const auto mic = SpeakerSource::Microphone;
    const auto system = SpeakerSource::System;
    return (a.source == mic && b.source == system) || (a.source == system && b.source == mic);
}

// Near means starts at most 1,500 ms apart, or spans that touch once extended. A line from 10,000
// to 12,000 and a kept one from 4,000 to 9,700 start 6,000 ms apart, yet 9,700 + 350 reaches
// 10,000, so they are near. The gap is subtracted larger minus smaller because the times are
// unsigned.
bool is_near(const TranscriptSegment &line, const TranscriptSegment &kept) {
    const auto start_gap = line.start_ms > kept.start_ms ? line.start_ms - kept.start_ms
                                                         : kept.start_ms - line.start_ms;
    if (start_gap <= start_tolerance_ms)
        return true;
    // Each end extended by 350 ms: a saturated end stays at the largest value.
    const auto extend = [](std::uint64_t end) {
        std::uint64_t out = 0;
        return __builtin_add_overflow(end, end_extension_ms, &out) ? UINT64_MAX : out;
    };
    return extend(line.end_ms) >= kept.start_ms && extend(kept.end_ms) >= line.start_ms;
}

bool by_start_then_id(const TranscriptSegment &a, const TranscriptSegment &b) {
    if (a.start_ms != b.start_ms)
        return a.start_ms < b.start_ms;
    return a.id < b.id;
}

} // namespace

bool is_duplicate_text(std::string_view a, std::string_view b) {
    const auto left = reduced(a);
    const auto right = reduced(b);
    for (const auto *text : {&left, &right}) {
        if (text->size() < 2 || text->size() > max_compared_chars)
            return false;
    }
    if (left == right)
        return true;
    const auto &shorter = left.size() <= right.size() ? left : right;
    const auto &longer = left.size() <= right.size() ? right : left;
    // The shorter text needs at least 65% of the longer one's length: 7 characters against 10 pass
    // (700 >= 650), 6 do not. The minimum of 4 keeps very short words from matching inside others.
    if (shorter.size() >= 4 && 100 * shorter.size() >= 65 * longer.size() &&
        longer.find(shorter) != std::u32string::npos)
        return true;
    const auto left_pairs = adjacent_pairs(left);
    const auto right_pairs = adjacent_pairs(right);
    std::size_t shared = 0;
    for (const auto &pair : left_pairs)
        shared += right_pairs.count(pair);
    // Twice the shared pairs must reach 74% of both sets' total, kept in integers. With 9 and 11
    // pairs, 8 shared pass (1,600 >= 1,480) and 7 do not (1,400). Both texts have at least 2
    // characters here, so neither set is empty and 0 >= 0 cannot count as a match.
    return 200 * shared >= 74 * (left_pairs.size() + right_pairs.size());
}

std::vector<TranscriptSegment> remove_loudspeaker_echo(std::vector<TranscriptSegment> transcript) {
    std::stable_sort(transcript.begin(), transcript.end(), by_start_then_id);
    std::vector<TranscriptSegment> kept;
    kept.reserve(transcript.size());
    for (auto &line : transcript) {
        bool handled = false;
        const std::size_t first =
            kept.size() > recent_kept_lines ? kept.size() - recent_kept_lines : 0;
        // Runs from the newest kept line backwards and stops at the first match, so a line
        // replaces or repeats one kept line at most.
        for (std::size_t i = kept.size(); i-- > first;) {
            auto &candidate = kept[i];
            if (!is_cross_source(line, candidate) || !is_near(line, candidate) ||
                !is_duplicate_text(line.text, candidate.text))
                continue;
            // The system audio heard the words clean; the microphone only heard them again
            // from the loudspeaker.
            if (line.source == SpeakerSource::System)
                candidate = std::move(line);
            handled = true;
            break;
        }
        if (!handled)
            kept.push_back(std::move(line));
    }
    // A system line that took an earlier microphone line's place brought its own start time, so
    // the order has to be restored.
    std::stable_sort(kept.begin(), kept.end(), by_start_then_id);
    return kept;
}

} // namespace quillsong::meetings
