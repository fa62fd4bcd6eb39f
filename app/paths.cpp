/*
 * Locates and creates the user's Quillsong data directory, guards it with lock files, and empties
 * it on request. The two lock files lie in the root's parent, so they exist before the root does
 * and survive its emptying. Whoever wants the lifecycle lock, shared for use or exclusive for
 * removal, first takes the transition lock and keeps it while waiting. Removal then walks the tree
 * through open directory handles instead of paths, and lists the root a second time to confirm the
 * result.
 */
#include "app/paths.h"

#include "core/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view log_target = "quillsong_app::webui";

std::string error_text(const std::error_code &ec) {
    return IoError::from_errno(ec.value()).display();
}

// Unset, empty and relative values all give nothing, so a relative XDG_DATA_HOME such as "data" is
// ignored and the home directory is used instead.
std::optional<fs::path> absolute_or_nothing(const char *value) {
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

IoError untrusted(const fs::path &path, std::string_view why) {
    return IoError::with_message(
        IoErrorKind::InvalidData,
        fmt::format("refusing untrusted data directory {}: {}", path.string(), why));
}

// Checks without following a link that path is a real directory.
IoResult<void> expect_real_directory(const fs::path &path) {
    auto st = sys::lstat(path.string());
    // A path that cannot be inspected at all is refused with the same error as one of the wrong
    // type.
    if (!st || !S_ISDIR(st->st_mode))
        return fail(untrusted(path, "the path is a redirect or is not a directory"));
    return {};
}

// A directory handle that cannot have been redirected by a link.
IoResult<sys::Fd> open_verified_directory(const fs::path &path) {
    // O_NOFOLLOW guards only the last component of the path. That is why trusted_data_dir opens
    // each level in turn and not just the deepest one.
    sys::Fd fd = TRY(sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY));
    auto st = sys::fstat(fd);
    if (!st || !S_ISDIR(st->st_mode))
        return fail(untrusted(path, "the opened handle is not a real directory"));
    return fd;
}

// Creates the file on first use, with permissions narrowed by the umask. Nothing is read from or
// written to it here; only the lock on it matters.
IoResult<sys::Fd> open_lock_file(const fs::path &path) {
    return sys::open(path.string(), O_RDWR | O_CREAT, 0666);
}

struct DirEntry {
    std::string name;
    // False for a link, even one that leads to a directory, so a link is unlinked and its target
    // is not entered.
    bool is_directory;
};

// The entries of an open directory, as the listing reports them (links are not followed). An
// entry that cannot be read ends the listing with its error beside the entries read so far.
struct Listing {
    std::vector<DirEntry> entries;
    std::optional<IoError> error;
};

IoResult<Listing> list_directory(const sys::Fd &dir) {
    // fdopendir takes over the descriptor and closedir closes it, so a copy is handed over and the
    // caller's handle stays usable. The copy shares its read position with the original, so the
    // stream is rewound before reading; without that, the second listing in remove_app_data could
    // start at the end.
    const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return fail(IoError::from_errno(errno, fmt::format("list {}", dir.path())));
    DIR *stream = ::fdopendir(copy);
    if (stream == nullptr) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(copy);
        return fail(IoError::from_errno(error, fmt::format("list {}", dir.path())));
    }
    ::rewinddir(stream);
    Listing listing;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
        const dirent *entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                listing.error = IoError::from_errno(errno, fmt::format("list {}", dir.path()));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool is_directory = entry->d_type == DT_DIR;
        // Some file systems do not fill in the type. The entry is then inspected without following
        // links, and if that fails too it counts as a non-directory.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_directory = ::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(st.st_mode);
        }
        listing.entries.push_back({std::string(name), is_directory});
    }
    ::closedir(stream);
    return listing;
}

// With flags 0 this removes a file or link; with AT_REMOVEDIR it removes an empty directory.
IoResult<void> unlink_at(const sys::Fd &dir, const std::string &name, int flags) {
    if (::unlinkat(dir.get(), name.c_str(), flags) != 0)
        return fail(IoError::from_errno(errno, fmt::format("unlinkat {}/{}", dir.path(), name)));
    return {};
}

