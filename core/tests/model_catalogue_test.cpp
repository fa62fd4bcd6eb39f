/*
 * Checks how a model and language setting resolve to one speech model, and whether that model may
 * be installed. The fixed tables are pinned by row and order, because the lookups depend on both,
 * and the catalogue is compared with the embedded manifest, which gives sizes and SHA-256 digests.
 * Installability joins the two: a catalogue model counts only when the manifest knows the digests
 * it uses. Malformed input and concurrent first use are tried on separate ModelManifestCell
 * objects, apart from the embedded manifest.
 */
#include "core/model_catalogue.h"
#include "testing/model_manifests.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace quillsong;
using quillsong::testing::manifest_knowing;

namespace {

TEST(ModelCatalogue, ResolvesTheConfiguredModel) {
    struct Case {
        std::string_view model;
        std::string_view language;
        std::optional<std::string_view> expected;
    };
    // A non-empty model decides alone and must match a catalogue id exactly, so "Sensevoice" with
    // "en" gives nothing instead of falling back to the language. Only an empty model consults the
    // language's default.
    const Case cases[] = {
        {"sensevoice", "en", "sensevoice"},
        {"sensevoice", "xx", "sensevoice"}, // any language, even one the table lacks
        {"paraformer-zh", "", "paraformer-zh"},
        {"", "fr", "parakeet-tdt-v3"},
        {"", "zh", "sensevoice"},
        {"", "hi", "qwen3-asr-0.6b"},
        {"", "xx", std::nullopt},
        {"", "", std::nullopt},
        {"", "FR", std::nullopt},
        {"Sensevoice", "en", std::nullopt},
        {" sensevoice", "en", std::nullopt},
        {"punct", "en", std::nullopt},
        {"whisper", "en", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " / " + std::string(c.language));
        EXPECT_EQ(resolve_model_id(c.model, c.language), c.expected);
    }
}

TEST(ModelCatalogue, TablesHoldTheirRowsInOrder) {
    ASSERT_EQ(LANGUAGES.size(), 29u);
    EXPECT_EQ(LANGUAGES.front().code, "zh");
    EXPECT_EQ(LANGUAGES.front().native_name, "Mandarin Chinese + English");
    EXPECT_EQ(LANGUAGES[1].native_name, "हिन्दी (Hindi)");
    EXPECT_EQ(LANGUAGES[2].code, "en");
    EXPECT_EQ(LANGUAGES.back().code, "uk");
    std::set<std::string_view> codes;
    for (const LanguageEntry &language : LANGUAGES) {
        // insert reports false for a code already in the set, so a duplicated language fails here
        // with its code printed.
        EXPECT_TRUE(codes.insert(language.code).second) << language.code;
        // An empty model setting resolves to this default, so it has to name a catalogue row.
        EXPECT_NE(find_catalogue_entry(language.default_model), nullptr) << language.code;
    }

    ASSERT_EQ(MODEL_CATALOGUE.size(), 4u);
    EXPECT_EQ(MODEL_CATALOGUE[0].id, "parakeet-tdt-v3");
    EXPECT_EQ(MODEL_CATALOGUE[0].kind, ModelKind::Transducer);
    EXPECT_EQ(MODEL_CATALOGUE[3].files.size(), 6u);
    EXPECT_EQ(MODEL_CATALOGUE[3].files[2].name, "decoder.int8.onnx");

    auto en = allowed_models_for("en");
    ASSERT_TRUE(en);
    // Order matters as well as content, because best_installable_model falls back to the first
    // installable choice.
    EXPECT_EQ(std::vector(en->begin(), en->end()),
              (std::vector<std::string_view>{"sensevoice", "parakeet-tdt-v3", "qwen3-asr-0.6b"}));
    auto zh = allowed_models_for("zh");
    ASSERT_TRUE(zh);
    // The first choice need not be the default: with no model set, "zh" resolves to sensevoice.
    EXPECT_EQ(zh->front(), "paraformer-zh");
    // A language can have a default model, as "fr" does, and still offer no list of choices.
    EXPECT_FALSE(allowed_models_for("fr"));
}

// Every file a recogniser loads must be in the manifest, at the address the server serves it.
TEST(ModelCatalogue, EveryCatalogueFileHasAManifestEntryAndItsAddress) {
    for (const ModelEntry &model : MODEL_CATALOGUE) {
        for (const ModelFile &file : model.files) {
            SCOPED_TRACE(std::string(model.id) + "/" + std::string(file.name));
            EXPECT_TRUE(manifest_entry(model.id, file.name));
            // The stored address must equal the computed one, so a base, id or name changed in
            // only one place is caught.
            EXPECT_EQ(file.url, model_file_url(model_base_url, model.id, file.name));
        }
    }
    EXPECT_EQ(punct_model_file.url, std::string(model_base_url) + "/punct/model.onnx");
}

TEST(ModelManifest, EmbeddedManifestParsesWithFifteenFiles) {
    EXPECT_EQ(embedded_model_manifest.size(), 2164u);
    const auto &manifest = load_embedded_model_manifest();
    ASSERT_TRUE(manifest) << manifest.error();
    std::size_t files = 0;
    for (const auto &[id, entries] : manifest->models())
        files += entries.size();
    // Four catalogue models plus "punct", which has a manifest entry but no catalogue row.
    EXPECT_EQ(manifest->models().size(), 5u);
    EXPECT_EQ(files, 15u);

    auto punct = manifest_entry("punct", "model.onnx");
    ASSERT_TRUE(punct);
    EXPECT_EQ(punct->size, 294'372'519u);
    auto encoder = manifest_entry("parakeet-tdt-v3", "encoder.onnx");
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->size, 652'184'281u);
    EXPECT_EQ(encoder->sha256, "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247");
    EXPECT_EQ(manifest_entry("qwen3-asr-0.6b", "decoder.int8.onnx")->size, 755'914'231u);

