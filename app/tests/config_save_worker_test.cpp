#include "app/settings/config_save_worker.h"

#include "app/settings/settings_store.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/thread.h"
#include "testing/app/fake_launch_at_login.h"
#include "testing/background_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using quillsong::testing::FakeLaunchAtLogin;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using Json = nlohmann::json;

namespace {

// Gives the exact text the settings file must hold for a record. Comparing whole files this way
// also catches a field that changed without being asked to.
std::string render(const Config &config) {
    return serialize_settings(config, SettingsRendering::File).value();
}

// The settings the tests start from: a language with a default model, so that saves can pass.
Config starting_settings() {
    Config config;
    config.language = "en";
    // A named device, so that the case sending an empty device name has something to clear.
    config.input_device = "Desk Microphone";
    return config;
}

// A data root whose settings file was loaded at start-up, the shared state built from it, and a
// fake login entry.
class ConfigSaveFixture {
public:
    // The file is written first and then loaded, so memory and disk agree before the first save.
    // The shared state and the shared settings both start from that same loaded record.
    explicit ConfigSaveFixture(const Config &on_disk = starting_settings())
        : m_loaded(load(m_root, on_disk)), shared(m_loaded),
          settings(m_loaded), context{m_root.path(), shared, settings, launch} {}

    std::filesystem::path settings_path() const { return settings_path_in(m_root.path()); }
    // The settings as they were at start-up. Saves do not touch this copy, so tests use it as the
    // state before a change and derive the expected records from it.
    const Config &loaded() const { return m_loaded; }

    // Runs one save to its end on the calling thread. The handler must succeed even when the save
    // is refused, because a refusal is reported through replies() or notice() and not through its
    // result. The default id 7 belongs to a request that expects a reply; an id of 0 means there
    // is none.
    void save(Json value, std::uint64_t request_id = 7) {
        auto handled =
            handle_config_save_request(context, ConfigSaveRequest{std::move(value), request_id});
        EXPECT_TRUE(handled.has_value()) << handled.error();
    }
    // Returns a copy made under the lock, so tests can compare it at leisure without holding up
    // another thread.
    Config shared_settings() {
        return settings.with_lock([](const Config &config) { return config; });
    }
    RuntimeState runtime() {
        return shared.runtime.with_lock([](const RuntimeState &state) { return state; });
    }
    // Empties the queue as it reads it. A second call therefore returns only what has arrived
    // since, which lets a test show that a later step added no reply.
    std::vector<ConfigResult> replies() {
        return shared.config_results.with_lock([](std::deque<ConfigResult> &results) {
            std::vector<ConfigResult> taken(results.begin(), results.end());
            results.clear();
            return taken;
        });
    }
    // Takes the notice and leaves the slot empty. Outcomes of requests without an id arrive here,
    // since there is no id for a reply to carry.
    std::optional<SettingsResult> notice() {
        return shared.settings_result.with_lock(
            [](std::optional<SettingsResult> &slot) { return std::exchange(slot, std::nullopt); });
    }

private:
    // Static because it runs while the fixture is still under construction, before the members
    // declared after m_loaded exist.
    static Config load(const TempDir &root, const Config &on_disk) {
        write_file(settings_path_in(root.path()), render(on_disk));
        return load_startup_settings(root.path()).value();
    }

    // The order of the members matters, since they are initialised in it: the directory, the
    // settings loaded from it, the state built from those settings, and last the context that ties
    // them together. Moving m_loaded above m_root, for example, would load from a directory that
    // does not exist yet.
    TempDir m_root;
    Config m_loaded;

public:
    AppShared shared;
    SharedSettings settings;
    FakeLaunchAtLogin launch;
    ConfigSaveContext context;
};

Trigger key(const char *name) {
    return Trigger::Key{name};
}

} // namespace

