/*
 * Turns the source's answer about the front window into the record the reminder matches on, and
 * separately maps Linux window names to identifiers. A window passes through only with a positive
 * pid and a non-empty key. The name lookup is a plain table search that keeps no state.
 */
#include "platform/foreground.h"

#include "core/ascii.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quillsong {
namespace {

// Steps by decoded characters, so the cut never falls inside a multi-byte one: two characters of
// "aéb" are three bytes. A shorter text comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n)
        pos += unicode::decode(text, pos).length;
    return std::string(text.substr(0, pos));
}

} // namespace

std::optional<ForegroundApp> foreground_application(ForegroundSource &source) {
    auto window = source.front_window();
    if (!window || window->pid < 1)
        return std::nullopt;
    ForegroundApp app;
    app.pid = window->pid;
    app.name = window->name;
    // With no identifier and the name "Slack" the key is "slack".
    app.key = ascii::lower(window->identifier.empty() ? window->name : window->identifier);
    if (app.key.empty())
        return std::nullopt;
    app.window_title = first_characters(window->title, max_window_title_characters);
    return app;
}

std::optional<std::string_view> linux_application_identifier(std::string_view instance,
                                                             std::string_view window_class) {
    // Window classes (lower-cased) of the meeting applications and browsers the reminder knows,
    // and the identifiers its rules know them by.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> classes = {{
        {"zoom", "us.zoom.xos"},
        {"teams-for-linux", "com.microsoft.teams"},
        {"microsoft teams - preview", "com.microsoft.teams"},
        {"teams", "com.microsoft.teams"},
        {"slack", "com.tinyspeck.slackmacgap"},
        {"webex", "com.cisco.webexmeetingsapp"},
        {"ciscocollabhost", "com.cisco.webexmeetingsapp"},
        {"google-chrome", "com.google.chrome"},
        {"chromium", "com.google.chrome"},
        {"chromium-browser", "com.google.chrome"},
        {"brave-browser", "com.brave.browser"},
        {"microsoft-edge", "com.microsoft.edgemac"},
        {"firefox", "org.mozilla.firefox"},
        {"firefox-esr", "org.mozilla.firefox"},
        {"navigator", "org.mozilla.firefox"},
        {"vivaldi-stable", "vivaldi.exe"},
        {"arc", "company.thebrowser.browser"},
    }};
    // The class is tried first and wins when both names are known. Only whole names match, so
    // table entries must be lower case.
    for (std::string_view candidate : {window_class, instance}) {
        const std::string lower = ascii::lower(candidate);
        for (const auto &[name, identifier] : classes)
            if (lower == name)
                return identifier;
    }
    return std::nullopt;
}

} // namespace quillsong
