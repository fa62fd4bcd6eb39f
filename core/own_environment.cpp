/*
 * Keeps a process-wide list of the variables this process has overridden, each with its earlier
 * value, from which the environment for a user program is rebuilt.
 */
#include "core/own_environment.h"

#include <cstdlib>
#include <optional>
#include <string_view>

extern char **environ;

namespace quillsong {
namespace {

struct Override {
    std::string name;
    std::optional<std::string> session_value;
};

std::vector<Override> &overrides() {
    static std::vector<Override> list;
    return list;
}

} // namespace

void set_own_environment(const std::string &name, const std::string &value) {
    bool known = false;
    for (const Override &o : overrides())
        known = known || o.name == name;
    // Only the first change of a name saves the old value; on a second call getenv would return
    // the value this process set itself.
    if (!known) {
        const char *session = std::getenv(name.c_str());
        overrides().push_back({name, session ? std::optional<std::string>(session) : std::nullopt});
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> user_program_environment() {
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool ours = false;
        for (const Override &o : overrides())
            ours = ours || o.name == name;
        if (!ours)
            entries.emplace_back(text);
    }
    for (const Override &o : overrides())
        if (o.session_value)
            entries.push_back(o.name + "=" + *o.session_value);
    return entries;
}

// Pointers are taken once m_entries is complete, because a growing vector moves its strings, and a
// short string keeps its characters inside itself.
UserProgramEnvironment::UserProgramEnvironment() : m_entries(user_program_environment()) {
    for (std::string &entry : m_entries)
        m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
}

} // namespace quillsong
