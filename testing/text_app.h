#pragma once

// Drives the GTK3 test program (testing/entry/quillsong_text_app.cpp) from a test: starts it on
// the rig's display, waits for it to be ready, and sends it commands. Every wait has a generous
// deadline and fails the call (nothing, or false) instead of hanging.

#include "testing/hex_text.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

class TextApp {
public:
    static constexpr std::chrono::seconds default_deadline{20};

    // Starts the program with these options ("--focus", "password", ...) and waits for
    // "ready"; nothing when it did not get ready in time (its output so far is in why).
    static std::unique_ptr<TextApp> start(std::vector<std::string> options = {},
                                          std::string *why = nullptr);
    ~TextApp();
    TextApp(const TextApp &) = delete;
    TextApp &operator=(const TextApp &) = delete;

    pid_t pid() const { return m_pid; }
    bool focus(const std::string &widget);
    bool set(const std::string &widget, const std::string &text);
    std::optional<std::string> get(const std::string &widget);
    // The widget's text and when it last changed (the epoch of the steady clock when never).
    struct Change {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Change> last_change(const std::string &widget);
    bool select(const std::string &widget);
    // Puts a picture on the clipboard (see the program's copy-image command).
    bool copy_image();
    // Polls get(widget) until it equals expected; the last text read either way.
    std::string wait_for_text(const std::string &widget, const std::string &expected,
                              std::chrono::milliseconds deadline = default_deadline);

    // The path of the program.
    static std::string program();

private:
    TextApp() = default;
    bool send(const std::string &line);
    std::optional<std::string> read_line(std::chrono::milliseconds deadline = default_deadline);

    pid_t m_pid = -1;
    int m_in = -1;  // the program's standard input
    int m_out = -1; // its standard output
    std::string m_buffer;
};

} // namespace quillsong::testing
