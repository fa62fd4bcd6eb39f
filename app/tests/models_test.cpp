/*
 * Drives prepare_model against a local HTTPS server and checks what it returns, which paths it
 * requests, what it leaves on disk and which progress it publishes. Nearly all tests build a Rig,
 * bend one part of it (a scripted reply, a cached file, another manifest, an injected error), call
 * Rig::prepare and then inspect the server's requests, the shared state and the recorded builder
 * calls. The bending has to come before prepare, which does its work before returning; tests that
 * must observe or cancel a running download poll from a second thread. The progress formatting
 * test needs no server, and the last two tests replace the recording builders with the real
 * loading path.
 */
#include "app/models/models.h"

#include "app/models/sha256.h"
#include "core/log.h"
#include "platform/cleaner.h"
#include "testing/fake_asr.h"
#include "testing/fake_text_cleaner.h"
#include "testing/https_test_server.h"
#include "testing/synthetic_models.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <typeinfo>

using namespace quillsong;
using namespace std::chrono_literals;
using quillsong::testing::FakeAsr;
using quillsong::testing::FakeTextCleaner;
using quillsong::testing::HttpsReply;
using quillsong::testing::HttpsTestServer;
using quillsong::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace qt = quillsong::testing;

namespace {

// Chosen so the arithmetic comes out exact: four files make 1,000,000 bytes, half a file is
// 125,000 and a fifth is 50,000. The progress expectations below depend on these numbers.
constexpr std::size_t file_size = 250'000;

// Fills a file with pseudo-random bytes seeded from both names, so the same pair gives the same
// bytes throughout a run. The hash may differ between standard libraries, which is harmless
// because digests are computed from the bytes at run time and no expected value is stored.
std::string file_bytes(std::string_view model, std::string_view file) {
    std::string bytes(file_size, '\0');
    std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string_view>{}(file) ^
                                                 std::hash<std::string_view>{}(model));
    for (char &c : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; a signed type
        // would overflow with undefined behaviour.
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after very short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string digest(const std::string &contents) {
    Sha256 sha;
    sha.update(contents);
    return sha.finish_hex();
}

// The recogniser builder's record of one call.
struct BuildCall {
    std::string id;
    fs::path dir;
    // The language as the configuration gave it, not a value derived from the chosen model.
    std::string language;
    std::uint32_t threads;
};

// A server with every catalogue file and the punctuation model, a manifest of their digests, a
// data root, and builders that record their calls instead of loading the library.
struct Rig {
    // The proxy exemptions come first, so that a proxy set in the developer's environment does not
    // capture requests to the loopback server; both spellings are set because HTTP clients differ
    // in which one they read. The server must be running before the sources are filled in, since
    // its base URL and CA file exist only then.
    Rig() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        auto started = HttpsTestServer::start();
        // A constructor has no result to return, so a failed start is thrown and GoogleTest
        // reports it as a failure of the test that built the Rig.
        if (!started)
            throw std::runtime_error(started.error());
        server = std::move(*started);
        nlohmann::json document = nlohmann::json::object();
        // Keeps three views of a file in step: the expected bytes under "punct/model.onnx", the
        // served path "/punct/model.onnx" and the manifest entry with digest and size. A test that
        // later changes the server alone thereby creates a mismatch with the manifest.
        auto add = [&](std::string_view model, std::string_view file, const std::string &bytes) {
            contents[fmt::format("{}/{}", model, file)] = bytes;
            server->add_file(fmt::format("/{}/{}", model, file), bytes);
            document[std::string(model)][std::string(file)] = {{"sha256", digest(bytes)},
                                                               {"size", bytes.size()}};
        };
        // Serves the whole catalogue rather than one model, because with an empty model id the
        // language decides which entry is fetched.
        for (const ModelEntry &entry : MODEL_CATALOGUE)
            for (const ModelFile &file : entry.files)
                add(entry.id, file.name, file_bytes(entry.id, file.name));
        add(punct_model_id, punct_model_file.name, file_bytes(punct_model_id, "model.onnx"));
        manifest = ModelManifest::parse(document.dump()).value();

        sources.base_url = server->base_url();
        // A pointer, so assigning a new value to rig.manifest later takes effect without touching
        // sources. Together with the builders' captured this, it also means a Rig must stay where
        // it was constructed: a copy or move would leave them referring to the old object.
        sources.manifest = &manifest;
        // The test server's certificate is not signed by a public authority, so the client has to
        // be given the CA that vouches for it.
        sources.policy.ca_file = server->ca_file().string();
        sources.build_recognizer =
            [this](const ModelEntry &entry, const fs::path &dir, std::string_view language,
                   std::uint32_t threads) -> Result<std::unique_ptr<Asr>, std::string> {
            // Recorded before the injected error is considered, so a failing build counts as a
            // call too.
            builds.push_back({std::string(entry.id), dir, std::string(language), threads});
            if (recognizer_error)
                return fail(*recognizer_error);
            return std::unique_ptr<Asr>(std::make_unique<FakeAsr>());
        };
        // Works like the recogniser builder: it notes the path, then returns the injected error if
        // one is set, else a fake that stands in for the punctuation model.
        sources.build_punctuator =
            [this](const fs::path &model) -> QResult<std::unique_ptr<TextCleaner>> {
            punctuator_paths.push_back(model);
            if (punctuator_error)
                return fail(*punctuator_error);
            return std::unique_ptr<TextCleaner>(
                std::make_unique<FakeTextCleaner>(FakeTextCleaner::capitalise_and_stop()));
        };
    }

    // Runs prepare_model with a fixed thread count of 3, which the chain test looks for in the
    // build record. The default generation of 0 matches a fresh AppShared, so progress is
    // published unless a test moves either side.
    ModelResult<PreparedModel> prepare(std::string model, std::string language,
                                       const CancelSignal &cancel = CancelSignal(),
                                       std::uint64_t generation = 0) {
        Config config;
        config.model = std::move(model);
        config.language = std::move(language);
        return prepare_model(config, data_root(), 3, cancel, shared, generation, sources);
    }

    // A child of the temporary directory that the Rig does not create, so its absence after a call
    // proves that preparation wrote nothing.
    fs::path data_root() const { return root.path() / "data"; }
    fs::path model_dir(std::string_view id) const { return data_root() / "models" / id; }

    // Puts a verified copy of a file in place, as an earlier run would have left it.
    void cache(std::string_view model, std::string_view file) {
        fs::create_directories(model_dir(model));
        // The lookup throws for a pair that was not served, so a misspelt name fails the test
        // instead of caching something wrong.
        qt::write_file(model_dir(model) / file, contents.at(fmt::format("{}/{}", model, file)));
    }

    // Keeps the server's order and any repeats, so both the sequence and the number of requests
    // can be compared.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        for (const auto &request : server->requests())
            paths.push_back(request.path);
        return paths;
    }

