// Meetings through the real program, end to end on the rigs: the end-to-end build of quillsong
// runs with its data in a temporary home, and the test uses its meetings panel as a person does,
// with clicks and keys through xdotool, the native save dialog included. Meetings are placed in
// the store with the store's own writer, or recorded from the page while espeak-ng voices play
// into the rig's default sink (the system audio) and its microphone. The test reads back what the
// panel was given from the program's debug log, which names meetings by id and never holds a
// title or a line of text, and what was stored or exported from the disk.

#include "meeting/export.h"
#include "meeting/store.h"
#include "testing/dictation_rig.h"
#include "testing/eventually.h"
#include "testing/main_window.h"
#include "testing/page_records.h"
#include "testing/pulse_rig.h"
#include "testing/rig.h"
#include "testing/x11_rig.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

using meeting::Meeting;
using meeting::MeetingStatus;
using nlohmann::json;
using testing::DictationRig;
using testing::eventually;
using testing::screenshot;

const testing::DictationBuild program_build{QUILLSONG_E2E_PROGRAM, QUILLSONG_E2E_CA_FILE,
                                            QUILLSONG_E2E_MODEL_PORT, QUILLSONG_E2E_MODEL_DIR};

// Where the page puts what the test clicks, in the main window at its size at every start
// (900 by 600): the sidebar's Meetings button, its fifth, spans 214 to 247 pixels from the top
// at the page's fixed line height, and the panel's heading the row from 66 to 98 across the
// content. Both hold for the narrow layout as well.
constexpr int meetings_button_x = 60;
constexpr int meetings_button_y = 231;
constexpr int heading_x = 400;
constexpr int heading_y = 82;

// Tab presses from the panel's heading to its controls, in the page's order: the new meeting's
// title, its three audio choices, Start and Import, then the search field and the listed
// meetings; after them, the open meeting's title and its export choice. While a meeting
// records, the start controls are hidden and Stop comes first.
constexpr int tabs_to_start = 5;
constexpr int tabs_to_import = 6;
constexpr int tabs_to_stop = 1;
constexpr int tabs_to_search = 7;
constexpr int tabs_to_row(std::size_t row) {
    return 8 + static_cast<int>(row);
}
constexpr int tabs_to_title(std::size_t listed) {
    return 8 + static_cast<int>(listed);
}
constexpr int tabs_to_export(std::size_t listed) {
    return 9 + static_cast<int>(listed);
}

// How long one attempt of a click or a key sequence is given to show its effect before it is
// made again.
constexpr std::chrono::seconds attempt_patience{10};
// A file dialog is slow to appear the first time on a loaded machine; pressing again too soon
// would leave a second dialog pending behind the first.
constexpr std::chrono::seconds first_dialog_patience{30};

std::uint64_t unix_ms_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A completed meeting of two speakers as a recording would have left it, written by the store.
struct PlacedMeeting {
    std::string title;
    std::vector<std::string> lines;
};

Meeting place_meeting(const meeting::MeetingStore &store, const PlacedMeeting &placed,
                      std::uint64_t started_at_ms) {
    auto created = store.create({placed.title, "en", meeting::LiveSource{true, true}, started_at_ms,
                                 meeting::AudioRetention::DeleteAfterTranscription});
    EXPECT_TRUE(created) << created.error().display();
    if (!created)
        return {};
    Meeting m = std::move(*created);
    m.speakers = {{"mic", "You", meeting::SpeakerSource::Microphone},
                  {"system-1", "Speaker 1", meeting::SpeakerSource::System}};
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < placed.lines.size(); ++i) {
        const bool local = i % 2 == 0;
        meeting::TranscriptSegment segment{i + 1,
                                           at,
                                           at + 4000,
                                           local ? "mic" : "system-1",
                                           local ? meeting::SpeakerSource::Microphone
                                                 : meeting::SpeakerSource::System,
                                           placed.lines[i]};
        auto appended = store.append_segment(m.id, segment);
        EXPECT_TRUE(appended) << appended.error().display();
        m.transcript.push_back(std::move(segment));
        at += 5000;
    }
    m.segment_count = m.transcript.size();
    m.duration_ms = at;
    m.ended_at_ms = started_at_ms + at;
    m.updated_at_ms = started_at_ms + at;
    m.status = MeetingStatus::Completed;
    auto saved = store.save(m);
    EXPECT_TRUE(saved) << saved.error().display();
    return m;
}