// Every patch goes to a fresh fixture, so no case builds on another. Whole records are compared,
// so a change to a field outside the expected ones fails as well.
TEST(ConfigSaveWorker, MergesValidatesAndStagesEachSave) {
    struct Case {
        Json patch;
        std::function<void(Config &)> change; // the accepted record, from the starting one
        std::string refusal;                  // empty when the save is accepted
    };
    const std::string invalid_identity =
        "ignored meeting application identities must use 1 to 160 ASCII identifier bytes";
    // Makes 33 names, one above the limit of 32. They are all different and well formed, so only
    // their number can be the reason for the refusal.
    Json too_many_apps = Json::array();
    for (int i = 0; i < 33; ++i)
        too_many_apps.push_back(fmt::format("app{}", i));
    // Numbers outside their range are moved to its edge and not refused: a correction_window_ms of
    // 1 becomes 2000 and 45000 becomes 30000, while 0 is kept as it is; a min_record_ms of 0
    // becomes 50 and the largest 64-bit value becomes 5000. Values of an unfit kind, such as -5 or
    // 2.5 for these fields, are skipped without a refusal. Unknown words for a mode or style, on
    // the other hand, refuse the whole save.
    const std::vector<Case> cases = {
        // A new language clears the model; its default model serves it.
        {{{"language", "fr"}}, [](Config &c) { c.language = "fr"; }, ""},
        {{{"language", "zh"}, {"model", "paraformer-zh"}},
         [](Config &c) {
             c.language = "zh";
             c.model = "paraformer-zh";
         },
         ""},
        // "fr" offers no choice of model, so a model sent with it is dropped.
        {{{"language", "fr"}, {"model", "sensevoice"}}, [](Config &c) { c.language = "fr"; }, ""},
        // "zh" offers a choice, but not this model, so its default model serves it.
        {{{"language", "zh"}, {"model", "parakeet-tdt-v3"}},
         [](Config &c) { c.language = "zh"; },
         ""},
        {{{"language", "en"}, {"model", "sensevoice"}},
         [](Config &c) { c.model = "sensevoice"; },
         ""},
        {{{"model", "whisper"}}, nullptr, "that language/model combination is not supported"},
        {{{"language", "auto"}}, nullptr, "that language/model combination is not supported"},
        {{{"correction_window_ms", 1}}, [](Config &c) { c.correction_window_ms = 2000; }, ""},
        {{{"correction_window_ms", 45000}}, [](Config &c) { c.correction_window_ms = 30000; }, ""},
        {{{"correction_window_ms", 0}}, [](Config &c) { c.correction_window_ms = 0; }, ""},
        {{{"correction_window_ms", -5}, {"min_record_ms", 2.5}}, [](Config &) {}, ""},
        {{{"min_record_ms", 0}}, [](Config &c) { c.min_record_ms = 50; }, ""},
        {{{"min_record_ms", 18446744073709551615u}}, [](Config &c) { c.min_record_ms = 5000; }, ""},
        {{{"live_caption", true}, {"cue_sounds", "no"}, {"onboarded", true}},
         [](Config &c) {
             // cue_sounds is not among the changes because "no" is not a boolean. That field is
             // skipped, and the two good ones beside it still count.
             c.live_caption = true;
             c.onboarded = true;
         },
         ""},
        {{{"input_device", ""}}, [](Config &c) { c.input_device.reset(); }, ""},
        {{{"input_device", "USB Mic"}, {"ui_lang", "de"}},
         [](Config &c) {
             c.input_device = "USB Mic";
             c.ui_lang = "de";
         },
         ""},
        {{{"ui_lang", std::string(33, 'u')}},
         nullptr,
         "ui_lang is 33 UTF-8 bytes; at most 32 are allowed"},
        {{{"config_version", 2}}, [](Config &) {}, ""},
        {{{"ignored_meeting_apps", {" Zoom.US ", "zoom.us", "\u3000teams"}}},
         [](Config &c) {
             // Names are trimmed, including the wide space U+3000, and put in lower case before
             // duplicates are dropped. So " Zoom.US " and "zoom.us" end up as one entry, and the
             // order of the rest is kept.
             c.ignored_meeting_apps = {"zoom.us", "teams"};
         },
         ""},
        {{{"ignored_meeting_apps", Json::array()}}, [](Config &) {}, ""},
        {{{"ignored_meeting_apps", "zoom.us"}},
         nullptr,
         "ignored meeting applications must be a list"},
        {{{"ignored_meeting_apps", too_many_apps}},
         nullptr,
         "at most 32 meeting applications can be ignored"},
        {{{"ignored_meeting_apps", {"ok", 3}}},
         nullptr,
         "ignored meeting application identity is invalid"},
        {{{"ignored_meeting_apps", {std::string(161, 'a')}}},
         nullptr,
         "ignored meeting application identity is too long"},
        {{{"ignored_meeting_apps", {"has space"}}}, nullptr, invalid_identity},
        {{{"talk", "off"}, {"send", {"key:leftctrl", "mouse_x1"}}},
         [](Config &c) {
             // The word "off" leaves the action with an empty list, that is, with no control at
             // all.
             c.talk.clear();
             // Key names are brought to one spelling, so "key:leftctrl" is stored as ControlLeft.
             // An array gives the action several controls, in the order sent.
             c.send = {key("ControlLeft"), Trigger::MouseButton{MouseButton::X1}};
         },
         ""},
        {{{"teach", {R"(trigger:{"hid_button":{"usage_page":12,"usage":64}})"}}},
         [](Config &c) {
             // What follows "trigger:" is read as JSON. The device selector and the last number
             // are not in it, so they come out as defaults.
             c.teach = {Trigger::HidButton{DeviceSelector{}, 12, 64, 0}};
         },
         ""},
        {{{"talk", "key:F13"}, {"send", "key:f13"}},
         nullptr,
         "one physical control cannot be assigned to more than one action"},
        {{{"teach", "mouse_x2"}},
         nullptr,
         "one physical control cannot be assigned to more than one action"},
        {{{"send", "key:"}}, nullptr, "trigger key name must not be empty"},
        {{{"talk_mode", "toggle"}}, [](Config &c) { c.talk_mode = "toggle"; }, ""},
        {{{"talk_mode", "Toggle"}}, nullptr, "unknown talk-key behaviour"},
        {{{"overlay_style", "mini"}}, [](Config &c) { c.overlay_style = "mini"; }, ""},
        {{{"overlay_style", "huge"}}, nullptr, "unknown recording-indicator style"},
        // Anything but an object changes nothing, and the settings are saved again.
        {"language", [](Config &) {}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(fmt::format("case {}: {}", i, c.patch.dump()));
        ConfigSaveFixture fixture;
        // Collects the log records from here on, so that the refusal branch can insist on exactly
        // one.
        log::CaptureRecords records;
        // The id differs from case to case, starting at 40, so a reply or staged record carrying a
        // fixed id would be noticed.
        fixture.save(c.patch, 40 + i);
        const auto replies = fixture.replies();
        const auto runtime = fixture.runtime();
        // Taking removes the staged settings from the inbox, and the reload request is taken in
        // the same manner. Each is therefore read once here, and both branches below use the
        // results.
        const auto staged = fixture.shared.engine_inbox.take_settings();
        const bool reload = fixture.shared.engine_inbox.take_model_reload();
        // A refused save must leave no trace apart from its reply and one log record: memory and
        // file keep the starting settings, nothing is staged, the generation stays at 0 and no
        // reload is requested.
        if (!c.refusal.empty()) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].request_id, 40 + i);
            EXPECT_FALSE(replies[0].ok);
            // No generation was made for this save, so the reply is not tied to one. Replies from
            // a rollback carry true here.
            EXPECT_FALSE(replies[0].generation_bound);
            EXPECT_EQ(replies[0].message, "Could not save settings: " + c.refusal);
            // The reply brings the settings still in force, not the ones that were asked for.
            EXPECT_EQ(replies[0].settings, fixture.loaded());
            EXPECT_EQ(fixture.shared_settings(), fixture.loaded());
            EXPECT_EQ(read_file(fixture.settings_path()), render(fixture.loaded()));
            EXPECT_FALSE(staged.has_value());
            EXPECT_EQ(runtime.config_generation, 0u);
            EXPECT_FALSE(reload);
            const auto logged = records.records();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].level, log::Level::Error);
            EXPECT_EQ(logged[0].target, "quillsong_app::webui");
            EXPECT_EQ(logged[0].message, "save config: " + c.refusal);
            continue;
        }
        Config expected = fixture.loaded();
        c.change(expected);
        // Being accepted is not answered yet. The reply is due only once the staged settings have
        // been applied or rolled back.
        EXPECT_TRUE(replies.empty()) << replies[0].message;
        EXPECT_EQ(fixture.shared_settings(), expected);
        EXPECT_EQ(read_file(fixture.settings_path()), render(expected));
        EXPECT_EQ(runtime.config_generation, 1u);
        ASSERT_TRUE(staged.has_value());
        EXPECT_EQ(staged->config, expected);
        EXPECT_EQ(staged->config_generation, 1u);
        EXPECT_EQ(staged->request_id, 40 + i);
        // The process keeps its own record of what the file holds. It has to follow each write,
        // because a file that differs from it is treated as changed by someone else.
        EXPECT_EQ(runtime.settings_on_disk, expected);
        // The reload is requested for all the accepted patches here, including those that leave
        // language and model alone.
        EXPECT_TRUE(reload);
        EXPECT_EQ(fixture.shared.onboarded, expected.onboarded);
        // None of the patches mentions autostart, so the login entry must not be touched.
        EXPECT_TRUE(fixture.launch.calls.empty());
    }
}