    // Members are destroyed in reverse order: sources goes before the manifest it points to, and
    // the server goes before the directory is removed.
    TempDir root;
    std::unique_ptr<HttpsTestServer> server;
    std::map<std::string, std::string> contents;
    ModelManifest manifest;
    ModelSources sources;
    AppShared shared{Config{}};
    std::vector<BuildCall> builds;
    // When set, the recogniser builder returns this text as its error, after the files have been
    // installed.
    std::optional<std::string> recognizer_error;
    std::vector<fs::path> punctuator_paths;
    std::optional<QuillsongError> punctuator_error;
};

// Turns the chain into short names by comparing exact dynamic types. The real and the fake
// punctuator share one name, so expectations do not depend on which builder ran; an unrecognised
// cleaner appears under its raw type name and so shows up in the mismatch.
std::vector<std::string> cleaner_names(const PreparedModel &prepared) {
    std::vector<std::string> names;
    for (const auto &cleaner : prepared.cleaners) {
        const TextCleaner &c = *cleaner;
        if (typeid(c) == typeid(AcronymCollapser))
            names.push_back("acronyms");
        else if (typeid(c) == typeid(Normalizer))
            names.push_back("normalizer");
        else if (typeid(c) == typeid(JapaneseSpaceCollapser))
            names.push_back("japanese");
        else if (typeid(c) == typeid(SherpaPunctuator) || typeid(c) == typeid(FakeTextCleaner))
            names.push_back("punctuator");
        else
            names.push_back(typeid(c).name());
    }
    return names;
}

