#pragma once

// Environment variables this process sets for itself alone. The programs it opens for the user
// (the browser, the file manager, the mail program) get the session's own values back.
//
// Thread contract: set_own_environment only before any other thread starts (setenv is not safe
// beside threads that read the environment); user_program_environment from any thread after.

#include <string>
#include <vector>

namespace quillsong {

// Sets name to value in this process and remembers what the session had (a value or none).
void set_own_environment(const std::string &name, const std::string &value);

// This process's environment as "NAME=value" entries, with every variable set through
// set_own_environment back as the session had it (left out when the session had none).
std::vector<std::string> user_program_environment();

// user_program_environment as posix_spawn takes it.
class UserProgramEnvironment {
public:
    UserProgramEnvironment();
    UserProgramEnvironment(const UserProgramEnvironment &) = delete;
    UserProgramEnvironment &operator=(const UserProgramEnvironment &) = delete;
    char **get() { return m_pointers.data(); }

private:
    std::vector<std::string> m_entries;
    std::vector<char *> m_pointers; // into m_entries, then a null pointer
};

} // namespace quillsong