// There is room for one staged save only. After 300 and then 400, the engine finds 400 under
// generation 2 and nothing of the first. That loses no settings, because the staged record is the
// whole merged configuration and not just the patch.
TEST(ConfigSaveWorker, OnlyTheNewestAcceptedSaveWaitsForTheEngine) {
    ConfigSaveFixture fixture;
    fixture.save({{"min_record_ms", 300}}, 1);
    fixture.save({{"min_record_ms", 400}}, 0);
    const auto runtime = fixture.runtime();
    const auto staged = fixture.shared.engine_inbox.take_settings();
    EXPECT_EQ(runtime.config_generation, 2u);
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->config_generation, 2u);
    EXPECT_EQ(staged->config.min_record_ms, 400u);
    // An id of 0 is staged as no id at all, not as the number 0.
    EXPECT_EQ(staged->request_id, std::nullopt);
    EXPECT_TRUE(fixture.replies().empty());

    // Without a request id a refusal goes to the settings notice.
    fixture.save({{"talk_mode", "sometimes"}}, 0);
    EXPECT_TRUE(fixture.replies().empty());
    const auto notice = fixture.notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_FALSE(notice->ok);
    EXPECT_EQ(notice->message, "Could not save settings: unknown talk-key behaviour");
}

// What counts is the model the new settings would use, not whether the patch names one. Asking for
// the default model by name, or moving to "de", leaves the preparation running; "sensevoice" and
// "ja" need another model and end it.
TEST(ConfigSaveWorker, CancelsAPreparationOnlyForAModelNoLongerWanted) {
    struct Case {
        Json patch;
        bool cancelled;
    };
    // The pending preparation serves "en" with its default model, "parakeet-tdt-v3".
    const std::vector<Case> cases = {
        {{{"model", "parakeet-tdt-v3"}}, false},
        {{{"cue_sounds", false}}, false},
        {{{"model", "sensevoice"}}, true},
        {{{"language", "de"}}, false},
        {{{"language", "ja"}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.patch.dump());
        ConfigSaveFixture fixture;
        // The test keeps this signal while a copy goes into the runtime state. Both refer to the
        // same cancellation, so a cancel made through the stored copy shows here.
        CancelSignal signal;
        fixture.shared.runtime.with_lock([&](RuntimeState &runtime) {
            runtime.pending_model_preparation = PendingModelPreparation{"", "en", signal, 0};
        });
        fixture.save(c.patch);
        EXPECT_EQ(signal.is_cancelled(), c.cancelled);
        // Cancelling also removes the preparation from the runtime state, while one that is still
        // wanted stays there.
        EXPECT_EQ(fixture.runtime().pending_model_preparation.has_value(), !c.cancelled);
        EXPECT_EQ(fixture.runtime().config_generation, 1u);
    }
}

TEST(ConfigSaveWorker, LaunchAtLoginFollowsTheSaveOrTheSystem) {
    // Replaces the file with valid settings that differ only in the model, as another program
    // might. A save is then refused at the write, after the login entry has already been changed.
    // The returned text lets the caller check that this file was left alone.
    const auto changed_elsewhere = [](ConfigSaveFixture &fixture) {
        Config theirs = fixture.loaded();
        theirs.model = "sensevoice";
        write_file(fixture.settings_path(), render(theirs));
        return render(theirs);
    };
    {
        SCOPED_TRACE("accepted");
        ConfigSaveFixture fixture;
        fixture.save({{"autostart", true}});
        EXPECT_EQ(fixture.launch.calls, std::vector<bool>{true});
        EXPECT_TRUE(fixture.launch.installed);
        EXPECT_TRUE(fixture.shared_settings().autostart);
    }
    {
        SCOPED_TRACE("the change fails; the system had an entry already");
        ConfigSaveFixture fixture;
        // The system has an entry while the settings say autostart is off. When the change fails,
        // the settings have to follow the system, which turns the control on.
        fixture.launch.installed = true;
        fixture.launch.failure = "no autostart directory";
        fixture.save({{"autostart", true}, {"min_record_ms", 300}});
        const auto replies = fixture.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].message,
                  "Could not save settings: could not change launch at login: no autostart "
                  "directory; the control was reconciled to the operating-system state (enabled)");
        // Only autostart is taken from what happened. The min_record_ms of 300 in the same patch
        // was refused with it and must not appear.
        Config reconciled = fixture.loaded();
        reconciled.autostart = true;
        EXPECT_EQ(replies[0].settings, reconciled);
        EXPECT_EQ(fixture.shared_settings(), reconciled);
        // The correction is made in memory and in the reply only; the file still holds the
        // starting settings.
        EXPECT_EQ(read_file(fixture.settings_path()), render(fixture.loaded()));
    }
    {
        SCOPED_TRACE("the write fails; the login entry goes back");
        ConfigSaveFixture fixture;
        const auto theirs = changed_elsewhere(fixture);
        fixture.save({{"autostart", true}});
        // The entry is switched on before the file is written, and switched off again once the
        // write has been refused.
        EXPECT_EQ(fixture.launch.calls, (std::vector<bool>{true, false}));
        EXPECT_FALSE(fixture.launch.installed);
        const auto replies = fixture.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].message,
                  "Could not save settings: settings at " + fixture.settings_path().string() +
                      " changed outside this window; reload Settings and try again. The newer "
                      "disk file was left untouched; the settings in the file are in use now, so "
                      "make your change again");
        // The file's settings are now the ones in use, so memory takes over their model. Autostart
        // stays off, as it was refused and its entry was taken back.
        Config edited = fixture.loaded();
        edited.model = "sensevoice";
        EXPECT_EQ(fixture.shared_settings(), edited);
        EXPECT_EQ(read_file(fixture.settings_path()), theirs);
    }
    {
        SCOPED_TRACE("the write fails and so does putting the login entry back");
        ConfigSaveFixture fixture;
        const auto theirs = changed_elsewhere(fixture);
        // One result for each call, in order: switching the entry on succeeds, and switching it
        // off again after the refused write fails.
        fixture.launch.scripted = {std::nullopt, "entry is busy"};
        fixture.save({{"autostart", true}});
        const auto replies = fixture.replies();
        ASSERT_EQ(replies.size(), 1u);
        // Only the end is compared, because the message begins with the temporary path, which the
        // block above covers.
        EXPECT_TRUE(replies[0].message.ends_with(
            "The newer disk file was left untouched; restoring the previous launch-at-login "
            "state also failed: entry is busy; the control was reconciled to the "
            "operating-system state (enabled); the settings in the file are in use now, so make "
            "your change again"))
            << replies[0].message;
        // The entry could not be taken away, so memory and the reply show autostart as on, even
        // though the file has it off.
        EXPECT_TRUE(fixture.shared_settings().autostart);
        EXPECT_TRUE(replies[0].settings.autostart);
        EXPECT_EQ(read_file(fixture.settings_path()), theirs);
    }
}

