#pragma once

// The alignment behind correction learning: the delivered text and the text the user left are cut
// into units (words, white-space runs, single marks and ideographs) and aligned by their longest
// common subsequence; each stretch where they differ is one (delivered, corrected) pair.
//
// Thread contract: pure functions, callable from any thread.

#include "platform/correction_monitor.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong {

// One token of a text: a run of word characters, a run of white space, or any other single
// character (each CJK ideograph, each punctuation mark); its range in characters.
struct CorrectionUnit {
    std::u32string text;
    std::size_t start;
    std::size_t end;
};

std::vector<CorrectionUnit> correction_units(std::u32string_view text);

struct CorrectionLimits {
    std::size_t max_region_characters = 512;
    std::size_t max_hunks = 4;
    std::size_t max_side_bytes = 16384;
};

// The pairs of the edits made inside the delivered text, for each position (start, end in
// characters) where it was found in the field's text as found.
std::vector<CorrectionPair>
diff_correction_units(std::u32string_view found, std::u32string_view edited,
                      std::span<const std::pair<std::size_t, std::size_t>> positions,
                      const CorrectionLimits &limits = {});

} // namespace quillsong
