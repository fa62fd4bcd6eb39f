/*
 * Loads, creates, repairs and replaces one TOML settings document whose path other processes may
 * change between steps. Loading runs from a size-limited read through the raw version check, the
 * full parse, the bounds check and in-memory migration. A missing file branches off to create-only
 * defaults and an unparseable one to recovery, while a newer or out-of-bounds one ends in an
 * error. Saving repeats those checks on the disk bytes under a file lock, compares them with the
 * expected record, and only then replaces the file. The state shared between calls is the recovery
 * counter and the test hook.
 */
#include "app/settings/settings_store.h"

#include "core/log.h"
#include "core/safe_file.h"
#include "core/sys.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quillsong_app";
// Bounds the search for a free directory name. Each collision uses up a new counter value, so
// giving up means 128 different names were already taken.
constexpr int max_recovery_attempts = 128;

// Shared by the whole process, so two recoveries that read the same clock value still try
// different names. A value is spent even when the directory cannot be made.
std::atomic<std::uint64_t> g_recovery_counter{0};

// Guards g_before_create_hook, since a std::function must not be copied while another thread
// assigns it.
std::mutex g_hook_mutex;
std::function<void()> g_before_create_hook;

// Copies the hook under the lock and calls it after the lock is released, so a hook may itself
// call set_before_create_hook without deadlocking. The emptiness test is needed because calling an
// empty std::function throws.
void run_before_create_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_before_create_hook;
    }
    if (hook)
        hook();
}

// The text promises that the file was not changed, so it may be used only on paths where nothing
// has yet been written or moved.
std::string newer_version_message(const fs::path &path, std::int64_t version) {
    return fmt::format(
        "settings at {} were written by a newer Quillsong config version {} (this build supports "
        "through {}); the file was left byte-for-byte unchanged. Install a newer Quillsong build "
        "or restore a compatible settings file",
        path.string(), version, current_config_version);
}

// Something exists at path when its status, following links, can be read.
bool exists_at(const fs::path &path) {
    // Every stat failure counts as absent, a dangling link or a denied permission included. The
    // answer therefore only picks a message or allows another create-only write; it must not be
    // used to permit an overwrite.
    return sys::stat(path.string()).has_value();
}

// A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
// unsigned number. Names stay distinct without it, because the counter and mkdir settle
// collisions.
std::uint64_t wall_clock_nanoseconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Puts the moved file's name back at path (a hard link, which never replaces anything) and says
// how that went, for the end of a failure message.
std::string restore_moved_name(const fs::path &moved, const fs::path &path,
                               std::string_view restored_note, std::string_view lost_note) {
    auto linked = sys::link(moved.string(), path.string());
    if (linked)
        return std::string(restored_note);
    // Tells a name taken by another writer apart from a link that could not be made at all. In the
    // first case the path is occupied and the moved file also stays in recovery.
    if (exists_at(path))
        return fmt::format("a concurrent source already exists and was preserved ({})",
                           linked.error());
    return fmt::format("{}: {}", lost_note, linked.error());
}

// mkdir is the reservation itself: it either creates the directory or fails, so two processes
// can't both own one name. The time and pid are fixed for the call and only the counter varies.
// For "quillsong.toml" with time 5000, pid 412 and counter 0 the name is
// "quillsong.toml.invalid-5000-412-0"; if that exists, the next try takes a higher counter.
Result<fs::path, std::string>
reserve_recovery_directory(const fs::path &path, const fs::path &parent, std::string_view name) {
    const auto ns = wall_clock_nanoseconds();
    const auto pid = static_cast<long>(::getpid());
    // Used only in the new directory's name. The move itself works on the original path, so a name
    // altered by this conversion cannot select a different file.
    const auto shown_name = utf8::lossy(name);
    for (int attempt = 0; attempt < max_recovery_attempts; ++attempt) {
        const auto counter = g_recovery_counter.fetch_add(1);
        const fs::path dir =
            parent / fmt::format("{}.invalid-{}-{}-{}", shown_name, ns, pid, counter);
        auto made = sys::mkdir(dir.string(), 0777);
        if (made)
            return dir;
        // Only a taken name is worth another try. Other errors, such as a denied permission, would
        // not be cured by a new counter, so they end the search at once.
        if (made.error().kind() != IoErrorKind::AlreadyExists)
            return fail(fmt::format("could not reserve a recovery path beside {}: {}",
                                    path.string(), made.error()));
    }
    return fail(fmt::format("could not allocate a unique recovery file beside {}", path.string()));
}