TEST(ConfigSaveWorker, StopsBeforeChangingAnythingWhenGenerationsRunOut) {
    ConfigSaveFixture fixture;
    fixture.shared.runtime.with_lock([](RuntimeState &runtime) {
        // One more step from the largest 64-bit value would wrap round to 0, and a generation
        // could no longer be told apart from an older one.
        runtime.config_generation = std::numeric_limits<std::uint64_t>::max();
    });
    // Called without the fixture's save(), which expects the handler to succeed.
    auto handled =
        handle_config_save_request(fixture.context, ConfigSaveRequest{{{"autostart", true}}, 7});
    ASSERT_FALSE(handled.has_value());
    EXPECT_EQ(handled.error(), "config generation exhausted");
    EXPECT_TRUE(fixture.replies().empty());
    // The patch asks for autostart so that a generation check made too late would show up here as
    // a call to the login entry.
    EXPECT_TRUE(fixture.launch.calls.empty());
    EXPECT_EQ(read_file(fixture.settings_path()), render(fixture.loaded()));
    EXPECT_EQ(fixture.shared_settings(), fixture.loaded());
}

namespace {

// Stands in for the engine worker: takes the staged settings the way its commit does.
std::optional<StagedSettings> take_staged(AppShared &shared) {
    return shared.engine_inbox.take_settings();
}

} // namespace