// Passing an error code makes a missing directory yield an empty list instead of an exception.
// Sorting is needed because directory order is unspecified; dot files are listed too, so lock
// files show up.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModelPreparationHttpsRig, RefusesUnknownModelsAndMissingLanguageWithoutTouchingTheDisk) {
    Rig rig;
    struct Case {
        std::string model;
        std::string language;
        std::string message;
    };
    // Ids match exactly, including case, and "punct" is refused although its file is served,
    // because it is not a speech model. The fourth row holds a quote, a backslash and a newline,
    // which the message must show escaped on one line. With an empty id the language has to pick
    // the model, and "auto" or an unknown code cannot.
    const Case cases[] = {
        {"whisper", "en", "unknown model id \"whisper\""},
        {"SenseVoice", "en", "unknown model id \"SenseVoice\""},
        {"punct", "zh", "unknown model id \"punct\""},
        {"a\"b\\c\n", "en", "unknown model id \"a\\\"b\\\\c\\n\""},
        {"", "", "no language chosen yet"},
        {"", "auto", "no language chosen yet"},
        {"", "xx", "no language chosen yet"},
    };
    for (const Case &c : cases) {
        auto prepared = rig.prepare(c.model, c.language);
        ASSERT_FALSE(prepared.has_value()) << c.model;
        EXPECT_EQ(prepared.error().kind(), ModelPrepareErrorKind::Fatal);
        EXPECT_EQ(prepared.error().message(), c.message);
    }
    // The refusal must come before the data directory is created, not merely before the download.
    EXPECT_FALSE(fs::exists(rig.data_root()));
    EXPECT_TRUE(rig.server->requests().empty());
}

// A file whose digest the manifest leaves as zeros could never be verified: the model is refused
// before any request, as one that no retry can install.
TEST(ModelPreparationHttpsRig, ModelsWithUnknownDigestsAreRefusedBeforeAnyRequest) {
    struct Case {
        std::string model;
        std::string language;
        std::function<void(Rig &)> arrange;
        std::string refused;
        std::string message;
    };
    // Returns a step that rebuilds the manifest from its parsed entries and replaces a single
    // digest with 64 zeros, leaving the other entries valid. The names are captured by value
    // because the returned step outlives this call's parameters.
    const auto zero_digest = [](std::string model, std::string file) {
        return [model, file](Rig &rig) {
            nlohmann::json document = nlohmann::json::object();
            for (const auto &[id, files] : rig.manifest.models())
                for (const auto &[name, artifact] : files)
                    document[id][name] = {{"sha256", artifact.sha256}, {"size", artifact.size}};
            document[model][file]["sha256"] = std::string(64, '0');
            rig.manifest = ModelManifest::parse(document.dump()).value();
        };
    };
    // The tokens.txt row shows that a model's digests are checked up front: model.int8.onnx has a
    // usable one and must still not be requested. The rows with an empty id show that a model
    // chosen through the language is refused in the same way, and the punct row that the refusal
    // also covers the helper model.
    const Case cases[] = {
        // The embedded manifest, as shipped.
        {"sensevoice", "en", [](Rig &rig) { rig.sources.manifest = nullptr; }, "sensevoice",
         "this build cannot install model sensevoice: the checksum of model.int8.onnx is not "
         "known"},
        {"", "ko", [](Rig &rig) { rig.sources.manifest = nullptr; }, "sensevoice",
         "this build cannot install model sensevoice: the checksum of model.int8.onnx is not "
         "known"},
        {"", "hi", [](Rig &rig) { rig.sources.manifest = nullptr; }, "qwen3-asr-0.6b",
         "this build cannot install model qwen3-asr-0.6b: the checksum of conv_frontend.onnx is "
         "not known"},
        {"sensevoice", "en", zero_digest("sensevoice", "tokens.txt"), "sensevoice",
         "this build cannot install model sensevoice: the checksum of tokens.txt is not known"},
        {"paraformer-zh", "zh", zero_digest("punct", "model.onnx"), "punct",
         "this build cannot install model punct: the checksum of model.onnx is not known"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model + "/" + c.language);
        // A new Rig for each row, because arrange changes the manifest and the request log must
        // start empty.
        Rig rig;
        c.arrange(rig);
        auto prepared = rig.prepare(c.model, c.language);
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().kind(), ModelPrepareErrorKind::Unavailable);
        EXPECT_EQ(prepared.error().message(), c.message);
        // Nothing of the refused model was asked for (the punctuation model comes after the
        // speech model, whose files were fetched).
        for (const auto &path : rig.requested_paths())
            EXPECT_FALSE(path.starts_with("/" + c.refused + "/")) << path;
    }
}

