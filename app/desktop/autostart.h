#pragma once

// Launch at login as an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/{application id}.desktop"
// (or "~/.config/autostart/..."), whose Exec line starts the running executable.
//
// Every change is a transaction over the entry file and the session's "loaded" state (which
// AutostartBackend reports and changes): when a step fails, the previous file and loaded state
// are put back, and the error says what failed and whether putting back failed too. An XDG
// session reads the file at login and keeps no loaded state, so its backend reports "not loaded"
// and loads and unloads successfully; the other branches are there for a session that does.
//
// Thread contract: called from the settings-save worker and the data-removal path, one call at
// a time (serialised by the callers). Holds no lock of its own.

#include "app/desktop/launch_at_login.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::uint64_t autostart_entry_read_limit = 1048576;

// The session's record of the entry.
class AutostartBackend {
public:
    virtual ~AutostartBackend() = default;
    virtual bool is_loaded() = 0;
    virtual Result<void, std::string> unload() = 0;
    virtual Result<void, std::string> load() = 0;
};

// An XDG session: the file is the whole state.
class XdgSessionBackend final : public AutostartBackend {
public:
    bool is_loaded() override { return false; }
    Result<void, std::string> unload() override { return {}; }
    Result<void, std::string> load() override { return {}; }
};

// The Exec value that starts path with no arguments, quoted and escaped by the Desktop Entry
// rules. Refuses a path that a desktop entry cannot hold (not UTF-8, control characters).
Result<std::string, std::string> desktop_exec_value(std::string_view path);

// The program path of an entry's Exec line, unescaped; nothing when the entry has none, or is
// hidden or disabled.
std::optional<std::string> autostart_program(std::string_view entry);

class XdgLaunchAtLogin final : public LaunchAtLogin {
public:
    struct Options {
        // "$XDG_CONFIG_HOME/autostart/{id}.desktop" when empty.
        std::filesystem::path entry_path;
        // The running executable; sys::executable_path when empty.
        std::function<std::filesystem::path()> executable;
        // An XdgSessionBackend when empty.
        std::shared_ptr<AutostartBackend> backend;
    };

    XdgLaunchAtLogin() : XdgLaunchAtLogin(Options{}) {}
    explicit XdgLaunchAtLogin(Options options);

    QResult<void> set(bool enabled) override;
    bool matches_current_exe() override;

private:
    Result<void, std::string> change(bool enabled);
    Result<std::filesystem::path, std::string> entry_path() const;
    Result<void, std::string> restore(const std::filesystem::path &path,
                                      const std::optional<std::string> &copy, bool was_loaded);

    Options m_options;
};

// "$XDG_CONFIG_HOME/autostart/{id}.desktop", "~/.config/autostart/{id}.desktop" when that
// variable is not absolute; nothing when neither is known.
std::optional<std::filesystem::path> default_autostart_entry_path();

} // namespace quillsong
