/*
 * Turns start at login on or off by writing or removing a desktop entry in the user's autostart
 * directory, and checks whether the present entry starts the running program. Writing quotes and
 * escapes the executable's path into the Exec value; checking undoes the same two layers in
 * reverse order, so the two sides must change together. A change gathers what it needs first,
 * unloads the backend if it was loaded, changes the file and, when enabling, loads the backend
 * again. If a step after the unload fails, the earlier state is put back as far as possible, and
 * the returned message also tells when that failed.
 */
#include "app/desktop/autostart.h"

#include "app/app_identity.h"
#include "app/paths.h"
#include "core/safe_file.h"
#include "core/sys.h"
#include "core/unicode.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <utility>

namespace quillsong {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view also_failed = "; restoring the autostart state also failed: ";

// Inserts exec_value as it is, so it must come from desktop_exec_value: a raw newline in it would
// end the Exec line and start another key.
std::string entry_contents(std::string_view exec_value) {
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name={}\n"
                       "Comment=Push-to-talk dictation\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       app_name, exec_value);
}

// The general escapes of a string value: \s \n \t \r \\.
std::string unescape_string_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as an ordinary
        // character.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (const char next = value[++i]) {
        case 's':
            out.push_back(' ');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            // An unknown escape keeps its backslash, so \$ passes through whole and
            // first_exec_argument can then undo the quoting.
            out.push_back('\\');
            out.push_back(next);
        }
    }
    return out;
}

// The first argument of an Exec value (after the string escapes), unquoted, with "%%" read as
// a literal percent sign.
std::string first_exec_argument(std::string_view exec) {
    std::string argument;
    std::size_t i = 0;
    if (!exec.empty() && exec[0] == '"') {
        for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            // Inside quotes a backslash stands for the character after it, so \" adds a quote
            // instead of ending the argument.
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            argument.push_back(exec[i]);
        }
    } else {
        // Without a space, find gives npos and substr takes the whole value.
        argument = std::string(exec.substr(0, exec.find(' ')));
    }
    std::string out;
    for (i = 0; i < argument.size(); ++i) {
        out.push_back(argument[i]);
        // Skips the second sign of a pair, so a%%b becomes a%b; a lone percent sign stays.
        if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%')
            ++i;
    }
    return out;
}

std::string_view trim_ascii_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A missing file counts as removed, so turning the setting off twice succeeds.
Result<void, std::string> remove_entry(const fs::path &path) {
    auto removed = sys::unlink(path.string());
    if (!removed && removed.error().kind() != IoErrorKind::NotFound)
        return fail(removed.error().display());
    return {};
}

} // namespace

