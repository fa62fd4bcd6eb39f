/*
 * Installs an update by copying it beside the installed bundle and exchanging the two, and builds
 * the script that starts the new version once this process has ended. stage_and_publish_update
 * drives the install under one lock, and the functions above it each do one part and report
 * failure as text. Once the record is written, a failure before the exchange goes through the
 * discard path, which tries to remove the copy and then the record. After the exchange, trouble is
 * merely logged, because the new version is already in place. No state is held in memory between
 * calls; progress lives in the files of the parent directory.
 */
#include "app/update/update_transaction.h"

#include "app/update/app_bundle.h"
#include "core/command.h"
#include "core/log.h"
#include "core/own_environment.h"
#include "core/sys.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::webui";
constexpr std::string_view quitting = "update cancelled because Quillsong is quitting";

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone.
bool exists_no_follow(const fs::path &path) {
    return sys::lstat(path.string()).has_value();
}

// A directory listing without "." and "..", in no particular order.
Result<std::vector<std::string>, std::string> list_directory(const fs::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // A failed open or increment also ends the loop, so this check is what tells a complete
    // listing from one cut short.
    if (ec)
        return fail(fmt::format("could not list {}: {}", dir.string(), ec.message()));
    return names;
}

// Copies one regular file in blocks and returns once its bytes and mode are flushed. to must not
// exist, as O_EXCL refuses an existing name; O_NOFOLLOW refuses a link that took the place of from
// after copy_entry looked at it. A failure or cancellation can leave a partial target, which the
// caller has to discard with the rest of the stage.
Result<void, std::string> copy_file_flushed(const fs::path &from, const fs::path &to, mode_t mode,
                                            const std::atomic<bool> &quit) {
    auto source = sys::open(from.string(), O_RDONLY | O_NOFOLLOW);
    if (!source)
        return fail(source.error().display());
    // Only the owner can open the file while it is being filled; the source's mode is applied at
    // the end.
    auto target = sys::open(to.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!target)
        return fail(target.error().display());
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        // Tested once per 256 KiB block, so quitting does not wait for the rest of a large file.
        if (quit.load())
            return fail(std::string("cancelled"));
        auto got = sys::read(*source, buffer);
        if (!got)
            return fail(got.error().display());
        if (*got == 0)
            break;
        if (auto put = sys::write_all(*target, std::span<const char>(buffer.data(), *got)); !put)
            return fail(put.error().display());
    }
    // Unlike the mode given to open, this one is not reduced by the umask. It comes before fsync
    // so that the flush covers the mode as well.
    if (auto chmod = sys::fchmod(*target, mode); !chmod)
        return fail(chmod.error().display());
    if (auto flushed = sys::fsync(*target); !flushed)
        return fail(flushed.error().display());
    // Closed by hand because close can still report a write error, which a destructor could not
    // return.
    if (auto closed = target->close(); !closed)
        return fail(closed.error().display());
    return {};
}

// Copies a file, or a directory with everything below it, by calling itself for each child. It
// stops at the first error and leaves in place what it has made so far.
Result<void, std::string> copy_entry(const fs::path &from, const fs::path &to,
                                     const std::atomic<bool> &quit) {
    if (quit.load())
        return fail(std::string("cancelled"));
    auto info = sys::lstat(from.string());
    if (!info)
        return fail(info.error().display());
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100755 becomes 0755.
    const mode_t mode = info->st_mode & 07777;
    if (S_ISREG(info->st_mode))
        return copy_file_flushed(from, to, mode, quit);
    if (!S_ISDIR(info->st_mode))
        return fail(fmt::format("{} is not a file or directory", from.string()));
    // The owner gets write access for now whatever the source says, since a mode such as 0555
    // would keep an ordinary user from creating the children. The real mode follows once they are
    // in place.
    if (auto made = sys::mkdir(to.string(), 0700); !made)
        return fail(made.error().display());
    // The names are collected before the first child is copied, so no directory stream stays open
    // through the recursion.
    for (const auto &name : TRY(list_directory(from)))
        TRY(copy_entry(from / name, to / name, quit));
    // A read-only descriptor is enough for both fchmod and fsync. The flush comes after the
    // children because their names are the directory's content.
    auto dir = sys::open(to.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir)
        return fail(dir.error().display());
    if (auto chmod = sys::fchmod(*dir, mode); !chmod)
        return fail(chmod.error().display());
    if (auto flushed = sys::fsync(*dir); !flushed)
        return fail(flushed.error().display());
    return {};
}