TEST(ModelPreparationHttpsRig, CleanerChainFollowsModelAndLanguage) {
    struct Case {
        std::string model;
        std::string language;
        std::string resolved;
        std::vector<std::string> chain;
    };
    // The Japanese step depends on both model and language: sensevoice with "ja" has it, while
    // qwen3-asr-0.6b with "ja" does not. Punctuation depends on the model alone, as the
    // paraformer-zh row with "en" shows, and sits between the acronym and normaliser steps.
    const Case cases[] = {
        {"", "ja", "sensevoice", {"acronyms", "normalizer", "japanese"}},
        {"sensevoice", "ja", "sensevoice", {"acronyms", "normalizer", "japanese"}},
        {"sensevoice", "ko", "sensevoice", {"acronyms", "normalizer"}},
        {"qwen3-asr-0.6b", "ja", "qwen3-asr-0.6b", {"acronyms", "normalizer"}},
        {"", "en", "parakeet-tdt-v3", {"acronyms", "normalizer"}},
        {"paraformer-zh", "zh", "paraformer-zh", {"acronyms", "punctuator", "normalizer"}},
        {"paraformer-zh", "en", "paraformer-zh", {"acronyms", "punctuator", "normalizer"}},
    };
    for (const Case &c : cases) {
        Rig rig;
        auto prepared = rig.prepare(c.model, c.language);
        ASSERT_TRUE(prepared.has_value())
            << c.model << "/" << c.language << ": " << prepared.error().message();
        EXPECT_EQ(cleaner_names(*prepared), c.chain) << c.model << "/" << c.language;
        // Dereferenced without a check, so each resolved id in the table must exist in the
        // catalogue.
        const ModelEntry &entry = *find_catalogue_entry(c.resolved);
        EXPECT_EQ(prepared->display_name, entry.display_name);
        ASSERT_EQ(rig.builds.size(), 1u);
        EXPECT_EQ(rig.builds[0].id, c.resolved);
        EXPECT_EQ(rig.builds[0].dir, rig.model_dir(c.resolved));
        // The builder receives the configured language even when that language was what selected
        // the model.
        EXPECT_EQ(rig.builds[0].language, c.language);
        EXPECT_EQ(rig.builds[0].threads, 3u);
        for (const ModelFile &file : entry.files)
            EXPECT_EQ(qt::read_file(rig.model_dir(c.resolved) / file.name),
                      rig.contents.at(fmt::format("{}/{}", c.resolved, file.name)));
        // Only the Paraformer model needs the punctuation model.
        const bool punctuated = c.resolved == "paraformer-zh";
        EXPECT_EQ(fs::exists(rig.model_dir("punct")), punctuated);
        if (punctuated) {
            EXPECT_EQ(rig.punctuator_paths,
                      std::vector<fs::path>{rig.model_dir("punct") / "model.onnx"});
        }
    }
}

// Prepares the same model twice over one data root. The first call downloads; the second must find
// the files valid and leave both requests and progress untouched.
TEST(ModelPreparationHttpsRig, CachedFilesAreNotFetchedAgain) {
    Rig rig;
    ASSERT_TRUE(rig.prepare("parakeet-tdt-v3", "en").has_value());
    EXPECT_EQ(rig.requested_paths().size(), 4u);
    // Four files of 250,000 bytes: the last report is the whole megabyte.
    EXPECT_EQ(rig.shared.status.with_lock([](auto &s) { return s; }),
              "Downloading Parakeet TDT v3 … 100%  (1 / 1 MB)");

    // Puts marker values in the shared state that a progress report would overwrite, so silence
    // during the second call can be told from a repeat of the earlier report.
    rig.shared.status.with_lock([](auto &s) { s = "ready"; });
    rig.shared.model_download.with_lock([](auto &p) { p.reset(); });
    auto again = rig.prepare("parakeet-tdt-v3", "en");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(rig.requested_paths().size(), 4u) << "nothing downloaded";
    EXPECT_EQ(rig.shared.status.with_lock([](auto &s) { return s; }), "ready");
    EXPECT_FALSE(rig.shared.model_download.with_lock([](auto &p) { return p; }));
}