    // An unlisted file of a known model and an unknown model produce the same wording.
    EXPECT_EQ(manifest_entry("sensevoice", "model.onnx").error(),
              "model manifest has no entry for sensevoice/model.onnx");
    EXPECT_EQ(manifest_entry("whisper", "model.onnx").error(),
              "model manifest has no entry for whisper/model.onnx");
}

constexpr std::string_view digest =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ModelCatalogue, InstallableModelsNeedEveryDigestTheyUse) {
    const ModelManifest manifest = manifest_knowing({"sensevoice", "paraformer-zh"});
    EXPECT_TRUE(model_installable("sensevoice", manifest));
    // Paraformer's recogniser files are known, but not the punctuation model it needs.
    EXPECT_FALSE(model_installable("paraformer-zh", manifest));
    EXPECT_TRUE(
        model_installable("paraformer-zh", manifest_knowing({"paraformer-zh", punct_model_id})));
    EXPECT_FALSE(model_installable("parakeet-tdt-v3", manifest));
    // A known digest is not enough for "punct": without a catalogue row it cannot be installed as
    // a model of its own.
    EXPECT_FALSE(model_installable("punct", manifest_knowing({punct_model_id})));
    EXPECT_FALSE(model_installable("whisper", manifest));
    // A file the manifest lacks altogether counts as unknown.
    auto partial = ModelManifest::parse(R"({"sensevoice": {"tokens.txt": {"sha256": ")" +
                                        std::string(digest) + R"(", "size": 1}}})");
    ASSERT_TRUE(partial);
    // One known digest does not carry the model: only tokens.txt is listed, and sensevoice needs
    // more than that.
    EXPECT_FALSE(model_installable("sensevoice", *partial));

    // This build installs Parakeet and nothing that needs a digest it lacks.
    EXPECT_TRUE(model_installable("parakeet-tdt-v3"));
    // The embedded manifest has entries for this model's files, yet it is not installable: an
    // entry alone is not enough, the digest has to be known too.
    EXPECT_FALSE(model_installable("qwen3-asr-0.6b"));
    EXPECT_FALSE(model_installable("sensevoice"));
}

