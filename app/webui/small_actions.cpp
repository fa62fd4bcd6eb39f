#include "app/webui/small_actions.h"

#include "core/log.h"
#include "core/own_environment.h"
#include "core/thread.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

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
    return std::move(written.error());
}

Result<void, std::string> SpawnOpener::open(std::string_view argument) {
    std::string program = m_program;
    std::string arg(argument);
    char *argv[] = {program.data(), arg.data(), nullptr};
    // The opened program is the user's: it gets the session's environment, not our own changes.
    UserProgramEnvironment environment;
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environment.get());
    if (spawned != 0)
        return fail(fmt::format("could not start {}: {}", program, std::strerror(spawned)));
    // The opener may live as long as the program it hands the argument to; its own thread waits
    // for it, so the caller never does.
    auto reaper = spawn_thread("quillsong-open-reaper", [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    if (!reaper) {
        // Without a thread the child is waited for here; an opener ends quickly in practice.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {};
    }
    reaper->detach();
    return {};
}

} // namespace quillsong::webui
