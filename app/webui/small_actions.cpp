#include "app/webui/small_actions.h"

#include "core/command.h"
#include "core/log.h"
#include "core/own_environment.h"

#include <fmt/format.h>

#include <cstring>

namespace quillsong::webui {

namespace {
constexpr std::string_view log_target = "quillsong_app::webui";
} // namespace

InfoTarget parse_info_target(std::string_view text) {
    if (text == "privacy")
        return InfoTarget::Privacy;
    if (text == "support")
        return InfoTarget::Support;
    return InfoTarget::Unknown;
}

bool open_https_url(Opener &opener, std::string_view url) {
    if (url.size() < 8 || !url.starts_with("https://")) {
        log::warn(log_target, "refusing to open a non-https URL: {}", url);
        return false;
    }
    return opener.open(url).has_value();
}

void open_support_mail(Opener &opener) {
    (void)opener.open(fmt::format("mailto:{}", support_mail_address));
}

void reveal_in_finder(Opener &opener, const std::filesystem::path &path) {
    if (auto opened = opener.open(path.string()); !opened)
        log::warn(log_target, "could not reveal {}: {}", path.string(), opened.error());
}

std::optional<std::string> copy_text_to_clipboard(ClipboardWriter &clipboard,
                                                  std::string_view text) {
    auto written = clipboard.write_text(text);
    if (written)
        return std::nullopt;
    return written.error().display();
}

QResult<void> SpawnOpener::open(std::string_view argument) {
    // The opened program is the user's: it gets the session's environment, not our own changes.
    const Command command{m_program, {std::string(argument)}, user_program_environment(), {}};
    auto pid = start_detached(command);
    if (!pid) {
        const IoError &error = pid.error();
        return fail(QuillsongError::other(fmt::format(
            "could not start {}: {}", m_program,
            error.os_error() != 0 ? std::strerror(error.os_error()) : error.display())));
    }
    // The opener may live as long as the program it hands the argument to; its own thread waits
    // for it, so the caller never does.
    reap_in_background(*pid);
    return {};
}

} // namespace quillsong::webui