TEST(ModelCatalogue, BestInstallableModelFallsBackInOrder) {
    struct Case {
        std::set<std::string_view> known;
        std::string_view language;
        std::optional<std::string_view> preferred;
        std::optional<std::string_view> expected;
    };
    const std::string_view qwen = "qwen3-asr-0.6b";
    const std::string_view parakeet = "parakeet-tdt-v3";
    // For "en" the choices are sensevoice, parakeet, qwen, in that order, and the default is
    // parakeet. With parakeet and sensevoice known and qwen preferred, parakeet wins as the
    // default although sensevoice stands first in the list; with only sensevoice known, the list
    // finds it. An unknown language gives nothing even when the preferred model could be
    // installed.
    const Case cases[] = {
        // The preferred model when it can be installed, else the language's default, else the
        // first installable choice.
        {{qwen, parakeet, "sensevoice"}, "en", qwen, qwen},
        {{parakeet, "sensevoice"}, "en", qwen, parakeet},
        {{"sensevoice"}, "en", qwen, "sensevoice"},
        {{"sensevoice"}, "en", std::nullopt, "sensevoice"},
        {{qwen}, "zh", "sensevoice", qwen},
        {{parakeet}, "fr", std::nullopt, parakeet},
        // Nothing installable, an unknown language, or a preferred model that is no catalogue id.
        {{parakeet}, "ja", "sensevoice", std::nullopt},
        {{parakeet}, "hi", qwen, std::nullopt},
        {{parakeet}, "xx", parakeet, std::nullopt},
        {{parakeet}, "en", "whisper", parakeet},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " / " + std::string(c.preferred.value_or("-")));
        EXPECT_EQ(best_installable_model(c.language, c.preferred, manifest_knowing(c.known)),
                  c.expected);
    }
}

// Wraps the members as file "f" of model "m", the pair the lookups below ask for. A lone size of 1
// becomes {"m": {"f": {"size": 1}}}.
std::string artifact_json(std::string_view members) {
    return "{\"m\": {\"f\": {" + std::string(members) + "}}}";
}

TEST(ModelManifest, MalformedDocumentsAreKeptAsTheErrorOfEveryLookup) {
    const std::string sha = "\"sha256\": \"" + std::string(digest) + "\"";
    struct Case {
        std::string name;
        std::string json;
        std::string_view reason;
    };
    // The reason is only a part of the full message. The NUL case is joined from pieces because a
    // plain C string would end at the NUL; "{}" fills offsets 0 and 1, so the NUL sits at offset
    // 2, and what follows it must not be silently dropped.
    const Case cases[] = {
        {"repeated model", "{\"m\": {}, \"m\": {}}", "repeated member \"m\""},
        {"repeated member", artifact_json(sha + ", \"size\": 1, \"size\": 2"),
         "repeated member \"size\""},
        {"missing size", artifact_json(sha), "missing member \"size\""},
        {"missing sha256", artifact_json("\"size\": 1"), "missing member \"sha256\""},
        {"size as text", artifact_json(sha + ", \"size\": \"1\""), "not an unsigned integer"},
        {"negative size", artifact_json(sha + ", \"size\": -1"), "not an unsigned integer"},
        {"short digest", artifact_json("\"sha256\": \"00ff\", \"size\": 1"), "hexadecimal"},
        {"extra member", artifact_json(sha + ", \"size\": 1, \"url\": \"x\""),
         "unexpected member \"url\""},
        {"extra level", "{\"m\": {\"f\": {\"g\": {" + sha + ", \"size\": 1}}}}",
         "unexpected member \"g\""},
        {"top level array", "[]", "not an object"},
        {"not JSON", "{\"m\": ", "parse error"},
        {"bytes after a NUL", std::string("{}") + std::string(1, '\0') + "{",
         "NUL byte at offset 2"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark before the value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModelManifestCell cell(c.json);
        // The second lookup must report the failure again, not an empty manifest or a missing
        // entry.
        for (int lookup = 0; lookup < 2; ++lookup) {
            auto entry = cell.entry("m", "f");
            ASSERT_FALSE(entry);
            EXPECT_TRUE(entry.error().starts_with("invalid embedded model manifest: "))
                << entry.error();
            EXPECT_NE(entry.error().find(c.reason), std::string::npos) << entry.error();
        }
    }
    ModelManifestCell good(artifact_json(sha + ", \"size\": 7"));
    ASSERT_TRUE(good.entry("m", "f"));
    EXPECT_EQ(good.entry("m", "f")->size, 7u);
}

TEST(ModelManifestThreads, ConcurrentFirstUseParsesOnce) {
    ModelManifestCell cell(
        artifact_json("\"sha256\": \"" + std::string(digest) + "\", \"size\": 3"));
    std::vector<const void *> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed; the joins make the writes visible to the comparison below.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &cell.get(); });
    for (auto &thread : threads)
        thread.join();
    // Equal addresses show that the eight callers were given the same object.
    for (const void *address : seen)
        EXPECT_EQ(address, seen.front());
    EXPECT_EQ(cell.entry("m", "f")->size, 3u);
}

} // namespace
