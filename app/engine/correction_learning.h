#pragma once

// Correction learning: turns the (heard, corrected) pairs the correction monitor found into
// replacement rules in the user's dictionary file, then into the rules the engine applies, and
// publishes what it did for the correction-review window.
//
// Thread contract: runs on the engine worker. The rules file is guarded against other writers
// (the dictionary page) by its lock file and revision check; a save that meets a newer file loads
// and merges again, up to four attempts. The `dictionary` lock and the `correction_result` lock
// are each held only for their store, never together. Log target "quillsong_app".

#include "app/app_shared.h"
#include "platform/correction_monitor.h"

#include <filesystem>
#include <functional>
#include <span>

namespace quillsong {

inline constexpr int correction_save_attempts = 4;

// Learns the pairs of one report and stores the result in `correction_result`: on success the
// changes and the rules as stored (and the engine's rules rebuilt from them); on failure a
// message, with the rules file and the engine's rules left unchanged. Never touches the runtime
// error. A pair whose phrases could not be written as a rule line that reads back as the same
// rule is refused before anything is written.
void learn_corrections(AppShared &shared, const std::filesystem::path &data_root,
                       std::span<const CorrectionPair> pairs);

namespace correction_learning_testing {
// Runs between loading the rules file and saving it, on every attempt; nothing to remove it.
void set_before_save(std::function<void()> hook);
} // namespace correction_learning_testing

} // namespace quillsong
