// Dictation through the real program, end to end on the rigs: the end-to-end build of quillsong
// starts with an empty data home, fetches and verifies its speech model from the local HTTPS
// server, and types what it hears into a GTK3 entry while the test only presses keys, plays
// speech into the microphone and reads the entry through AT-SPI. One program start per group of
// scenarios; assertions are about order and outcome, with generous deadlines.

#include "app/usage_totals.h"
#include "testing/accessibility_client.h"
#include "testing/background_process.h"
#include "testing/dictation_rig.h"
#include "testing/eventually.h"
#include "testing/main_window.h"
#include "testing/page_records.h"
#include "testing/process_tree.h"
#include "testing/pulse_rig.h"
#include "testing/rig.h"
#include "testing/x11_rig.h"
#include "testing/x11_test_client.h"
#include "tray_host.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// After GoogleTest, whose names (None, Bool) the X11 headers' macros would clash with.
#include "platform/linux/x11/display.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <regex>
#include <stop_token>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

using testing::DictationRig;
using testing::eventually;

const testing::DictationBuild program_build{QUILLSONG_E2E_PROGRAM, QUILLSONG_E2E_CA_FILE,
                                            QUILLSONG_E2E_MODEL_PORT, QUILLSONG_E2E_MODEL_DIR};

// The synthetic model writes one word per voiced stretch of the sentence.
bool is_dictated_words(const std::string &text) {
    static const std::regex words(R"(speech( speech)*)", std::regex::icase);
    return std::regex_match(text, words);
}

// What xclip, a client of its own, reads from the clipboard.
std::optional<std::string> clipboard_text() {
    return testing::run_command("timeout 10 xclip -selection clipboard -o -t UTF8_STRING");
}

// Runs an xdotool window command on the program's main window (not on the recording
// indicator, which is shown for a moment after each dictation and is no managed window).
bool on_main_window(pid_t pid, std::string_view command) {
    return testing::run_command(
               testing::main_window_command(pid, fmt::format("timeout 10 xdotool {} $w", command)))
        .has_value();
}

using testing::finished_record;

class DictationE2eX11Rig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_ATSPI_RIG();
        QUILLSONG_REQUIRE_PULSE_RIG();
        ASSERT_NO_FATAL_FAILURE(m_display.emplace());
        ASSERT_NO_FATAL_FAILURE(m_microphone.emplace());
        auto made = DictationRig::create(program_build);
        ASSERT_TRUE(made) << made.error();
        rig = std::move(*made);
    }

    // Starts the program with these settings and waits until it can take dictation.
    void start(const Config &config) {
        ASSERT_TRUE(rig->write_settings(config));
        rig->start_program();
        auto ready = rig->wait_until_ready();
        ASSERT_TRUE(ready) << ready.error();
    }

    // Holds the talk key while the sentence plays; the entry's text once the program has
    // counted this many dictations (it counts each one after its text went out).
    std::string dictate_holding(std::uint64_t dictations) {
        EXPECT_TRUE(rig->start_recording(true)) << rig->diagnostics();
        EXPECT_TRUE(rig->speak());
        rig->talk_key(false);
        return text_after(dictations);
    }

    // The count is written once the keystrokes have gone out, before the entry has taken them
    // all: its text is read once it holds every word counted for this dictation, as a part of
    // the words already looks like a whole dictation.
    std::string text_after(std::uint64_t dictations) {
        const Totals counted = totals_after(dictations);
        EXPECT_EQ(counted.dictations, dictations) << rig->diagnostics();
        const std::uint64_t words = counted.words - std::exchange(m_words_counted, counted.words);
        const auto whole = [&](const std::string &entry) {
            return is_dictated_words(entry) && count_words(entry) == words;
        };
        const std::string text = rig->wait_for_entry(whole);
        EXPECT_TRUE(whole(text)) << "the entry holds \"" << text << "\", not the " << words
                                 << " words counted\n"
                                 << rig->diagnostics();
        return text;
    }

    // The totals file once it counts this many dictations (what it holds at the deadline).
    Totals totals_after(std::uint64_t dictations) {
        Totals totals;
        eventually([&] {
            std::error_code error;
            if (!fs::exists(rig->data_root() / "totals.json", error))
                return false;
            totals = parse_totals_json(testing::read_file(rig->data_root() / "totals.json"))
                         .value_or(Totals{});
            return totals.dictations >= dictations;
        });
        return totals;
    }

    std::optional<testing::X11DisplayLock> m_display;
    std::optional<testing::DefaultSourceLock> m_microphone;
    std::unique_ptr<DictationRig> rig;
    // The words the totals counted when the entry's text was last read.
    std::uint64_t m_words_counted = 0;
};

