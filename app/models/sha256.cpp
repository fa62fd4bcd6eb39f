/*
 * Wraps one OpenSSL digest context as a feed-then-finish SHA-256 object and compares hexadecimal
 * digests. The constructor starts the computation, update adds bytes, and finish_hex closes it and
 * formats the result.
 */
#include "app/models/sha256.h"

#include <openssl/evp.h>

#include <cassert>

namespace quillsong {

struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    // The deleter frees the context even when the digest could not be started.
    std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
    // Only allocation can fail here, and the program cannot go on without memory.
    const bool ready =
        m_context->evp && EVP_DigestInit_ex(m_context->evp.get(), EVP_sha256(), nullptr) == 1;
    assert(ready && "SHA-256 context could not be created");
    (void)ready;
}

// Defaulted here, where Context is a complete type, as unique_ptr's deleter requires. A moved-from
// object has no context and may only be assigned to or destroyed.
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) {
    // An empty span may carry a null pointer, so it is not handed on.
    if (!bytes.empty())
        EVP_DigestUpdate(m_context->evp.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->evp.get(), digest, &length);
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa5 gives index 10, 'a', then index 5, '5'.
        text.push_back(hex_digits[digest[i] >> 4]);
        text.push_back(hex_digits[digest[i] & 0x0f]);
    }
    return text;
}

namespace {
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool digests_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

} // namespace quillsong