TEST(ModelPreparationHttpsRig, DamagedCachedFileIsReplacedWithAWarning) {
    Rig rig;
    rig.cache("sensevoice", "tokens.txt");
    fs::create_directories(rig.model_dir("sensevoice"));
    // The replacement has the same size as the real file, so a size check alone would accept it
    // and the digest has to reveal the damage.
    qt::write_file(rig.model_dir("sensevoice") / "model.int8.onnx", std::string(file_size, 'x'));
    // Capturing must begin before the preparation, whose warning and download messages are checked
    // below.
    log::CaptureRecords records;
    auto prepared = rig.prepare("sensevoice", "en");
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    // A single request proves that the intact tokens.txt was kept while its damaged neighbour was
    // replaced.
    EXPECT_EQ(rig.requested_paths(), std::vector<std::string>{"/sensevoice/model.int8.onnx"});
    const std::string damaged = (rig.model_dir("sensevoice") / "model.int8.onnx").string();
    EXPECT_TRUE(
        records.contains(log::Level::Warn, "cached model file failed integrity check: " + damaged));
    EXPECT_TRUE(records.contains(log::Level::Info, "downloading model.int8.onnx from " +
                                                       rig.server->base_url() +
                                                       "/sensevoice/model.int8.onnx"));
    EXPECT_EQ(qt::read_file(damaged), rig.contents.at("sensevoice/model.int8.onnx"));
}

// Two of four files are cached; the third stalls mid-transfer (for longer than the transfer's
// own timeout) and the preparation is cancelled once the bytes before the stall are written. The
// first progress line already counts the cached half, and cancelling keeps what was published
// and the bytes received, for the next preparation to resume.
TEST(ModelPreparationHttpsRig, CancelDuringDownloadKeepsPublishedFilesAndReceivedBytes) {
    Rig rig;
    rig.cache("parakeet-tdt-v3", "encoder.onnx");
    rig.cache("parakeet-tdt-v3", "decoder.onnx");
    // Sends 125,000 bytes and then stalls. The script applies to the first request, which is for
    // joiner.onnx because the encoder and decoder are already cached.
    HttpsReply stall;
    stall.drop_after = file_size / 2;
    stall.stall = 20s;
    rig.server->script({stall});

    CancelSignal cancel;
    std::optional<DownloadProgress> first;
    // Cancels once the half of joiner.onnx before the stall is in its part file.
    const fs::path part =
        rig.model_dir("parakeet-tdt-v3") /
        ("joiner.onnx.resume-" + rig.manifest.entry("parakeet-tdt-v3", "joiner.onnx")->sha256);
    // Needed because prepare blocks this thread. Until the join, only the watcher touches first,
    // so it needs no lock of its own.
    std::thread watcher([&] {
        // Bounds the wait, so the watcher reaches cancel even if progress never appears and the
        // test fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::error_code error;
        while (!(first && fs::file_size(part, error) >= file_size / 2) &&
               std::chrono::steady_clock::now() < deadline) {
            // Not overwritten once set: the test wants the earliest record, to see whether cached
            // files are counted from the start.
            if (!first)
                first = rig.shared.model_download.with_lock([](auto &p) { return p; });
            std::this_thread::sleep_for(5ms);
        }
        cancel.cancel();
    });
    auto prepared = rig.prepare("parakeet-tdt-v3", "en", cancel);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole process.
    watcher.join();

    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), ModelPrepareErrorKind::Cancelled);
    EXPECT_EQ(prepared.error().message(), "model preparation cancelled");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->label, "Parakeet TDT v3");
    // Two cached files of 250,000 bytes are already 500,000 of 1,000,000, so even the earliest
    // record starts at half.
    EXPECT_GE(first->percent, 50.0);
    EXPECT_DOUBLE_EQ(first->megabytes_total, 1.0);
    // The half of joiner.onnx that arrived stays for the next preparation to resume.
    EXPECT_EQ(names_in(rig.model_dir("parakeet-tdt-v3")),
              (std::vector<std::string>{".install.lock", "decoder.onnx", "encoder.onnx",
                                        part.filename().string()}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 125,000 binary bytes.
    EXPECT_TRUE(qt::read_file(part) ==
                rig.contents.at("parakeet-tdt-v3/joiner.onnx").substr(0, file_size / 2));
    EXPECT_TRUE(rig.builds.empty());
}

// Only the punctuation model is missing; it arrives in pieces. Every progress record on the way
// carries its own label and the file's whole size as the total, and the line ends at 100%.
TEST(ModelPreparationHttpsRig, PunctuationDownloadReportsItsOwnProgress) {
    Rig rig;
    rig.cache("paraformer-zh", "model.onnx");
    rig.cache("paraformer-zh", "tokens.txt");
    HttpsReply drip;
    // Pieces of 50,000 bytes with 150 ms between them leave the watcher, which polls every 5 ms,
    // ample time to see intermediate records.
    drip.drip_bytes = file_size / 5;
    drip.drip_pause = 150ms;
    rig.server->set_default_reply(drip);

    // Written by the watcher alone and read here after the join, so the atomic flag is the only
    // synchronisation it needs.
    std::vector<DownloadProgress> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            auto record = rig.shared.model_download.with_lock([](auto &p) { return p; });
            // Skips a record equal to the previous one, since polling reads the same state many
            // times between updates.
            if (record && (seen.empty() || !(seen.back() == *record)))
                seen.push_back(*record);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto prepared = rig.prepare("paraformer-zh", "zh");
    // Must be set before the join, or the watcher would loop for ever; the assertions wait until
    // after both.
    done = true;
    watcher.join();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    EXPECT_EQ(rig.requested_paths(), std::vector<std::string>{"/punct/model.onnx"});

    ASSERT_FALSE(seen.empty());
    for (const DownloadProgress &record : seen) {
        EXPECT_EQ(record.label, "Punctuation model");
        // 250,000 bytes are 0.25 MB in the record, while the status line rounds to whole megabytes
        // and so ends with "0 / 0 MB" below.
        EXPECT_DOUBLE_EQ(record.megabytes_total, 0.25);
    }
    EXPECT_LT(seen.front().percent, 100.0);
    EXPECT_EQ(rig.shared.status.with_lock([](auto &s) { return s; }),
              "Downloading Punctuation model … 100%  (0 / 0 MB)");
}

// A signal raised in advance has to be noticed before the first directory is created, which the
// missing data root shows.
TEST(ModelPreparationHttpsRig, RaisedSignalStopsBeforeAnything) {
    Rig rig;
    CancelSignal cancel;
    cancel.cancel();
    auto prepared = rig.prepare("sensevoice", "en", cancel);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), ModelPrepareErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(rig.data_root()));
}

