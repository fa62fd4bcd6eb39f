/*
 * Turns a downloaded archive and its signature file into an unpacked directory, with the signature
 * check in between. check_update_image reads the image into memory, verifies it against the pinned
 * public key and returns those bytes; UpdateMountGuard::attach takes that result rather than a
 * path. The guard then owns the unpacked tree until detach or its destructor removes it. Both
 * steps watch the quit flag given by the caller and work under the same size limit.
 */
#include "app/update/update_image.h"

#include "app/update/image_extraction.h"
#include "core/log.h"
#include "core/safe_file.h"
#include "core/sys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <system_error>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::webui";

// The image's bytes, read once through a descriptor that did not follow a link. Reading into
// memory rather than mapping the file keeps a file truncated meanwhile from raising SIGBUS.
Result<std::string, std::string> read_image(const fs::path &image, const std::atomic<bool> &quit) {
    // O_NOFOLLOW makes the open fail if the path has become a link since the caller's lstat. Type
    // and size are then asked of the descriptor, so they belong to the very file that is read.
    auto fd = sys::open(image.string(), O_RDONLY | O_NOFOLLOW);
    if (!fd)
        return fail(fd.error().display());
    auto info = sys::fstat(*fd);
    if (!info)
        return fail(info.error().display());
    if (!S_ISREG(info->st_mode))
        return fail(std::string("the image is no longer a regular file"));
    const auto size = static_cast<std::uint64_t>(info->st_size);
    if (size > update_image_limit)
        return fail(fmt::format("the image exceeds {} bytes", update_image_limit));
    // The size is fixed here: bytes appended later are not read, and an early end of file is an
    // error. An empty file skips the loop and yields an empty string.
    std::string bytes(size, '\0');
    constexpr std::size_t chunk = 1 << 20;
    for (std::size_t done = 0; done < bytes.size();) {
        if (quit.load())
            return fail(std::string("cancelled"));
        // Reading at most 1 MiB at a time lets quit be seen in between. If each read is filled,
        // 2,500,000 bytes take 1,048,576, 1,048,576 and 402,848.
        const std::size_t want = std::min(chunk, bytes.size() - done);
        auto got = sys::read(*fd, std::span<char>(bytes.data() + done, want));
        if (!got)
            return fail(got.error().display());
        if (*got == 0)
            return fail(std::string("the image shrank while it was read"));
        done += *got;
    }
    return bytes;
}

} // namespace

Result<VerifiedUpdateImage, std::string>
check_update_image(const fs::path &image, const UpdateTrust &trust, const std::atomic<bool> &quit) {
    auto info = sys::lstat(image.string());
    if (!info)
        return fail(
            fmt::format("could not inspect the update disk image: {}", info.error().display()));
    if (!S_ISREG(info->st_mode))
        return fail(std::string("the update disk image is not a regular file"));
    if (quit.load())
        return fail(std::string("could not verify the disk image signature: cancelled"));

    const fs::path signature_path = image.string() + ".sig";
    // The small signature file is read and parsed before the image, so a missing or malformed one
    // costs no large read.
    auto text = read_file_limited(signature_path, detached_signature_limit);
    if (!text)
        return fail(
            fmt::format("could not verify the disk image signature: {}", text.error().display()));
    auto signature = parse_detached_signature(*text);
    if (!signature)
        return fail(
            fmt::format("the update disk image signature is invalid: {}", signature.error()));
    auto bytes = read_image(image, quit);
    if (!bytes)
        return fail(fmt::format("could not verify the disk image signature: {}", bytes.error()));
    // Verifies with the pinned key whatever key id the signature file names; that id is only
    // compared afterwards and cannot select another key.
    if (!ed25519_verify(trust.public_key, *bytes, signature->signature))
        return fail(std::string("the update disk image signature is invalid: the image does not "
                                "match its signature"));
    if (quit.load())
        return fail(std::string("could not read the disk image signer: cancelled"));

    if (signature->key_id.empty())
        return fail(std::string("could not read the disk image signing identity"));
    if (signature->key_id != update_key_id(trust.public_key))
        return fail(fmt::format("the update is signed by another team ({})", signature->key_id));
    return VerifiedUpdateImage{std::move(signature->key_id), std::move(*bytes)};
}

// A destructor cannot return the failure, so it is logged. After a failed detach() the guard is
// still attached, which makes this a second try.
UpdateMountGuard::~UpdateMountGuard() {
    if (!m_attached)
        return;
    if (auto detached = detach(); !detached)
        log::warn(log_target, "{}", detached.error());
}

Result<void, std::string> UpdateMountGuard::attach(const VerifiedUpdateImage &image,
                                                   const std::atomic<bool> &quit) {
    if (auto made = sys::mkdir(m_mount_point.string(), 0700); !made)
        return fail(fmt::format("could not mount the update: {}", made.error().display()));
    // Set only after mkdir succeeded: if the directory existed already, the guard stays unattached
    // and does not delete what it did not create.
    m_attached = true;
    if (auto unpacked =
            extract_update_archive_bytes(image.bytes, m_mount_point, update_image_limit, quit);
        !unpacked)
        return fail(fmt::format("could not mount the update: {}", unpacked.error()));
    return {};
}

Result<void, std::string> UpdateMountGuard::detach() {
    if (!m_attached)
        return {};
    std::error_code ec;
    fs::remove_all(m_mount_point, ec);
    if (ec)
        return fail(fmt::format("could not detach update image: {}", ec.message()));
    m_attached = false;
    return {};
}

} // namespace quillsong
