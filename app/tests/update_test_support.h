#pragma once

// Helpers for the self-update tests: an Ed25519 key made at test time (never stored in the
// repository), and releases made by scripts/make-release from a small stand-in build tree.

#include "app/update/update_signature.h"
#include "testing/temp_dir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillsong::update_test {

class TestSigningKey {
public:
    TestSigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

    std::string public_key() const {
        std::string raw(ed25519_public_key_size, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char *>(raw.data()),
                                    &size);
        return raw;
    }
    UpdateTrust trust() const { return UpdateTrust{public_key(), "org.quillsong.Quillsong"}; }

    // The raw 64-byte signature of data.
    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get());
        std::string signature(ed25519_signature_size, '\0');
        std::size_t size = signature.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size());
        return signature;
    }

    // A detached signature file's text for data, naming this key (or key_id) as the signer.
    std::string detached(std::string_view data, std::string key_id = {}) const {
        std::string hex;
        for (unsigned char c : sign(data))
            hex += fmt::format("{:02x}", c);
        if (key_id.empty())
            key_id = update_key_id(public_key());
        return fmt::format(R"({{"key_id": "{}", "signature": "{}"}})", key_id, hex);
    }

    void write_pem(const std::filesystem::path &path) const {
        FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        PEM_write_PrivateKey(file, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(file);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// A small stand-in for a build tree: a shell script as the program, two small libraries and the
// project version in CMakeCache.txt.
inline std::filesystem::path make_stand_in_build(const std::filesystem::path &work,
                                                 const std::string &version) {
    namespace fs = std::filesystem;
    fs::create_directories(work / "build/app");
    fs::create_directories(work / "build/lib/sherpa-onnx");
    testing::write_file(work / "build/app/quillsong",
                        "#!/bin/sh\necho quillsong " + version + "\n");
    fs::permissions(work / "build/app/quillsong", fs::perms(0755));
    testing::write_file(work / "build/lib/sherpa-onnx/libsherpa-onnx-c-api.so", "sherpa");
    testing::write_file(work / "build/lib/sherpa-onnx/libonnxruntime.so", "onnxruntime");
    testing::write_file(work / "build/CMakeCache.txt",
                        "CMAKE_PROJECT_VERSION:STATIC=" + version + "\n");
    return work / "build";
}

// Runs scripts/make-release over make_stand_in_build's tree. Writes the release into out; returns
// the archive's path.
inline std::filesystem::path make_test_release(const TestSigningKey &key,
                                               const std::string &version,
                                               const std::filesystem::path &out,
                                               const std::string &origin) {
    namespace fs = std::filesystem;
    const fs::path work = out / "release-input";
    const fs::path build = make_stand_in_build(work, version);
    key.write_pem(work / "key.pem");
    const std::string command = fmt::format(
        "QUILLSONG_RELEASE_BUILD='{}' UPDATE_ORIGIN='{}' bash '{}/scripts/make-release' '{}' '{}' "
        "'{}' >/dev/null",
        build.string(), origin, QUILLSONG_SOURCE_DIR, (work / "key.pem").string(), version,
        out.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove_all(work);
    return out / ("Quillsong-" + version + ".tar.xz");
}

// Unpacks a release archive with tar (not the code under test).
inline void untar(const std::filesystem::path &archive, const std::filesystem::path &into) {
    std::filesystem::create_directories(into);
    const std::string command =
        fmt::format("tar -xJf '{}' -C '{}'", archive.string(), into.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace quillsong::update_test