// Builds the quoted Exec value for a path, or fails where no entry could carry it. The result is
// escaped twice, once for the quoting and once for the string value: /opt/a$b becomes
// "/opt/a\\$b", which unescape_string_value reads as "/opt/a\$b" and first_exec_argument as
// /opt/a$b.
Result<std::string, std::string> desktop_exec_value(std::string_view path) {
    if (!utf8::is_valid(path))
        return fail(fmt::format("the path {} is not UTF-8, which a desktop entry cannot hold",
                                utf8::debug_quoted(path)));
    std::string quoted = "\"";
    for (const char c : path) {
        // Where char is signed, the bytes of non-ASCII letters are negative and would count as
        // control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return fail(fmt::format("the path {} holds a control character, which a desktop "
                                    "entry cannot hold",
                                    utf8::debug_quoted(path)));
        switch (c) {
        case '"':
        case '`':
        case '$':
            quoted += "\\\\";
            quoted.push_back(c);
            break;
        case '\\':
            // Escaped for the quoting (\\), and each backslash again for the string value.
            quoted += "\\\\\\\\";
            break;
        case '%':
            // "%%" is the entry format's escape, but desktops expand field codes inside quoted
            // arguments differently and some refuse the entry: the setting would show "on" for
            // an entry that never starts anything.
            return fail(fmt::format("the path {} holds a percent sign, which desktops do not "
                                    "accept in an autostart entry's command",
                                    utf8::debug_quoted(path)));
        default:
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

// Returns the program the entry would start, or nothing if the entry is disabled or has no Exec
// key in its main group. If Exec is repeated, the last one counts.
std::optional<std::string> autostart_program(std::string_view entry) {
    bool in_main_group = false;
    std::optional<std::string> exec;
    bool disabled = false;
    while (!entry.empty()) {
        const std::size_t end = entry.find('\n');
        std::string_view line = entry.substr(0, end);
        entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
        line = trim_ascii_blanks(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Keys in other groups, such as desktop actions, may have their own Exec and must not
            // be taken for the main one.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos)
            continue;
        const std::string_view key = trim_ascii_blanks(line.substr(0, equals));
        const std::string_view value = trim_ascii_blanks(line.substr(equals + 1));
        if (key == "Exec")
            exec = first_exec_argument(unescape_string_value(value));
        else if ((key == "Hidden" && value == "true") ||
                 (key == "X-GNOME-Autostart-enabled" && value == "false"))
            disabled = true;
    }
    // Decided after the whole entry is read, because a disabling key may come before or after
    // Exec.
    if (disabled)
        return std::nullopt;
    return exec;
}

std::optional<fs::path> default_autostart_entry_path() {
    const std::string file = fmt::format("{}.desktop", application_id);
    // A relative or empty XDG_CONFIG_HOME is ignored and the home directory is used instead.
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg) / "autostart" / file;
    if (auto home = home_directory())
        return *home / ".config" / "autostart" / file;
    return std::nullopt;
}

// Fills in whichever of the two options is unset, as the other methods call both without checking.
XdgLaunchAtLogin::XdgLaunchAtLogin(Options options) : m_options(std::move(options)) {
    if (!m_options.executable)
        m_options.executable = [] { return sys::executable_path(); };
    if (!m_options.backend)
        m_options.backend = std::make_shared<XdgSessionBackend>();
}

Result<fs::path, std::string> XdgLaunchAtLogin::entry_path() const {
    if (!m_options.entry_path.empty())
        return m_options.entry_path;
    if (auto path = default_autostart_entry_path())
        return *path;
    return fail(std::string("the system returned no absolute home directory"));
}

QResult<void> XdgLaunchAtLogin::set(bool enabled) {
    if (auto changed = change(enabled); !changed)
        return fail(QuillsongError::other(std::move(changed.error())));
    return {};
}

// The order matters: whatever can fail without touching the entry or the backend's state comes
// before the unload, so those failures need no undoing.
Result<void, std::string> XdgLaunchAtLogin::change(bool enabled) {
    AutostartBackend &backend = *m_options.backend;
    const fs::path path = TRY(entry_path());
    const bool was_loaded = backend.is_loaded();

    // The old contents, kept for restore. Empty means there was no file; any other read error
    // stops the change while the old entry is still in place.
    std::optional<std::string> copy;
    if (auto read = read_file_limited(path, autostart_entry_read_limit))
        copy = std::move(*read);
    else if (read.error().kind() != IoErrorKind::NotFound)
        return fail(fmt::format("read existing autostart entry: {}", read.error()));

    std::string contents;
    if (enabled) {
        const fs::path exe = m_options.executable();
        if (exe.empty())
            return fail(std::string("current executable: the system did not report the running "
                                    "program's path"));
        auto exec = desktop_exec_value(exe.native());
        if (!exec)
            return fail(fmt::format("current executable: {}", exec.error()));
        contents = entry_contents(*exec);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(
                fmt::format("create autostart directory: {}", IoError::from_errno(ec.value())));
    }

    if (was_loaded) {
        if (auto unloaded = backend.unload(); !unloaded)
            return fail(fmt::format("unload autostart entry: {}", unloaded.error()));
    }
    // Puts the loaded state back after a failed file change; the message says how that went.
    const auto with_reload = [&](std::string error) {
        if (!was_loaded)
            return error;
        if (auto reloaded = backend.load(); !reloaded)
            return fmt::format("{}{}{}", error, also_failed, reloaded.error());
        return error;
    };

    if (!enabled) {
        if (auto removed = remove_entry(path); !removed)
            return fail(with_reload(fmt::format("remove autostart entry: {}", removed.error())));
        return {};
    }
    if (auto written = write_atomic(path, contents); !written)
        return fail(
            with_reload(fmt::format("write autostart entry atomically: {}", written.error())));
    // The new file is already in place here, so a failed load has to undo the file as well as the
    // loaded state.
    auto loaded = backend.load();
    if (loaded)
        return {};
    const std::string load_error = fmt::format("load autostart entry: {}", loaded.error());
    if (auto restored = restore(path, copy, was_loaded); !restored)
        return fail(fmt::format("{}; restoring the previous autostart entry also failed: {}",
                                load_error, restored.error()));
    return fail(load_error);
}

// Undoes a written entry whose load failed: puts the old contents back and reloads them only if
// they were loaded before, or removes the new file if there was none.
Result<void, std::string> XdgLaunchAtLogin::restore(const fs::path &path,
                                                    const std::optional<std::string> &copy,
                                                    bool was_loaded) {
    AutostartBackend &backend = *m_options.backend;
    if (copy) {
        if (auto written = write_atomic(path, *copy); !written)
            return fail(fmt::format("restore autostart entry file: {}", written.error()));
        if (!was_loaded)
            return {};
        if (auto loaded = backend.load(); !loaded)
            return fail(fmt::format("load autostart entry: {}", loaded.error()));
        return {};
    }
    if (auto removed = remove_entry(path); !removed)
        return fail(fmt::format("remove replacement autostart entry: {}", removed.error()));
    // The backend was loaded without a file, so there is nothing to load again and the caller has
    // to be told.
    if (was_loaded)
        return fail(std::string("the previously loaded autostart entry had no file to restore"));
    return {};
}

// Looks only at the file, not at the backend. A missing, unreadable or disabled entry gives false,
// and so does one that starts another program, such as a copy of this one at a different path.
bool XdgLaunchAtLogin::matches_current_exe() {
    auto path = entry_path();
    const fs::path exe = m_options.executable();
    if (!path || exe.empty())
        return false;
    auto contents = read_file_limited(*path, autostart_entry_read_limit);
    if (!contents)
        return false;
    const auto program = autostart_program(*contents);
    if (!program)
        return false;
    return unicode::trim(utf8::lossy(*program)) == utf8::lossy(exe.native());
}

} // namespace quillsong
