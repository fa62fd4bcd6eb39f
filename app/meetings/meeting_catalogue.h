#pragma once

// The meetings as the service last saw them: the rows of the meeting list, newest change first,
// and a search index over every meeting's title, summary and transcript. The service lists the
// store into it once and then updates it in place after every change it or a worker makes, so
// neither a publish nor a search goes back to the disk for every meeting.
//
// Listing reads metadata only; the transcripts are indexed afterwards, a few meetings at a time
// between requests (index_some), so the page shows the list without waiting for every
// transcript. A search first indexes whatever is still waiting: it never answers from a part of
// the index.
//
// A search gives exactly the hits of meeting::search_meetings over the listed meetings in list
// order; it looks the query's tokens up in each meeting's token table and scans one normalised
// text per meeting for the phrase, instead of tokenising every field again.
//
// Thread contract: every member may be called from any thread; each call takes the one internal
// lock for its duration (a search over many meetings holds it for the whole search), except that
// meetings are loaded and tokenised outside it.

#include "core/guarded.h"
#include "meeting/model.h"
#include "meeting/search.h"
#include "meeting/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillsong::meetings {

class MeetingCatalogue {
public:
    // Replaces the rows with what the store lists now and leaves every listed meeting waiting
    // to be indexed from that store. A failing list leaves no rows and keeps the error's text; a
    // meeting that lists but does not load is listed and not searched.
    void reload(const meeting::MeetingStore &store);
    // Indexes up to count of the meetings still waiting, in list order; true while some wait.
    bool index_some(std::size_t count);
    // A new or changed meeting (loaded with its transcript). A meeting whose transcript grew by
    // one line since its last update, or whose lines did not change, is indexed in place, so a
    // recording costs the same per line however long it runs. Lines are never edited in place:
    // a transcript that changes otherwise changes its length or gains a summary.
    void update(const meeting::Meeting &meeting);
    void remove(std::string_view id);

    std::vector<meeting::MeetingListEntry> rows() const;
    // The text of the last failed list, until a list succeeds again.
    std::optional<std::string> list_error() const;
    // Indexes every meeting still waiting, then searches.
    std::vector<meeting::SearchHit> search(std::string_view query);

private:
    struct Field {
        std::string text;
        std::uint32_t weight = 0;
        std::optional<std::uint64_t> segment_id;
        std::optional<std::uint64_t> at_ms;
    };
    struct Indexed {
        std::string id;
        std::string title;
        // In the order the scoring visits them: the title, the summary notes, the segments.
        std::vector<Field> fields;
        // Every field's normalised text, each followed by a NUL (no field holds one).
        std::string normalized;
        // Where each field's normalised text starts in normalized.
        std::vector<std::size_t> starts;
        // Each token with the fields that hold it, in field order.
        std::unordered_map<std::string, std::vector<std::uint32_t>> tokens;
    };
    struct State {
        std::vector<meeting::MeetingListEntry> rows;
        std::unordered_map<std::string, Indexed> index;
        std::optional<std::string> list_error;
        // Listed meetings not indexed yet, in list order, and the store they are loaded from.
        std::vector<std::string> unindexed;
        std::optional<meeting::MeetingStore> store;
    };

    static Indexed build(const meeting::Meeting &meeting);
    static void put_row(State &state, const meeting::Meeting &meeting);
    bool update_in_place(const meeting::Meeting &meeting);
    static std::optional<meeting::SearchHit> score(const Indexed &meeting,
                                                   const meeting::TokenSet &query_tokens,
                                                   std::string_view normalized_query);

    Guarded<State> m_state;
};

} // namespace quillsong::meetings
