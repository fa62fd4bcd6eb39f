#pragma once

// Incremental SHA-256 over OpenSSL's EVP interface, and the digest comparison used for model
// files: lower-case hexadecimal, compared ignoring ASCII case.

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillsong {

class Sha256 {
public:
    Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;
    ~Sha256();

    void update(std::span<const char> bytes);
    // The digest of everything fed so far, as 64 lower-case hexadecimal characters. Ends the
    // computation: feed nothing more afterwards.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

bool digests_equal(std::string_view a, std::string_view b);

} // namespace quillsong
