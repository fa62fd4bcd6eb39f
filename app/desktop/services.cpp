/*
 * Filters text selected elsewhere and passes what remains to a callback that can be set once.
 * Refusals come back as a sentence for the user, while text that is ignored and text that is
 * delivered both return nothing.
 */
#include "app/desktop/services.h"

#include "core/log.h"
#include "core/unicode.h"
#include "core/utf8.h"

#include <utility>

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::desktop";

} // namespace

bool ServicesIntake::set_callback(Callback callback) {
    bool set = false;
    // Later calls skip the lambda, so set stays false and their callback is dropped.
    std::call_once(m_callback_set, [&] {
        m_callback = std::move(callback);
        set = true;
    });
    return set;
}

std::optional<std::string> ServicesIntake::offer(std::optional<std::string_view> text,
                                                 bool bytes_readable) {
    if (!text)
        return std::nullopt;
    // Counts raw bytes before decoding and trimming: 16384 pass, 16385 are refused even if most
    // are blanks.
    if (text->size() > services_text_limit)
        return "The selected text is too large for a Quillsong dictionary entry.";
    if (text->empty())
        return std::nullopt;
    if (!bytes_readable)
        return "The selected text could not be read as UTF-8.";
    const std::string decoded = utf8::lossy(*text);
    const std::string_view trimmed = unicode::trim(decoded);
    if (trimmed.empty() || !m_callback)
        return std::nullopt;
    // trimmed points into the local decoded, so the callback gets its own string.
    m_callback(std::string(trimmed));
    return std::nullopt;
}

void ServicesIntake::register_provider() {
    if (std::exchange(m_registered, true)) {
        log::warn(log_target, "services: could not declare the provider class");
        return;
    }
    log::info(log_target, "services: this desktop has no Services menu; the dictionary provider is "
                          "not registered");
}

} // namespace quillsong