TEST(ConfigSaveRollback, PutsThePreviousSettingsBackEverywhere) {
    ConfigSaveFixture fixture;
    const Config previous = fixture.loaded();
    // Plays the triggers the engine is listening for, which are still those of the previous
    // settings at this point.
    TriggerBindings bindings({previous.talk, previous.send, previous.teach});
    fixture.save({{"talk_mode", "toggle"},
                  {"cue_sounds", false},
                  {"send", "key:F20"},
                  {"onboarded", true},
                  {"autostart", true}},
                 9);
    const auto staged = take_staged(fixture.shared).value();
    // Takes the engine's part up to the moment it fails: the new triggers and the two flags below
    // are already in force, so the rollback has something to undo in each of them.
    bindings.replace({staged.config.talk, staged.config.send, staged.config.teach});
    fixture.shared.toggle_mode = true;
    fixture.shared.cue_sounds = false;

    // The rollback is given the settings that failed as well as those to return to, with the
    // generation and id of the staged save. From these it can tell whether something newer has
    // come in, and whom to answer.
    EXPECT_EQ(rollback_settings_apply(fixture.context, bindings, "Could not load that model: gone",
                                      staged.config, previous, staged.config_generation,
                                      staged.request_id),
              RollbackOutcome::RolledBack);
    EXPECT_EQ(read_file(fixture.settings_path()), render(previous));
    EXPECT_EQ(fixture.shared_settings(), previous);
    EXPECT_EQ(bindings.snapshot(),
              (TriggerBindings::Lists{previous.talk, previous.send, previous.teach}));
    // The flags that mirror single settings have to go back too, not only the record they come
    // from.
    EXPECT_FALSE(fixture.shared.toggle_mode);
    EXPECT_TRUE(fixture.shared.cue_sounds);
    EXPECT_FALSE(fixture.shared.onboarded);
    EXPECT_FALSE(fixture.launch.installed);
    const auto replies = fixture.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].request_id, 9u);
    EXPECT_FALSE(replies[0].ok);
    // This save did get a generation, so its reply is tied to it, unlike the reply to a save
    // refused at once.
    EXPECT_TRUE(replies[0].generation_bound);
    EXPECT_EQ(replies[0].message, "Could not load that model: gone");
    EXPECT_EQ(replies[0].settings, previous);

    // The file holds the previous settings again, so the next save goes through.
    fixture.save({{"min_record_ms", 600}});
    // The first save made generation 1 and this one makes 2, so the rollback in between used up
    // none.
    EXPECT_EQ(fixture.runtime().config_generation, 2u);
    EXPECT_TRUE(fixture.replies().empty());
}

TEST(ConfigSaveRollback, LeavesEverythingAloneForANewerSave) {
    struct Case {
        const char *name;
        // Runs between the accepted save and its rollback, and makes the rollback out of date.
        std::function<void(ConfigSaveFixture &)> after_accepting;
    };
    const std::vector<Case> cases = {
        {"a newer generation was accepted",
         [](ConfigSaveFixture &fixture) {
             fixture.save({{"min_record_ms", 700}});
         }},
        {"the shared settings changed",
         [](ConfigSaveFixture &fixture) {
             // Changes the settings in memory without a new generation. Comparing generation
             // numbers alone would miss this, so the rollback also has to compare the settings
             // themselves.
             fixture.settings.with_lock([](Config &config) { config.ui_lang = "fr"; });
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigSaveFixture fixture;
        // Left empty on purpose: a rollback that went ahead would put the previous triggers in
        // here, and the last check of the loop would see them.
        TriggerBindings bindings;
        fixture.save({{"min_record_ms", 300}});
        const auto staged = take_staged(fixture.shared).value();
        c.after_accepting(fixture);
        // Read after the later change, since that is the state which has to survive the rollback.
        const auto file = read_file(fixture.settings_path());
        const auto memory = fixture.shared_settings();
        EXPECT_EQ(rollback_settings_apply(fixture.context, bindings, "Could not open that mic.",
                                          staged.config, fixture.loaded(), staged.config_generation,
                                          staged.request_id),
                  RollbackOutcome::Superseded);
        EXPECT_EQ(read_file(fixture.settings_path()), file);
        EXPECT_EQ(fixture.shared_settings(), memory);
        EXPECT_TRUE(fixture.replies().empty());
        EXPECT_EQ(bindings.snapshot(), TriggerBindings::Lists{});
    }
}

TEST(ConfigSaveRollback, AFailedWriteBackDoesNotBlockLaterSaves) {
    ConfigSaveFixture fixture;
    TriggerBindings bindings;
    // Saved without an id, so the outcome is looked for in the notice slot.
    fixture.save({{"min_record_ms", 300}}, 0);
    const auto staged = take_staged(fixture.shared).value();
    const auto accepted_file = read_file(fixture.settings_path());
    {
        const auto target = fixture.settings_path().string();
        // Fails only a rename onto the settings file, with "no space left", and lets other calls
        // through. The new contents therefore never take the file's place, and the old file stays
        // whole. The hook ends with this block, so later saves can write again.
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            std::optional<sys::Fault> fault;
            if (call == sys::Call::Rename && subject == target)
                fault = sys::Fault{ENOSPC, std::nullopt};
            return fault;
        });
        // The outcome is still RolledBack: memory goes back to the previous settings even though
        // the file could not.
        EXPECT_EQ(rollback_settings_apply(fixture.context, bindings, "Could not load that model.",
                                          staged.config, fixture.loaded(), staged.config_generation,
                                          staged.request_id),
                  RollbackOutcome::RolledBack);
    }
    const auto notice = fixture.notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->message.starts_with(
        "Could not load that model. Quillsong could not restore the accepted settings on disk: "))
        << notice->message;
    EXPECT_NE(notice->message.find("No space left on device"), std::string::npos);
    // From here file and memory differ: the file keeps the accepted 300, while memory has the
    // earlier value again.
    EXPECT_EQ(read_file(fixture.settings_path()), accepted_file);
    EXPECT_EQ(fixture.shared_settings(), fixture.loaded());

    // The file still holds the accepted settings, and this process knows it: the next save
    // from the page (which shows the previous settings) is not taken for a foreign change.
    fixture.save({{"cue_sounds", false}}, 3);
    EXPECT_TRUE(fixture.replies().empty());
    // The expected file is built from the previous settings, because a save writes the whole
    // record from memory. The 300 left on disk is therefore replaced too, although the patch names
    // only cue_sounds.
    Config expected = fixture.loaded();
    expected.cue_sounds = false;
    EXPECT_EQ(read_file(fixture.settings_path()), render(expected));
    EXPECT_EQ(fixture.runtime().config_generation, 2u);
}

