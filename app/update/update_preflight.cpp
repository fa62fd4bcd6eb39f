/*
 * Takes the bundle to be two levels above the executable, checks its layout, and then tries the
 * directory around it by creating and unlinking a file. The checks run from layout to folder name
 * to write access, so the probe touches the disk only for a correctly named bundle.
 */
#include "app/update/update_preflight.h"

#include "core/sys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

// Shared by all calls in the process, so two probes never get the same number; the process id in
// the name separates other processes.
std::atomic<std::uint64_t> probe_counter{0};

bool directory_exists(const fs::path &path) {
    auto info = sys::stat(path.string());
    return info && S_ISDIR(info->st_mode);
}

} // namespace

Result<fs::path, std::string> check_update_preflight(const fs::path &executable) {
    if (executable.empty())
        return fail(std::string("could not read the path of the running program"));
    const fs::path bin = executable.parent_path();
    const fs::path bundle = bin.parent_path();
    // lstat does not follow links, so a bundle.json that is a symbolic link fails the S_ISREG test
    // below.
    auto manifest = sys::lstat((bundle / "bundle.json").string());
    if (bin.filename() != "bin" || !directory_exists(bin) || bundle.filename().empty() ||
        !directory_exists(bundle) || !manifest || !S_ISREG(manifest->st_mode))
        return fail(std::string("Quillsong is not running from an app bundle"));
    if (bundle.filename() != "Quillsong")
        return fail(
            std::string("Rename the app folder to Quillsong, or download the update manually."));
    const fs::path parent = bundle.parent_path();
    if (parent.empty() || parent == bundle)
        return fail(std::string("Quillsong is at the root of a volume"));

    for (int attempt = 0; attempt < 64; ++attempt) {
        const fs::path probe = parent / fmt::format(".quillsong-update-probe-{}-{:x}", ::getpid(),
                                                    probe_counter.fetch_add(1));
        // O_EXCL refuses a name that already exists, so the unlink below only removes a file
        // created by this call. A taken name moves on to the next counter value, for at most 64
        // tries.
        auto fd = sys::open(probe.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!fd) {
            if (fd.error().kind() == IoErrorKind::AlreadyExists)
                continue;
            return fail(fmt::format("Quillsong cannot update itself in {}", parent.string()));
        }
        (void)fd->close();
        if (auto removed = sys::unlink(probe.string()); !removed)
            return fail(fmt::format("Quillsong could not remove its update probe {}: {}",
                                    probe.string(), removed.error().display()));
        return bundle;
    }
    return fail(fmt::format("Quillsong cannot reserve an update probe in {}", parent.string()));
}

} // namespace quillsong
