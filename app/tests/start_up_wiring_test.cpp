// Start-up as the program runs it, with the platform factory's fakes below: the real input
// supervisor and engine worker starters, the real model preparation downloading from a local
// HTTPS server, and a dictation from the trigger bus to the keyboard synthesiser.

#include "app/engine/engine_worker_start.h"
#include "app/engine/input_supervisor_start.h"
#include "app/lifecycle/run_app.h"
#include "app/models/sha256.h"
#include "app/paths.h"
#include "app/settings/settings_store.h"
#include "core/log.h"
#include "core/model_catalogue.h"
#include "testing/app/fake_launch_at_login.h"
#include "testing/fake_asr.h"
#include "testing/fake_backends.h"
#include "testing/fake_text_cleaner.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAccessibility;
using testing::FakeBackends;
using testing::FakeElement;

constexpr TriggerId talk_key{TriggerSource::Keyboard, 1, 30};
// The model the settings below resolve to ("en").
constexpr std::string_view model_id = "parakeet-tdt-v3";

std::string sha256_hex(const std::string &bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

// Polls until done() or 20 seconds pass.
template <class Fn> bool eventually(Fn done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class WiredStartUpHttpsRig : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        auto root = app_data_root();
        ASSERT_TRUE(root);
        m_root = *root;
        fs::create_directories(m_root);
        Config config;
        config.onboarded = true;
        config.language = "en";
        auto text = serialize_settings(config, SettingsRendering::File);
        ASSERT_TRUE(text) << text.error();
        testing::write_file(settings_path_in(m_root), *text);

        auto server = testing::HttpsTestServer::start();
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        serve_models();

        // One microphone, and a focused text field to dictate into.
        m_backends->set_up_audio_host = [](testing::FakeAudioHost &host) {
            host.add({.id = "mic", .name = "Test microphone"});
        };
        m_backends->accessibility_fake->focus =
            FakeAccessibility::target(std::make_shared<FakeElement>("entry"));

        m_parts.backends = m_backends;
        m_parts.launch_at_login = std::make_shared<testing::FakeLaunchAtLogin>();
        m_parts.permission_probes = [backends = m_backends] {
            return backends->make_permission_probes();
        };
        // The real supervisor starter; the test keeps a sender of the bus it is given, to press
        // the talk key as the listener would.
        m_parts.start_supervisor = [this, real = input_supervisor_starter()](WorkerStart &start) {
            m_bus = start.bus_sender;
            return real(start);
        };
        EngineWorkerTimings timings;
        timings.tick = 20ms;
        m_parts.start_engine = engine_worker_starter(m_sources, timings);
    }
    void TearDown() override {
        log::stop_file_logging();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // The model's files and the punctuation model on the server, with a manifest of their
    // digests; recognisers and punctuators are fakes.
    void serve_models() {
        nlohmann::json document = nlohmann::json::object();
        const auto add = [&](std::string_view model, std::string_view file) {
            const std::string bytes = fmt::format("{}/{} bytes", model, file);
            m_server->add_file(fmt::format("/{}/{}", model, file), bytes);
            document[std::string(model)][std::string(file)] = {{"sha256", sha256_hex(bytes)},
                                                               {"size", bytes.size()}};
        };
        for (const ModelEntry &entry : MODEL_CATALOGUE)
            for (const ModelFile &file : entry.files)
                add(entry.id, file.name);
        add(punct_model_id, punct_model_file.name);
        m_manifest = std::make_shared<ModelManifest>(ModelManifest::parse(document.dump()).value());
        m_sources.base_url = m_server->base_url();
        m_sources.manifest = m_manifest.get();
        m_sources.policy.ca_file = m_server->ca_file().string();
        m_sources.build_recognizer =
            [](const ModelEntry &, const fs::path &, std::string_view,
               std::uint32_t) -> Result<std::unique_ptr<Asr>, std::string> {
            return std::unique_ptr<Asr>(std::make_unique<testing::FakeAsr>());
        };
        m_sources.build_punctuator = [](const fs::path &) -> QResult<std::unique_ptr<TextCleaner>> {
            return std::unique_ptr<TextCleaner>(std::make_unique<testing::FakeTextCleaner>(
                testing::FakeTextCleaner::capitalise_and_stop()));
        };
    }

    // Runs start-up with body as the user interface; the program then quits.
    void run(std::function<void(UiRun &)> body) {
        m_parts.run_ui = [body = std::move(body)](UiRun &ui) -> Result<void, std::string> {
            body(ui);
            (void)request_shutdown(*ui.shared, ui.proxy, ShutdownIntent::Quit);
            ui.proxy.close();
            return {};
        };
        AppOutcome outcome = run_app(std::vector<std::string>{"quillsong"}, std::move(m_parts));
        EXPECT_TRUE(outcome.result) << outcome.result.error();
        EXPECT_FALSE(outcome.exit_immediately);
    }

    // Half a second of a tone at the microphone's rate, into the stream that records.
    static bool speak(testing::FakeStream &stream) {
        std::vector<float> tone(24000);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.06));
        return stream.deliver<float>(tone);
    }

    testing::TempDir m_dir;
    fs::path m_root;
    std::unique_ptr<testing::HttpsTestServer> m_server;
    std::shared_ptr<ModelManifest> m_manifest;
    ModelSources m_sources;
    std::shared_ptr<FakeBackends> m_backends = std::make_shared<FakeBackends>();
    AppParts m_parts;
    TriggerEventSender m_bus;
};