TEST(ConfigSaveRollback, AnswersEvenAfterAutostartWasReconciled) {
    ConfigSaveFixture fixture;
    TriggerBindings bindings;
    fixture.save({{"min_record_ms", 300}});
    const auto staged = take_staged(fixture.shared).value();
    // A later refused save finds a login entry the settings did not know about.
    fixture.launch.installed = true;
    // With an entry present and the change failing, the refused save sets autostart in memory to
    // match the system, and does so without a new generation.
    fixture.launch.failure = "read-only";
    fixture.save({{"autostart", true}}, 8);
    // Reading the replies also clears the answer to request 8, so the one counted later can only
    // come from the rollback.
    ASSERT_EQ(fixture.replies().size(), 1u);
    ASSERT_TRUE(fixture.shared_settings().autostart);

    // Memory no longer equals the staged settings, but the difference lies only in the reconciled
    // autostart. That is not a newer save, so the rollback goes ahead instead of reporting itself
    // superseded.
    EXPECT_EQ(rollback_settings_apply(fixture.context, bindings, "Could not load that model.",
                                      staged.config, fixture.loaded(), staged.config_generation,
                                      staged.request_id),
              RollbackOutcome::RolledBack);
    const auto replies = fixture.replies();
    ASSERT_EQ(replies.size(), 1u);
    // The answer belongs to the save that is rolled back, which used the default id 7.
    EXPECT_EQ(replies[0].request_id, 7u);

    // The rolled-back save did not touch launch at login, so neither does the rollback: the
    // login entry stays, and the settings keep showing it, in memory, on the page and on disk.
    Config restored = fixture.loaded();
    restored.autostart = true;
    // The one call recorded is the failed attempt made by request 8; the rollback has added none.
    EXPECT_EQ(fixture.launch.calls, std::vector<bool>{true});
    EXPECT_TRUE(fixture.launch.installed);
    EXPECT_EQ(fixture.shared_settings(), restored);
    EXPECT_EQ(replies[0].settings, restored);
    EXPECT_EQ(read_file(fixture.settings_path()), render(restored));
    EXPECT_EQ(fixture.runtime().settings_on_disk, restored);
}

TEST(ConfigSaveRollback, ReportsALoginEntryItCouldNotPutBack) {
    ConfigSaveFixture fixture;
    TriggerBindings bindings;
    fixture.save({{"autostart", true}});
    const auto staged = take_staged(fixture.shared).value();
    // Set after the save, so that switching the entry on worked and only the rollback's attempt to
    // switch it off fails.
    fixture.launch.failure = "entry is locked";
    EXPECT_EQ(rollback_settings_apply(fixture.context, bindings, "Could not open that mic.",
                                      staged.config, fixture.loaded(), staged.config_generation,
                                      staged.request_id),
              RollbackOutcome::RolledBack);
    const auto replies = fixture.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].message,
              "Could not open that mic. Quillsong also could not restore the accepted startup "
              "setting: entry is locked. The control was reconciled to the operating-system "
              "state (enabled).");
    EXPECT_TRUE(fixture.shared_settings().autostart);
    // The page shows the control the way the message says it is.
    EXPECT_TRUE(replies[0].settings.autostart);
    // The file gets the previous settings back with autostart off. Only memory and the reply show
    // the entry that could not be removed.
    EXPECT_EQ(read_file(fixture.settings_path()), render(fixture.loaded()));
}

TEST(ConfigSaveRollback, ChangesNothingWhenTheSettingsCannotBeCompared) {
    ConfigSaveFixture fixture;
    TriggerBindings bindings;
    fixture.save({{"min_record_ms", 300}});
    auto staged = take_staged(fixture.shared).value();
    const auto file = read_file(fixture.settings_path());
    const auto memory = fixture.shared_settings();
    Config unwritable = staged.config;
    // A lone 0xff byte is not valid UTF-8, so this record cannot be written out as text. The
    // comparison with the settings in force fails on it before anything has been changed.
    unwritable.model = "\xff";
    // The outcome is RolledBack although nothing was put back: the request has been answered, so
    // there is nothing for the caller to try again.
    EXPECT_EQ(rollback_settings_apply(fixture.context, bindings, "Could not load that model.",
                                      unwritable, fixture.loaded(), staged.config_generation,
                                      staged.request_id),
              RollbackOutcome::RolledBack);
    const auto replies = fixture.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].message, "Could not load that model. Quillsong also could not restore the "
                                  "accepted settings on disk: an error occurred when writing a "
                                  "value");
    EXPECT_TRUE(replies[0].generation_bound);
    // The accepted settings are still in force, and the reply shows them instead of the previous
    // ones.
    EXPECT_EQ(replies[0].settings, memory);
    EXPECT_EQ(fixture.shared_settings(), memory);
    EXPECT_EQ(read_file(fixture.settings_path()), file);
    EXPECT_EQ(bindings.snapshot(), TriggerBindings::Lists{});
}

