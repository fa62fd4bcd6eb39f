#pragma once

// What this program was built to update from: the update server, the authorities it trusts and
// the release signer's public key. They are fixed when the program is built and nothing at run
// time changes them; a build left at the placeholders has no server and no key, and never
// updates itself.

#include <string_view>

namespace quillsong {

// "https://host[:port]", without a trailing slash.
extern const std::string_view update_build_origin;
// A file of certificate authorities to trust instead of the system's; empty: the system's.
extern const std::string_view update_build_ca_file;
// The release signer's Ed25519 public key, 64 hexadecimal characters.
extern const std::string_view update_build_public_key;

} // namespace quillsong