std::vector<std::string> ids_of(const json &rows) {
    std::vector<std::string> ids;
    if (rows.is_array())
        for (const auto &row : rows)
            ids.push_back(row.is_object() ? row.value("id", "") : row.get<std::string>());
    return ids;
}

// The synthetic model writes one word, "speech", per voiced stretch.
bool is_model_text(const std::string &text) {
    static const std::regex words(R"(speech( speech)*[.!?]?)", std::regex::icase);
    return std::regex_match(text, words);
}

class MeetingE2eX11Rig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_ATSPI_RIG();
        QUILLSONG_REQUIRE_PULSE_RIG();
        ASSERT_NO_FATAL_FAILURE(m_display.emplace());
        auto made = DictationRig::create(program_build);
        ASSERT_TRUE(made) << made.error();
        rig = std::move(*made);
        auto store = meeting::MeetingStore::open(rig->data_root() / "meetings");
        ASSERT_TRUE(store) << store.error().display();
        m_store.emplace(std::move(*store));
    }

    // Starts the program and waits until it can transcribe and its meetings panel has been given
    // the store's list (the object shown before has no phase) with this many meetings.
    void start(std::size_t meetings) {
        ASSERT_TRUE(rig->write_settings(DictationRig::f13_settings()));
        const std::size_t records = testing::meetings_shown(rig->log()).size();
        rig->start_program();
        auto ready = rig->wait_until_ready();
        ASSERT_TRUE(ready) << ready.error();
        ASSERT_TRUE(eventually([&] {
            if (testing::meetings_shown(rig->log()).size() <= records)
                return false;
            json page = shown();
            return page["phase"].is_string() && page["meetings"].size() == meetings;
        })) << rig->diagnostics();
    }

    // What the meetings panel was given last (null before anything).
    json shown() const { return testing::last_meetings_shown(rig->log()); }

    // Runs xdotool commands, which may name the main window as $w, once it is active.
    bool on_window(const std::string &commands) {
        return testing::run_command(
                   testing::main_window_command(rig->program().pid(),
                                                "timeout 10 xdotool windowactivate --sync $w && " +
                                                    commands))
            .has_value();
    }

    // Shows the meetings panel scrolled to its top and gives its heading the focus, from where
    // the panel's controls are a known number of Tab presses away; then presses the keys.
    bool keys_from_heading(int tabs, const std::string &keys) {
        std::string presses;
        for (int i = 0; i < tabs; ++i)
            presses += " Tab";
        return on_window(
            fmt::format("timeout 10 xdotool mousemove --window $w {} {} click 1 && sleep 0.5 && "
                        "timeout 10 xdotool mousemove --window $w {} {} click 1 && sleep 0.3 && "
                        "timeout 20 xdotool key --delay 80{} {}",
                        meetings_button_x, meetings_button_y, heading_x, heading_y, presses, keys));
    }

    // Types text into whatever has the keyboard focus.
    bool type(const std::string &text) {
        return testing::run_command(fmt::format("timeout 30 xdotool type --delay 40 '{}'", text))
            .has_value();
    }

    // Acts until what the panel was given last satisfies done, each attempt given a while to
    // show its effect, for at most the rig's deadline.
    bool until_shown(const std::function<void()> &act, const std::function<bool(json)> &done) {
        const auto until = std::chrono::steady_clock::now() + DictationRig::default_deadline;
        while (std::chrono::steady_clock::now() < until) {
            act();
            if (eventually(
                    [&] {
                        json page = shown();
                        return page.is_object() && done(page);
                    },
                    attempt_patience))
                return true;
        }
        return false;
    }

    // The window id of a visible dialog titled title, if one shows.
    std::optional<std::string> visible_dialog(const std::string &title) {
        auto found = testing::run_command(
            fmt::format("timeout 10 xdotool search --onlyvisible --name '^{}$' | head -n1", title));
        if (!found || found->empty())
            return std::nullopt;
        return found->substr(0, found->find('\n'));
    }

    // Presses keys from the panel's heading until the native file dialog titled title shows, at
    // most for the rig's deadline; the dialog's window id. A dialog with that title already
    // showing is left from an earlier press, and answering it would answer the wrong request.
    std::optional<std::string> open_dialog(const std::string &title, int tabs,
                                           const std::string &keys) {
        if (visible_dialog(title)) {
            ADD_FAILURE() << "a dialog titled \"" << title << "\" shows before it was asked for";
            return std::nullopt;
        }
        std::optional<std::string> dialog;
        auto patience =
            std::chrono::duration_cast<std::chrono::milliseconds>(first_dialog_patience);
        const auto until = std::chrono::steady_clock::now() + DictationRig::default_deadline;
        while (!dialog && std::chrono::steady_clock::now() < until) {
            keys_from_heading(tabs, keys);
            eventually(
                [&] {
                    dialog = visible_dialog(title);
                    return dialog.has_value();
                },
                patience);
            patience = attempt_patience;
        }
        return dialog;
    }

    // Types path into the file dialog titled title over whatever its name field holds, after the
    // keys that give that field the focus, and accepts it; whether the dialog then closed. A
    // lost keystroke leaves it open, and a second press taken earlier opens it again.
    bool answer_dialog(const std::string &title, const std::string &window,
                       const std::string &focus_keys, const fs::path &path) {
        const bool typed =
            testing::run_command(
                fmt::format("timeout 10 xdotool windowactivate --sync {0} && sleep 0.5 && "
                            "timeout 10 xdotool key {1} && timeout 30 xdotool type --delay 40 "
                            "'{2}' && sleep 0.5 && timeout 10 xdotool key Return",
                            window, focus_keys, path.string()))
                .has_value();
        if (!typed)
            return false;
        if (!eventually([&] { return !visible_dialog(title); }, attempt_patience)) {
            ADD_FAILURE() << "the dialog titled \"" << title << "\" still shows after " << path
                          << " was typed into it";
            return false;
        }
        return true;
    }

    // Exports the open meeting, with this many meetings listed, through the export list (key
    // picks the format there) and the save dialog into target; whether the panel reported it
    // written. A screenshot of the dialog is taken when shot is given.
    bool export_to(std::size_t listed, const std::string &key, const fs::path &target,
                   const std::string &shot = "") {
        const auto dialog = open_dialog("Export local meeting", tabs_to_export(listed), key);
        EXPECT_TRUE(dialog) << "the export dialog never opened for " << target;
        if (!dialog)
            return false;
        if (!shot.empty())
            screenshot(shot);
        if (!answer_dialog("Export local meeting", *dialog, "ctrl+a", target))
            return false;
        const std::string exported = fmt::format("Exported to {}", target.string());
        return eventually([&] { return shown()["notice"] == exported; });
    }

    // Opens the meeting in row of the list the panel shows.
    bool open_row(std::size_t row, const std::string &id) {
        return until_shown(
            [&] { keys_from_heading(tabs_to_row(row), "Return"); },
            [&](json page) { return page["detail"].is_object() && page["detail"]["id"] == id; });
    }

    Meeting load(const std::string &id) const {
        auto loaded = m_store->load(id);
        EXPECT_TRUE(loaded) << loaded.error().display();
        return loaded ? *loaded : Meeting{};
    }

    std::optional<testing::X11DisplayLock> m_display;
    std::unique_ptr<DictationRig> rig;
    std::optional<meeting::MeetingStore> m_store;
};

