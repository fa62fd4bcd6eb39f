#pragma once

// Unpacks an update archive (tar, xz-compressed or plain) into an empty directory, entry by
// entry with checks of our own, so that nothing it holds can land outside that directory or
// bring in anything but plain files, directories and harmless links. Refused, with the entry's
// name in the message: absolute names, names with a ".." part, links whose target is absolute
// or climbs with "..", devices, FIFOs and sockets, set-user-id and set-group-id bits, and
// content beyond the size limit. Links are never followed while unpacking: every directory on
// the way is opened without following links and files are created exclusively.
//
// Thread contract: no shared state; blocks the calling thread; gives up with "cancelled" once
// quit is set. On failure the directory may hold part of the content: the caller removes it.

#include "core/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace quillsong {

// Every entry counts this much toward the content limit besides its bytes (the size of its tar
// header), so an archive of countless empty files, directories or links is refused too.
inline constexpr std::uint64_t update_archive_entry_charge = 512;

// into must be an existing, empty directory.
Result<void, std::string> extract_update_archive(const std::filesystem::path &archive,
                                                 const std::filesystem::path &into,
                                                 std::uint64_t content_limit,
                                                 const std::atomic<bool> &quit);

// The same from bytes in memory.
Result<void, std::string> extract_update_archive_bytes(std::span<const char> archive,
                                                       const std::filesystem::path &into,
                                                       std::uint64_t content_limit,
                                                       const std::atomic<bool> &quit);

} // namespace quillsong
