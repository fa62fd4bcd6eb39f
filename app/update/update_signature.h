#pragma once

// Ed25519 signatures of the maker over the update archive and over each bundle's bundle.json.
// A detached signature is a small JSON object naming the signer's key id (the first 10
// hexadecimal characters of the SHA-256 of the raw public key) and the signature in hexadecimal:
//   {"key_id": "0123456789", "signature": "<128 hexadecimal characters>"}
// The key id is what messages name as the signer; only the pinned public key decides validity.
//
// Thread contract: free functions without shared state, callable from any thread.

#include "core/result.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;
// A detached signature file is never larger than this.
inline constexpr std::size_t detached_signature_limit = 1024;

// The maker's public key (32 raw bytes) and the bundle identifier every bundle must carry.
struct UpdateTrust {
    std::string public_key;
    std::string identifier = "org.quillsong.Quillsong";
};

// The trust compiled into this build (the update public key build setting).
UpdateTrust built_in_update_trust();

// 64 hexadecimal characters (either case) as 32 raw bytes; nothing for anything else, and
// nothing for the all-zero placeholder key (see usable_public_key).
std::optional<std::string> parse_public_key_hex(std::string_view text);

// The first 10 lower-case hexadecimal characters of the SHA-256 of the raw public key.
std::string update_key_id(std::string_view public_key);

struct DetachedSignature {
    // As the file gives it; empty when the file names no signer.
    std::string key_id;
    // 64 raw bytes.
    std::string signature;
};

// Errors: "not a JSON object", "signature is not 128 hexadecimal characters" and the like.
Result<DetachedSignature, std::string> parse_detached_signature(std::string_view text);

// False for a key of the wrong size and for the all-zero placeholder key. All zeros decode as a
// point of small order, and OpenSSL's verify does not refuse such keys, so with it a signature
// anyone can write (identity R, S = 0) would verify for a quarter of all messages.
bool usable_public_key(std::string_view public_key);

// True when signature is a valid Ed25519 signature of data under public_key; always false for a
// key that is not usable_public_key.
bool ed25519_verify(std::string_view public_key, std::span<const char> data,
                    std::string_view signature);

} // namespace quillsong
