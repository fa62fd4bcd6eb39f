#pragma once

// What the program's debug log says it gave its settings page, for the end-to-end scenarios,
// which cannot look into the page itself.

#include <regex>
#include <string>
#include <vector>

namespace quillsong::testing {

// The download progress the program gave its settings page, in order, as JSON ("null" once none
// runs).
inline std::vector<std::string> downloads_shown(const std::string &log) {
    static const std::regex record(R"(settings page shows download (\S+))");
    std::vector<std::string> shown;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), record);
         it != std::sregex_iterator(); ++it)
        shown.push_back((*it)[1]);
    return shown;
}

} // namespace quillsong::testing
