// One dictation through real parts: the PulseAudio rig as the microphone (espeak-ng speech played
// into a null sink), model preparation and the speech-recognition library over a synthetic
// model, the real cleaners and the user's dictionary file. Only the text injector and the
// correction monitor are scripted.

#include "app/dictionary/replacement_rules.h"
#include "app/engine/engine_worker.h"
#include "app/models/model_files.h"
#include "app/models/models.h"
#include "app/models/sha256.h"
#include "app/tests/engine_worker_rig.h"
#include "platform/audio.h"
#include "platform/linux/backends.h"
#include "testing/pulse_rig.h"
#include "testing/synthetic_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <thread>

using namespace quillsong;
using namespace quillsong::testing;
using namespace std::chrono_literals;

namespace {

std::string sha256_hex(const std::string &bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

// Puts the synthetic SenseVoice model where preparation looks for it and returns a manifest that
// vouches for its files, so preparation verifies them and downloads nothing.
ModelManifest install_synthetic_sense_voice(const std::filesystem::path &data_root,
                                            const SyntheticModels &models) {
    auto dir = model_directory(data_root, "sensevoice");
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    nlohmann::json document;
    for (const char *file : {"model.int8.onnx", "tokens.txt"}) {
        const std::string bytes = read_file(models.sense_voice_dir() / file);
        write_file(*dir / file, bytes);
        document["sensevoice"][file] = {{"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
    }
    return ModelManifest::parse(document.dump()).value();
}

std::vector<std::int16_t> to_pcm16(const std::vector<float> &samples) {
    std::vector<std::int16_t> pcm;
    pcm.reserve(samples.size());
    for (float sample : samples)
        pcm.push_back(
            static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767)));
    return pcm;
}

} // namespace

TEST(EngineWorkerPulseRig, SpokenWordsArriveThroughTheRealParts) {
    QUILLSONG_REQUIRE_PULSE_RIG();
    auto models = synthetic_models();
    ASSERT_TRUE(models) << models.error();
    auto speech = spoken_sentence_16k();
    ASSERT_TRUE(speech) << speech.error();

    Config config = ready_config();
    config.model = "sensevoice";
    TestMicrophone mic;
    config.input_device = "quillsong-audio-device:pulse:" + mic.source;
    WorkerRig rig(config);
    // The synthetic model writes "speech" for every voiced stretch (capitalised by the cleaners);
    // the user's rule, matched whatever the case, writes "word" instead.
    write_file(rules_path_in(rig.dir.path()), "speech => word\n");
    auto manifest =
        std::make_shared<ModelManifest>(install_synthetic_sense_voice(rig.dir.path(), *models));

    rig.args.services.open_microphone =
        microphone_opener(make_platform_backends()->make_audio_host());
    ModelSources sources;
    sources.manifest = manifest.get();
    // Nothing is downloaded: the files are in place and verified against the manifest.
    sources.base_url = "https://127.0.0.1:9";
    rig.args.services.prepare_model = [manifest, prepare = model_preparer(sources)](
                                          const Config &settings, const std::filesystem::path &root,
                                          std::uint32_t threads, const CancelSignal &cancel,
                                          AppShared &shared, std::uint64_t generation) {
        return prepare(settings, root, threads, cancel, shared, generation);
    };
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->ready->load(); }))
        << rig.status() << " / " << rig.take_notice().value_or("");
    EXPECT_EQ(rig.status(), "SenseVoice · Korean, Japanese, Chinese & English");

    // A second of silence before the speech, so the recording is running when it starts.
    std::vector<float> sound(16000, 0.0f);
    sound.insert(sound.end(), speech->begin(), speech->end());
    sound.resize(sound.size() + 8000, 0.0f);
    Feeder feeder(mic.sink, to_pcm16(sound), 16000);
    ASSERT_TRUE(rig.send(TriggerEvent::talk_pressed(rig_key)));
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->recording.load(); }));

    // The level meter shows the speech come and go.
    ASSERT_TRUE(rig.eventually([&] { return rig.shared->microphone_level->load() > 300; }));
    auto quiet_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.eventually([&] {
        if (rig.shared->microphone_level->load() > 30)
            quiet_since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - quiet_since > 400ms;
    }));
    ASSERT_TRUE(rig.send(TriggerEvent::talk_released(rig_key)));

    ASSERT_TRUE(rig.eventually([&] { return !rig.last_transcript().empty(); }))
        << rig.take_notice().value_or("");
    const auto log = rig.probe->log();
    const auto delivered = std::find_if(log.begin(), log.end(), [](const std::string &entry) {
        return entry.starts_with("inject ");
    });
    ASSERT_NE(delivered, log.end());
    EXPECT_THAT(*delivered, ::testing::MatchesRegex("inject word( word)+"));
    EXPECT_EQ("inject " + rig.last_transcript(), *delivered);
    EXPECT_EQ(rig.shared->microphone_level->load(), 0);
}