// Reached when the create-only write of defaults finds the path occupied. It applies the same
// checks as an ordinary load, but an invalid document is an error here and never starts a
// recovery, so a file another process has just made is not moved.
Result<Config, std::string> adopt_concurrent_settings(const fs::path &path) {
    auto text = read_text_file_limited(path, settings_size_limit);
    if (!text)
        return fail(fmt::format(
            "settings appeared concurrently at {}, but could not be read: {}; they were left "
            "untouched",
            path.string(), text.error()));
    TRY(check_config_version(path, *text));
    auto config = parse_settings_document(*text);
    if (!config)
        return fail(fmt::format(
            "settings appeared concurrently at {}, but are invalid ({}); they were left untouched",
            path.string(), config.error()));
    log::info(log_target, "adopted settings concurrently created at {}", path.string());
    return check_loaded_config(path, std::move(*config));
}

Result<Config, std::string> create_default_settings(const fs::path &path) {
    // A dangling symbolic link reads as missing but blocks the create-only write; say so plainly
    // instead of reporting a concurrent writer.
    if (auto st = sys::lstat(path.string()); st && S_ISLNK(st->st_mode))
        return fail(fmt::format(
            "settings path {} is a symbolic link to a missing file; it was left untouched",
            path.string()));
    auto text = serialize_settings(Config{}, SettingsRendering::File);
    if (!text)
        return fail(fmt::format("could not serialize default settings: {}", text.error()));
    // Sits directly before the create-only write, so a file the hook puts at the path makes that
    // write report AlreadyExists and exercises the adoption path.
    run_before_create_hook();
    // The caller saw the file missing, but that may no longer hold. Losing the race is not a
    // failure in itself: the other writer's settings are loaded instead of these defaults.
    auto written = write_atomic_new(path, *text);
    if (written)
        return Config{};
    if (written.error().kind() == IoErrorKind::AlreadyExists)
        return adopt_concurrent_settings(path);
    return fail(fmt::format("settings do not exist and defaults could not be created at {} "
                            "without overwriting another writer: {}",
                            path.string(), written.error()));
}

// Directories that already exist count as success. The error_code overload is used so that a file
// system failure comes back as a message and not as an exception.
Result<void, std::string> create_parent_directories(const fs::path &parent) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return fail(fmt::format("could not create settings directory {}: {} (os error {})",
                                parent.string(), error.message(), error.value()));
    return {};
}

} // namespace

fs::path settings_path_in(const fs::path &data_root) {
    return data_root / settings_file_name;
}

Result<StartupSettings, std::string> read_startup_settings(const fs::path &data_root) {
    const fs::path path = settings_path_in(data_root);
    remove_stale_temporaries(path);
    auto text = read_text_file_limited(path, settings_size_limit);
    // Not found is the one read error that leads to writing defaults. Any other, such as a denied
    // permission, means something may exist at the path, so it is reported and the path is left
    // alone.
    if (!text && text.error().kind() == IoErrorKind::NotFound)
        return StartupSettings{TRY(create_default_settings(path)), std::nullopt};
    if (!text)
        return fail(
            fmt::format("could not read settings from {}; the existing path was left untouched: {}",
                        path.string(), text.error()));
    // Must come before the full parse. A newer format may be unreadable to this build's parser,
    // and without this check it would be treated as invalid and moved into recovery.
    TRY(check_config_version(path, *text));
    auto config = parse_settings_document(*text);
    if (config) {
        log::info(log_target, "loaded config from {}", path.string());
        // A document that parses but fails the version or bounds check returns an error from here;
        // only a parse failure goes on to the recovery below.
        return StartupSettings{TRY(check_loaded_config(path, std::move(*config))), std::nullopt};
    }
    const auto &problem = config.error();
    // Rendered before anything is moved, so a failure here leaves the original still at its path.
    auto defaults = serialize_settings(Config{}, SettingsRendering::File);
    if (!defaults)
        return fail(fmt::format("invalid settings in {} ({}), and defaults could not be "
                                "serialized: {}; the original was left untouched",
                                path.string(), problem, defaults.error()));
    // Passes on the exact text that failed to parse, so the recovery can tell whether the file it
    // moved is still the one judged invalid.
    auto moved = recover_invalid_file(path, *text, *defaults);
    if (!moved)
        return fail(
            fmt::format("invalid settings in {} ({}); {}", path.string(), problem, moved.error()));
    log::warn(log_target, "invalid {} ({}); exact source preserved as {} and defaults installed",
              path.string(), problem, moved->string());
    // No second read is needed: recovery succeeds only after publishing the rendering of this same
    // default record.
    return StartupSettings{Config{}, std::move(*moved)};
}