TEST_F(MeetingE2eX11Rig, ThePanelListsRenamesSearchesAndExportsStoredMeetings) {
    const std::uint64_t hour = 3600 * 1000;
    const std::uint64_t now = unix_ms_now();
    const Meeting budget = place_meeting(
        *m_store,
        {"Budget review", {"We agreed on the budget for the next quarter.", "Travel stays flat."}},
        now - 3 * hour);
    const Meeting launch = place_meeting(
        *m_store, {"Launch plan", {"The launch moves to Friday.", "Who writes the launch notes?"}},
        now - 2 * hour);
    const Meeting hiring = place_meeting(
        *m_store, {"Hiring sync", {"Two engineers start in March.", "Interviews end soon."}},
        now - hour);
    ASSERT_NO_FATAL_FAILURE(start(3));

    // The panel lists all three, the latest first.
    const json listed = shown();
    EXPECT_THAT(ids_of(listed["meetings"]),
                ::testing::ElementsAre(hiring.id, launch.id, budget.id));
    for (const auto &row : listed["meetings"])
        EXPECT_EQ(row["status"], "completed");

    // Opening the last row shows its transcript.
    ASSERT_TRUE(open_row(2, budget.id)) << rig->diagnostics();
    EXPECT_EQ(shown()["detail"]["lines"], 2);
    EXPECT_EQ(shown()["detail"]["speakers"], 2);
    screenshot("library-list");

    // Renaming it in its title field: the store holds the new title and the list keeps it.
    const std::string renamed = "Quarterly budget review";
    const bool saved = until_shown(
        [&] {
            // Leaving the field commits the title.
            if (keys_from_heading(tabs_to_title(3), "ctrl+a") && type(renamed))
                (void)testing::run_command("timeout 10 xdotool key Tab");
        },
        [&](json page) { return page["notice"] == "Meeting renamed."; });
    ASSERT_TRUE(saved) << rig->diagnostics();
    EXPECT_EQ(load(budget.id).title, renamed);
    EXPECT_EQ(ids_of(shown()["meetings"]).size(), 3u);
    screenshot("library-renamed");

    // A search narrows the list to the one meeting that speaks of the launch.
    ASSERT_TRUE(until_shown(
        [&] {
            if (keys_from_heading(tabs_to_search, "ctrl+a"))
                type("launch");
        },
        [&](json page) { return ids_of(page["search"]) == std::vector<std::string>{launch.id}; }))
        << rig->diagnostics();
    screenshot("library-search");

    // Exporting the one found through the save dialog, with a path typed into it.
    ASSERT_TRUE(open_row(0, launch.id)) << rig->diagnostics();
    testing::TempDir exports;
    const fs::path target = exports / "launch-notes.md";
    // Down chooses the first format in the export list, which asks at once where to write.
    ASSERT_TRUE(export_to(1, "Down", target, "library-export-dialog")) << rig->diagnostics();
    EXPECT_EQ(testing::read_file(target), meeting::export_markdown(load(launch.id)));
    screenshot("library-exported");

    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

TEST_F(MeetingE2eX11Rig, AnAudioFileImportedFromThePageShowsItsSpeakersAndLines) {
    // Two remote speakers, told apart by their bands as on a call, one after the other in a WAV.
    testing::TempDir files;
    const fs::path first = files / "first.wav";
    const fs::path second = files / "second.wav";
    const fs::path wav = files / "call.wav";
    const auto speak = [](const std::string &voice, int pitch, const std::string &band,
                          const std::string &text, const fs::path &out) {
        return testing::run_command(
            fmt::format("espeak-ng -v {} -p {} -s 150 --stdout '{}' | sox -V1 -t wav - '{}' sinc "
                        "{} pad 0 1.5",
                        voice, pitch, text, out.string(), band));
    };
    ASSERT_TRUE(speak("en+m3", 20, "300-1200",
                      "Good morning. We decided to ship the release on Friday.", first));
    ASSERT_TRUE(
        speak("en+f4", 90, "1500-7000", "Who owns the release notes for the launch?", second));
    ASSERT_TRUE(testing::run_command(
        fmt::format("sox -V1 '{}' '{}' '{}'", first.string(), second.string(), wav.string())));
    ASSERT_NO_FATAL_FAILURE(start(0));

    // Import opens the native open dialog, where the file's path is typed into its location.
    const auto dialog = open_dialog("Import meeting audio", tabs_to_import, "Return");
    ASSERT_TRUE(dialog) << "the import dialog never opened\n" << rig->diagnostics();
    screenshot("import-dialog");
    ASSERT_TRUE(answer_dialog("Import meeting audio", *dialog, "ctrl+l ctrl+a", wav));
    ASSERT_TRUE(eventually([&] {
        json page = shown();
        return page["active"] == false && page["notice"] == "Imported meeting saved locally.";
    })) << rig->diagnostics();
    const json done = shown();
    ASSERT_EQ(done["meetings"].size(), 1u) << done.dump();
    EXPECT_EQ(done["meetings"][0]["status"], "completed");
    const std::string id = done["meetings"][0].value("id", "");

    // Opened in the panel: the two speakers and the lines the store holds.
    ASSERT_TRUE(open_row(0, id)) << rig->diagnostics();
    const Meeting m = load(id);
    EXPECT_EQ(m.status, MeetingStatus::Completed);
    std::vector<std::string> labels;
    for (const auto &speaker : m.speakers)
        labels.push_back(speaker.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Speaker 1", "Speaker 2"}));
    ASSERT_GE(m.transcript.size(), 2u);
    for (const auto &line : m.transcript)
        EXPECT_TRUE(is_model_text(line.text)) << line.text;
    EXPECT_EQ(shown()["detail"]["speakers"], m.speakers.size());
    EXPECT_EQ(shown()["detail"]["lines"], m.transcript.size());
    screenshot("import-completed");
    // The transcript's lines with their speakers, at the foot of the open meeting.
    keys_from_heading(0, "End");
    screenshot("import-transcript");

    // Exported in each of the four formats through the export list and the save dialog: each
    // file holds what the store's own exporter writes for the meeting. A letter or End picks a
    // later format in the closed list, as Down does the first.
    testing::TempDir exports;
    const auto as_json = meeting::export_json(m);
    ASSERT_TRUE(as_json) << as_json.error().display();
    struct Format {
        std::string key;
        std::string file;
        std::string bytes;
    };
    const std::vector<Format> formats{
        {"Down", "call.md", meeting::export_markdown(m)},
        {"t", "call.txt", meeting::export_text(m)},
        {"j", "call.json", *as_json},
        {"End", "call.srt", meeting::export_srt(m)},
    };
    for (const auto &format : formats) {
        const fs::path target = exports / format.file;
        ASSERT_TRUE(export_to(1, format.key, target)) << format.file << "\n" << rig->diagnostics();
        EXPECT_EQ(testing::read_file(target), format.bytes) << format.file;
    }
    screenshot("import-exported");

    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

// The scenarios that record, with the rig's default sink (the system audio) and its microphone
// held for their duration.
class MeetingLiveE2eX11Rig : public MeetingE2eX11Rig {
protected:
    void SetUp() override {
        MeetingE2eX11Rig::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(m_sink.emplace());
        ASSERT_NO_FATAL_FAILURE(m_microphone.emplace());
    }

    // Starts a meeting from the page and waits until the panel shows it recording; the id it
    // records into.
    std::string start_meeting() {
        EXPECT_TRUE(until_shown([&] { keys_from_heading(tabs_to_start, "Return"); },
                                [](json page) { return page["active"] == true; }))
            << rig->diagnostics();
        std::string id;
        eventually([&] {
            json page = shown();
            if (page["detail"].is_object())
                id = page["detail"].value("id", "");
            return !id.empty();
        });
        return id;
    }

    std::optional<testing::DefaultSinkLock> m_sink;
    std::optional<testing::DefaultSourceLock> m_microphone;
};

TEST_F(MeetingLiveE2eX11Rig, AMeetingRecordedFromThePageShowsItsSpeakersAndLines) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    const std::string id = start_meeting();
    ASSERT_FALSE(id.empty()) << rig->diagnostics();
    screenshot("live-recording");

    // Two remote speakers on the system audio, then the local user on the microphone.
    testing::speak_into("spk", "en+m3", 20, "300-1200",
                        "Good morning. We decided to ship the release on Friday.");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    testing::speak_into("spk", "en+f4", 90, "1500-7000",
                        "Who owns the release notes for the launch?");
    // The synthetic model's lines differ only in length, so a microphone line close to a
    // system-audio line of about its length is rightly taken for its echo: the local speaker
    // waits well past the echo's window.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    testing::speak_into("micfeed", "en+m1", 50, "100-7500",
                        "I will write the release notes by Thursday.");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // Once stopped the meeting is transcribed to its end and summarised before it completes.
    ASSERT_TRUE(until_shown(
        [&] { keys_from_heading(tabs_to_stop, "Return"); },
        [](json page) { return page["active"] == false || page["phase"] == "completed"; }))
        << rig->diagnostics();
    ASSERT_TRUE(eventually([&] {
        json page = shown();
        return page["active"] == false && page["notice"] == "Meeting saved locally.";
    })) << rig->diagnostics();
    json done = shown();
    ASSERT_EQ(done["meetings"].size(), 1u) << done.dump();
    EXPECT_EQ(done["meetings"][0]["id"], id);
    EXPECT_EQ(done["meetings"][0]["status"], "completed");

    // Opened in the panel: its three speakers and its lines.
    ASSERT_TRUE(open_row(0, id)) << rig->diagnostics();
    const Meeting m = load(id);
    EXPECT_EQ(m.status, MeetingStatus::Completed);
    std::vector<std::string> labels;
    for (const auto &speaker : m.speakers)
        labels.push_back(speaker.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"You", "Speaker 1", "Speaker 2"}));
    ASSERT_GE(m.transcript.size(), 3u);
    for (const auto &line : m.transcript)
        EXPECT_TRUE(is_model_text(line.text)) << line.text;
    EXPECT_TRUE(m.summary.has_value());
    EXPECT_EQ(shown()["detail"]["speakers"], m.speakers.size());
    EXPECT_EQ(shown()["detail"]["lines"], m.transcript.size());
    screenshot("live-completed");
    // The transcript's lines with their speakers, at the foot of the open meeting.
    keys_from_heading(0, "End");
    screenshot("live-transcript");

    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

