/*
 * Carries one update from the user's request to a restarted application, on a thread of its own.
 * start_update_install admits one install at a time and spawns the worker; install_update then
 * runs the stages in a fixed order: check the request, check the installation, create a workspace,
 * download, verify and swap, relaunch. A failing stage puts its message into update_result, unless
 * quit ended it, which is only logged. Cleanup hangs on scope: the workspace and status guards
 * undo their work on an early return.
 */
#include "app/update/update_install.h"

#include "app/update/update_check.h"
#include "app/update/update_image.h"
#include "app/update/update_preflight.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::webui";
constexpr std::string_view worker_name = "quillsong-update";
constexpr std::string_view image_name = "Quillsong-update.tar.xz";
// install_update compares the download stage's error with this text to tell a shutdown from a
// failure, so it must stay equal to the one download_update_resumable returns.
constexpr std::string_view cancelled = "cancelled";

std::atomic<std::uint64_t> workspace_counter{0};

// The result is stored before the wake-up, so the woken side can find it. An older result still in
// the slot is overwritten.
void set_result(AppShared &shared, bool ok, std::string message) {
    shared.update_result.with_lock([&](std::optional<UpdateResult> &slot) {
        slot = UpdateResult{ok, std::move(message)};
    });
    wake_ui(shared);
}

// The private directory of one install, removed with its contents when dropped unless kept.
class UpdateWorkspace {
public:
    explicit UpdateWorkspace(fs::path path) : m_path(std::move(path)) {}
    UpdateWorkspace(const UpdateWorkspace &) = delete;
    UpdateWorkspace &operator=(const UpdateWorkspace &) = delete;
    // Uses the error_code form because an exception leaving a destructor would end the program. A
    // directory that is already gone is no cause for a warning.
    ~UpdateWorkspace() {
        if (m_keep)
            return;
        std::error_code ec;
        fs::remove_all(m_path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            log::warn(log_target, "could not remove update workspace {}: {}", m_path.string(),
                      ec.message());
    }
    const fs::path &path() const { return m_path; }
    // The relaunch script removes it once the application has ended.
    void hand_over() { m_keep = true; }

private:
    fs::path m_path;
    bool m_keep = false;
};

// mkdir refuses an existing path, so a taken name is skipped rather than reused. The clock is read
// once and only the counter changes between tries: in a fresh process the names end in -0, -1, -2.
// The workspace comes behind a pointer because the class can be neither copied nor moved.
Result<std::unique_ptr<UpdateWorkspace>, std::string> create_workspace(const fs::path &temp_dir) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch counts as 0, which keeps a negative number out of the unsigned
    // cast below.
    const auto nanos =
        since_epoch.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    for (int attempt = 0; attempt < 64; ++attempt) {
        const fs::path path =
            temp_dir / fmt::format("Quillsong-update-{}-{:x}-{:x}", ::getpid(),
                                   static_cast<std::uint64_t>(nanos), workspace_counter++);
        auto made = sys::mkdir(path.string(), 0777);
        if (!made) {
            if (made.error().kind() == IoErrorKind::AlreadyExists)
                continue;
            return fail(fmt::format("create update workspace: {}", made.error().display()));
        }
        if (::chmod(path.c_str(), 0700) != 0) {
            // Saved first, since removing the directory may change errno.
            const int error = errno;
            std::error_code ec;
            fs::remove(path, ec);
            return fail(
                fmt::format("secure update workspace: {}", IoError::from_errno(error).display()));
        }
        return std::make_unique<UpdateWorkspace>(path);
    }
    return fail(std::string("could not allocate a unique update workspace"));
}

// Puts the previous status text back when dropped, unless a newer status was set meanwhile.
class UpdateStatusGuard {
public:
    // The old text is read and the new one set under one hold of the lock, so a status from
    // another thread cannot slip in between and be lost.
    explicit UpdateStatusGuard(AppShared &shared) : m_shared(shared) {
        m_previous = shared.status.with_lock([](std::string &status) {
            return std::exchange(status, std::string(update_installing_status));
        });
    }
    UpdateStatusGuard(const UpdateStatusGuard &) = delete;
    UpdateStatusGuard &operator=(const UpdateStatusGuard &) = delete;
    ~UpdateStatusGuard() {
        m_shared.status.with_lock([&](std::string &status) {
            if (status == update_installing_status)
                status = std::move(m_previous);
        });
    }

private:
    AppShared &m_shared;
    std::string m_previous;
};