TEST(ModelPreparationHttpsRig, ProgressOnlyForTheCurrentGenerationWhileRunning) {
    // Each pass isolates one reason for silence. The preparation runs as generation 4: first the
    // shared state says 5, so it is outdated; then the state says 4 and matches, but quit is set.
    for (bool shutting_down : {false, true}) {
        Rig rig;
        // A save accepted since the preparation began has moved the generation on.
        rig.shared.runtime.with_lock(
            [&](RuntimeState &runtime) { runtime.config_generation = shutting_down ? 4 : 5; });
        rig.shared.quit = shutting_down;
        auto prepared = rig.prepare("paraformer-zh", "zh", CancelSignal(), 4);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
        // Two files of the speech model and one of the punctuation model: being outdated mutes the
        // progress without stopping the work.
        EXPECT_EQ(rig.requested_paths().size(), 3u) << "the downloads themselves go on";
        EXPECT_EQ(rig.shared.status.with_lock([](auto &s) { return s; }), "");
        EXPECT_FALSE(rig.shared.model_download.with_lock([](auto &p) { return p; }));
    }
}

TEST(ModelPreparationHttpsRig, FailuresNameTheStepAndKeepTheDownloadsKind) {
    constexpr auto fatal = ModelPrepareErrorKind::Fatal;
    constexpr auto no_progress = ModelPrepareErrorKind::NoProgress;
    // The message is matched by its beginning, because what follows can hold details of the
    // transport or the digest that vary.
    struct Case {
        std::string model;
        std::function<void(Rig &)> arrange;
        std::string message_start;
        ModelPrepareErrorKind kind;
    };
    // Seven connections that fail before an answer: the download gives up after six attempts,
    // a failure a later retry may overcome.
    const auto unreachable = [](Rig &rig) { rig.server->drop_handshakes(7); };
    // Replacing a served file after the Rig was built leaves the manifest with the old digest and
    // size, so the download cannot verify. Punctuation steps get their own prefix in the message,
    // whereas a recogniser build error is passed on as it is.
    const Case cases[] = {
        {"sensevoice", [](Rig &rig) { rig.server->add_file("/sensevoice/tokens.txt", "short"); },
         "download tokens.txt: ", fatal},
        {"sensevoice", unreachable, "download model.int8.onnx: model request made no progress",
         no_progress},
        {"sensevoice",
         [](Rig &rig) { rig.recognizer_error = "speech recognition error: load SenseVoice model"; },
         "speech recognition error: load SenseVoice model", fatal},
        {"paraformer-zh",
         [](Rig &rig) { rig.server->add_file("/punct/model.onnx", "not the model"); },
         "punctuation download failed: ", fatal},
        {"paraformer-zh",
         [&](Rig &rig) {
             // With the speech model cached, the dropped handshakes fall on the punctuation
             // download, the step this row is about.
             rig.cache("paraformer-zh", "model.onnx");
             rig.cache("paraformer-zh", "tokens.txt");
             unreachable(rig);
         },
         "punctuation download failed: model request made no progress", no_progress},
        {"paraformer-zh",
         [](Rig &rig) { rig.punctuator_error = QuillsongError::asr("load punctuation model"); },
         "load punctuation model: speech recognition error: load punctuation model", fatal},
        // A model the manifest lacks can never be installed by this build.
        {"paraformer-zh", [](Rig &rig) { rig.manifest = ModelManifest::parse("{}").value(); },
         "this build cannot install model paraformer-zh: model manifest has no entry for "
         "paraformer-zh/model.onnx",
         ModelPrepareErrorKind::Unavailable},
        // No server at all: one attempt, and the readiness schedule tries again later.
        {"sensevoice", [](Rig &rig) { rig.server->stop(); },
         "download model.int8.onnx: could not reach the model server: ",
         ModelPrepareErrorKind::Unreachable},
    };
    for (const Case &c : cases) {
        Rig rig;
        c.arrange(rig);
        auto prepared = rig.prepare(c.model, "zh");
        ASSERT_FALSE(prepared.has_value()) << c.message_start;
        EXPECT_EQ(prepared.error().kind(), c.kind) << c.message_start;
        EXPECT_THAT(prepared.error().message(), StartsWith(c.message_start));
        // Whatever failed, the directory locks were given back.
        for (std::string_view id : {std::string_view(c.model), std::string_view("punct")}) {
            CancelSignal cancel;
            // A row that failed before reaching a model has no directory for it, and so no lock to
            // test.
            if (fs::exists(rig.model_dir(id))) {
                // The short timeout makes a lock that is still held fail here instead of blocking.
                // The lock taken by the check itself is a temporary and is released at the end of
                // the statement.
                EXPECT_TRUE(lock_model_directory(rig.model_dir(id), cancel, 100ms).has_value())
                    << id << ": " << c.message_start;
            }
        }
    }
}

