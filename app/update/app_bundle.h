#pragma once

// Checks of an installed or candidate Quillsong bundle: the self-contained directory holding
// bin/, lib/, share/, bundle.json and bundle.sig. bundle.json names the identifier, the version
// and the SHA-256 and mode of every other file:
//   {"identifier": "org.quillsong.Quillsong", "version": "1.2.1",
//    "files": {"bin/quillsong": {"sha256": "<64 hex>", "mode": "0755"}, ...}}
// bundle.sig is the maker's detached signature of bundle.json's exact bytes.
//
// A bundle is accepted only when the signature verifies with the pinned key, every listed file
// is a regular file with its digest and mode, and nothing else (no unlisted file, no link, no
// directory that holds no listed file) is inside it. There is no notarisation on Linux, so no
// check stands in for one.
//
// Thread contract: no shared state; blocks the calling thread while it hashes the bundle, and
// gives up with "cancelled" once quit is set.

#include "app/update/update_signature.h"
#include "core/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::uint64_t bundle_manifest_limit = 4 * 1024 * 1024;

struct ReleaseVersionNumbers {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const ReleaseVersionNumbers &) const = default;
};

// Trimmed, exactly three dot-separated parts of ASCII digits, each fitting 64 bits; otherwise
// "invalid release version {}" with the text quoted and escaped.
Result<ReleaseVersionNumbers, std::string> parse_release_version_text(std::string_view text);

// Returns the signer's key id, or the first failure's text. A bundle found to differ from what
// was signed gives "the app signature is invalid: {}"; a check that could not finish (a file
// that could not be listed or read, or quit) gives "could not verify the app signature: {}".
Result<std::string, std::string> verify_app_bundle(const std::filesystem::path &bundle,
                                                   const UpdateTrust &trust,
                                                   const std::atomic<bool> &quit);

// verify_app_bundle, then the bundle's version must equal expected_version (a four-part version
// ending in ".0" counts as its first three parts).
Result<void, std::string> verify_update_bundle(const std::filesystem::path &bundle,
                                               std::string_view expected_version,
                                               const UpdateTrust &trust,
                                               const std::atomic<bool> &quit);

} // namespace quillsong
