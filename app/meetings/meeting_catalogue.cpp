/*
 * Keeps the list of meetings together with a token index over their text, and ranks the meetings
 * against a query. reload puts every listed id on the unindexed queue, and index_some takes ids
 * from it, loading and building their entries without holding the lock. update and remove take an
 * id off the queue themselves, which makes a load already under way drop its result. search drains
 * the queue before it scores anything. The rows, the index and the queue sit in one guarded State,
 * so a change that touches several of them is made under a single lock.
 */
#include "app/meetings/meeting_catalogue.h"

#include "core/log.h"
#include "meeting/text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillsong::meetings {

namespace {

constexpr std::string_view log_target = "quillsong_app::meeting";

// The initialiser is positional, so its order has to follow the member order of MeetingListEntry.
meeting::MeetingListEntry list_entry(const meeting::Meeting &m) {
    return meeting::MeetingListEntry{m.id,          m.title,         m.language,
                                     m.source,      m.created_at_ms, m.updated_at_ms,
                                     m.duration_ms, m.segment_count, m.status};
}

} // namespace

// Fields are numbered in the order they are visited, and that number ties fields, starts and
// tokens together. Two fields that normalise to "ab" and "cd" give the text "ab", NUL, "cd", NUL
// and starts {0, 3}. update_in_place appends to the same four members and has to keep this layout.
MeetingCatalogue::Indexed MeetingCatalogue::build(const meeting::Meeting &m) {
    Indexed out;
    out.id = m.id;
    out.title = m.title;
    meeting::for_each_search_field(m, [&](const meeting::SearchField &field) {
        out.fields.push_back(
            {std::string(field.text), field.weight, field.segment_id, field.at_ms});
    });
    for (std::uint32_t i = 0; i < out.fields.size(); ++i) {
        // The start is taken before the text is appended, so it points at this field's first byte.
        out.starts.push_back(out.normalized.size());
        out.normalized += meeting::normalize_search_text(out.fields[i].text);
        out.normalized.push_back('\0');
        for (const auto &token : meeting::tokenize_words(out.fields[i].text))
            out.tokens[token].push_back(i);
    }
    return out;
}

// Each field collects a raw count: one for each query token it holds, plus the phrase bonus if it
// contains the whole query. The weighted maximum over the fields becomes the meeting's score, and
// that field supplies the excerpt and position of the hit. A field with both tokens of a two-word
// query, side by side, has a raw count of 2 plus the bonus.
std::optional<meeting::SearchHit> MeetingCatalogue::score(const Indexed &m,
                                                          const meeting::TokenSet &query_tokens,
                                                          std::string_view normalized_query) {
    std::vector<std::uint64_t> raw(m.fields.size(), 0);
    for (const auto &token : query_tokens) {
        const auto found = m.tokens.find(token);
        if (found == m.tokens.end())
            continue;
        for (const auto field : found->second)
            ++raw[field];
    }
    // The phrase bonus counts once per field that contains the whole query. No field holds a
    // NUL, so a query with one is in none.
    if (!normalized_query.empty() && normalized_query.find('\0') == std::string_view::npos) {
        const std::uint64_t bonus = meeting::phrase_bonus(query_tokens);
        const char *data = m.normalized.data();
        std::size_t pos = 0;
        while (pos < m.normalized.size()) {
            // memmem is given lengths, so the NULs between fields do not end the scan. As the
            // query holds no NUL, a match cannot run from one field into the next.
            const void *hit = ::memmem(data + pos, m.normalized.size() - pos,
                                       normalized_query.data(), normalized_query.size());
            if (hit == nullptr)
                break;
            const auto at = static_cast<std::size_t>(static_cast<const char *>(hit) - data);
            // The field is the last one starting at or before the hit. With starts {0, 3}, a hit
            // at 4 finds no greater start, so upper_bound gives index 2 and the field is 1; a hit
            // at 0 gives index 1 and field 0.
            const auto field = static_cast<std::size_t>(
                std::upper_bound(m.starts.begin(), m.starts.end(), at) - m.starts.begin() - 1);
            raw[field] += bonus;
            // Jumping to the next field's start skips further matches in this one, which keeps the
            // bonus to one per field. After the last field the position equals the text's size and
            // the loop ends.
            pos = field + 1 < m.starts.size() ? m.starts[field + 1] : m.normalized.size();
        }
    }
    // The title is the first best; only a strictly greater score replaces it, so earlier
    // fields win ties.
    std::size_t best = 0;
    // This relies on field 0, the title, being there even when nothing in it matched.
    std::uint32_t best_score = meeting::weighted_score(raw[0], m.fields[0].weight);
    for (std::size_t i = 1; i < m.fields.size(); ++i) {
        if (raw[i] == 0)
            continue;
        const auto candidate = meeting::weighted_score(raw[i], m.fields[i].weight);
        if (candidate > best_score) {
            best_score = candidate;
            best = i;
        }
    }
    if (best_score == 0)
        return std::nullopt;
    const Field &field = m.fields[best];
    return meeting::SearchHit{
        field.segment_id, field.at_ms, m.id, m.title, meeting::search_excerpt(field.text),
        best_score};
}

