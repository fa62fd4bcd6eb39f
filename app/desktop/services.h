#pragma once

// The "add to dictionary" intake for text selected in another application. The selected text is
// checked (size before trimming, UTF-8), trimmed of white space and handed to the callback that
// start-up sets, which makes it the pending dictionary entry the main page opens. The desktop has
// no Services menu to offer the entry in, so registration only logs that; the intake's checks
// stay the same for any way the text arrives.
//
// Thread contract: set_callback once at start-up, before the first offer; offer and
// register_provider on the main thread. Log target "quillsong_app::desktop".

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr std::size_t services_text_limit = 16384;

class ServicesIntake {
public:
    using Callback = std::function<void(std::string text)>;

    // Sets the callback; a second call leaves the first in place and returns false.
    bool set_callback(Callback callback);

    // Takes selected text: nothing when none was offered, bytes_readable false when its bytes
    // could not be obtained. Returns the sentence to show the user when the text is refused;
    // empty or blank text is ignored silently, and text offered before a callback is set is
    // dropped.
    std::optional<std::string> offer(std::optional<std::string_view> text,
                                     bool bytes_readable = true);

    // Logs that the desktop has no Services menu; a second registration logs that the provider
    // could not be declared.
    void register_provider();

private:
    std::once_flag m_callback_set;
    Callback m_callback;
    bool m_registered = false;
};

} // namespace quillsong
