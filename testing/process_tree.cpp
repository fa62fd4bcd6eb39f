/*
 * Walks /proc depth first to collect the processes below a given one, and reads a process's short
 * name; a process that has gone gives an empty result.
 */
#include "testing/process_tree.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace quillsong::testing {

std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code error;
    // A process that ends meanwhile is left out.
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
         !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
        std::ifstream children(task->path() / "children");
        for (pid_t child = 0; children >> child;) {
            found.push_back(child);
            // A child goes in before its own descendants: if 10 started 11 then 12, and 11 started
            // 13, the result is 11, 13, 12.
            for (pid_t below : descendants(child))
                found.push_back(below);
        }
    }
    return found;
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace quillsong::testing