// The new state is put together without the lock and swapped in whole, so readers see either the
// old list or the new one. The swap also discards the old index. After a failed list the queue is
// empty, so index_some has nothing to load.
void MeetingCatalogue::reload(const meeting::MeetingStore &store) {
    State fresh;
    fresh.store = store;
    auto rows = store.list();
    if (!rows) {
        fresh.list_error = rows.error().display();
        log::error(log_target, "could not list meetings: {}", *fresh.list_error);
    } else {
        fresh.rows = std::move(*rows);
        for (const auto &row : fresh.rows)
            fresh.unindexed.push_back(row.id);
    }
    m_state.with_lock([&](State &state) { state = std::move(fresh); });
}

// Works in three steps: copy the store and up to count ids under the lock, load and build without
// it, then take the lock again to merge. Other calls can change the state in between, so the merge
// checks each id once more. Before the first reload the store is unset, but then no ids are queued
// and it is not dereferenced.
bool MeetingCatalogue::index_some(std::size_t count) {
    std::optional<meeting::MeetingStore> store;
    std::vector<std::string> ids;
    m_state.with_lock([&](const State &state) {
        store = state.store;
        const auto n = std::min(count, state.unindexed.size());
        ids.assign(state.unindexed.begin(),
                   state.unindexed.begin() + static_cast<std::ptrdiff_t>(n));
    });
    std::vector<std::pair<std::string, std::optional<Indexed>>> built;
    for (auto &id : ids) {
        auto loaded = store->load(id);
        if (!loaded) {
            log::warn(log_target, "meeting {} is listed but not searchable: {}", id,
                      loaded.error().display());
            // A meeting that fails to load still goes to the merge, without an entry, so that it
            // leaves the queue. Otherwise index_some would keep returning true and the loop in
            // search would not end.
            built.emplace_back(std::move(id), std::nullopt);
            continue;
        }
        built.emplace_back(std::move(id), build(*loaded));
    }
    return m_state.with_lock([&](State &state) {
        // A meeting updated, removed or listed again meanwhile is no longer waiting for this
        // load: what replaced it stands.
        for (auto &[id, indexed] : built) {
            const auto waiting = std::find(state.unindexed.begin(), state.unindexed.end(), id);
            if (waiting == state.unindexed.end())
                continue;
            state.unindexed.erase(waiting);
            if (indexed)
                state.index.insert_or_assign(id, std::move(*indexed));
        }
        return !state.unindexed.empty();
    });
}

// Needs the lock held by the caller and rows already sorted newest change first. With times 30,
// 20, 20, 10, a new row of time 20 may go at index 1 to 3 and lands at 1. If the row at index 2 is
// updated and keeps its time, it returns to index 2.
void MeetingCatalogue::put_row(State &state, const meeting::Meeting &m) {
    // Only this row moves, to where a stable sort would put it: after the rows changed later,
    // before those changed earlier, and among rows of its own time where it was (a new row
    // first). The other rows stay sorted, so nothing else is compared.
    auto &rows = state.rows;
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto &entry) { return entry.id == m.id; });
    // Zero for a new row, which the clamp below raises to the first place among rows of equal
    // time.
    std::ptrdiff_t was = 0;
    if (row != rows.end()) {
        was = row - rows.begin();
        rows.erase(row);
    }
    // Descending order, matching the list; both binary searches depend on it.
    const auto later = [](const auto &a, const auto &b) {
        return a.updated_at_ms > b.updated_at_ms;
    };
    auto entry = list_entry(m);
    const auto first = std::lower_bound(rows.begin(), rows.end(), entry, later) - rows.begin();
    const auto last = std::upper_bound(rows.begin(), rows.end(), entry, later) - rows.begin();
    rows.insert(rows.begin() + std::clamp(was, first, last), std::move(entry));
}

