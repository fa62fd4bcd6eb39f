/*
 * Transcript segments are put in time order and cut into one flat list of sentences, which four
 * separate passes then read. The overview pass scores sentences by how widely their words are
 * shared across the meeting; the decision, action and question passes keep the first sentences
 * that match their cue phrases. The passes return pointers into the sentence list, and the
 * sentences point at the caller's segments, so both must stay alive and unmoved until the notes
 * are built. One sentence can land in several sections: "We agreed we will ship Monday" is a
 * decision and an action item.
 */
#include "meeting/summary.h"

#include "meeting/text.h"

#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace quillsong::meeting {

namespace {

// Each entry is one character, because the splitter compares one decoded character at a time; a
// longer mark such as "..." would not match as a unit.
constexpr std::array<std::string_view, 8> sentence_ends = {".",  "!",  "?",  ";",
                                                           "！", "；", "？", "。"};
// Cues are looked up in lower-cased text, so an entry with a capital letter would not match. The
// same holds for the two cue lists below.
constexpr std::array<std::string_view, 12> decision_cues = {
    "we decided", "we agreed", "the decision", "approved", "go with", "will use",
    "决定",       "确定",      "达成一致",     "采用",     "同意",    "结论"};
constexpr std::array<std::string_view, 4> open_question_cues = {"open question", "待确认",
                                                                "还不确定", "需要确认"};
constexpr std::array<std::string_view, 23> action_cues = {
    "action item", "todo",      "to-do",    "i will",   "i'll", "we will",  "we'll",    "need to",
    "needs to",    "follow up", "负责",     "行动项",   "待办", "需要完成", "需要准备", "需要提交",
    "需要发送",    "需要修复",  "需要测试", "需要跟进", "我来", "请你",     "跟进"};
struct OwnerPrefix {
    std::string_view prefix;
    std::string_view owner;
};
constexpr std::array<OwnerPrefix, 6> owner_prefixes = {{{"i will ", "I"},
                                                        {"i'll ", "I"},
                                                        {"we will ", "We"},
                                                        {"we'll ", "We"},
                                                        {"我来", "我"},
                                                        {"我们来", "我们"}}};
// The order is a priority: due_of tries " by " before " before ", wherever the two stand in the
// sentence.
constexpr std::array<std::string_view, 6> due_markers = {" by ", " before ", " due ",
                                                         "截止", "之前",     "前完成"};
constexpr std::array<std::string_view, 6> due_end_marks = {".", "!", "?", "。", "？", "！"};
constexpr std::array<std::string_view, 11> stop_words = {"the", "and", "for",  "are",  "was", "but",
                                                         "you", "our", "that", "this", "with"};
constexpr std::array<std::string_view, 16> stop_pairs = {
    "这个", "就是", "一个", "我们", "你们", "他们", "然后", "所以",
    "觉得", "可以", "需要", "没有", "什么", "怎么", "来说", "对于"};

// A limit in UTF-8 bytes, not characters: 96 bytes hold 32 ideographs of three bytes each.
// min_overview_chars, in contrast, counts characters.
constexpr std::size_t max_due_bytes = 96;
constexpr std::size_t min_overview_chars = 8;
constexpr std::size_t max_overview_bytes = 800;
// The first sentence gets a bonus of 12, the second 11, the twelfth 1, and later ones none.
constexpr std::size_t position_bonus_sentences = 12;

// index is the sentence's position in the list that holds it; select_overview relies on this to
// find its tokens. segment is borrowed from the caller's vector.
struct Sentence {
    std::string text;
    const TranscriptSegment *segment;
    std::size_t index;
};

// Substring search, so a cue matches anywhere in the text. An empty cue would match every text.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N> &cues) {
    return std::any_of(cues.begin(), cues.end(),
                       [&](std::string_view cue) { return text.find(cue) != std::string::npos; });
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N> &list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<Sentence> transcript_sentences(const std::vector<TranscriptSegment> &segments) {
    std::vector<const TranscriptSegment *> ordered;
    for (const auto &segment : segments)
        ordered.push_back(&segment);
    // Pointers are sorted, which leaves the caller's vector untouched. The id breaks ties between
    // segments that start together, so their input order does not affect the result.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto *a, const auto *b) {
        return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->id < b->id;
    });
    std::vector<Sentence> sentences;
    // Blank pieces are dropped before an index is given out, which keeps indexes free of gaps.
    // "Really?!" gives "Really?" and then "!", a piece without tokens that the overview passes
    // over.
    const auto add = [&](std::string_view piece, const TranscriptSegment *segment) {
        const auto trimmed = unicode::trim(piece);
        if (!trimmed.empty())
            sentences.push_back({std::string(trimmed), segment, sentences.size()});
    };
    for (const auto *segment : ordered) {
        const std::string_view text = segment->text;
        std::size_t start = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            const auto length = unicode::decode(text, pos).length;
            pos += length;
            if (one_of(text.substr(pos - length, length), sentence_ends)) {
                add(text.substr(start, pos - start), segment);
                start = pos;
            }
        }
        // Text after the last end mark still counts as a sentence. A sentence therefore ends with
        // its segment at the latest and is not joined to the next one.
        add(text.substr(start), segment);
    }
    return sentences;
}

