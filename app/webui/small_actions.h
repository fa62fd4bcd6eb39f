#pragma once

// Short operations behind single page messages: the information links, the clipboard copy of a
// page text, and handing a web address, the support mail address or the data folder to the
// desktop's opener.
//
// Thread contract: callable from any thread; none blocks beyond starting a program (the opener)
// or the clipboard writer's own deadline. Log target "quillsong_app::webui".

#include "app/webui/page_ports.h"
#include "core/guarded.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillsong::webui {

inline constexpr std::string_view privacy_policy_url = "https://quillsong.app/privacy";
inline constexpr std::string_view support_mail_address = "support@quillsong.app";
inline constexpr std::string_view desktop_opener = "/usr/bin/xdg-open";

enum class InfoTarget { Privacy, Support, Unknown };

// "privacy" and "support", compared whole and case-sensitively.
InfoTarget parse_info_target(std::string_view text);

// Opens url when it begins with "https://" (lower case); anything else is refused with a warning.
// True when the opener started.
bool open_https_url(Opener &opener, std::string_view url);
// Opens "mailto:" and the support address; a failure to start is ignored.
void open_support_mail(Opener &opener);
// Shows the folder in the file manager; a failure is logged.
void reveal_in_finder(Opener &opener, const std::filesystem::path &path);

// Nothing on success, else the error text.
std::optional<std::string> copy_text_to_clipboard(ClipboardWriter &clipboard,
                                                  std::string_view text);

// The desktop's opener as a child process: started directly (no shell) with the standard
// streams inherited, on a thread of its own that then waits for it, so the caller never forks or
// waits and no opened program is left behind as a zombie. One opener runs per argument at a time
// (the pages can name only a few): a request while the same one runs is dropped and logged, so a
// page cannot make the host start processes without bound. A program that cannot be started is
// logged by that thread.
class SpawnOpener final : public Opener {
public:
    explicit SpawnOpener(std::string program = std::string(desktop_opener))
        : m_program(std::move(program)) {}

    QResult<void> open(std::string_view argument) override;
    // Whether no opener runs: every program this one started has ended and been reaped.
    bool idle() const;

private:
    std::string m_program;
    // The arguments whose opener runs; shared with the threads, which may outlive this object.
    std::shared_ptr<Guarded<std::set<std::string>>> m_running =
        std::make_shared<Guarded<std::set<std::string>>>();
};

} // namespace quillsong::webui
