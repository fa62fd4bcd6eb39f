/*
 * Turns hexadecimal keys and signatures into raw bytes kept in std::string, and verifies Ed25519
 * signatures through OpenSSL's EVP interface. Keys and signatures share one strict decoder, and
 * the key test runs both when a key is parsed and again at verification, so a key set directly in
 * UpdateTrust is covered too. The key id read from a signature file plays no part in verification.
 */
#include "app/update/update_signature.h"

#include "app/models/sha256.h"
#include "app/update/update_build_settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

namespace quillsong {
namespace {

// The text must have exactly two characters per byte, which also keeps the index 2 * i + 1 in
// range. For one byte, "1f" gives 1 * 16 + 15 = 31; a prefix such as "0x" or a space makes the
// result empty.
std::optional<std::string> parse_hex(std::string_view text, std::size_t bytes) {
    if (text.size() != bytes * 2)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out[i] = static_cast<char>(high * 16 + low);
    }
    return out;
}

// These deleters let unique_ptr free the OpenSSL objects on every early return of ed25519_verify.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

UpdateTrust built_in_update_trust() {
    UpdateTrust trust;
    trust.public_key = parse_public_key_hex(update_build_public_key).value_or(std::string{});
    return trust;
}

std::optional<std::string> parse_public_key_hex(std::string_view text) {
    auto key = parse_hex(text, ed25519_public_key_size);
    if (!key || !usable_public_key(*key))
        return std::nullopt;
    return key;
}

bool usable_public_key(std::string_view public_key) {
    return public_key.size() == ed25519_public_key_size &&
           public_key.find_first_not_of('\0') != std::string_view::npos;
}

std::string update_key_id(std::string_view public_key) {
    Sha256 sha;
    sha.update(std::span<const char>(public_key.data(), public_key.size()));
    return sha.finish_hex().substr(0, 10);
}

Result<DetachedSignature, std::string> parse_detached_signature(std::string_view text) {
    // The size is tested before parsing, which bounds the parser's work: 1024 bytes pass, 1025 do
    // not.
    if (text.size() > detached_signature_limit)
        return fail(fmt::format("signature file exceeds {} bytes", detached_signature_limit));
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail(std::string("signature file is not a JSON object"));
    DetachedSignature result;
    // A missing key_id, or one that is not a string, is no error and leaves the field empty; the
    // signature below is required.
    if (const auto it = json.find("key_id"); it != json.end() && it->is_string())
        result.key_id = it->get<std::string>();
    const auto it = json.find("signature");
    if (it == json.end() || !it->is_string())
        return fail(std::string("signature file holds no signature"));
    auto raw = parse_hex(it->get_ref<const std::string &>(), ed25519_signature_size);
    if (!raw)
        return fail(std::string("signature is not 128 hexadecimal characters"));
    result.signature = std::move(*raw);
    return result;
}

bool ed25519_verify(std::string_view public_key, std::span<const char> data,
                    std::string_view signature) {
    if (!usable_public_key(public_key) || signature.size() != ed25519_signature_size)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(public_key.data()),
        public_key.size()));
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Ed25519 has no incremental form in this interface, so the whole message must be in memory.
    // The call can return 0 or a negative value on failure, so only a result of exactly 1 counts
    // as valid.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char *>(data.data()),
                            data.size()) == 1;
}

} // namespace quillsong