namespace {

// Stands in for the engine worker's commit loop: answers each staged save with "Saved", or rolls
// back the ones whose min_record_ms it was told to refuse.
class FakeCommitLoop {
public:
    FakeCommitLoop(ConfigSaveFixture &fixture, TriggerBindings &bindings, std::uint32_t refused)
        : m_thread([&fixture, &bindings, refused](std::stop_token stop) {
              // The settings last applied, which is where a refused save returns to. Only this
              // thread uses the variable, so it needs no lock.
              Config current = fixture.loaded();
              while (!stop.stop_requested()) {
                  auto staged = take_staged(fixture.shared);
                  if (!staged) {
                      // The inbox is polled, and the short sleep keeps an idle loop from taking up
                      // a whole core.
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      continue;
                  }
                  if (staged->config.min_record_ms == refused) {
                      // Asked again while a newer save is being written, as the engine does.
                      while (rollback_settings_apply(
                                 fixture.context, bindings, "Could not load that model.",
                                 staged->config, current, staged->config_generation,
                                 staged->request_id) == RollbackOutcome::Deferred &&
                             !stop.stop_requested())
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      // Leaves current as it was, so a later refusal also goes back to the
                      // settings that were last applied.
                      continue;
                  }
                  // The generation is checked and the settings are applied under one lock, so the
                  // generation cannot move on in between. A staged record that has already been
                  // overtaken is dropped without a reply, since the newer save will get its own.
                  fixture.shared.runtime.with_lock([&](RuntimeState &runtime) {
                      if (runtime.config_generation != staged->config_generation)
                          return;
                      bindings.replace(
                          {staged->config.talk, staged->config.send, staged->config.teach});
                      current = staged->config;
                      post_settings_saved_notice(fixture.shared, staged->request_id, current);
                  });
              }
          }) {}

private:
    // A std::jthread asks its thread to stop and joins it on destruction. The loop refers to the
    // fixture and the bindings, so both have to be declared before this object and outlive it.
    std::jthread m_thread;
};

// Gathers replies until enough have come or 20 seconds are over, so a lost reply fails the test
// instead of hanging it. One pass takes everything that is waiting, so the result can hold more
// than count as well as fewer; callers have to check its size.
std::vector<ConfigResult> wait_for_replies(ConfigSaveFixture &fixture, std::size_t count) {
    std::vector<ConfigResult> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (auto &reply : fixture.replies())
            all.push_back(std::move(reply));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return all;
}

} // namespace

TEST(ConfigSaveWorkerThreads, EveryRequestIsAnsweredOnce) {
    ConfigSaveFixture fixture;
    TriggerBindings bindings;
    auto [sender, receiver] = channel<ConfigSaveRequest>(config_save_queue_capacity);
    std::stop_source stop;
    auto worker = spawn_config_save_worker(std::move(receiver), fixture.context, stop.get_token());
    ASSERT_TRUE(worker.has_value());
    EXPECT_EQ(worker->name(), "quillsong-config-save");
    {
        // Refuses the third patch, which sets 999. The block around it ends the loop before the
        // worker is shut down.
        FakeCommitLoop engine(fixture, bindings, 999);
        // Each request waits for its answer, so the commit loop sees every generation.
        const std::vector<Json> patches = {
            {{"min_record_ms", 300}}, {{"talk_mode", "never"}}, {{"min_record_ms", 999}},
            {{"min_record_ms", 400}}, {{"send", "key:F20"}},
        };
        std::vector<ConfigResult> replies;
        for (std::size_t i = 0; i < patches.size(); ++i) {
            ASSERT_TRUE(sender.try_send(ConfigSaveRequest{patches[i], 100 + i}).has_value());
            auto got = wait_for_replies(fixture, 1);
            // Stops at the first wrong count, since the line after it moves from the first
            // element.
            ASSERT_EQ(got.size(), 1u) << "request " << i;
            replies.push_back(std::move(got[0]));
        }
        // In the order of the patches. The second is refused by the worker's validation, while the
        // third passes it and is rolled back by the commit loop.
        const std::vector<std::string> messages = {
            "Saved", "Could not save settings: unknown talk-key behaviour",
            "Could not load that model.", "Saved", "Saved"};
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].request_id, 100 + i);
            EXPECT_EQ(replies[i].message, messages[i]);
        }
        // The 400 comes from the fourth patch. The last one sets only the send key, so it keeps
        // that value, and the refused 999 has left nothing behind.
        EXPECT_EQ(replies.back().settings.min_record_ms, 400u);
        EXPECT_EQ(bindings.snapshot().send, std::vector<Trigger>{key("F20")});
    }
    // The worker ends once its queue is closed.
    sender = Sender<ConfigSaveRequest>();
    EXPECT_TRUE(worker->wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(worker->join().has_value());
}