TEST(ModelProgress, LineAndRecord) {
    struct Case {
        std::uint64_t done, total;
        std::string status;
        double percent;
    };
    // A total of zero gives 0% instead of a division by zero, and 15 of 10 is capped at 100%.
    // Whole megabytes round halves to even: 2.5 is shown as 2 and 3.5 as 4. In the last row 97.27%
    // is shown as 97%, and 652.18 and 670.48 MB as 652 and 670.
    const Case cases[] = {
        {0, 0, "Downloading Model … 0%  (0 / 0 MB)", 0.0},
        {2'500'000, 10'000'000, "Downloading Model … 25%  (2 / 10 MB)", 25.0},
        {3'500'000, 10'000'000, "Downloading Model … 35%  (4 / 10 MB)", 35.0},
        {15, 10, "Downloading Model … 100%  (0 / 0 MB)", 100.0},
        {1, 3, "Downloading Model … 33%  (0 / 0 MB)", 100.0 / 3.0},
        {652'184'281, 670'478'772, "Downloading Model … 97%  (652 / 670 MB)",
         652'184'281.0 / 670'478'772.0 * 100.0},
    };
    for (const Case &c : cases) {
        AppShared shared{Config{}};
        // Generation 0 matches the fresh state, so the report is accepted.
        report_model_progress(shared, 0, "Model", c.done, c.total);
        EXPECT_EQ(shared.status.with_lock([](auto &s) { return s; }), c.status);
        const auto record = shared.model_download.with_lock([](auto &p) { return p; });
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->label, "Model");
        // The record keeps full precision where the line rounds: 1 of 3 is 33.33…% here and 33% in
        // the text. The byte counts are converted without the cap, so 15 of 10 still records 15
        // bytes done.
        EXPECT_DOUBLE_EQ(record->percent, c.percent);
        EXPECT_DOUBLE_EQ(record->megabytes_done, static_cast<double>(c.done) / 1e6);
        EXPECT_DOUBLE_EQ(record->megabytes_total, static_cast<double>(c.total) / 1e6);
    }
}

