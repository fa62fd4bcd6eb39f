/*
 * Runs a helper program as a child process and drives it over two pipes, one request line at a
 * time. start() hands out an object only after the child has said "ready"; later methods send a
 * line and read the answer with read_line. Answers carry no request id, so each must be read
 * before the next request is sent. The destructor asks the child to quit, reaps it and closes the
 * pipes.
 */
#include "testing/text_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

namespace quillsong::testing {

std::string TextApp::program() {
    return QUILLSONG_TEXT_APP;
}

std::unique_ptr<TextApp> TextApp::start(std::vector<std::string> options, std::string *why) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end. The copies made on descriptors 0 and 1 lose the flag
    // and survive the exec.
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return nullptr;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), options.begin(), options.end());
    // These pointers lead into the strings of argv, so argv must be complete before they are taken
    // and outlive the spawn.
    std::vector<char *> args;
    for (auto &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::unique_ptr<TextApp> app(new TextApp);
    const int rc = posix_spawn(&app->m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here, or reading m_out would never report end of file after
    // the child exits.
    close(to_child[0]);
    close(from_child[1]);
    app->m_in = to_child[1];
    app->m_out = from_child[0];
    if (rc != 0) {
        // Keeps the destructor from waiting for a process that never started.
        app->m_pid = -1;
        if (why)
            *why = "could not start " + argv[0];
        return nullptr;
    }
    auto line = app->read_line();
    if (line != "ready") {
        if (why)
            *why = "the text app did not get ready; it said: " + line.value_or("(nothing)") +
                   app->m_buffer;
        return nullptr;
    }
    return app;
}

TextApp::~TextApp() {
    if (m_in >= 0) {
        send("quit");
        close(m_in);
    }
    // Polls up to 200 times, 10 ms apart, so about 2 seconds. A reaped child sets m_pid to -1, so
    // the kill below cannot hit an unrelated process that was given the same id.
    if (m_pid > 0) {
        // A program that does not end on "quit" within the deadline is killed.
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    if (m_out >= 0)
        close(m_out);
}

// A pipe may take only part of the data, so the loop goes on from the first unwritten byte.
bool TextApp::send(const std::string &line) {
    const std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(m_in, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One read can bring several lines or part of one. With "set\ntext 41\n" buffered, this returns
// "set" and leaves the rest for the next call; a partial line also stays buffered when the
// deadline passes.
std::optional<std::string> TextApp::read_line(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the remaining time decides.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool TextApp::focus(const std::string &widget) {
    return send("focus " + widget) && read_line() == "focused " + widget;
}

bool TextApp::set(const std::string &widget, const std::string &text) {
    // Hex keeps spaces and newlines in the text from breaking the line-based exchange.
    return send("set " + widget + " " + hex_encode(text)) && read_line() == "set";
}

std::optional<std::string> TextApp::get(const std::string &widget) {
    if (!send("get " + widget))
        return std::nullopt;
    auto line = read_line();
    if (!line || line->rfind("text ", 0) != 0)
        return std::nullopt;
    return hex_decode(line->substr(5));
}

std::optional<TextApp::Change> TextApp::last_change(const std::string &widget) {
    if (!send("last-change " + widget))
        return std::nullopt;
    auto line = read_line();
    if (!line || line->rfind("changed ", 0) != 0)
        return std::nullopt;
    // For "changed 1500 6869" the time starts at 8 and the space is at 12, so the time is 1500 ns
    // and the text is what "6869" decodes to.
    const auto space = line->find(' ', 8);
    if (space == std::string::npos)
        return std::nullopt;
    // The program reads the monotonic clock, which is the steady clock's.
    const std::chrono::nanoseconds at{std::stoll(line->substr(8, space - 8))};
    return Change{hex_decode(line->substr(space + 1)), std::chrono::steady_clock::time_point(at)};
}

bool TextApp::select(const std::string &widget) {
    return send("select " + widget) && read_line() == "selected";
}

bool TextApp::copy_image() {
    return send("copy-image") && read_line() == "copied image";
}

// Returns the last text read, matching or not, so the caller compares it and can show what was
// there instead. A failed get counts as empty text.
std::string TextApp::wait_for_text(const std::string &widget, const std::string &expected,
                                   std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string last;
    for (;;) {
        last = get(widget).value_or("");
        if (last == expected || std::chrono::steady_clock::now() > until)
            return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace quillsong::testing
