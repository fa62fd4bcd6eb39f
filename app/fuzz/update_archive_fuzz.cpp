// Feeds arbitrary bytes to the update archive's unpacking. It must never crash, hang or leak,
// and whatever it leaves in its directory holds only plain directories, files without set-id
// bits and links whose target is relative and never climbs with "..".

#include "app/update/image_extraction.h"
#include "testing/fuzz_input.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace quillsong::testing;
    char pattern[] = "/tmp/quillsong-archive-fuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 0;
    // The mount point sits eight levels down, so an entry that climbs out of it by up to eight
    // ".." parts still lands inside root, where the walk below sees it.
    const fs::path root(pattern);
    const std::string above_mount = "a/b/c/d/e/f/g";
    const std::string mount = above_mount + "/mount";
    const fs::path into = root / mount;
    fs::create_directories(into);
    const std::atomic<bool> quit{false};
    const std::span<const char> bytes(reinterpret_cast<const char *>(data), size);
    (void)quillsong::extract_update_archive_bytes(bytes, into, 1 << 20, quit);

    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto relative = it->path().lexically_relative(root).generic_string();
        const bool on_the_way =
            above_mount.starts_with(relative) &&
            (relative.size() == above_mount.size() || above_mount[relative.size()] == '/');
        if (!on_the_way && relative != mount && !relative.starts_with(mount + "/"))
            broken("an entry was written outside the mount point", relative);
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        if ((info.st_mode & (S_ISUID | S_ISGID)) != 0)
            broken("an entry kept set-id bits", relative);
        if (S_ISLNK(info.st_mode)) {
            const std::string target = fs::read_symlink(it->path(), ec).generic_string();
            if (target.starts_with('/') || target == ".." || target.starts_with("../") ||
                target.find("/../") != std::string::npos || target.ends_with("/.."))
                broken("a link leaves the tree", target);
        } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            broken("an entry is neither a file, a directory nor a link", relative);
        }
    }
    fs::remove_all(root, ec);
    return 0;
}
