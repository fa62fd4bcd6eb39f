/*
 * Carries out small page requests through two interfaces, Opener and ClipboardWriter, and turns
 * their results into a bool, an error text or a log line. SpawnOpener is the Opener that starts a
 * real program: open claims the argument in a shared set, a detached thread runs and waits for the
 * program, and the claim is released when that ends.
 */
#include "app/webui/small_actions.h"

#include "core/command.h"
#include "core/log.h"
#include "core/own_environment.h"
#include "core/thread.h"

#include <fmt/format.h>

#include <cstring>

namespace quillsong::webui {

namespace {
constexpr std::string_view log_target = "quillsong_app::webui";
constexpr std::string_view opener_thread_name = "quillsong-opener";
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
    // True means the opener accepted the request, not that a page appeared. With SpawnOpener,
    // repeating a URL that is still being opened gives false.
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
    std::string claimed(argument);
    // Testing and claiming happen in one insert under the lock, so of two simultaneous calls with
    // the same argument only one gets true from second.
    if (!m_running->with_lock(
            [&](std::set<std::string> &running) { return running.insert(claimed).second; })) {
        log::warn(log_target, "an opener for {} is still running; the request was dropped",
                  claimed);
        return fail(QuillsongError::message(fmt::format("{} is still being opened", claimed)));
    }
    // Holds its own reference to the set, since the detached thread may finish after this object
    // is gone.
    const auto release = [running = m_running](const std::string &done) {
        running->with_lock([&](std::set<std::string> &all) { all.erase(done); });
    };
    auto thread =
        spawn_thread(std::string(opener_thread_name), [program = m_program, claimed, release] {
            // The opened program is the user's: it gets the session's environment, not our own
            // changes.
            const Command command{program, {claimed}, user_program_environment(), {}};
            if (auto pid = start_detached(command))
                wait_for_child(*pid);
            else
                log::warn(log_target, "could not start {}: {}", program,
                          pid.error().os_error() != 0 ? std::strerror(pid.error().os_error())
                                                      : pid.error().display());
            // Released only after the wait, and also when the program failed to start, so idle
            // does not turn true before the child is reaped.
            release(claimed);
        });
    // No thread will run to release the claim, so it is given back here; otherwise this argument
    // would be refused from then on.
    if (!thread) {
        release(claimed);
        return fail(QuillsongError::other(
            fmt::format("could not start {}: {}", m_program, thread.error().display())));
    }
    thread->detach();
    // Success covers the thread only: a program that then fails to start shows up in the log, not
    // in this result.
    return {};
}

bool SpawnOpener::idle() const {
    return m_running->with_lock(
        [](const std::set<std::string> &running) { return running.empty(); });
}

} // namespace quillsong::webui