// The time is the start of the whole segment, even for a sentence late in it.
NoteRef note_of(const Sentence &sentence) {
    return NoteRef{sentence.segment->id, sentence.segment->start_ms, sentence.text};
}

std::optional<std::string> owner_of(std::string_view sentence) {
    const auto lowered = lower_case(sentence);
    for (const auto &[prefix, owner] : owner_prefixes)
        if (lowered.starts_with(prefix) || sentence.starts_with(prefix))
            return std::string(owner);
    return std::nullopt;
}

// Passes repeat until one removes nothing, so mixed marks go in any order: "Friday.?!" loses "!"
// and "?" in the first pass and "." in the second.
std::string_view strip_due_end_marks(std::string_view text) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const auto mark : due_end_marks)
            if (text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                stripped = true;
            }
    }
    return text;
}

std::optional<std::string> due_of(std::string_view sentence) {
    // The markers are found in the lower-cased text; the cut is made at the same
    // character in the text as written, which lower-casing may have made longer
    // or shorter ("İ", "K").
    const LoweredText lowered(sentence);
    for (const auto marker : due_markers) {
        const auto at = lowered.text().find(marker);
        if (at == std::string::npos)
            continue;
        const auto cut = lowered.original_offset(at + marker.size());
        if (!cut)
            return std::nullopt;
        const auto rest = strip_due_end_marks(unicode::trim(sentence.substr(*cut)));
        // An empty or overlong remainder moves on to the next marker, whereas a cut that cannot be
        // mapped back to the original text ends the search.
        if (rest.empty() || rest.size() > max_due_bytes)
            continue;
        return std::string(rest);
    }
    return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A score is ten times the average number of sentences that share the sentence's tokens, plus the
// position bonus. Token counts of 3, 2 and 1 sum to 6, so 60 / 3 = 20, and as the opening sentence
// it scores 32.
std::vector<const Sentence *> select_overview(const std::vector<Sentence> &sentences,
                                              std::size_t limit) {
    std::vector<std::vector<std::string>> tokens;
    tokens.reserve(sentences.size());
    std::unordered_map<std::string, std::uint64_t> frequency;
    for (const auto &sentence : sentences) {
        tokens.push_back(summary_tokens(sentence.text));
        // Counting distinct tokens makes the frequency a number of sentences, so one sentence
        // repeating a word cannot inflate it.
        const std::unordered_set<std::string> distinct(tokens.back().begin(), tokens.back().end());
        for (const auto &token : distinct)
            ++frequency[token];
    }
    struct Candidate {
        const Sentence *sentence;
        std::uint64_t score;
    };
    std::vector<Candidate> candidates;
    for (const auto &sentence : sentences) {
        const auto &own = tokens[sentence.index];
        // Requiring two tokens also keeps the division by own.size() below from dividing by zero.
        if (char_count(sentence.text) < min_overview_chars ||
            sentence.text.size() > max_overview_bytes || own.size() < 2)
            continue;
        std::uint64_t sum = 0;
        for (const auto &token : own)
            sum = saturating_add(sum, frequency[token]);
        const std::uint64_t bonus = sentence.index < position_bonus_sentences
                                        ? position_bonus_sentences - sentence.index
                                        : 0;
        // Multiplying before the integer division keeps one decimal of the average: 5 / 3 becomes
        // 50 / 3 = 16 rather than 1. The test against max / 10 stops the product from wrapping.
        const auto token_score = (sum > std::numeric_limits<std::uint64_t>::max() / 10
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : sum * 10) /
                                 own.size();
        candidates.push_back({&sentence, saturating_add(bonus, token_score)});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return a.score != b.score ? a.score > b.score : a.sentence->index < b.sentence->index;
    });
    std::vector<const Sentence *> chosen;
    std::set<std::string> taken;
    for (const auto &candidate : candidates) {
        if (chosen.size() >= limit)
            break;
        // A repeated sentence does not use up a place; the next best candidate moves up instead.
        if (taken.insert(normalize_text(candidate.sentence->text)).second)
            chosen.push_back(candidate.sentence);
    }
    // Candidates were picked by score, but the reader gets them in the order they were spoken.
    std::sort(chosen.begin(), chosen.end(),
              [](const auto *a, const auto *b) { return a->index < b->index; });
    return chosen;
}