// Calling an empty std::function throws, and an empty hook is the default, so the test is needed.
void step(const StageHook &hook, StageStep reached) {
    if (hook)
        hook(reached);
}

} // namespace

// The files are siblings of the bundle because rename and exchange work only within one file
// system. The functions for the lock and the record below spell those two names out again, so a
// changed name has to be changed there too.
Result<UpdatePaths, std::string> update_paths(const fs::path &bundle) {
    auto parent = parent_of(bundle);
    if (!parent)
        return fail(std::string("no parent directory"));
    UpdatePaths paths;
    paths.bundle = bundle;
    paths.parent = *parent;
    paths.lock = *parent / ".Quillsong-update.lock";
    paths.staged = *parent / ".Quillsong-update-staged";
    paths.old = *parent / ".Quillsong-update-old";
    paths.record = *parent / ".Quillsong-update-transaction.json";
    return paths;
}

std::string encode_update_transaction(std::string_view expected_version, UpdatePhase phase) {
    // The JSON library supplies the quotes and escapes, so a version 1"2 is written as "1\"2". The
    // phase words need no escaping.
    const nlohmann::json text = std::string(expected_version);
    const char *phase_text = "";
    switch (phase) {
    case UpdatePhase::Preparing:
        phase_text = "preparing";
        break;
    case UpdatePhase::Ready:
        phase_text = "ready";
        break;
    }
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
    // throw. Doubled braces are literal braces to fmt.
    return fmt::format(R"({{"version":1,"expected_version":{},"phase":"{}"}})",
                       text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       phase_text);
}

// Polls with a non-blocking flock, since a blocking one would notice neither quit nor the
// deadline. quit may be null, and then only the deadline or an error ends the wait. The kernel
// drops an flock when its last descriptor closes, so the lock file left on disk does not by itself
// mean that somebody holds the lock.
Result<LockFileGuard, std::string> lock_update_transaction(const fs::path &parent,
                                                           const std::atomic<bool> *quit) {
    auto fd = sys::open((parent / ".Quillsong-update.lock").string(), O_RDWR | O_CREAT | O_NOFOLLOW,
                        0666);
    if (!fd)
        return fail(fmt::format("could not open update lock: {}", fd.error().display()));
    const auto locking_failed = [](std::string_view why) {
        return fail(fmt::format("could not lock update transaction: {}", why));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (quit != nullptr && quit->load())
            return locking_failed("update lock cancelled because Quillsong is quitting");
        auto locked = sys::flock(*fd, LOCK_EX | LOCK_NB);
        if (locked) {
            LockFileGuard guard(std::move(*fd));
            // quit may have been set between the test above and the moment the lock was granted.
            if (quit != nullptr && quit->load())
                return locking_failed("update lock cancelled because Quillsong is quitting");
            return guard;
        }
        // WouldBlock means that somebody else holds the lock; waiting would not cure any other
        // error.
        if (locked.error().kind() != IoErrorKind::WouldBlock)
            return locking_failed(locked.error().display());
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return locking_failed("timed out waiting for the update transaction lock");
        // The last sleep is cut to the time left. With 7 ms to go it sleeps 7 ms, tries the lock
        // once more and only then reports the timeout.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
}

Result<void, std::string> write_update_transaction(const fs::path &parent,
                                                   std::string_view expected_version,
                                                   UpdatePhase phase) {
    auto written = write_atomic(parent / ".Quillsong-update-transaction.json",
                                encode_update_transaction(expected_version, phase));
    if (!written)
        return fail(
            fmt::format("could not persist update transaction: {}", written.error().display()));
    return {};
}

Result<void, std::string> remove_update_transaction(const fs::path &parent) {
    auto removed = sys::unlink((parent / ".Quillsong-update-transaction.json").string());
    if (!removed) {
        if (removed.error().kind() == IoErrorKind::NotFound)
            return {};
        return fail(
            fmt::format("could not remove update transaction: {}", removed.error().display()));
    }
    // Unlinking changes the directory and not the file, so it is the parent that gets flushed.
    full_fsync_path(parent);
    return {};
}

Result<void, std::string> mark_stage_uncommitted(const fs::path &parent,
                                                 std::string_view expected_version) {
    return write_update_transaction(parent, expected_version, UpdatePhase::Preparing);
}

Result<void, std::string> discard_update_stage(const fs::path &parent, const fs::path &staged,
                                               std::string_view expected_version,
                                               const StageHook &hook) {
    TRY(mark_stage_uncommitted(parent, expected_version));
    step(hook, StageStep::MarkedUncommitted);
    std::error_code ec;
    fs::remove_all(staged, ec);
    // A stage that was never created, as when the copy failed at its very first step, counts as
    // removed.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(
            fmt::format("could not discard update stage {}: {}", staged.string(), ec.message()));
    return remove_update_transaction(parent);
}

