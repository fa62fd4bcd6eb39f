#pragma once

// The downloaded update image (Quillsong-{version}.tar.xz with its detached signature beside it
// as "{image}.sig") and its "mount": the image is unpacked into the workspace's mount directory
// only after its signature has been proven, and the unpacked tree lives as long as its guard.
// The image checks stand where a platform's code-signing and gatekeeping tools would; Linux has
// no notarisation service, so no check stands in for that one.
//
// Thread contract: no shared state; blocks the calling (install) thread.

#include "app/update/update_signature.h"
#include "core/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quillsong {

inline constexpr std::uint64_t update_image_limit = 536'870'912;

// An image whose signature check_update_image proved: the bytes it verified and the signer's
// key id. The mount unpacks these bytes, never the file again, so what is unpacked is what was
// verified even if the file is replaced or truncated meanwhile.
struct VerifiedUpdateImage {
    std::string key_id;
    std::string bytes;
};

// In order: the image is a regular file (not followed through a link), its signature verifies
// with the pinned key, and the signature names the pinned key's id. Reads the whole image (at
// most update_image_limit bytes) into memory.
Result<VerifiedUpdateImage, std::string> check_update_image(const std::filesystem::path &image,
                                                            const UpdateTrust &trust,
                                                            const std::atomic<bool> &quit);

// The unpacked image at the mount point. While attached, dropping the guard removes the tree
// (logging a failure).
class UpdateMountGuard {
public:
    explicit UpdateMountGuard(std::filesystem::path mount_point)
        : m_mount_point(std::move(mount_point)) {}
    UpdateMountGuard(const UpdateMountGuard &) = delete;
    UpdateMountGuard &operator=(const UpdateMountGuard &) = delete;
    ~UpdateMountGuard();

    const std::filesystem::path &mount_point() const { return m_mount_point; }
    bool attached() const { return m_attached; }

    // Creates the mount point (which must not exist) and unpacks the image into it; a failure
    // is "could not mount the update: {}". The guard is attached from the moment the directory
    // exists, so a failed unpacking is cleaned up too.
    Result<void, std::string> attach(const VerifiedUpdateImage &image,
                                     const std::atomic<bool> &quit);

    // Removes the unpacked tree; "could not detach update image: {}" on failure.
    Result<void, std::string> detach();

private:
    std::filesystem::path m_mount_point;
    bool m_attached = false;
};

} // namespace quillsong