TEST_F(DictationE2eX11Rig, FirstStartDownloadsTheModelThenHeldKeyDictationTypesAndCounts) {
    // The model file stops halfway until the settings page has been shown the download under
    // way, as a user watching a slow download would see it.
    const std::string model = testing::read_file(program_build.model_dir / "model.int8.onnx");
    rig->server().hold_at("/sensevoice/model.int8.onnx", model.size() / 2);
    ASSERT_TRUE(rig->write_settings(DictationRig::f13_settings()));
    rig->start_program();
    const bool shown_partway =
        eventually([&] { return testing::download_shown_partway(rig->log(), "SenseVoice"); });
    rig->server().release_hold();
    ASSERT_TRUE(shown_partway) << rig->diagnostics();
    auto ready = rig->wait_until_ready();
    ASSERT_TRUE(ready) << ready.error();
    // Once the model is in place the page is told that no download runs any more.
    EXPECT_TRUE(eventually([&] { return testing::downloads_shown(rig->log()).back() == "null"; }))
        << rig->diagnostics();

    // The program fetched both files itself and published them under their final names.
    std::vector<std::string> paths;
    for (const auto &request : rig->server().requests())
        paths.push_back(request.path);
    EXPECT_THAT(paths,
                ::testing::IsSupersetOf({"/sensevoice/model.int8.onnx", "/sensevoice/tokens.txt"}));
    for (const char *name : {"model.int8.onnx", "tokens.txt"})
        EXPECT_EQ(testing::read_file(rig->data_root() / "models" / "sensevoice" / name),
                  testing::read_file(program_build.model_dir / name))
            << name;
    const std::string log = rig->log();
    EXPECT_THAT(log, ::testing::HasSubstr("Quillsong 1.2.1 starting — log at " +
                                          (rig->data_root() / "quillsong.log").string()));
    EXPECT_THAT(log, ::testing::HasSubstr("talk = "));
    EXPECT_THAT(log, ::testing::HasSubstr("downloading model.int8.onnx from https://127.0.0.1:"));

    const std::string first = dictate_holding(1);
    EXPECT_TRUE(is_dictated_words(first)) << first;
    Totals counted = totals_after(1);
    EXPECT_EQ(counted.dictations, 1u) << rig->diagnostics();
    EXPECT_EQ(counted.words, count_words(first));

    // A tap shorter than the shortest recording ends as a recording and types nothing; the
    // next dictation's words are all the entry holds afterwards, and only that one is counted.
    ASSERT_TRUE(rig->reset_entry());
    const std::size_t finished = rig->log_count(finished_record);
    ASSERT_TRUE(rig->start_recording(false)) << rig->diagnostics();
    ASSERT_TRUE(eventually([&] { return rig->log_count(finished_record) > finished; }))
        << rig->diagnostics();
    EXPECT_EQ(rig->entry_text(), "") << rig->diagnostics();
    const std::string second = dictate_holding(2);
    EXPECT_TRUE(is_dictated_words(second)) << second;
    counted = totals_after(2);
    EXPECT_EQ(counted.dictations, 2u) << rig->diagnostics();
    EXPECT_EQ(counted.words, count_words(first) + count_words(second));

    // Dictating into the program's own window (its settings page has the focus) goes through
    // like any other, and the program goes on.
    ASSERT_TRUE(on_main_window(rig->program().pid(), "windowactivate --sync"));
    ASSERT_TRUE(rig->start_recording(true)) << rig->diagnostics();
    ASSERT_TRUE(rig->speak());
    rig->talk_key(false);
    EXPECT_EQ(totals_after(3).dictations, 3u) << rig->diagnostics();
    EXPECT_EQ(rig->program().wait(std::chrono::seconds(2)), std::nullopt) << rig->diagnostics();

    // A session logout ends it like Quit: status 0.
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

TEST_F(DictationE2eX11Rig, ToggleModeOnAnInstalledModel) {
    ASSERT_NO_FATAL_FAILURE(start(DictationRig::f13_settings()));
    EXPECT_EQ(rig->terminate_program(), 0);
    const std::size_t requests = rig->server().requests().size();

    Config toggle = DictationRig::f13_settings();
    toggle.talk_mode = "toggle";
    ASSERT_NO_FATAL_FAILURE(start(toggle));
    EXPECT_EQ(rig->server().requests().size(), requests) << "the verified model is reused";

    // One tap starts, the next one ends the recording.
    ASSERT_TRUE(rig->start_recording(false)) << rig->diagnostics();
    ASSERT_TRUE(rig->speak());
    rig->tap_talk_key();
    const std::string text = text_after(1);
    EXPECT_TRUE(is_dictated_words(text)) << text;

    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

// English with no model named, as the settings hold it when the language was chosen without a
// model: the program takes the best English model this build can install (this build's manifest
// has only SenseVoice), never the larger model a capable machine suits or the usual default,
// which it could not install, and dictates with it.
TEST_F(DictationE2eX11Rig, EnglishInstallsAModelThisBuildCanInstallAndDictates) {
    Config english = DictationRig::f13_settings();
    english.model.clear();
    ASSERT_NO_FATAL_FAILURE(start(english));
    for (const auto &request : rig->server().requests())
        EXPECT_TRUE(request.path.starts_with("/sensevoice/")) << request.path;
    EXPECT_TRUE(fs::exists(rig->data_root() / "models" / "sensevoice" / "model.int8.onnx"));
    EXPECT_THAT(rig->log(), ::testing::Not(::testing::HasSubstr("model prepare failed")));

    const std::string text = dictate_holding(1);
    EXPECT_TRUE(is_dictated_words(text)) << text;
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

// The first run as a user meets it: the program waits for a language, the user picks English in
// its first-run dialog (by keyboard: the dialog's grid is all that can take the focus, and
// English is its third language), and the model the page saves is one this build can install,
// whatever model the machine would suit; it installs and dictates.
TEST_F(DictationE2eX11Rig, EnglishChosenAtFirstRunInstallsAndDictates) {
    Config first = DictationRig::f13_settings();
    first.onboarded = false;
    first.model.clear();
    first.language = "auto";
    ASSERT_TRUE(rig->write_settings(first));
    rig->start_program();
    const pid_t pid = rig->program().pid();
    ASSERT_TRUE(eventually([&] { return rig->visible_windows() > 0; })) << rig->diagnostics();
    ASSERT_TRUE(eventually([&] { return on_main_window(pid, "windowactivate --sync"); }));
    // The page is up once it asked for its state; the first-run dialog then has the screen.
    ASSERT_TRUE(eventually([&] {
        return rig->log().find("settings page ready") != std::string::npos;
    })) << rig->diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(testing::run_command("timeout 10 xdotool key --delay 100 Tab Tab Tab Return"));
    auto ready = rig->wait_until_ready();
    ASSERT_TRUE(ready) << ready.error();
    const std::string settings = testing::read_file(rig->data_root() / "quillsong.toml");
    EXPECT_THAT(settings, ::testing::HasSubstr("language = \"en\""));
    EXPECT_THAT(settings, ::testing::HasSubstr("model = \"sensevoice\""));

    const std::string text = dictate_holding(1);
    EXPECT_TRUE(is_dictated_words(text)) << text;
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

TEST_F(DictationE2eX11Rig, PasteModePastesTheWordsAndGivesTheClipboardBack) {
    Config paste = DictationRig::f13_settings();
    paste.paste_insert = true;
    ASSERT_NO_FATAL_FAILURE(start(paste));

    // Someone else owns the clipboard with text of their own.
    testing::TempDir dir;
    testing::write_file(dir / "copied.txt", "copied before dictating");
    testing::BackgroundProcess owner(
        {"xclip", "-quiet", "-selection", "clipboard", "-i", (dir / "copied.txt").string()});
    ASSERT_TRUE(eventually([] { return clipboard_text() == "copied before dictating"; }));

    const std::string text = dictate_holding(1);
    EXPECT_TRUE(is_dictated_words(text)) << text;
    std::optional<std::string> after;
    eventually([&] {
        after = clipboard_text();
        return after == "copied before dictating";
    });
    EXPECT_EQ(after, "copied before dictating") << "the clipboard is the other owner's again";
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

// Two dictations into one field are set apart by one space, as a person would type them.
TEST_F(DictationE2eX11Rig, TwoDictationsInARowAreSeparatedByOneSpace) {
    ASSERT_NO_FATAL_FAILURE(start(DictationRig::f13_settings()));
    const std::string first = dictate_holding(1);
    ASSERT_TRUE(is_dictated_words(first)) << first;

    ASSERT_TRUE(rig->start_recording(true)) << rig->diagnostics();
    ASSERT_TRUE(rig->speak());
    rig->talk_key(false);
    const Totals counted = totals_after(2);
    ASSERT_EQ(counted.dictations, 2u) << rig->diagnostics();
    const auto both = [&](const std::string &entry) {
        return entry.starts_with(first + " ") && is_dictated_words(entry) &&
               count_words(entry) == counted.words;
    };
    const std::string text = rig->wait_for_entry(both);
    EXPECT_TRUE(both(text)) << "the entry holds \"" << text << "\"\n" << rig->diagnostics();
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

// Another program grabbed the talk key before the program started: pressing it belongs to that
// program, and starts no dictation that would then be typed wherever the focus is.
TEST_F(DictationE2eX11Rig, AForeignGrabOnTheTalkKeyStartsNothing) {
    Display *grabber = testing::open_test_display();
    ASSERT_NE(grabber, nullptr);
    XGrabKey(grabber, testing::talk_key_code, AnyModifier, DefaultRootWindow(grabber), False,
             GrabModeAsync, GrabModeAsync);
    XSync(grabber, False);
    Config toggle = DictationRig::f13_settings();
    toggle.talk_mode = "toggle";
    ASSERT_NO_FATAL_FAILURE(start(toggle));
    EXPECT_TRUE(eventually([&] { return rig->log_count("could not grab F13") > 0; }))
        << rig->diagnostics();

    // Tap, speak, tap: as a toggle dictation would go.
    constexpr std::string_view recording_started = "record stream on ";
    const std::size_t recordings = rig->log_count(recording_started);
    rig->tap_talk_key();
    ASSERT_TRUE(rig->speak());
    rig->tap_talk_key();
    // The grabber got the key: its presses are there to be read.
    XSync(grabber, False);
    EXPECT_GT(XPending(grabber), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(rig->log_count(recording_started), recordings) << rig->diagnostics();
    EXPECT_EQ(rig->entry_text(), "");
    EXPECT_EQ(rig->log_count(finished_record), 0u) << rig->diagnostics();
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
    x11::DisplayCloser()(grabber);
}

// xterm reads no clipboard paste key: in paste mode the words are typed into it.
TEST_F(DictationE2eX11Rig, PasteModeIntoXtermDelivers) {
    Config paste = DictationRig::f13_settings();
    paste.paste_insert = true;
    ASSERT_NO_FATAL_FAILURE(start(paste));

    testing::TempDir dir;
    const fs::path file = dir / "typed";
    testing::BackgroundProcess xterm({"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-e", "sh", "-c",
                                      "stty -echo -icanon; exec cat > " + file.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    ASSERT_TRUE(testing::run_command("timeout 20 xdotool search --sync --class '^XTerm$' "
                                     "windowactivate --sync"))
        << rig->diagnostics();

    ASSERT_TRUE(rig->start_recording(true)) << rig->diagnostics();
    ASSERT_TRUE(rig->speak());
    rig->talk_key(false);
    const Totals counted = totals_after(1);
    ASSERT_EQ(counted.dictations, 1u) << rig->diagnostics();
    std::string typed;
    eventually([&] {
        typed = testing::read_file(file);
        return is_dictated_words(typed) && count_words(typed) == counted.words;
    });
    EXPECT_TRUE(is_dictated_words(typed)) << "xterm got \"" << typed << "\"\n"
                                          << rig->diagnostics();
    EXPECT_EQ(count_words(typed), counted.words);
    EXPECT_EQ(rig->entry_text(), "");
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

TEST_F(DictationE2eX11Rig, ASecondLaunchShowsTheWindowAndQuitFromTheTrayDropsTheRecording) {
    std::string why;
    auto tray = testing::TrayHost::start(&why);
    ASSERT_TRUE(tray) << why;
    ASSERT_NO_FATAL_FAILURE(start(DictationRig::f13_settings()));
    const auto item = tray->wait_for_item(DictationRig::default_deadline);
    ASSERT_TRUE(item) << "the program never registered a tray item";
    EXPECT_THAT(tray->menu_labels(*item),
                ::testing::ElementsAre("Show Quillsong", "Quit Quillsong"));

    // The window opens at every start; once put away, a second launch brings it back.
    const pid_t pid = rig->program().pid();
    ASSERT_TRUE(on_main_window(pid, "windowminimize"));
    ASSERT_TRUE(eventually([&] { return rig->visible_windows() == 0; }))
        << "the window could not be put away";
    auto second = rig->launch_again();
    EXPECT_EQ(second->exit_code(DictationRig::default_deadline), 0);
    EXPECT_TRUE(eventually([&] { return rig->visible_windows() > 0; }))
        << "the first instance showed no window";
    EXPECT_EQ(rig->program().wait(std::chrono::milliseconds(0)), std::nullopt);

    // Quit while the talk key is held and the user speaks: the recording is dropped, nothing is
    // typed or counted, and the process ends with everything it started.
    ASSERT_TRUE(rig->reset_entry());
    const std::size_t finished = rig->log_count(finished_record);
    ASSERT_TRUE(rig->start_recording(true)) << rig->diagnostics();
    ASSERT_TRUE(rig->speak());
    const std::vector<pid_t> started = testing::descendants(pid);
    ASSERT_TRUE(tray->click(*item, "Quit Quillsong"));
    EXPECT_EQ(rig->program().exit_code(DictationRig::default_deadline), 0) << rig->diagnostics();
    rig->talk_key(false);
    EXPECT_TRUE(eventually([&] {
        return std::none_of(started.begin(), started.end(),
                            [](pid_t child) { return ::kill(child, 0) == 0; });
    })) << "a process the program started outlived it";
    EXPECT_EQ(rig->entry_text(), "");
    EXPECT_EQ(rig->log_count(finished_record), finished) << rig->diagnostics();
}

// Our own windows are on the accessibility bus as any program's: a screen reader, a client of
// its own, finds a button of the main window's page by its name again and again while
// dictations go into another program, and neither the reading nor the dictations suffer.
TEST_F(DictationE2eX11Rig, AScreenReaderReadsTheMainWindowWhileDictationsRun) {
    constexpr int dictations = 50;
    constexpr std::string_view button = "Take the tour";
    ASSERT_NO_FATAL_FAILURE(start(DictationRig::f13_settings()));
    const pid_t pid = rig->program().pid();
    const auto page_read = [pid, button] {
        return testing::has_accessible_named(pid, testing::push_button_role, button);
    };
    ASSERT_TRUE(eventually(page_read)) << "no \"" << button << "\" button on the bus\n"
                                       << rig->diagnostics();

    std::atomic<int> reads{0};
    {
        std::jthread reader([&](std::stop_token stop) {
            while (!stop.stop_requested())
                if (page_read())
                    ++reads;
        });
        for (int round = 1; round <= dictations; ++round) {
            ASSERT_TRUE(rig->reset_entry());
            const int before = reads.load();
            const std::string text = dictate_holding(static_cast<std::uint64_t>(round));
            ASSERT_TRUE(is_dictated_words(text)) << "dictation " << round << ": " << text;
            // Each round has a whole read of the page beside it.
            ASSERT_TRUE(eventually([&] { return reads.load() >= before + 2; }))
                << "the page was not read during dictation " << round << "\n"
                << rig->diagnostics();
            ASSERT_EQ(rig->program().wait(std::chrono::milliseconds(0)), std::nullopt)
                << "the program ended during dictation " << round << "\n"
                << rig->diagnostics();
        }
    }
    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

} // namespace
} // namespace quillsong