// RENAME_EXCHANGE leaves no moment at which either name is missing. A plain rename could not do
// this, as it refuses to replace a directory that is not empty.
IoResult<void> swap_paths_atomically(const fs::path &a, const fs::path &b) {
    // c_str() would end at an embedded NUL, and the call would act on a shorter, different path.
    if (a.native().find('\0') != std::string::npos || b.native().find('\0') != std::string::npos)
        return fail(IoError::with_message(IoErrorKind::InvalidInput, "NUL in path"));
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return fail(IoError::from_errno(
            errno, fmt::format("renameat2({}, {}, RENAME_EXCHANGE)", a.string(), b.string())));
    return {};
}

Result<void, std::string> copy_bundle_tree(const fs::path &from, const fs::path &to,
                                           const std::atomic<bool> &quit) {
    TRY(copy_entry(from, to, quit));
    // copy_entry flushes what it makes, but the name of the top directory is stored in its parent,
    // which needs a flush of its own.
    full_fsync_path(to.parent_path());
    return {};
}

Result<void, std::string>
stage_and_publish_update(const fs::path &mount_point, std::string_view expected_version,
                         const std::atomic<bool> &quit, const fs::path &installed_bundle,
                         const UpdateTrust &trust, const StageHook &hook) {
    const fs::path candidate = mount_point / "Quillsong";
    // With lstat a symbolic link called Quillsong is refused just like a missing one.
    auto candidate_info = sys::lstat(candidate.string());
    if (!candidate_info || !S_ISDIR(candidate_info->st_mode))
        return fail(std::string("the update does not contain Quillsong"));
    // Comes before the lock and the first write, so a bad image is turned away without leaving
    // files beside the installed bundle.
    TRY(verify_update_bundle(candidate, expected_version, trust, quit));
    const auto paths = TRY(update_paths(installed_bundle));
    // Held until the function returns. The checks for leftovers below mean something only while no
    // other install or recovery can run.
    const auto lock = TRY(lock_update_transaction(paths.parent, &quit));
    step(hook, StageStep::Locked);

    // A finished install itself leaves the old bundle and a record behind, so a second install is
    // refused until start-up recovery has cleared them.
    std::vector<std::string> leftovers;
    for (const auto &path : {paths.staged, paths.old})
        if (exists_no_follow(path))
            leftovers.push_back(path.string());
    if (!leftovers.empty())
        return fail(fmt::format(
            "a previous update left recovery copies at {}; refusing to delete or overwrite them",
            fmt::join(leftovers, " and ")));
    if (sys::stat(paths.record.string()))
        return fail(fmt::format("a previous update transaction remains at {}; reopen Quillsong "
                                "to recover it before retrying",
                                paths.record.string()));
    if (quit.load())
        return fail(std::string(quitting));

    // Written before anything is copied, so that a crash during the copy leaves a record under
    // which the partial stage may be removed. Failures up to this point return directly, as there
    // is no stage to discard.
    TRY(write_update_transaction(paths.parent, expected_version, UpdatePhase::Preparing));
    step(hook, StageStep::RecordPreparing);
    // A failed discard is the more important news: the stage and the record stay for recovery.
    const auto discard_then = [&](std::string error) -> Result<void, std::string> {
        // The caller gets the error that led here; a failure of the discard itself goes to the
        // log.
        if (auto discarded =
                discard_update_stage(paths.parent, paths.staged, expected_version, hook);
            !discarded)
            log::warn(log_target, "{}", discarded.error());
        return fail(std::move(error));
    };
    if (auto copied = copy_bundle_tree(candidate, paths.staged, quit); !copied)
        return discard_then(fmt::format("could not stage the update: {}", copied.error()));
    step(hook, StageStep::Copied);
    // The first check proved the source. This one covers the very files that are about to be
    // swapped in.
    if (auto proven = verify_update_bundle(paths.staged, expected_version, trust, quit); !proven)
        return discard_then(proven.error());
    step(hook, StageStep::StageVerified);
    if (quit.load())
        return discard_then(std::string(quitting));
    // Has to precede the exchange. If a crash right after it found "preparing", recovery would
    // remove the staged path, which by then holds the previous bundle.
    if (auto ready = write_update_transaction(paths.parent, expected_version, UpdatePhase::Ready);
        !ready)
        return discard_then(ready.error());
    step(hook, StageStep::RecordReady);
    // After a failed exchange the staged path still holds the new copy, so it can be discarded.
    // After a successful one it holds the previous bundle, and discard_then must no longer be
    // called.
    if (auto swapped = swap_paths_atomically(installed_bundle, paths.staged); !swapped)
        return discard_then(
            fmt::format("could not atomically publish the update: {}", swapped.error().display()));
    full_fsync_path(paths.parent);
    step(hook, StageStep::Swapped);
    if (auto moved = sys::rename(paths.staged.string(), paths.old.string()); !moved)
        log::warn(log_target, "update committed; old bundle remains at {}: {}",
                  paths.staged.string(), moved.error().display());
    full_fsync_path(paths.parent);
    step(hook, StageStep::OldMoved);
    return {};
}

