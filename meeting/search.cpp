/*
 * Scores every meeting against a query and returns one hit for each meeting whose best field
 * scores above zero. The query and each field go through the same tokenizer, so tokens match only
 * when equal, while a second test looks for the whole query in the normalised field. The field
 * walk hands fields to a callback that keeps the best one, and the collected hits are sorted at
 * the end.
 */
#include "meeting/search.h"

#include "meeting/text.h"

#include "core/unicode.h"

#include <algorithm>
#include <limits>

namespace quillsong::meeting {

namespace {} // namespace

std::uint32_t weighted_score(std::uint64_t raw, std::uint32_t weight) {
    std::uint64_t product = 0;
    // The overflow test has to come first, since a wrapped product could look small enough to pass
    // the range test.
    if (__builtin_mul_overflow(raw, std::uint64_t{weight}, &product) ||
        product > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(product);
}

// Adding two keeps a phrase match ahead of loose words at equal weight: with three query tokens,
// loose matches reach at most 3, while the bonus alone is 5.
std::uint64_t phrase_bonus(const TokenSet &query_tokens) {
    return query_tokens.size() + 2;
}

void for_each_search_field(const Meeting &meeting,
                           const std::function<void(const SearchField &)> &visit) {
    // Fields hold views into the meeting, so a visitor may keep one only while the meeting lives
    // unchanged.
    visit({meeting.title, title_weight, std::nullopt, std::nullopt});
    if (meeting.summary) {
        const auto &summary = *meeting.summary;
        const auto note = [&](const NoteRef &ref) {
            visit({ref.text, summary_weight, ref.segment_id, ref.at_ms});
        };
        std::for_each(summary.overview.begin(), summary.overview.end(), note);
        std::for_each(summary.decisions.begin(), summary.decisions.end(), note);
        for (const auto &item : summary.action_items)
            note(item.source);
        for (const auto &question : summary.open_questions)
            note(question.source);
    }
    for (const auto &segment : meeting.transcript)
        visit({segment.text, transcript_weight, segment.id, segment.start_ms});
}

std::string search_excerpt(std::string_view text) {
    const auto head = first_chars(text, excerpt_chars);
    if (head.size() == text.size())
        return std::string(text);
    return std::string(head) + "\u2026";
}

std::string normalize_search_text(std::string_view text) {
    return normalize_text(text);
}

TokenSet tokenize_words(std::string_view text) {
    TokenSet tokens;
    std::string word;
    std::vector<std::string_view> run;
    const auto finish_word = [&] {
        if (!word.empty())
            tokens.insert(std::move(word));
        // A moved-from string has an unspecified value, so the clear makes it empty before the
        // next word.
        word.clear();
    };
    // Three neighbouring ideographs A, B, C add the pairs AB and BC. A run of one adds nothing, as
    // the single was inserted when it was read.
    const auto finish_run = [&] {
        for (std::size_t i = 1; i < run.size(); ++i)
            tokens.insert(std::string(run[i - 1]).append(run[i]));
        run.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = unicode::decode(text, pos);
        const bool ideograph = is_cjk_ideograph(c);
        if (!ideograph && unicode::is_alphanumeric(c)) {
            // Letters between ideographs do not break the run of ideographs.
            unicode::append_lower(word, c);
        } else {
            finish_word();
            if (ideograph) {
                const auto single = text.substr(pos, length);
                tokens.emplace(single);
                run.push_back(single);
            } else {
                finish_run();
            }
        }
        pos += length;
    }
    finish_word();
    finish_run();
    return tokens;
}

std::uint32_t score_field(std::string_view field, const TokenSet &query_tokens,
                          std::string_view normalized_query, std::uint32_t weight) {
    // An empty query would be found at position 0 of any text, hence the first test. The search is
    // for a substring, so a match may begin or end inside a word.
    const bool phrase = !normalized_query.empty() &&
                        normalize_text(field).find(normalized_query) != std::string::npos;
    const auto field_tokens = tokenize_words(field);
    std::uint64_t raw = 0;
    // Each distinct query token counts once, however often the field repeats it. Two tokens found
    // as a phrase in a title give 2 + 4 = 6, times 10 is 60.
    for (const auto &token : query_tokens)
        raw += field_tokens.contains(token) ? 1 : 0;
    if (phrase)
        raw += phrase_bonus(query_tokens);
    return weighted_score(raw, weight);
}

std::vector<SearchHit> search_meetings(std::string_view query,
                                       const std::vector<Meeting> &meetings) {
    const auto query_tokens = tokenize_words(query);
    // The bonus for an empty token set would still be 2, so a query without tokens has to stop
    // before the phrase test.
    if (query_tokens.empty())
        return {};
    const auto normalized = normalize_text(query);
    std::vector<SearchHit> hits;
    for (const auto &meeting : meetings) {
        // The title is the first best; only a strictly greater score replaces it.
        std::optional<SearchField> best;
        std::uint32_t best_score = 0;
        for_each_search_field(meeting, [&](const SearchField &field) {
            const auto score = score_field(field.text, query_tokens, normalized, field.weight);
            if (!best || score > best_score) {
                best = field;
                best_score = score;
            }
        });
        // The title is visited for every meeting, so best holds a value whenever this line is
        // passed.
        if (best_score == 0)
            continue;
        hits.push_back(SearchHit{best->segment_id, best->at_ms, meeting.id, meeting.title,
                                 search_excerpt(best->text), best_score});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit &a, const SearchHit &b) {
        return a.score != b.score ? a.score > b.score : a.title < b.title;
    });
    return hits;
}

} // namespace quillsong::meeting
