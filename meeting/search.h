#pragma once

// Search over loaded meetings: every meeting whose title, summary or transcript
// shares a token with the query gives one hit, ranked by its best field. Tokens
// are words of any script with letters or digits (lower-cased), single CJK
// ideographs and pairs of neighbouring ideographs; a field that contains the
// whole normalised query as a phrase scores a bonus. The title weighs most,
// then the summary, then the transcript.
//
// Thread contract: pure functions, callable from any thread.

#include "meeting/model.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillsong::meeting {

inline constexpr std::uint32_t title_weight = 10;
inline constexpr std::uint32_t summary_weight = 6;
inline constexpr std::uint32_t transcript_weight = 3;
inline constexpr std::size_t excerpt_chars = 240;

struct SearchHit {
    // The segment (or the summary note's segment) that scored best; none when the
    // title did.
    std::optional<std::uint64_t> segment_id;
    std::optional<std::uint64_t> at_ms;
    std::string id;
    std::string title;
    // The best-scoring text, cut to 240 characters and "…".
    std::string excerpt;
    std::uint32_t score = 0;
    bool operator==(const SearchHit &) const = default;
};

using TokenSet = std::unordered_set<std::string>;

// The hits, best first; equal scores by title, then in the given order. A query
// without any token gives no hits.
std::vector<SearchHit> search_meetings(std::string_view query,
                                       const std::vector<Meeting> &meetings);
std::uint32_t score_field(std::string_view field, const TokenSet &query_tokens,
                          std::string_view normalized_query, std::uint32_t weight);
// A field's count of query tokens (plus any phrase bonus) times its weight, saturating at the
// largest score.
std::uint32_t weighted_score(std::uint64_t raw, std::uint32_t weight);
// What a field that holds the whole normalised query adds to its count.
std::uint64_t phrase_bonus(const TokenSet &query_tokens);

// One field a search scores, with the segment a hit on it points at (none for the title).
struct SearchField {
    std::string_view text;
    std::uint32_t weight = 0;
    std::optional<std::uint64_t> segment_id;
    std::optional<std::uint64_t> at_ms;
};
// The fields of a meeting in the order that breaks ties between equal scores (the earlier
// wins): the title, the summary's overview, decisions, action items and open questions, then
// the transcript's lines.
void for_each_search_field(const Meeting &meeting,
                           const std::function<void(const SearchField &)> &visit);
TokenSet tokenize_words(std::string_view text);
// The excerpt a hit shows of its best text: the first 240 characters, and "…"
// when there were more.
std::string search_excerpt(std::string_view text);
std::string normalize_search_text(std::string_view text);

} // namespace quillsong::meeting