Result<void, std::string> fetch_signature(HttpsClient &client, const std::string &url,
                                          const fs::path &to, const std::atomic<bool> &quit) {
    // The detached signature beside the archive: one small GET, no redirects.
    BoundedBody body(detached_signature_limit, 200, 200, quit);
    const auto outcome = client.get(url, {}, body);
    if (quit.load())
        return fail(std::string(cancelled));
    // Asked before completeness, so that an oversized answer gets its own message instead of a
    // general fetch failure.
    if (body.too_long())
        return fail(fmt::format("the update signature exceeds {} bytes", detached_signature_limit));
    if (!outcome.complete)
        return fail(fmt::format("could not fetch the update signature: {}",
                                outcome.error.empty() ? fmt::format("HTTP {}", body.status())
                                                      : outcome.error));
    auto written = write_atomic(to, body.body());
    if (!written)
        return fail(
            fmt::format("could not store the update signature: {}", written.error().display()));
    return {};
}

// Fetches the archive and its signature into the workspace; returns the archive's digest, or
// "cancelled" when quit was seen.
Result<std::string, std::string> download_stage(const UpdateInstallRequest &request,
                                                AppShared &shared, const UpdateInstallSetup &setup,
                                                const fs::path &workspace) {
    if (!is_sha256_hex(request.sha256, true))
        return fail(std::string("the update manifest does not contain a valid sha256."));
    if (request.size < 1 || request.size > update_image_limit)
        return fail(fmt::format("the update manifest size must be between 1 and {} bytes",
                                update_image_limit));
    if (shared.quit.load())
        return fail(std::string(cancelled));
    // Written as a subtraction so the test itself cannot wrap around; the sum below then fits into
    // 64 bits.
    if (request.size > std::numeric_limits<std::uint64_t>::max() - update_free_space_margin)
        return fail(std::string("update disk-space budget overflow"));
    const std::uint64_t need = request.size + update_free_space_margin;
    // Measured at the workspace, because both the archive and the unpacked tree are placed there.
    auto have = setup.free_space(workspace);
    if (!have)
        return fail(
            fmt::format("could not verify free space for the update: {}", have.error().display()));
    if (*have < need)
        return fail(fmt::format("not enough free space for the update (need {} bytes, have {})",
                                need, *have));

    const fs::path image = workspace / image_name;
    // O_EXCL insists on creating the file, so the transfer, which counts from byte 0, starts on an
    // empty one.
    auto file = sys::open(image.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file)
        return fail(file.error().display());
    auto client = make_update_client(setup.ca_file, setup.request_limit);
    auto digest = client ? download_update_resumable(shared, setup.download, *client, request.url,
                                                     request.size, request.sha256, *file)
                         : Result<std::string, std::string>(fail(client.error()));
    // A digest implies that the client was made, so it can be used again here. A failed signature
    // fetch replaces the digest with an error, and the archive is then removed although its hash
    // matched.
    if (digest)
        if (auto signature = fetch_signature(*client, request.url + ".sig", image.string() + ".sig",
                                             shared.quit);
            !signature)
            digest = fail(signature.error());
    (void)file->close();
    if (!digest) {
        std::error_code ec;
        fs::remove(image, ec);
    }
    return digest;
}

// Steps from the proven archive to the swapped bundle.
Result<void, std::string> verify_mount_and_stage(const UpdateInstallRequest &request,
                                                 AppShared &shared, const UpdateInstallSetup &setup,
                                                 const fs::path &workspace,
                                                 const fs::path &bundle) {
    const fs::path image = workspace / image_name;
    // The steps after this one work from the bytes held in verified, not from the file, so it has
    // to live until attach returns.
    const auto verified = TRY(check_update_image(image, setup.trust, shared.quit));
    log::info(log_target, "update disk image accepted before mount: team {}", verified.key_id);
    if (shared.quit.load())
        return fail(std::string("update cancelled because Quillsong is quitting"));
    // Declared before attach is called, so a partly unpacked tree is removed when attach fails and
    // the function returns.
    UpdateMountGuard mount(workspace / "mount");
    TRY(mount.attach(verified, shared.quit));
    // The outcome is held back instead of returned at once, so the tree and the archive are
    // cleared away after success and failure alike.
    auto staged = stage_and_publish_update(mount.mount_point(), request.version, shared.quit,
                                           bundle, setup.trust);
    // A leftover tree does not undo a finished install, so the failure is only logged and staged
    // keeps its value.
    if (auto detached = mount.detach(); !detached)
        log::warn(log_target, "{}; retrying during mount-guard cleanup", detached.error());
    std::error_code ec;
    fs::remove(image, ec);
    fs::remove(image.string() + ".sig", ec);
    return staged;
}