Result<Config, std::string> load_startup_settings(const fs::path &data_root) {
    return TRY(read_startup_settings(data_root)).config;
}

std::string settings_set_aside_notice(const fs::path &moved) {
    return fmt::format("Quillsong could not read its settings file, so it started with default "
                       "settings. The old file was kept at {}.",
                       moved.string());
}

// Parses the text separately from parse_settings_document and looks at a single root key, so a
// newer document is recognised even if this build cannot read the rest of it.
Result<void, std::string> check_config_version(const fs::path &path, std::string_view text) {
    // A document the reader cannot parse is refused by the full read after this check.
    if (!check_settings_nesting(text))
        return {};
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error &) {
        // toml::parse reports malformed text by throwing, which must not escape a function that
        // answers with a Result.
        return {};
    }
    const auto *version = root.get("config_version");
    if (version == nullptr || !version->is_integer())
        return {};
    // Compared as a signed 64-bit number. Narrowed to 32 bits first, 4294967297 would become 1 and
    // pass as an old version.
    const std::int64_t value = **version->as_integer();
    if (value > static_cast<std::int64_t>(current_config_version))
        return fail(newer_version_message(path, value));
    return {};
}

// The order matters: the version is judged first, the bounds are checked on the values as the file
// gave them, and migration runs last on an accepted record.
Result<Config, std::string> check_loaded_config(const fs::path &path, Config config) {
    if (config.config_version > current_config_version)
        return fail(newer_version_message(path, config.config_version));
    if (auto bounds = config.validate_bounds(); !bounds)
        return fail(fmt::format("settings at {} are outside supported safety bounds ({}); the "
                                "file was left byte-for-byte unchanged",
                                path.string(), bounds.error()));
    // The result of migrate only decides whether to log. The file keeps its old form, which is why
    // save_settings migrates its own copy of the disk record before comparing.
    if (config.migrate())
        log::info(log_target,
                  "migrated config from {} to v{} in memory; it will be persisted on the next "
                  "Settings save",
                  path.string(), current_config_version);
    return config;
}

// Moves first and verifies afterwards, because a change made between the first read and the rename
// would otherwise go unnoticed. After the rename the settings path is empty, so every later write
// to it is create-only and gives way to a file that appears meanwhile.
Result<fs::path, std::string> recover_invalid_file(const fs::path &path,
                                                   std::string_view bytes_read,
                                                   std::string_view default_bytes) {
    const auto parent = parent_of(path);
    if (!parent)
        return fail(fmt::format("settings path {} has no parent directory", path.string()));
    const auto name = file_name_of(path);
    if (!name)
        return fail(fmt::format("settings path {} has no file name", path.string()));

    const fs::path dir = TRY(reserve_recovery_directory(path, *parent, *name));
    const fs::path moved = dir / "contents";
    // The target lies in a directory just created beneath the same parent, so the rename does not
    // displace an earlier recovery. If it fails, the empty reservation is removed; that result is
    // ignored because the rename error is the one to report.
    if (auto renamed = sys::rename(path.string(), moved.string()); !renamed) {
        (void)sys::rmdir(dir.string());
        return fail(fmt::format("could not atomically move {} to its reserved recovery path {}: "
                                "{}; the source was left untouched",
                                path.string(), moved.string(), renamed.error()));
    }
    // The rename changed two directories, one losing a name and one gaining it, so each is flushed
    // before anything is published at the old path.
    full_fsync_path(*parent);
    full_fsync_path(dir);

    // Asks for one byte more than was first read, which exposes a grown file without reading it
    // all. If 100 bytes were read and the file now holds 5000, this returns 101 and the size alone
    // proves the mismatch.
    auto reread = read_file_prefix(moved, bytes_read.size() + 1);
    if (!reread) {
        // Without a verified copy nothing may replace the original, and the settings path must
        // not stay empty: the next start would silently install defaults. A moved relative
        // symbolic link no longer resolves from the recovery directory, which lands here too.
        const auto note = restore_moved_name(
            moved, path, "the moved file was restored to the source path",
            "the moved file remains only in recovery because restoring its name failed");
        return fail(fmt::format("could not verify the source moved from {} to {}: {}; defaults "
                                "were not installed and {}",
                                path.string(), moved.string(), reread.error(), note));
    }
    const std::string &moved_bytes = *reread;
    // Only a prefix of the file is in memory here, so writing it back would truncate the settings.
    // Linking the name back restores the complete file.
    if (moved_bytes.size() > bytes_read.size()) {
        const auto note = restore_moved_name(
            moved, path, "the complete moved file was also restored to the source path",
            "the complete moved file remains only in recovery because restoring its name failed");
        return fail(fmt::format("{} changed before it could be moved to {}; the moved bytes did "
                                "not match the version initially read (verification stopped "
                                "after {} bytes), so defaults were not installed and {}",
                                path.string(), moved.string(), bytes_read.size() + 1, note));
    }
    // Equal length and content prove that the set-aside file is the one found invalid, the
    // condition for installing defaults.
    if (moved_bytes == bytes_read) {
        auto published = write_atomic_new(path, default_bytes);
        if (published)
            return moved;
        std::string note;
        // Reached when defaults could not be published. The check comes first to describe a rival
        // file correctly; should one appear just after it, the create-only restore still does not
        // replace it. Even a successful restore ends in failure, since the defaults are not on
        // disk.
        if (exists_at(path)) {
            note = "the concurrently created source was preserved";
        } else if (auto restored = write_atomic_new(path, bytes_read); restored) {
            note = "the original invalid source was restored";
        } else {
            note = fmt::format(
                "the original remains available only in recovery because restoring it failed: {}",
                restored.error());
        }
        return fail(fmt::format("the invalid source was preserved at {}, but defaults could not "
                                "be published without overwriting {}: {}; {}",
                                moved.string(), path.string(), published.error(), note));
    }
    // Shared by the two remaining mismatch cases, where the moved file is no longer than the first
    // read but its bytes differ.
    const auto mismatch = [&](std::string_view note) {
        return fail(fmt::format("{} changed before it could be moved to {}; the moved bytes did "
                                "not match the version initially read, so defaults were not "
                                "installed and {}",
                                path.string(), moved.string(), note));
    };
    // A relative symbolic link can resolve to another file from the recovery directory. That
    // file's bytes must not land at the settings path: the link itself goes back.
    if (auto st = sys::lstat(moved.string()); st && S_ISLNK(st->st_mode))
        return mismatch(restore_moved_name(
            moved, path, "the moved link was also restored to the source path",
            "the moved link remains only in recovery because restoring its name failed"));
    std::string note;
    // The read stopped short of its limit, so moved_bytes is the whole file and can be written
    // back as a separate copy, leaving the recovery file in place.
    if (auto restored = write_atomic_new(path, moved_bytes); restored) {
        note = "the moved bytes were also restored to the source path";
    } else if (exists_at(path)) {
        note = fmt::format("a concurrent source already exists and was preserved ({})",
                           restored.error());
    } else {
        note = fmt::format("the moved bytes remain in recovery because restoring the source "
                           "failed: {}",
                           restored.error());
    }
    return mismatch(note);
}