TEST(ConfigSaveWorkerThreads, StopsWhenAskedWhileSendersRemain) {
    ConfigSaveFixture fixture;
    auto [sender, receiver] = channel<ConfigSaveRequest>(config_save_queue_capacity);
    std::stop_source stop;
    auto worker = spawn_config_save_worker(std::move(receiver), fixture.context, stop.get_token());
    ASSERT_TRUE(worker.has_value());
    // The sender is still alive, so the queue stays open and only this request can end the worker.
    stop.request_stop();
    EXPECT_TRUE(worker->wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(worker->join().has_value());
    // The worker's end of the queue went with it, so the page's saves are refused from now on.
    EXPECT_FALSE(sender.is_connected());
}

namespace {

// Another process holding the settings lock file until it is destroyed; null if it never took it.
std::unique_ptr<quillsong::testing::BackgroundProcess>
hold_settings_lock_file(const ConfigSaveFixture &fixture) {
    // The lock file lies beside the settings file, and the marker file goes into the same
    // temporary directory.
    const auto root = fixture.settings_path().parent_path();
    const auto ready = root / "holder-ready";
    // flock runs the command only after it has the lock, so the marker file appears once the lock
    // is really held. With exec, sleep takes the shell's place instead of running beneath it. The
    // 60 seconds limit how long the lock lasts if nobody ends the process sooner.
    auto holder = std::make_unique<quillsong::testing::BackgroundProcess>(
        std::vector<std::string>{"flock", (root / settings_lock_file_name).string(), "-c",
                                 "touch '" + ready.string() + "'; exec sleep 60"});
    if (!quillsong::testing::wait_for_file(ready))
        return nullptr;
    return holder;
}

} // namespace

// A save waits for the settings lock file while another process holds it. Readers of the shared
// settings and the engine worker meanwhile never wait for it, and the engine worker's rollback of
// an earlier save waits until the save is published: run between the save's copy and its
// publication it would put back settings (and a login entry) the save is writing over. Afterwards
// the rollback finds itself superseded.
TEST(ConfigSaveWorkerThreads, NobodyWaitsForAnotherProcesssLockFile) {
    ConfigSaveFixture fixture;
    TriggerBindings bindings;
    fixture.save({{"min_record_ms", 300}});
    const auto earlier = take_staged(fixture.shared).value();
    const auto earlier_file = read_file(fixture.settings_path());
    // The same rollback is asked for twice, once while the newer save is stuck and once after it
    // has finished, so that only the state around it differs.
    const auto rollback = [&] {
        return rollback_settings_apply(fixture.context, bindings, "Could not open that mic.",
                                       earlier.config, fixture.loaded(), earlier.config_generation,
                                       earlier.request_id);
    };
    auto holder = hold_settings_lock_file(fixture);
    ASSERT_TRUE(holder);

    std::promise<void> saving;
    // Called on the saver's thread when the save changes the login entry, which it does before it
    // writes the file. This tells the test that the save is under way without guessing at a delay.
    // A promise can be fulfilled only once, so the hook relies on the entry being changed a single
    // time.
    fixture.launch.on_set = [&](bool) { saving.set_value(); };
    auto saver = spawn_thread("quillsong-test-save", [&] { fixture.save({{"autostart", true}}); });
    ASSERT_TRUE(saver.has_value());
    ASSERT_EQ(saving.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The save has changed the login entry and goes on to the file, whose lock the other process
    // holds: whatever the reader gets, it must not have waited for that.
    const Config seen = fixture.shared_settings();
    EXPECT_FALSE(saver->is_finished()) << "the reader waited for the save to end";
    EXPECT_FALSE(seen.autostart) << "the save was published before its file was written";
    // Only tries the lock, so that a lock held across the write fails the check at once instead of
    // blocking the test.
    EXPECT_TRUE(fixture.shared.runtime.try_with_lock([](RuntimeState &) {}))
        << "the runtime state was held across the file write";
    // While the save is unfinished, the rollback changes nothing and asks to be called again.
    EXPECT_EQ(rollback(), RollbackOutcome::Deferred);
    EXPECT_EQ(read_file(fixture.settings_path()), earlier_file);
    EXPECT_EQ(fixture.shared_settings().min_record_ms, 300u);

    // Ends the other process, which gives up the lock file and lets the waiting save go on.
    holder.reset();
    EXPECT_TRUE(saver->wait_for(std::chrono::seconds(60)));
    EXPECT_FALSE(saver->join().has_value());
    EXPECT_TRUE(fixture.shared_settings().autostart);
    // The same request now gets a final answer, because the save has been published under a newer
    // generation.
    EXPECT_EQ(rollback(), RollbackOutcome::Superseded);
    EXPECT_TRUE(fixture.shared_settings().autostart);
    EXPECT_TRUE(fixture.launch.installed);
    // The second save was merged onto the first, so the 300 survives although the first one's
    // rollback was asked for.
    EXPECT_EQ(fixture.shared_settings().min_record_ms, 300u);
    EXPECT_EQ(fixture.replies().size(), 0u) << "an accepted save is answered once applied";
}

// A settings file edited by hand while the application runs cannot be saved over; it becomes the
// settings in force instead, so that the user's next change saves. An invalid edit stays refused.
TEST(ConfigSaveWorker, ASettingsFileEditedByHandBecomesTheSettingsInForce) {
    ConfigSaveFixture fixture;
    Config edited = fixture.loaded();
    edited.min_record_ms = 400;
    edited.cue_sounds = false;
    write_file(fixture.settings_path(), render(edited));

    // The patch is valid in itself. It is refused because the file no longer holds what this
    // process last knew to be there.
    fixture.save({{"live_caption", true}}, 21);
    auto replies = fixture.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_FALSE(replies[0].generation_bound);
    EXPECT_EQ(replies[0].settings, edited) << "the page is shown the file as it is";
    EXPECT_EQ(fixture.shared_settings(), edited);
    auto runtime = fixture.runtime();
    auto staged = fixture.shared.engine_inbox.take_settings();
    ASSERT_TRUE(staged);
    // The edit is staged for the engine like an accepted save, but without the live_caption of the
    // refused request.
    EXPECT_EQ(staged->config, edited);
    EXPECT_FALSE(staged->answer_when_applied) << "the refusal was the answer";
    // The edited file is now the known state, so the next save is not refused for the same
    // difference again.
    EXPECT_EQ(runtime.settings_on_disk, edited);
    EXPECT_EQ(read_file(fixture.settings_path()), render(edited));

    // The user's next change saves, on top of the edit.
    fixture.save({{"live_caption", true}}, 22);
    Config next = edited;
    next.live_caption = true;
    EXPECT_EQ(fixture.shared_settings(), next);
    EXPECT_EQ(read_file(fixture.settings_path()), render(next));
    staged = fixture.shared.engine_inbox.take_settings();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->request_id, 22u);
    // This save has had no answer yet, so applying it must send one, unlike the edit staged above.
    EXPECT_TRUE(staged->answer_when_applied);
    EXPECT_TRUE(fixture.replies().empty());

    // A broken edit is left alone and the save stays refused.
    write_file(fixture.settings_path(), "min_record_ms = [");
    // The unclosed bracket makes the file invalid TOML, so there are no settings to take over, and
    // those of request 22 stay in force.
    fixture.save({{"cue_sounds", true}}, 23);
    replies = fixture.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].settings, next);
    EXPECT_EQ(fixture.shared_settings(), next);
    // The broken text is kept byte for byte, so the person editing the file loses nothing.
    EXPECT_EQ(read_file(fixture.settings_path()), "min_record_ms = [");
}
