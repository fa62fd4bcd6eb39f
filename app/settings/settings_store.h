#pragma once

// The settings file "quillsong.toml" in the data root: loaded once at start-up and replaced on
// every accepted save.
//
// A file this program cannot use is never overwritten: a newer file stops start-up unchanged; an
// invalid one is moved into a recovery directory beside it, verified, and only then replaced by
// defaults (when anything fails, the bytes are put back). A missing file is created create-only,
// so two starting processes cannot overwrite each other. A save happens under a lock file and
// only when the file still holds what this process last loaded or wrote.
//
// Every failure is a message text, shown or logged unchanged by the caller; a save's failure also
// says what kind it is. Functions may be
// called from any thread and any process; saves serialise on the lock file. Log target
// "quillsong_app".

#include "core/config.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::string_view settings_file_name = "quillsong.toml";
inline constexpr std::string_view settings_lock_file_name = ".quillsong-config-write.lock";
inline constexpr std::uint64_t settings_size_limit = 1048576;
inline constexpr std::chrono::milliseconds settings_lock_wait{5000};

std::filesystem::path settings_path_in(const std::filesystem::path &data_root);

// The record to run with, and where an invalid file was set aside when defaults replaced it.
struct StartupSettings {
    Config config;
    std::optional<std::filesystem::path> set_aside;
};

// The record to run with: the file's (migrated in memory), defaults written create-only when the
// file is missing, or defaults after moving an invalid file into recovery.
Result<StartupSettings, std::string> read_startup_settings(const std::filesystem::path &data_root);
// The same, for callers that need only the record.
Result<Config, std::string> load_startup_settings(const std::filesystem::path &data_root);

// What the main page says, once, after an invalid settings file was set aside at moved.
std::string settings_set_aside_notice(const std::filesystem::path &moved);

// Refuses a document whose root "config_version" is an integer above the current version. Text
// that is not well-formed TOML passes: the record reader reports it.
Result<void, std::string> check_config_version(const std::filesystem::path &path,
                                               std::string_view text);

// Refuses a newer or out-of-bounds record (the file stays unchanged); migrates in memory.
Result<Config, std::string> check_loaded_config(const std::filesystem::path &path, Config config);

// Moves the invalid file at path into a new directory beside it named
// "{name}.invalid-{ns}-{pid}-{counter}" (as "contents"), checks that the moved bytes are exactly
// the bytes read, then publishes defaults create-only. Returns the moved file's path. When any
// step fails, defaults are not installed and the original is put back where possible; the
// message says where the bytes are. Recovery directories are never removed.
Result<std::filesystem::path, std::string> recover_invalid_file(const std::filesystem::path &path,
                                                                std::string_view bytes_read,
                                                                std::string_view default_bytes);

// Why a save did not happen, for callers that act on the difference: a busy lock is worth
// another try, a file changed elsewhere needs the settings reloaded first.
struct SettingsSaveError {
    enum class Kind {
        // The settings to save are refused (out of bounds, too large); nothing was touched.
        Refused,
        // Another writer held the lock file past the wait.
        Busy,
        // The file no longer holds what this process last loaded or wrote (changed, newer,
        // invalid); it was left untouched.
        ChangedElsewhere,
        // The file, its directory or its lock could not be read, created or written.
        Io,
    };
    Kind kind;
    std::string message;

    const std::string &display() const { return message; }
};

// Writes next when the file on disk still equals expected (ignoring autostart, which the system
// state decides). Blocks up to lock_wait for the lock file.
Result<void, SettingsSaveError>
save_settings(const std::filesystem::path &path, const Config &expected, const Config &next,
              std::chrono::milliseconds lock_wait = settings_lock_wait);
Result<void, SettingsSaveError> save_settings_in_root(const std::filesystem::path &data_root,
                                                      const Config &expected, const Config &next);

// Whether two records have the same comparison rendering.
Result<bool, std::string> settings_equal(const Config &a, const Config &b);

namespace settings_store_testing {
// Runs between finding the settings file missing and creating it, to stage a concurrent writer.
void set_before_create_hook(std::function<void()> hook);
// The next value of the process-wide recovery counter, without taking it.
std::uint64_t peek_recovery_counter();
} // namespace settings_store_testing

} // namespace quillsong