TEST_F(WiredStartUpHttpsRig, ADictationTravelsFromTheTalkKeyToTheFocusedField) {
    std::string status;
    std::vector<std::string> typed;
    run([&](UiRun &ui) {
        // First start: the model is downloaded and verified before dictation is ready.
        ASSERT_TRUE(eventually([&] { return ui.shared->ready->load(); }))
            << ui.shared->status.with_lock([](const std::string &text) { return text; });
        status = ui.shared->status.with_lock([](const std::string &text) { return text; });

        ASSERT_TRUE(m_bus.try_send(TriggerEvent::talk_pressed(talk_key)));
        ASSERT_TRUE(eventually([&] { return ui.shared->recording.load(); }));
        const auto hosts = m_backends->audio_hosts();
        std::shared_ptr<testing::FakeStream> stream;
        for (const auto &host : hosts)
            for (const auto &built : host->streams)
                if (built->played() && !built->closed())
                    stream = built;
        ASSERT_TRUE(stream) << "the microphone records from an audio host of the factory";
        ASSERT_TRUE(speak(*stream));
        ASSERT_TRUE(m_bus.try_send(TriggerEvent::talk_released(talk_key)));
        ASSERT_TRUE(eventually([&] {
            return ui.shared->last_transcript.with_lock(
                [](const std::string &t) { return !t.empty(); });
        }));
        ASSERT_TRUE(eventually([&] { return ui.shared->ready->load(); }));
    });
    EXPECT_EQ(status, "Parakeet TDT v3 · auto-detects 25 languages");
    std::vector<std::string> requested;
    for (const auto &request : m_server->requests())
        requested.push_back(request.path);
    for (const ModelEntry &entry : MODEL_CATALOGUE) {
        if (entry.id != model_id)
            continue;
        for (const ModelFile &file : entry.files) {
            const std::string path = fmt::format("/{}/{}", model_id, file.name);
            EXPECT_NE(std::find(requested.begin(), requested.end(), path), requested.end()) << path;
        }
    }
    // Typed through the factory's injector into the focused field, the cues played around it.
    EXPECT_EQ(m_backends->synth_fake->typed, std::vector<std::string>{"Hello world"});
    ASSERT_EQ(m_backends->system_sounds().size(), 1u);
    const auto &sounds = *m_backends->system_sounds().front();
    EXPECT_EQ(sounds.played, (std::vector<std::uint32_t>{100, 101}));
    // At exit, the clipboard went to the desktop's keeper once, with a deadline.
    EXPECT_EQ(m_backends->pasteboard_fake->hand_overs.size(), 1u);
}

TEST_F(WiredStartUpHttpsRig, TheInputListenerIsBuiltWithTheSharedPartsAndShowsItsNotices) {
    std::optional<HotkeyListenerSetup> setup;
    std::shared_ptr<hotkey::CaptureShared> capture;
    std::optional<std::string> notice;
    run([&](UiRun &ui) {
        ASSERT_TRUE(eventually([&] { return !m_backends->hotkey_listener_setups().empty(); }));
        setup = m_backends->hotkey_listener_setups().front();
        capture = ui.capture;
        EXPECT_EQ(setup->context.ready, ui.shared->ready) << "the engine's ready flag";
        EXPECT_EQ(setup->context.bindings, ui.bindings);
        // What the listener shows the user reaches the main page.
        setup->status_notice("Another program holds F13.");
        notice = ui.shared->runtime_error.with_lock(
            [](const std::optional<std::string> &slot) { return slot; });
    });
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->context.capture, capture) << "the settings page's capture";
    EXPECT_TRUE(setup->context.diagnostics);
    EXPECT_TRUE(setup->listener_ready);
    EXPECT_EQ(notice, "Another program holds F13.");
}

} // namespace
} // namespace quillsong
