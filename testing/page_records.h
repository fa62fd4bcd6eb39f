#pragma once

// What the program's debug log says it gave its settings page, for the end-to-end scenarios,
// which cannot look into the page itself.

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::testing {

namespace page_records_detail {

// The first group of every match of pattern in the log, in order.
inline std::vector<std::string> records(const std::string &log, const std::regex &pattern) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern);
         it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

} // namespace page_records_detail

// The download progress the program gave its settings page, in order, as JSON ("null" once none
// runs).
inline std::vector<std::string> downloads_shown(const std::string &log) {
    static const std::regex record(R"(settings page shows download (\S+))");
    return page_records_detail::records(log, record);
}

// Whether the page was shown the download labelled label part way through (more than nothing,
// less than all).
inline bool download_shown_partway(const std::string &log, std::string_view label) {
    const std::regex partway(R"(.*"label":")" + std::string(label) + R"(".*"pct":([0-9.]+).*)");
    for (const auto &shown : downloads_shown(log)) {
        std::smatch match;
        if (!std::regex_match(shown, match, partway))
            continue;
        if (const double percent = std::stod(match[1]); percent > 0 && percent < 100)
            return true;
    }
    return false;
}

// The update versions the page was offered, in order, as JSON strings ("none" once there is no
// offer).
inline std::vector<std::string> update_offers_shown(const std::string &log) {
    static const std::regex record(R"(settings page shows update offer (\S+))");
    return page_records_detail::records(log, record);
}

struct UpdateResultShown {
    bool ok = false;
    std::string message;
};

// What the page was told of each update that was tried, in order.
inline std::vector<UpdateResultShown> update_results_shown(const std::string &log) {
    static const std::regex record(R"(settings page shows update result (true|false) ([^\n]*))");
    std::vector<UpdateResultShown> shown;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), record);
         it != std::sregex_iterator(); ++it)
        shown.push_back({(*it)[1] == "true", (*it)[2]});
    return shown;
}

inline constexpr std::string_view meetings_record = "meetings page shows ";

// What the meetings panel was given, in order: each an object with "active", "phase",
// "meetings" ([{"id","status"}] in list order), "search" (the ids found), "detail" ({"id",
// "status","speakers","lines"} or null), "notice" and "error".
inline std::vector<nlohmann::json> meetings_shown(const std::string &log) {
    static const std::regex record(std::string(meetings_record) + "([^\n]*)");
    std::vector<nlohmann::json> shown;
    for (const auto &text : page_records_detail::records(log, record))
        shown.push_back(nlohmann::json::parse(text, nullptr, false));
    return shown;
}

// The last of them, found from the end of a log that may be long; null before any, and while the
// last is still being written.
inline nlohmann::json last_meetings_shown(const std::string &log) {
    const auto at = log.rfind(meetings_record);
    if (at == std::string::npos)
        return nullptr;
    const auto start = at + meetings_record.size();
    auto shown =
        nlohmann::json::parse(log.substr(start, log.find('\n', start) - start), nullptr, false);
    return shown.is_discarded() ? nlohmann::json() : shown;
}

} // namespace quillsong::testing