template <class Keep>
std::vector<const Sentence *> select_in_order(const std::vector<Sentence> &sentences,
                                              std::size_t limit, Keep keep) {
    std::vector<const Sentence *> chosen;
    std::set<std::string> taken;
    for (const auto &sentence : sentences) {
        if (chosen.size() >= limit)
            break;
        // keep runs first, so a rejected sentence is not recorded and cannot block a later one
        // with the same normalized text.
        if (keep(sentence.text) && taken.insert(normalize_text(sentence.text)).second)
            chosen.push_back(&sentence);
    }
    return chosen;
}

} // namespace

bool is_stop_word(std::string_view word) {
    return one_of(word, stop_words);
}

// "Ship v2 to 北京市" gives "ship", "v2", "to", "北京" and "京市". A lone ideograph gives nothing, and a
// space or punctuation mark ends a run, so pairs do not reach across it.
std::vector<std::string> summary_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string word;
    std::vector<std::string_view> run;
    const auto finish_word = [&] {
        if (word.size() >= 2 && !is_stop_word(word))
            tokens.push_back(word);
        word.clear();
    };
    const auto flush_run = [&] {
        for (std::size_t i = 1; i < run.size(); ++i) {
            auto pair = std::string(run[i - 1]).append(run[i]);
            if (!one_of(pair, stop_pairs))
                tokens.push_back(std::move(pair));
        }
        run.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = unicode::decode(text, pos);
        // The range check comes first because std::isalnum is undefined for values that do not fit
        // an unsigned char.
        if (c < 0x80 && std::isalnum(static_cast<int>(c))) {
            flush_run();
            word.push_back(static_cast<char>(std::tolower(static_cast<int>(c))));
        } else {
            finish_word();
            if (is_cjk_ideograph(c))
                run.push_back(text.substr(pos, length));
            else
                flush_run();
        }
        pos += length;
    }
    // The last word or run has nothing after it to end it. At most one of the two is pending,
    // since starting either finishes the other.
    finish_word();
    flush_run();
    return tokens;
}

bool is_decision_sentence(std::string_view sentence) {
    return contains_any(lower_case(sentence), decision_cues);
}

// A cue phrase is enough without a question mark. Otherwise the text must end in one and hold
// three letters or digits: "Why?" passes, "OK?" does not.
bool is_open_question(std::string_view sentence) {
    auto end = sentence.size();
    while (end > 0) {
        const auto last = unicode::decode_last(sentence.substr(0, end));
        if (!unicode::is_white_space(last.code_point))
            break;
        end -= last.length;
    }
    const auto lowered = lower_case(sentence.substr(0, end));
    if (contains_any(lowered, open_question_cues))
        return true;
    if (!lowered.ends_with("?") && !lowered.ends_with("？"))
        return false;
    std::size_t alphanumerics = 0;
    for (std::size_t pos = 0; pos < lowered.size();) {
        const auto [c, length] = unicode::decode(lowered, pos);
        alphanumerics += unicode::is_alphanumeric(c) ? 1 : 0;
        pos += length;
    }
    return alphanumerics >= 3 && !lowered.ends_with("吧？") && !lowered.ends_with("呢？");
}

// Questions are ruled out first: "Who needs to book the room?" contains "needs to" but is left to
// the open questions.
bool is_action_item(std::string_view sentence) {
    return !is_open_question(sentence) && contains_any(lower_case(sentence), action_cues);
}

MeetingSummary build_local_summary(const std::vector<TranscriptSegment> &segments,
                                   const SummaryLimits &limits) {
    const auto sentences = transcript_sentences(segments);
    MeetingSummary summary;
    summary.generated_locally = true;
    for (const auto *sentence : select_overview(sentences, limits.overview))
        summary.overview.push_back(note_of(*sentence));
    for (const auto *sentence : select_in_order(sentences, limits.decisions, is_decision_sentence))
        summary.decisions.push_back(note_of(*sentence));
    for (const auto *sentence : select_in_order(sentences, limits.action_items, is_action_item))
        summary.action_items.push_back(ActionItem{sentence->text, owner_of(sentence->text),
                                                  due_of(sentence->text), note_of(*sentence)});
    for (const auto *sentence : select_in_order(sentences, limits.open_questions, is_open_question))
        summary.open_questions.push_back(OpenQuestion{sentence->text, note_of(*sentence)});
    return summary;
}

} // namespace quillsong::meeting