// it's becomes 'it'\''s': the quotes are closed, an escaped quote is added and they are opened
// again. Empty text gives '', which is still one argument.
std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// Only builds the text. If ps prints nothing at the start, the start times are not compared and
// the wait ends only when kill -0 fails or the limit is reached. The count rises before it is
// compared, so with the defaults poll 1500 gives up after 1499 pauses of 0.2 s, about 300 seconds.
// The executable is then looked for at once, after 1 s and after 2 s more.
std::string relaunch_script(const fs::path &executable, const fs::path &workspace, pid_t pid,
                            const RelaunchWait &wait) {
    // The file lies in the workspace, which the script removes only after the wait has ended
    // normally, so the report of a timeout survives.
    const std::string failure = shell_quote((workspace / "relaunch-failure.txt").string());
    // There is no desktop opener for a bundle directory here (Debian's /usr/bin/open is
    // openvt), so the new executable is started directly; it is retried while it is not yet
    // executable, which only a concurrent change of the bundle could cause.
    const std::string exe = shell_quote(executable.string());
    // Strings go in through shell_quote, while pid and limit are numbers. The -x test comes before
    // exec because a failed exec ends a non-interactive shell and would cut the retries short. The
    // last exec is untested, so its failure becomes the script's exit status.
    return fmt::format(
        "parent_pid={pid}; "
        "parent_birth=$({ps} -p \"$parent_pid\" -o lstart= 2>/dev/null); parent_waits=0; "
        "while /bin/kill -0 \"$parent_pid\" 2>/dev/null; do "
        "current_birth=$({ps} -p \"$parent_pid\" -o lstart= 2>/dev/null); "
        "if [ -n \"$parent_birth\" ] && [ \"$current_birth\" != \"$parent_birth\" ]; then break; "
        "fi; "
        "parent_waits=$((parent_waits + 1)); "
        "if [ \"$parent_waits\" -ge {limit} ]; then "
        "/usr/bin/printf '%s\\n' parent-exit-timeout > {failure} 2>/dev/null; exit 75; fi; "
        "/bin/sleep {pause}; done; "
        "/bin/rm -rf -- {workspace}; "
        "for relaunch_delay in 0 1 2; do "
        "if [ \"$relaunch_delay\" != 0 ]; then /bin/sleep \"$relaunch_delay\"; fi; "
        "if [ -x {exe} ]; then exec {exe}; fi; done; "
        "exec {exe}",
        fmt::arg("pid", pid), fmt::arg("limit", wait.wait_limit), fmt::arg("failure", failure),
        fmt::arg("pause", shell_quote(wait.pause)), fmt::arg("ps", shell_quote(wait.ps)),
        fmt::arg("workspace", shell_quote(workspace.string())), fmt::arg("exe", exe));
}

// The script reaches sh as a single argument and is parsed once, which is what shell_quote
// prepares it for. The id returned is the shell's; a script that ends in exec, as
// relaunch_script's does, passes that id on to the new application.
Result<pid_t, std::string> start_detached_shell(const std::string &script) {
    // The session's environment, not ours: the new copy must not take what this one set for
    // itself for the user's own settings. It starts in / as the old bundle's folder goes away.
    auto started = start_detached(
        Command{
            .program = "/bin/sh",
            .args = {"-c", script},
            .environment = user_program_environment(),
            .working_directory = "/",
        },
        DetachedOptions{.streams = DetachedStreams::Discarded, .own_session = true});
    if (!started)
        return fail(fmt::format("could not start /bin/sh: {}", started.error().display()));
    return *started;
}

} // namespace quillsong