// Returns false, with nothing changed, when the index cannot be brought up to date by adding at
// most one line; update then rebuilds the entry. With three lines, a complete index has 4 fields
// and one that is a line behind has 3.
bool MeetingCatalogue::update_in_place(const meeting::Meeting &m) {
    // Only a growing transcript without a summary is followed line by line: its fields are the
    // title and the lines in order, so the index either holds them all or all but the last.
    if (m.summary)
        return false;
    const auto &lines = m.transcript;
    std::optional<Field> added;
    std::string normalized;
    meeting::TokenSet tokens;
    if (!lines.empty()) {
        const auto &last = lines.back();
        added = Field{last.text, meeting::transcript_weight, last.id, last.start_ms};
        normalized = meeting::normalize_search_text(last.text);
        tokens = meeting::tokenize_words(last.text);
    }
    return m_state.with_lock([&](State &state) {
        auto found = state.index.find(m.id);
        if (found == state.index.end())
            return false;
        Indexed &indexed = found->second;
        // The title is an indexed field, so a new title needs a rebuild. More fields than the
        // title plus the lines means the entry was built from other content.
        if (indexed.title != m.title || indexed.fields.size() > lines.size() + 1)
            return false;
        const auto segment_at = [&](std::size_t field) { return indexed.fields[field].segment_id; };
        const bool complete = indexed.fields.size() == lines.size() + 1 &&
                              (lines.empty() || segment_at(lines.size()) == lines.back().id);
        // The last indexed field has to be the last line but one, compared by id. With a single
        // line only the title is indexed and there is no id to compare. added is set only when
        // there are lines, so lines.size() - 1 cannot wrap.
        const bool one_behind =
            added && indexed.fields.size() == lines.size() &&
            (lines.size() == 1 || segment_at(lines.size() - 1) == lines[lines.size() - 2].id);
        if (!complete && !one_behind)
            return false;
        if (one_behind) {
            // The number is read before the push, so it is the new field's index. It is also the
            // largest so far, which keeps every token's list in field order.
            const auto field = static_cast<std::uint32_t>(indexed.fields.size());
            indexed.fields.push_back(std::move(*added));
            indexed.starts.push_back(indexed.normalized.size());
            indexed.normalized += normalized;
            indexed.normalized.push_back('\0');
            for (const auto &token : tokens)
                indexed.tokens[token].push_back(field);
        }
        // The row is refreshed even if no line was added, because its duration, status or time of
        // change may differ.
        put_row(state, m);
        return true;
    });
}

void MeetingCatalogue::update(const meeting::Meeting &m) {
    if (update_in_place(m))
        return;
    // Tokenising a long transcript is the slow part: it happens before the lock is taken.
    auto indexed = build(m);
    m_state.with_lock([&](State &state) {
        put_row(state, m);
        // Leaving the queue makes index_some discard a copy it loaded before this update, so older
        // text cannot overwrite the new entry.
        std::erase(state.unindexed, m.id);
        state.index.insert_or_assign(m.id, std::move(indexed));
    });
}

// The id has to leave the queue as well as the rows and the index, or a load in progress would put
// the removed meeting back into the index. An unknown id changes nothing.
void MeetingCatalogue::remove(std::string_view id) {
    m_state.with_lock([&](State &state) {
        std::erase_if(state.rows, [&](const auto &entry) { return entry.id == id; });
        std::erase(state.unindexed, id);
        state.index.erase(std::string(id));
    });
}

std::vector<meeting::MeetingListEntry> MeetingCatalogue::rows() const {
    return m_state.with_lock([](const State &state) { return state.rows; });
}

std::optional<std::string> MeetingCatalogue::list_error() const {
    return m_state.with_lock([](const State &state) { return state.list_error; });
}

std::vector<meeting::SearchHit> MeetingCatalogue::search(std::string_view query) {
    const auto query_tokens = meeting::tokenize_words(query);
    // A query without words matches nothing, and returning here avoids loading the waiting
    // meetings for it.
    if (query_tokens.empty())
        return {};
    // One pass takes the whole queue, but a reload during that pass can fill it again, hence the
    // loop.
    while (index_some(std::numeric_limits<std::size_t>::max())) {
    }
    const auto normalized = meeting::normalize_search_text(query);
    std::vector<meeting::SearchHit> hits;
    m_state.with_lock([&](const State &state) {
        for (const auto &row : state.rows) {
            const auto found = state.index.find(row.id);
            // A listed meeting has no entry if it failed to load, or if a reload came after the
            // loop above.
            if (found == state.index.end())
                continue;
            if (auto hit = score(found->second, query_tokens, normalized))
                hits.push_back(std::move(*hit));
        }
    });
    // Higher scores come first, then titles in byte order. Hits equal in both keep the list's
    // order, newest change first, which is why the sort has to be stable.
    std::stable_sort(hits.begin(), hits.end(), [](const auto &a, const auto &b) {
        return a.score != b.score ? a.score > b.score : a.title < b.title;
    });
    return hits;
}

} // namespace quillsong::meetings