namespace {

using SaveKind = SettingsSaveError::Kind;

SettingsSaveError save_error(SaveKind kind, std::string message) {
    return SettingsSaveError{kind, std::move(message)};
}

} // namespace

// Validates next before touching the disk, then takes the lock, re-reads the file, compares it
// with expected and replaces it. The lock keeps cooperating writers apart; the comparison catches
// earlier edits by programs that ignore the lock.
Result<void, SettingsSaveError> save_settings(const fs::path &path, const Config &expected,
                                              const Config &next,
                                              std::chrono::milliseconds lock_wait) {
    if (auto bounds = next.validate_bounds(); !bounds)
        return fail(
            save_error(SaveKind::Refused,
                       fmt::format("refusing to save settings outside supported safety bounds: {}",
                                   bounds.error())));
    // Fixed before the directory is created, so one budget covers both steps: with 5000 ms allowed
    // and 1200 ms spent on the directory, 3800 ms remain for the lock. A wait of zero is reported
    // as busy without trying the lock. The steady clock is unaffected by changes to the system
    // time.
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    const auto parent = parent_of(path);
    if (!parent)
        return fail(
            save_error(SaveKind::Io, fmt::format("settings path {} has no parent", path.string())));
    if (auto made = create_parent_directories(*parent); !made)
        return fail(save_error(SaveKind::Io, made.error()));
    // The whole wait went by before the lock could be tried (creating the directory stalled);
    // no other writer was seen holding it, so the message does not suggest trying again.
    if (std::chrono::steady_clock::now() >= deadline)
        return fail(save_error(
            SaveKind::Busy,
            std::string("settings write is busy: timed out waiting for settings write lock")));
    // The lock is on a separate file because a lock belongs to the opened file, not to its name;
    // if it were on the settings file, replacing that by rename would leave waiters holding a lock
    // on the old one. An existing lock file is simply opened.
    auto lock_file =
        sys::open((*parent / settings_lock_file_name).string(), O_RDWR | O_CREAT, 0666);
    if (!lock_file)
        return fail(
            save_error(SaveKind::Io, fmt::format("could not open the settings write lock: {}",
                                                 lock_file.error())));
    if (auto locked = lock_file_with_deadline(*lock_file, deadline, "settings write lock");
        !locked) {
        // Only running out of time is Busy, the kind a caller may retry; other locking errors are
        // Io.
        if (locked.error().kind() == IoErrorKind::TimedOut)
            return fail(
                save_error(SaveKind::Busy,
                           fmt::format("settings write is busy: {}; try again", locked.error())));
        return fail(save_error(
            SaveKind::Io, fmt::format("could not lock settings for writing: {}", locked.error())));
    }
    // Released on every path from here on, whatever happens.
    LockFileGuard guard(std::move(*lock_file));

    // Must happen after the lock is taken, or another writer could replace the file between this
    // read and the write. A file that has vanished is an error here, so a save does not recreate
    // it.
    auto text = read_text_file_limited(path, settings_size_limit);
    if (!text)
        return fail(save_error(SaveKind::Io,
                               fmt::format("could not re-read settings at {} before saving: {}; "
                                           "nothing was changed",
                                           path.string(), text.error())));
    if (auto version = check_config_version(path, *text); !version)
        return fail(save_error(SaveKind::ChangedElsewhere, version.error()));
    auto on_disk = parse_settings_document(*text);
    if (!on_disk)
        return fail(save_error(SaveKind::ChangedElsewhere,
                               fmt::format("settings at {} changed to an incompatible or invalid "
                                           "document ({}); nothing was overwritten",
                                           path.string(), on_disk.error())));
    if (on_disk->config_version > current_config_version)
        return fail(save_error(SaveKind::ChangedElsewhere,
                               newer_version_message(path, on_disk->config_version)));
    if (auto bounds = on_disk->validate_bounds(); !bounds)
        return fail(save_error(SaveKind::ChangedElsewhere,
                               fmt::format("settings at {} changed to a document outside "
                                           "supported safety bounds ({}); nothing was overwritten",
                                           path.string(), bounds.error())));
    // The expected record was migrated when it was loaded, while the file may still be in the old
    // form. Without this step the first save after loading an older file would look like an
    // outside change.
    on_disk->migrate();
    // Takes autostart out of the comparison: if the file says false and expected says true, the
    // disk copy becomes true and no difference is seen. The value written is still the one in
    // next.
    on_disk->autostart = expected.autostart;
    auto equal = settings_equal(*on_disk, expected);
    if (!equal)
        return fail(save_error(SaveKind::Refused, equal.error()));
    if (!*equal)
        return fail(save_error(SaveKind::ChangedElsewhere,
                               fmt::format("settings at {} changed outside this window; reload "
                                           "Settings and try again. The newer disk file was left "
                                           "untouched",
                                           path.string())));
    auto rendered = serialize_settings(next, SettingsRendering::File);
    if (!rendered)
        return fail(save_error(SaveKind::Refused, rendered.error()));
    // The same limit applies when reading, so a larger file would be written once and then refused
    // by the next load or save. Exactly 1048576 bytes is still accepted.
    if (rendered->size() > settings_size_limit)
        return fail(save_error(
            SaveKind::Refused,
            fmt::format("refusing to save settings larger than {} bytes", settings_size_limit)));
    // Unlike start-up, this replaces an existing file, which is allowed because the contents were
    // just matched against expected and the guard still holds the lock until the function returns.
    if (auto written = write_atomic(path, *rendered); !written)
        return fail(save_error(SaveKind::Io, written.error().display()));
    return {};
}

// Leaves the wait at its default, so the calling thread can block for up to five seconds on a held
// lock.
Result<void, SettingsSaveError> save_settings_in_root(const fs::path &data_root,
                                                      const Config &expected, const Config &next) {
    return save_settings(settings_path_in(data_root), expected, next);
}

// Compares rendered text, not fields, so a difference counts only if the comparison rendering
// shows it. A record that cannot be rendered gives an error and not "different", which
// save_settings reports as Refused.
Result<bool, std::string> settings_equal(const Config &a, const Config &b) {
    const auto left = TRY(serialize_settings(a, SettingsRendering::Comparison));
    const auto right = TRY(serialize_settings(b, SettingsRendering::Comparison));
    return left == right;
}

namespace settings_store_testing {

// Replaces the previous hook; passing an empty function removes it.
void set_before_create_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_create_hook = std::move(hook);
}

// Reserves nothing, so a recovery on another thread may take the value before the caller uses it.
std::uint64_t peek_recovery_counter() {
    return g_recovery_counter.load();
}

} // namespace settings_store_testing

} // namespace quillsong