TEST_F(MeetingLiveE2eX11Rig, AMeetingKilledMidwayIsShownInterruptedWithItsLinesAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    const std::string id = start_meeting();
    ASSERT_FALSE(id.empty()) << rig->diagnostics();
    const auto stored = [&] {
        auto loaded = m_store->load(id);
        return loaded ? loaded->transcript.size() : 0u;
    };
    for (int i = 0; i < 3 && stored() < 2; ++i)
        testing::speak_into("micfeed", "en+m1", 50, "100-7500",
                            "First point. Second point. Third point.");
    ASSERT_TRUE(eventually([&] { return stored() >= 2; })) << rig->diagnostics();

    rig->program().signal(SIGKILL);
    ASSERT_TRUE(rig->program().wait(DictationRig::default_deadline).has_value());
    const std::size_t lines = stored();

    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_TRUE(eventually([&] { return shown()["meetings"][0]["status"] == "interrupted"; }))
        << rig->diagnostics();
    EXPECT_EQ(shown()["meetings"][0]["id"], id);
    ASSERT_TRUE(open_row(0, id)) << rig->diagnostics();
    EXPECT_EQ(shown()["detail"]["status"], "interrupted");
    EXPECT_EQ(shown()["detail"]["lines"], lines);
    const Meeting m = load(id);
    EXPECT_EQ(m.status, MeetingStatus::Interrupted);
    EXPECT_EQ(m.transcript.size(), lines);
    screenshot("killed-restarted");

    EXPECT_EQ(rig->terminate_program(), 0) << rig->diagnostics();
}

} // namespace
} // namespace quillsong
