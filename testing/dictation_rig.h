#pragma once

// The real program on the rigs, used the way a person uses it: its data in a temporary home, its
// speech model fetched from a local HTTPS server, the talk key pressed and released through
// XTest on the rig's display, speech played into the rig's microphone, and the dictated text
// read back from a GTK3 entry through AT-SPI. The program is the end-to-end build of the
// executable, whose model server address, trusted authority and manifest point at this rig.
//
// Rig use: the display (focus, key presses), the rig's default microphone (the "micfeed" sink
// whose monitor it is) and the build's fixed server port; a test holds them for its duration.
// Thread contract: one test thread.

#include "core/config.h"
#include "core/result.h"
#include "testing/https_test_server.h"
#include "testing/program_process.h"
#include "testing/temp_dir.h"
#include "testing/text_app.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::testing {

// What the end-to-end build of the program was built against.
struct DictationBuild {
    std::string program;
    // Where the program reads the authority it trusts for model downloads.
    std::filesystem::path ca_file;
    int model_port = 0;
    // model.int8.onnx and tokens.txt, listed with their digests in the program's manifest.
    std::filesystem::path model_dir;
};

// The X11 key code of F13 on the rig's keyboard.
inline constexpr unsigned talk_key_code = 191;
// The program's debug record of every recording that ended, with or without text.
inline constexpr std::string_view finished_record = "dictation timings";

class DictationRig {
public:
    static constexpr std::chrono::seconds default_deadline{60};

    // The server with the model, the text program with its entry focused, a display connection.
    static Result<std::unique_ptr<DictationRig>, std::string> create(const DictationBuild &build);
    ~DictationRig();
    DictationRig(const DictationRig &) = delete;
    DictationRig &operator=(const DictationRig &) = delete;

    const std::filesystem::path &data_root() const { return m_data_root; }
    HttpsTestServer &server() { return *m_server; }
    TextApp &text_app() { return *m_text_app; }

    // The settings file the program reads at start.
    Result<void, std::string> write_settings(const Config &config);
    // A settings record with the talk key bound to F13, the SenseVoice model for English, no
    // cue sounds, the first-run welcome done.
    static Config f13_settings();

    // Starts the program (an earlier one must have ended); extra arguments after the name.
    ProgramProcess &start_program(std::vector<std::string> args = {});
    // Waits until the program last started can take dictation into the entry: its speech model
    // got ready and its main window, which it opens focused at every start, is on the screen;
    // then the entry gets the focus back. The error says what never happened, with the log and
    // the program's standard error.
    Result<void, std::string> wait_until_ready();
    ProgramProcess &program() { return *m_program; }
    // Another launch beside the running one, its standard error in its own file.
    std::unique_ptr<ProgramProcess> launch_again(std::vector<std::string> args = {});
    // What the running (or last) program wrote to standard error.
    std::string program_stderr() const;
    // The keyboard focus, the log and standard error, for a failure message.
    std::string diagnostics() const;
    // The number of the program's windows that are mapped on the display.
    std::size_t visible_windows();
    // Ends the program with SIGTERM as a session logout does; its exit code, -1 when it did not
    // end in time.
    int terminate_program();

    // The log file's text.
    std::string log() const;
    // The number of times needle occurs in the log.
    std::size_t log_count(std::string_view needle) const;

    // Presses the talk key (and, unless held, lets it go) until the program is recording: while
    // it is not ready, after start-up and for a moment after each dictation, it lets the key
    // through untouched, as it does for a person. False when it never started recording.
    bool start_recording(bool hold);
    void talk_key(bool down);
    // A press and release with only the display's round trip between them.
    void tap_talk_key();
    // Plays the spoken sentence into the microphone and returns once it has been played.
    Result<void, std::string> speak();

    // The focused entry's text, read through AT-SPI ("" when there is none).
    std::string entry_text();
    // Polls entry_text until done(text) holds or the deadline passes; the last text read.
    std::string wait_for_entry(const std::function<bool(const std::string &)> &done,
                               std::chrono::milliseconds deadline = default_deadline);
    // Sets the entry's text (through the text program) and gives it the focus again.
    bool reset_entry(const std::string &text = "");

private:
    DictationRig() = default;
    struct Display;
    // What every launch of the program gets beside the test's own environment.
    std::vector<std::string> program_environment() const;

    DictationBuild m_build;
    TempDir m_home;
    std::filesystem::path m_data_root;
    std::unique_ptr<HttpsTestServer> m_server;
    std::unique_ptr<TextApp> m_text_app;
    std::unique_ptr<Display> m_display;
    std::unique_ptr<ProgramProcess> m_program;
    std::vector<float> m_speech;
    int m_launches = 0;
    // "speech model ready" records in the log before the last start.
    std::size_t m_ready_before = 0;
};

} // namespace quillsong::testing