// The whole path with the real library: files served over HTTPS, verified, loaded, and a
// recording through the prepared recogniser and cleaners.
TEST(ModelPreparationHttpsRig, RealLibraryPreparesWorkingModels) {
    auto models = qt::synthetic_models();
    ASSERT_TRUE(models.has_value()) << models.error();
    Rig rig;
    // Null builders select the real library in place of the recording fakes.
    rig.sources.build_recognizer = nullptr;
    rig.sources.build_punctuator = nullptr;
    nlohmann::json document = nlohmann::json::object();
    // Overwrites the served bytes under the same paths and collects a new manifest. It leaves
    // rig.contents alone, which still holds the generated bytes and so cannot be compared with
    // installed files in this test.
    auto serve = [&](std::string_view model, std::string_view file, const fs::path &source) {
        const std::string bytes = qt::read_file(source);
        rig.server->add_file(fmt::format("/{}/{}", model, file), bytes);
        document[std::string(model)][std::string(file)] = {{"sha256", digest(bytes)},
                                                           {"size", bytes.size()}};
    };
    serve("sensevoice", "model.int8.onnx", models->sense_voice_dir() / "model.int8.onnx");
    serve("sensevoice", "tokens.txt", models->sense_voice_dir() / "tokens.txt");
    serve("paraformer-zh", "model.onnx", models->paraformer_dir() / "model.onnx");
    serve("paraformer-zh", "tokens.txt", models->paraformer_dir() / "tokens.txt");
    serve("punct", "model.onnx", models->punctuation_model());
    for (std::string_view file : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"})
        serve("parakeet-tdt-v3", file, models->nemo_transducer_dir() / file);
    // Replaces the manifest outright, so only the four models served above can be prepared from
    // here on.
    rig.manifest = ModelManifest::parse(document.dump()).value();

    // Feeds the transcript through the cleaners in chain order, each working on the previous one's
    // output. An error at any step makes value() throw and fails the test.
    auto run_chain = [](PreparedModel &prepared, std::span<const float> samples) {
        std::string text = prepared.asr->transcribe(samples, 16000).value();
        for (auto &cleaner : prepared.cleaners)
            text = cleaner->clean(text).value();
        return text;
    };

    auto sense_voice = rig.prepare("sensevoice", "ja");
    ASSERT_TRUE(sense_voice.has_value()) << sense_voice.error().message();
    EXPECT_EQ(sense_voice->asr->name(), find_catalogue_entry("sensevoice")->display_name);
    // The chain for this model and language includes the Japanese space collapser, and the space
    // between the two Latin words must survive it.
    EXPECT_EQ(run_chain(*sense_voice, qt::noise_bursts_16k({300, 300})), "Speech speech");

    // The empty id lets "en" choose the model, so this covers selection by language with real
    // loading as well.
    auto parakeet = rig.prepare("", "en");
    ASSERT_TRUE(parakeet.has_value()) << parakeet.error().message();
    EXPECT_EQ(parakeet->asr->name(), "Parakeet TDT v3 · EN + European");
    EXPECT_EQ(run_chain(*parakeet, qt::noise_bursts_16k({300})), "Speech");

    auto paraformer = rig.prepare("paraformer-zh", "zh");
    ASSERT_TRUE(paraformer.has_value()) << paraformer.error().message();
    EXPECT_EQ(paraformer->asr->name(), "Paraformer · CPU");
    // 3,200 zero samples at 16 kHz are 0.2 seconds of silence; the synthetic model still yields
    // text for them, which is enough to exercise the punctuation step.
    EXPECT_EQ(run_chain(*paraformer, std::vector<float>(3200, 0.0f)), "你好。");
}

// Without the library, preparation fails with its reason (which the engine then shows as the
// recogniser's name) and nothing else breaks.
TEST(ModelPreparationHttpsRig, MissingLibraryIsAPlainFailure) {
    Rig rig;
    TempDir empty;
    // The recording builder would hide the missing library, so it is removed and the loader is
    // pointed at an empty directory.
    rig.sources.build_recognizer = nullptr;
    rig.sources.library_dir = empty.path();
    auto prepared = rig.prepare("sensevoice", "en");
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), ModelPrepareErrorKind::Fatal);
    EXPECT_EQ(prepared.error().message(),
              fmt::format("The speech-recognition library was not found at {}.",
                          (empty.path() / "libsherpa-onnx-c-api.so").string()));
    // Two requests, for the model and its tokens, show that the library is looked for after the
    // files are installed, so a later attempt can reuse them.
    EXPECT_EQ(rig.requested_paths().size(), 2u) << "the files were still fetched and verified";
}

} // namespace