// Removes the directory name below parent and everything in it, through directory handles so
// that a directory swapped for a link midway is never followed. Goes on past a failed entry and
// returns the first failure.
IoResult<void> remove_tree_at(const sys::Fd &parent, const std::string &name) {
    // The listing said this was a directory, but it may have been replaced since; O_NOFOLLOW makes
    // the open fail on a link. One handle stays open per level of nesting while the recursion
    // runs.
    sys::Fd dir = TRY(sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    Listing listing = TRY(list_directory(dir));
    // A listing that broke off counts as the first failure, yet the entries it did deliver are
    // still removed.
    std::optional<IoError> first = std::move(listing.error);
    for (const auto &entry : listing.entries) {
        auto removed =
            entry.is_directory ? remove_tree_at(dir, entry.name) : unlink_at(dir, entry.name, 0);
        if (!removed && !first)
            first = removed.error();
    }
    (void)dir.close();
    // After a failure the directory may still hold something, so its own removal is not tried and
    // the original cause is reported.
    if (first)
        return fail(*first);
    // The directory itself goes last and through its parent's handle, since unlinkat removes only
    // an empty one.
    return unlink_at(parent, name, AT_REMOVEDIR);
}

// Sums the lengths of regular files; links add nothing. Whatever cannot be opened, listed or
// inspected counts as zero, so the result may be too low but the call does not fail.
std::uint64_t directory_size_at(const sys::Fd &dir) {
    auto listing = list_directory(dir);
    if (!listing)
        return 0;
    std::uint64_t total = 0;
    for (const auto &entry : listing->entries) {
        if (entry.is_directory) {
            if (auto sub = sys::openat(dir, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW))
                total += directory_size_at(*sub);
            continue;
        }
        struct stat st {};
        if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

std::vector<std::string> list_app_data_entries(const fs::path &root, const Listing &listing) {
    std::vector<std::string> paths;
    for (const auto &entry : listing.entries)
        paths.push_back((root / entry.name).string());
    return paths;
}

// Whether inner is outer or lies below it, comparing whole path components (so that
// "/data/Quillsong2" is not inside "/data/Quillsong").
bool is_within(const fs::path &inner, const fs::path &outer) {
    auto i = inner.begin();
    // Walks both paths in step. "/data/Quillsong/bin" matches each component of "/data/Quillsong"
    // and is inside; "/data" runs out of components first and is not.
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

// The separator is added only once out holds text, so "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string> &items, std::string_view separator) {
    std::string out;
    for (const auto &item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

// Takes the exclusive lifecycle lock through the transition lock.
Result<LockFileGuard, std::string>
lock_app_data_exclusive(std::chrono::steady_clock::time_point deadline) {
    // The lambda gives TRY a place to return to, so a failure of any step gets the same prefix
    // below.
    auto locked = [&]() -> IoResult<LockFileGuard> {
        // Held while waiting for the exclusive lock: new shared holders cannot get past it, so
        // only those already there must finish. It is released when the lambda returns. Both waits
        // use the same deadline, so they do not add up.
        LockFileGuard transition = TRY(lock_app_data_transition(deadline));
        const fs::path parent = TRY(app_data_parent());
        sys::Fd fd = TRY(open_lock_file(parent / ".quillsong-data-lifecycle.lock"));
        TRY(lock_file_with_deadline(fd, deadline, "the exclusive app-data lifecycle lock",
                                    LockMode::Exclusive));
        return LockFileGuard(std::move(fd));
    }();
    if (!locked)
        return fail(fmt::format("could not obtain exclusive app-data lock: {}", locked.error()));
    return std::move(*locked);
}

} // namespace

std::optional<fs::path> home_directory() {
    if (auto home = absolute_or_nothing(std::getenv("HOME")))
        return home;
    // getpwuid_r stores the strings of the entry in this buffer, and pw_dir points into it. The
    // path is therefore copied out before the function returns.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    // A return of zero with found still null means that the user has no entry, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return absolute_or_nothing(found->pw_dir);
}

IoResult<fs::path> data_root_path() {
    // XDG_DATA_HOME wins: "/data" gives "/data/Quillsong". Otherwise a home of "/home/user" gives
    // "/home/user/.local/share/Quillsong". Nothing is created here.
    if (auto xdg = absolute_or_nothing(std::getenv("XDG_DATA_HOME")))
        return *xdg / "Quillsong";
    if (auto home = home_directory())
        return *home / ".local" / "share" / "Quillsong";
    return fail(IoError::with_message(IoErrorKind::NotFound,
                                      "Linux did not return an absolute user data directory"));
}

IoResult<fs::path> ensure_data_root(const fs::path &root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    // The kind of the system error is kept, so callers can still tell the cause apart under the
    // longer message.
    if (ec)
        return fail(
            IoError::with_message(IoError::from_errno(ec.value()).kind(),
                                  fmt::format("could not create trusted data directory {}: {}",
                                              root.string(), error_text(ec))));
    // create_directories also accepts an existing link to a directory. lstat looks at the entry
    // itself, so such a root is refused below.
    auto st = sys::lstat(root.string());
    if (!st)
        return fail(IoError::with_message(
            st.error().kind(), fmt::format("could not inspect trusted data directory {}: {}",
                                           root.string(), st.error())));
    if (!S_ISDIR(st->st_mode))
        return fail(IoError::with_message(
            IoErrorKind::InvalidData,
            fmt::format("refusing redirected or non-directory data root {}", root.string())));
    // A real directory is not enough: it must also belong to the user running the program.
    if (st->st_uid != ::getuid())
        return fail(IoError::with_message(
            IoErrorKind::InvalidData,
            fmt::format("untrusted Quillsong app-data directory {}", root.string())));
    return root;
}

IoResult<fs::path> app_data_root() {
    return ensure_data_root(TRY(data_root_path()));
}

namespace {

// The data root's parent may be a symbolic link (dotfile managers, data kept on another disk)
// when the link and the directory it resolves to belong to the user and that directory is not
// writable by group or others; the data root itself and everything inside stay real entries.
bool is_trusted_parent(const fs::path &parent) {
    auto st = sys::lstat(parent.string());
    if (!st)
        return false;
    // A real directory passes as it is; the rules on owner and mode below apply to a link.
    if (S_ISDIR(st->st_mode))
        return true;
    // st describes the link itself, so this tests the link's owner; the directory it leads to is
    // tested separately.
    if (!S_ISLNK(st->st_mode) || st->st_uid != ::getuid())
        return false;
    // stat follows the link to its end. A target with mode 0755 has neither write bit set and
    // passes, while 0775 has the group's and is refused.
    auto target = sys::stat(parent.string());
    return target && S_ISDIR(target->st_mode) && target->st_uid == ::getuid() &&
           (target->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// Creates the parent when needed, because the lock files must be placed there before the data root
// exists.
IoResult<fs::path> app_data_parent() {
    const fs::path root = TRY(data_root_path());
    auto parent = parent_of(root);
    if (!parent)
        return fail(IoError::with_message(
            IoErrorKind::InvalidInput,
            fmt::format("app-data path {} has no stable parent", root.string())));
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec)
        return fail(IoError::from_errno(ec.value(), fmt::format("create {}", parent->string())));
    if (!is_trusted_parent(*parent))
        return fail(IoError::with_message(
            IoErrorKind::InvalidData,
            fmt::format("refusing redirected or non-directory app-data parent {}",
                        parent->string())));
    return *parent;
}

// Callers here hold this lock only while they obtain the lifecycle lock. Both kinds of caller take
// the two in this same order, which keeps them from blocking each other in a circle.
IoResult<LockFileGuard> lock_app_data_transition(std::chrono::steady_clock::time_point deadline) {
    const fs::path parent = TRY(app_data_parent());
    sys::Fd fd = TRY(open_lock_file(parent / ".quillsong-data-transition.lock"));
    TRY(lock_file_with_deadline(fd, deadline, "the app-data lifecycle transition lock",
                                LockMode::Exclusive));
    return LockFileGuard(std::move(fd));
}

IoResult<LockFileGuard> lock_app_data_shared(std::chrono::steady_clock::time_point deadline) {
    // A shared lock is only ever taken under the transition lock, which a waiting removal holds.
    LockFileGuard transition = TRY(lock_app_data_transition(deadline));
    const fs::path parent = TRY(app_data_parent());
    sys::Fd fd = TRY(open_lock_file(parent / ".quillsong-data-lifecycle.lock"));
    TRY(lock_file_with_deadline(fd, deadline, "the shared app-data lifecycle lock",
                                LockMode::Shared));
    // The root is created or checked under the shared lock, so this cannot overlap a removal that
    // holds the exclusive one. On failure the function returns no guard.
    if (auto root = app_data_root(); !root)
        return fail(IoError::with_message(IoErrorKind::InvalidData, root.error().display()));
    // Only the lifecycle lock goes to the caller and lasts as long as the guard does; the
    // transition lock ends here.
    return LockFileGuard(std::move(fd));
}

// Creates relative below root one level at a time and returns the full path. The root must already
// exist, as only the levels below it are made.
IoResult<fs::path> trusted_data_dir(const fs::path &root, const fs::path &relative) {
    if (root.empty() || !root.is_absolute())
        return fail(IoError::with_message(
            IoErrorKind::InvalidInput,
            fmt::format("trusted data root must be absolute: {}", root.string())));
    std::vector<fs::path> components;
    for (const auto &component : relative) {
        // A trailing separator shows as an empty last component; it names nothing.
        if (component.empty())
            continue;
        // Rejected before anything is created: "models/../x" fails on its second component, while
        // "models/a/" gives the two levels models and a.
        if (component.has_root_name() || component.has_root_directory() || component == "." ||
            component == "..")
            return fail(IoError::with_message(
                IoErrorKind::InvalidInput,
                fmt::format(
                    "trusted data subdirectory must contain only normal relative components: {}",
                    relative.string())));
        components.push_back(component);
    }
    // An empty relative path would otherwise return the root itself.
    if (components.empty())
        return fail(IoError::with_message(IoErrorKind::InvalidInput,
                                          "trusted data subdirectory cannot be empty"));

    // Each level is opened as a verified handle and kept open until the whole path is checked.
    std::vector<sys::Fd> handles;
    TRY(expect_real_directory(root));
    handles.push_back(TRY(open_verified_directory(root)));
    fs::path path = root;
    for (const auto &component : components) {
        path /= component;
        // An existing entry is no error at this point, because the two checks that follow decide
        // whether it is a real directory.
        if (auto made = sys::mkdir(path.string(), 0777);
            !made && made.error().kind() != IoErrorKind::AlreadyExists)
            return fail(made.error());
        TRY(expect_real_directory(path));
        handles.push_back(TRY(open_verified_directory(path)));
    }
    // Looks at the last level once more, after its handle was opened, since the caller receives a
    // path and not the handle.
    TRY(expect_real_directory(path));
    return path;
}

// Gives 0 if dir cannot be opened. A link given as dir itself is followed, unlike links found
// below it.
std::uint64_t directory_size(const fs::path &dir) {
    auto fd = sys::open(dir.string(), O_RDONLY | O_DIRECTORY);
    return fd ? directory_size_at(*fd) : 0;
}

Result<void, std::string> remove_app_data(std::chrono::steady_clock::time_point deadline,
                                          LaunchAtLogin &launch_at_login,
                                          const fs::path &executable) {
    // Held until the function returns, so no shared holder can start using the root while it is
    // emptied.
    const LockFileGuard exclusive = TRY(lock_app_data_exclusive(deadline));

    // Creates the root if it is missing, so a removal with no data present goes on with an empty
    // directory. The root itself is kept; only its contents are removed.
    auto found = app_data_root();
    if (!found)
        return fail(found.error().display());
    const fs::path root = std::move(*found);
    log::info(log_target, "removing {} at the user's request", root.string());

    // The root was checked when it was created; check again in case it was replaced since.
    auto st = sys::lstat(root.string());
    if (!st)
        return fail(fmt::format("could not inspect app-data root: {}", st.error()));
    if (S_ISLNK(st->st_mode))
        return fail(fmt::format("refusing to remove symlinked app data {}", root.string()));

    // A bare file name has no parent part and stands for the current directory.
    const fs::path app_dir = executable.has_parent_path() ? executable.parent_path() : ".";
    std::error_code ec;
    // is_within compares names only, so both paths must first be freed of links and dots;
    // otherwise one directory under two names would not match.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec)
        return fail(fmt::format("could not resolve app-data path: {}", error_text(ec)));
    const fs::path canonical_app_dir = fs::canonical(app_dir, ec);
    if (ec)
        return fail(fmt::format("could not resolve application directory: {}", error_text(ec)));
    // Stops the program from deleting itself: an executable in "/data/Quillsong/bin" lies inside a
    // root of "/data/Quillsong". A root inside the application directory is not refused.
    if (is_within(canonical_app_dir, canonical_root))
        return fail(fmt::format("refusing to remove the application directory {}",
                                canonical_app_dir.string()));

    // Only once nothing refuses the removal: a refused one leaves the login entry as the settings
    // say it is.
    if (auto off = launch_at_login.set(false); !off)
        return fail(fmt::format("Could not disable launch at login: {}", off.error()));

    // From here on a record written to the log file would recreate the log (and its lock file)
    // in the root being emptied, and the final check would report them as left behind.
    log::stop_file_logging();

    // All removals below go through this one handle, so replacing the root's path later does not
    // redirect them.
    auto root_fd = sys::open(root.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root_fd)
        return fail(root_fd.error().display());
    auto listing = list_directory(*root_fd);
    if (!listing)
        return fail(listing.error().display());

    // Failures are collected and the loop goes on, so one stubborn entry does not keep the rest on
    // disk.
    std::vector<std::string> failures;
    if (listing->error)
        failures.push_back(
            fmt::format("could not enumerate an app-data entry: {}", *listing->error));
    for (const auto &entry : listing->entries) {
        const fs::path path = root / entry.name;
        auto removed = entry.is_directory ? remove_tree_at(*root_fd, entry.name)
                                          : unlink_at(*root_fd, entry.name, 0);
        if (!removed) {
            log::warn(log_target, "could not remove {}: {}", path.string(), removed.error());
            failures.push_back(fmt::format("{}: {}", path.string(), removed.error()));
        }
    }

    // Listed afresh, which also finds entries that appeared during the removal. If this listing
    // fails or breaks off, success cannot be claimed.
    auto after = list_directory(*root_fd);
    if (!after)
        return fail(fmt::format("could not verify app-data removal: {}", after.error()));
    if (after->error)
        return fail(fmt::format("could not verify app-data removal: {}", *after->error));
    const std::vector<std::string> remaining = list_app_data_entries(root, *after);
    // Both must be empty: an entry whose removal failed but which is gone by now still makes the
    // call report an error.
    if (remaining.empty() && failures.empty())
        return {};
    // The message names what is left and adds the single causes in brackets, separated by
    // semicolons, when there are any.
    return fail(fmt::format("some app data could not be removed: {}{}", joined(remaining, ", "),
                            failures.empty() ? std::string()
                                             : fmt::format(" ({})", joined(failures, "; "))));
}

Result<void, std::string> uninstall_cleanup(LaunchAtLogin &launch_at_login,
                                            std::chrono::seconds lock_wait) {
    const auto now = SteadyClock::now();
    // Adding a wait longer than the clock can represent would overflow, so such a wait sets the
    // deadline to now. In the usual case one deadline covers both locks below.
    const auto deadline = lock_wait > std::chrono::duration_cast<std::chrono::seconds>(
                                          SteadyClock::time_point::max() - now)
                              ? now
                              : now + lock_wait;
    {
        // Confined to this block so that the guard is gone before remove_app_data asks for the
        // exclusive lock on the same file, which a shared lock still held here would block.
        auto shared = lock_app_data_shared(deadline);
        if (!shared)
            return fail(fmt::format("could not migrate legacy app data before cleanup: {}",
                                    shared.error()));
    }
    return remove_app_data(deadline, launch_at_login);
}

} // namespace quillsong
