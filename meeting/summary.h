#pragma once

// The local summary of a meeting: the most representative sentences (overview),
// the decisions, the action items with their owner and due date where the
// sentence states them, and the open questions. It needs no model or network:
// fixed English and Chinese cue phrases, word and ideograph-pair tokens and a
// sentence-frequency score. Every item is a reference to the transcript segment
// it came from, so the result always passes the summary rules of
// Meeting::validate, and the same transcript always gives the same summary.
//
// Thread contract: pure functions, callable from any thread.

#include "meeting/model.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::meeting {

struct SummaryLimits {
    std::size_t overview = 5;
    std::size_t decisions = 10;
    std::size_t action_items = 12;
    std::size_t open_questions = 10;
};

// Segments in any order; the result has generated_locally set.
MeetingSummary build_local_summary(const std::vector<TranscriptSegment> &segments,
                                   const SummaryLimits &limits);

// ASCII words of at least two characters (lower-cased, stop words left out) and
// pairs of neighbouring CJK ideographs (common pairs left out), repeats kept.
std::vector<std::string> summary_tokens(std::string_view text);
bool is_decision_sentence(std::string_view sentence);
bool is_open_question(std::string_view sentence);
// Never true for an open question.
bool is_action_item(std::string_view sentence);
bool is_stop_word(std::string_view word);

} // namespace quillsong::meeting
