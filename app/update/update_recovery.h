#pragma once

// Start-up recovery of what an interrupted install leaves beside the bundle (the record and the
// two copies of update_transaction.h). A committed install is finished by removing its copies,
// what provably belongs to an install that never took effect is removed, and everything that
// cannot be proven is kept, with a warning in the log. Nothing is removed that does not verify
// as the maker's signed bundle, except a partial stage of an install that stopped before its
// swap.
//
// Thread contract: runs on the main thread before any worker starts; takes the update lock, so
// an install of another process on the same bundle waits (up to 30 seconds). Never fails: every
// problem is logged and start-up continues.

#include "app/update/update_signature.h"

#include <filesystem>

namespace quillsong {

inline constexpr std::uint64_t update_transaction_limit = 16'384;

void recover_update_leftovers(const std::filesystem::path &executable, const UpdateTrust &trust);

} // namespace quillsong