// Runs once the new bundle is in place, so trouble here no longer makes the install a failure. If
// the script cannot start, the result is still ok, with a request to restart by hand, and the
// workspace is not handed over, so its destructor removes it.
void relaunch(const UpdateInstallRequest &, AppShared &shared, const UpdateInstallSetup &setup,
              UpdateWorkspace &workspace, const fs::path &bundle) {
    const std::string program_name = setup.executable.filename().empty()
                                         ? std::string("quillsong")
                                         : setup.executable.filename().string();
    const fs::path executable = bundle / "bin" / program_name;
    // Started while this process still runs, and given its process id. The restart request has to
    // come last, or nothing would be there to bring the application back.
    auto started = setup.start_relaunch(
        relaunch_script(executable, workspace.path(), ::getpid(), setup.relaunch_wait));
    if (!started) {
        log::error(log_target, "relaunch after update: {}", started.error());
        set_result(shared, true, "Update installed — quit and reopen Quillsong to use it.");
        return;
    }
    // Must happen before install_update returns, because the workspace's destructor would
    // otherwise delete the directory that the script was given.
    workspace.hand_over();
    log::info(log_target, "update installed; restarting");
    std::this_thread::sleep_for(setup.restart_pause);
    setup.request_restart();
}

} // namespace

IoResult<std::uint64_t> available_space(const fs::path &path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return fail(IoError::from_errno(errno, fmt::format("statvfs({})", path.string())));
    // f_bavail leaves out the blocks reserved for root. The cast makes the product 64 bits wide:
    // 2,000,000 blocks of 4,096 bytes give 8,192,000,000, more than 32 bits can hold.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

UpdateInstallSetup built_in_update_install_setup(std::function<void(std::string_view)> open_url,
                                                 std::function<void()> request_restart) {
    UpdateInstallSetup setup;
    const auto check = built_in_update_check_config();
    // Taken from the same configuration as the check, because install_update rebuilds the expected
    // URL from this origin and rejects an offer that differs.
    setup.origin = check.origin;
    setup.ca_file = check.ca_file;
    setup.trust = built_in_update_trust();
    setup.executable = sys::executable_path();
    std::error_code ec;
    setup.temp_dir = fs::temp_directory_path(ec);
    // On an error the returned path is empty, and a workspace below it would land in the current
    // directory.
    if (ec)
        setup.temp_dir = "/tmp";
    setup.open_url = std::move(open_url);
    setup.request_restart = std::move(request_restart);
    setup.free_space = available_space;
    return setup;
}

// Blocks until the install is over. A failure fills the result slot, and so does a relaunch that
// could not start; a successful relaunch, or a shutdown noticed while downloading or installing,
// leaves it untouched.
void install_update(const UpdateInstallRequest &request, AppShared &shared,
                    const UpdateInstallSetup &setup) {
    // The version is parsed first because it becomes part of the file name. Only digits and dots
    // get through, so version 1.2.3 must come with exactly {origin}/Quillsong-1.2.3.tar.xz.
    if (!parse_release_version(request.version) ||
        request.url != fmt::format("{}/Quillsong-{}.tar.xz", setup.origin, request.version)) {
        log::warn(log_target, "refusing to download a non-https update: {}", request.url);
        set_result(shared, false, "The update link was rejected as unsafe.");
        return;
    }
    // Comes after the URL test, so the link opened here already has the expected origin and name.
    if (!is_sha256_hex(request.sha256, true)) {
        log::warn(log_target, "no usable sha256 in the manifest; opening the download instead");
        setup.open_url(request.url);
        set_result(shared, false,
                   "Automatic verification was unavailable; the download page was opened "
                   "instead.");
        return;
    }
    // Asked before the workspace and the download, so an installation that cannot be replaced
    // costs no traffic. The error is shown to the user word for word.
    auto bundle = check_update_preflight(setup.executable);
    if (!bundle) {
        log::warn(log_target, "cannot update in place ({}); opening the download instead",
                  bundle.error());
        set_result(shared, false, bundle.error());
        setup.open_url(request.url);
        return;
    }
    auto workspace = create_workspace(setup.temp_dir);
    if (!workspace) {
        log::error(log_target, "update workspace: {}", workspace.error());
        set_result(shared, false, fmt::format("Update could not start: {}", workspace.error()));
        return;
    }

    auto digest = download_stage(request, shared, setup, (*workspace)->path());
    // Cleared after success and failure alike, otherwise the last percentage would stay in the
    // slot.
    shared.update_download.with_lock([](std::optional<DownloadProgress> &slot) { slot.reset(); });
    if (!digest) {
        if (digest.error() == cancelled) {
            log::info(log_target, "update download cancelled during shutdown");
            return;
        }
        log::error(log_target, "update download failed: {}", digest.error());
        set_result(shared, false, fmt::format("Update download failed: {}", digest.error()));
        return;
    }
    log::info(log_target, "update sha256 ok: {}", *digest);

    std::optional<UpdateStatusGuard> status(std::in_place, shared);
    if (auto installed =
            verify_mount_and_stage(request, shared, setup, (*workspace)->path(), *bundle);
        !installed) {
        // Asks the flag rather than the text, because the steps word a cancellation differently,
        // some with a prefix before "cancelled" and one as a whole sentence.
        if (shared.quit.load()) {
            log::info(log_target, "update installation cancelled during shutdown: {}",
                      installed.error());
            return;
        }
        log::error(log_target, "update install failed: {}", installed.error());
        set_result(shared, false, fmt::format("Update failed: {}", installed.error()));
        return;
    }
    relaunch(request, shared, setup, **workspace, *bundle);
}

// False means that a new install was started, true that one is still under way. Once the flag is
// raised here, a path that ends without a new thread has to lower it again, or later calls would
// keep returning true.
Result<bool, std::string> start_update_install(AppShared &shared,
                                               std::shared_ptr<const UpdateInstallSetup> setup,
                                               UpdateInstallRequest request) {
    // Test and set are one atomic step, so of two simultaneous calls one goes on and the other
    // returns true.
    bool expected = false;
    if (!shared.update_install_running.compare_exchange_strong(expected, true))
        return true;
    std::optional<WorkerThread> finished;
    // The worker lowers the flag shortly before its thread ends, so the flag can be free while the
    // old thread still runs; that moment is reported as still running.
    const bool alive = shared.update_worker.with_lock([&](std::optional<WorkerThread> &slot) {
        if (slot && !slot->is_finished())
            return true;
        // Taken out under the lock but joined after it is released, so others are not kept waiting
        // for the lock during the join.
        finished = std::exchange(slot, std::nullopt);
        return false;
    });
    if (finished) {
        if (finished->join())
            log::error(log_target, "update worker panicked");
    }
    if (alive) {
        shared.update_install_running = false;
        return true;
    }
    if (shared.quit.load()) {
        shared.update_install_running = false;
        return fail(std::string("Quillsong is shutting down"));
    }
    // The thread only refers to shared, which must outlive it. It owns the request and a share of
    // the setup, so the caller may drop both.
    auto thread = spawn_thread(std::string(worker_name),
                               [&shared, setup = std::move(setup), request = std::move(request)] {
                                   // The flag goes down however the install ends, so a later click
                                   // can start another.
                                   struct ClearRunning {
                                       AppShared &shared;
                                       ~ClearRunning() { shared.update_install_running = false; }
                                   } clear{shared};
                                   install_update(request, shared, *setup);
                               });
    // Without a thread there is no ClearRunning, so the flag is lowered by hand.
    if (!thread) {
        shared.update_install_running = false;
        return fail(thread.error().display());
    }
    // The handle is kept so that a later start can find the finished thread and join it.
    shared.update_worker.with_lock(
        [&](std::optional<WorkerThread> &slot) { slot = std::move(*thread); });
    return false;
}

} // namespace quillsong
