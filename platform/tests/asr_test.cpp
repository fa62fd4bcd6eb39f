/*
 * Tests how the program drives the sherpa-onnx speech library, first through a scripted API table
 * that records what it is given, then through the loaded library with synthetic models. In the
 * scripted tests a catalogue entry and a directory go into build_recognizer, and the recorded
 * configurations and counts of live handles are read back from scripted.state(). The later tests
 * take their API table from real_library() and their model files from models(). Inputs that make
 * the library end the process run in a child, so the remaining tests still run. A scripted object
 * must outlive the recognisers built on its table, because dropping a recogniser calls back into
 * it.
 */
#include "platform/asr.h"

#include "platform/cleaner.h"

#include "scripted_sherpa_api.h"
#include "testing/child_process.h"
#include "testing/synthetic_models.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <limits>

using namespace quillsong;
using quillsong::testing::run_in_child;
using quillsong::testing::ScriptedSherpaApi;
using quillsong::testing::TempDir;
using ::testing::HasSubstr;
namespace qt = quillsong::testing;
namespace fs = std::filesystem;

namespace {

const ModelEntry &entry(std::string_view id) {
    const ModelEntry *found = find_catalogue_entry(id);
    EXPECT_NE(found, nullptr) << id;
    return *found;
}

std::vector<float> zeros(std::size_t n) {
    return std::vector<float>(n, 0.0f);
}

// Silent samples in reserved address space: lengths beyond what the library's 32-bit count holds
// cost nothing until read, and the code under test must refuse them before reading.
class ReservedSamples {
public:
    explicit ReservedSamples(std::size_t count) : m_count(count) {
        // mmap refuses a length of zero, so an empty request still maps one float while span()
        // goes on reporting 0 samples. A count of 2^31 floats takes 8 GiB of address space;
        // MAP_NORESERVE asks the kernel not to set swap aside for it, and untouched anonymous
        // pages read as zeros.
        m_data = ::mmap(nullptr, std::max<std::size_t>(count, 1) * sizeof(float), PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m_data == MAP_FAILED)
            throw std::runtime_error("mmap failed");
    }
    // The length has to be computed as in the constructor, including the minimum of one float, or
    // munmap would be given 0 for an empty request.
    ~ReservedSamples() { ::munmap(m_data, std::max<std::size_t>(m_count, 1) * sizeof(float)); }
    std::span<const float> span() const { return {static_cast<const float *>(m_data), m_count}; }

private:
    std::size_t m_count;
    void *m_data;
};

// --- configuration, through a scripted library ----------------------------------------------

TEST(RecognizerConfig, EachKindGetsItsFilesAndSettings) {
    // One scripted library serves all four builds, so the recorded configurations line up with the
    // order of the ids: 0 is Paraformer, 1 Parakeet, 2 SenseVoice and 3 Qwen3.
    ScriptedSherpaApi scripted;
    const fs::path dir = "/models/m";
    for (std::string_view id : {"paraformer-zh", "parakeet-tdt-v3", "sensevoice", "qwen3-asr-0.6b"})
        ASSERT_TRUE(build_recognizer(scripted.api(), entry(id), dir, "en", 8).has_value()) << id;
    const auto &configs = scripted.state().recognizers;
    // An ASSERT rather than an EXPECT, because the indexing below would read past the end if a
    // build had recorded nothing.
    ASSERT_EQ(configs.size(), 4u);

    EXPECT_EQ(configs[0].paraformer, "/models/m/model.onnx");
    EXPECT_EQ(configs[0].tokens, "/models/m/tokens.txt");
    // Paraformer leaves the model type unset, while the transducer below must name
    // "nemo_transducer".
    EXPECT_EQ(configs[0].model_type, std::nullopt);

    EXPECT_EQ(configs[1].encoder, "/models/m/encoder.onnx");
    EXPECT_EQ(configs[1].decoder, "/models/m/decoder.onnx");
    EXPECT_EQ(configs[1].joiner, "/models/m/joiner.onnx");
    EXPECT_EQ(configs[1].tokens, "/models/m/tokens.txt");
    EXPECT_EQ(configs[1].model_type, "nemo_transducer");
    EXPECT_EQ(configs[1].paraformer, std::nullopt);

    EXPECT_EQ(configs[2].sense_voice_model, "/models/m/model.int8.onnx");
    // The recogniser was built with "en", yet the library is told "auto": the requested language
    // is not passed through as it stands.
    EXPECT_EQ(configs[2].sense_voice_language, "auto");
    EXPECT_EQ(configs[2].raw.model_config.sense_voice.use_itn, 1);
    EXPECT_EQ(configs[2].tokens, "/models/m/tokens.txt");

    const auto &qwen = configs[3];
    EXPECT_EQ(qwen.qwen_frontend, "/models/m/conv_frontend.onnx");
    EXPECT_EQ(qwen.qwen_encoder, "/models/m/encoder.int8.onnx");
    EXPECT_EQ(qwen.qwen_decoder, "/models/m/decoder.int8.onnx");
    // Qwen3 takes the model directory itself as its tokenizer and has no tokens file, unlike the
    // other three kinds.
    EXPECT_EQ(qwen.qwen_tokenizer, "/models/m");
    EXPECT_EQ(qwen.tokens, std::nullopt);

    for (const auto &config : configs) {
        EXPECT_EQ(config.raw.model_config.debug, 0);
        // Everything else stays at the library's defaults.
        EXPECT_EQ(config.raw.lm_config.model, nullptr);
        EXPECT_EQ(config.raw.hotwords_file, nullptr);
        EXPECT_EQ(config.raw.ctc_fst_decoder_config.graph, nullptr);
        // Zero leaves the choice to the library: in EveryConfiguredFieldReachesTheLibrary the real
        // one prints max_active=3000 for this field.
        EXPECT_EQ(config.raw.ctc_fst_decoder_config.max_active, 0);
    }
}

TEST(RecognizerConfig, ThreadCapsByKind) {
    struct Case {
        std::string_view id;
        std::uint32_t requested;
        std::int32_t given;
    };
    // The request is held between 1 and a cap that depends on the kind. Asking for 8 gives 4 for
    // Paraformer, Parakeet and SenseVoice but 8 for Qwen3, and 0 becomes 1. The last row asks for
    // 4294967295, which a plain cast to the library's signed 32-bit field would turn into -1; it
    // must come out as 2147483647.
    const Case cases[] = {
        {"paraformer-zh", 8, 4},
        {"parakeet-tdt-v3", 8, 4},
        {"sensevoice", 8, 4},
        {"qwen3-asr-0.6b", 8, 8},
        {"sensevoice", 3, 3},
        {"paraformer-zh", 0, 1},
        {"qwen3-asr-0.6b", 0, 1},
        {"qwen3-asr-0.6b", std::numeric_limits<std::uint32_t>::max(),
         std::numeric_limits<std::int32_t>::max()},
    };
    for (const Case &c : cases) {
        // A fresh library per case keeps recognizers.at(0) the configuration of this case, and
        // at() throws instead of reading out of bounds if none was recorded.
        ScriptedSherpaApi scripted;
        ASSERT_TRUE(build_recognizer(scripted.api(), entry(c.id), "/m", "en", c.requested));
        EXPECT_EQ(scripted.state().recognizers.at(0).raw.model_config.num_threads, c.given)
            << c.id << " " << c.requested;
    }
}

TEST(RecognizerConfig, SenseVoiceLanguageIsChineseOnlyForExactlyZh) {
    // The match is case-sensitive and does no trimming, so "ZH" and "zh " with a trailing space
    // both fall back to "auto", as do the other languages.
    for (auto [language, expected] :
         std::vector<std::pair<std::string_view, std::string_view>>{{"zh", "zh"},
                                                                    {"ja", "auto"},
                                                                    {"ko", "auto"},
                                                                    {"en", "auto"},
                                                                    {"", "auto"},
                                                                    {"ZH", "auto"},
                                                                    {"zh ", "auto"}}) {
        ScriptedSherpaApi scripted;
        ASSERT_TRUE(build_recognizer(scripted.api(), entry("sensevoice"), "/m", language, 2));
        EXPECT_EQ(scripted.state().recognizers.at(0).sense_voice_language, expected)
            << "'" << language << "'";
    }
}

TEST(RecognizerConfig, PathsThatAreNotUtf8ReachTheLibraryAsTheirBytes) {
    ScriptedSherpaApi scripted;
    // The byte 0xFF cannot occur in valid UTF-8, so a conversion that replaced or rejected bad
    // text on the way would change the recorded path or fail the build.
    ASSERT_TRUE(build_recognizer(scripted.api(), entry("paraformer-zh"), "/m/\xff", "zh", 1));
    EXPECT_EQ(scripted.state().recognizers.at(0).paraformer, "/m/\xff/model.onnx");
}

TEST(Recognizer, RefusedLoadNamesTheKindAndDisplayNamesFollowTheKind) {
    struct Case {
        std::string_view id;
        std::string_view error;
        std::string_view name;
    };
    // Two kinds show a name of their own, and the other two show the catalogue's display name. The
    // load error names the model family and not the catalogue id, so the strings here change if
    // either wording does.
    const Case cases[] = {
        {"paraformer-zh", "speech recognition error: load Paraformer model", "Paraformer · CPU"},
        {"parakeet-tdt-v3", "speech recognition error: load Parakeet/Zipformer model",
         "Parakeet TDT v3 · EN + European"},
        {"sensevoice", "speech recognition error: load SenseVoice model",
         entry("sensevoice").display_name},
        {"qwen3-asr-0.6b", "speech recognition error: load Qwen3-ASR model",
         entry("qwen3-asr-0.6b").display_name},
    };
    for (const Case &c : cases) {
        ScriptedSherpaApi scripted;
        auto built = build_recognizer(scripted.api(), entry(c.id), "/m", "en", 1);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ((*built)->name(), c.name);
        // This empties the unique_ptr inside the expected, which destroys the recogniser while the
        // scripted library is still there to count it.
        built->reset();
        EXPECT_EQ(scripted.state().live_recognizers, 0) << "dropping destroys the handle";

        // Set only after the first build, so the same library accepts one recogniser and then
        // refuses the next.
        scripted.state().refuse_recognizer = true;
        auto refused = build_recognizer(scripted.api(), entry(c.id), "/m", "en", 1);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.error);
    }
}

// --- transcription, through a scripted library ----------------------------------------------

TEST(Transcription, MinimumLengthAndRateGuards) {
    struct Case {
        std::uint32_t rate;
        std::size_t samples;
        // Nothing: the library is never reached and the text is empty.
        bool decoded;
        // True when transcribe must return an error of kind Asr. With both flags false the call
        // succeeds with empty text, so audio that is too short is not treated as a failure.
        bool error;
    };
    // The first value above what a signed 32-bit integer holds, 2147483648. The library takes both
    // rate and sample count as such integers, so either one this large has to be refused before
    // the cast.
    const std::uint32_t too_fast = static_cast<std::uint32_t>(INT32_MAX) + 1;
    const std::size_t too_long = static_cast<std::size_t>(INT32_MAX) + 1;
    // The minimum is a fifth of a second, rate / 5 in whole numbers, but at least one sample. At
    // 16000 that is 3200, so 3199 gives empty text; at 4 the division gives 0, yet 0 samples still
    // do not reach the library and 1 does. The rows with a bad rate and 0 samples expect an error,
    // so the rate is judged before the length. At the highest legal rate the minimum is 429496729,
    // which 1 << 29 (536870912) passes.
    const Case cases[] = {
        {16000, 3199, false, false},
        {16000, 3200, true, false},
        {4, 0, false, false},
        {4, 1, true, false},
        {0, 0, false, true},
        {0, 1, false, true},
        {too_fast, 0, false, true},
        {too_fast, 16000, false, true},
        {too_fast, 1u << 30, false, true},
        {static_cast<std::uint32_t>(INT32_MAX), 1u << 29, true, false},
        {16000, too_long, false, true},
    };
    for (const Case &c : cases) {
        ScriptedSherpaApi scripted;
        auto asr = build_recognizer(scripted.api(), entry("sensevoice"), "/m", "en", 1);
        ASSERT_TRUE(asr.has_value());
        // Only the sizes matter; the scripted library never reads the samples.
        const ReservedSamples samples(c.samples);
        auto text = (*asr)->transcribe(samples.span(), c.rate);
        const std::string label = fmt::format("rate {} samples {}", c.rate, c.samples);
        // Counting created streams shows that a refused or too short call stopped before the
        // library, which the returned text alone would not reveal.
        EXPECT_EQ(scripted.state().streams_created, c.decoded ? 1 : 0) << label;
        EXPECT_EQ(scripted.state().live_streams, 0) << label;
        if (c.error) {
            ASSERT_FALSE(text.has_value()) << label;
            EXPECT_EQ(text.error().kind(), QuillsongError::Kind::Asr);
            continue;
        }
        ASSERT_TRUE(text.has_value()) << label;
        EXPECT_EQ(*text, c.decoded ? "scripted text" : "") << label;
        if (c.decoded) {
            // Exactly one hand-over is expected, with the rate and the full count unchanged, so
            // the samples are not split into pieces or resampled beforehand.
            EXPECT_EQ(
                scripted.state().accepted,
                (std::vector<std::pair<std::int32_t, std::int32_t>>{
                    {static_cast<std::int32_t>(c.rate), static_cast<std::int32_t>(c.samples)}}))
                << label;
        }
    }
}

TEST(Transcription, ResultsThatAreNotATextObjectFailAndFreeEverything) {
    // A missing result, text that does not parse, JSON that is not an object, an object without
    // "text" and a "text" that is not a string all have to end in the same error, so no half-read
    // result reaches the caller.
    const std::optional<std::string> bad[] = {std::nullopt,        "not json",       "[1, 2]",
                                              R"({"tokens": []})", R"({"text": 5})", ""};
    for (const auto &json : bad) {
        ScriptedSherpaApi scripted;
        scripted.state().json = json;
        auto asr = build_recognizer(scripted.api(), entry("sensevoice"), "/m", "en", 1);
        ASSERT_TRUE(asr.has_value());
        // 3200 samples at 16000 is exactly the minimum length, so the call gets past the length
        // guard and the failure comes from the JSON.
        auto text = (*asr)->transcribe(zeros(3200), 16000);
        ASSERT_FALSE(text.has_value()) << json.value_or("(null)");
        EXPECT_EQ(text.error(), QuillsongError::asr("sherpa-onnx returned no recognition result"));
        EXPECT_EQ(scripted.state().live_streams, 0);
        // The error paths must also hand the result string back to the library, or one would leak
        // per failed call.
        EXPECT_EQ(scripted.state().live_json, 0);
        // The recogniser stays usable after a failed call.
        scripted.state().json = R"({"text": "again"})";
        EXPECT_EQ((*asr)->transcribe(zeros(3200), 16000).value_or("failed"), "again");
    }
}

TEST(Transcription, TextIsReturnedUntrimmedWithInvalidUtf8Replaced) {
    ScriptedSherpaApi scripted;
    // The spaces around the word have to survive, so trimming is left to the caller. The lone 0xFF
    // byte makes the JSON invalid UTF-8; instead of failing, it becomes U+FFFD, whose bytes are EF
    // BF BD.
    scripted.state().json = "{\"text\": \" caf\xff \", \"tokens\": []}";
    auto asr = build_recognizer(scripted.api(), entry("sensevoice"), "/m", "en", 1);
    ASSERT_TRUE(asr.has_value());
    EXPECT_EQ((*asr)->transcribe(zeros(3200), 16000).value_or("failed"), " caf\xEF\xBF\xBD ");
    EXPECT_EQ(scripted.state().live_json, 0);
}

// --- the real library -----------------------------------------------------------------------

const SherpaOnnxApi &real_library() {
    auto api = load_sherpa_onnx();
    // The install step fetches the library; a missing one is a failure, never a skip.
    if (!api.has_value())
        ADD_FAILURE() << api.error();
    // ADD_FAILURE marks the test as failed but does not leave the function, which still has to
    // return a reference. The object is static so that this reference stays valid after the
    // return.
    static ScriptedSherpaApi unusable;
    return api.has_value() ? **api : unusable.api();
}

// Throws where a test body would use ASSERT, since googletest's ASSERT macros need a function that
// returns void. The framework reports the exception as a failure of the calling test.
quillsong::testing::SyntheticModels models() {
    auto made = quillsong::testing::synthetic_models();
    if (!made.has_value())
        throw std::runtime_error(made.error());
    return *made;
}

std::unique_ptr<Asr> real_sense_voice(const quillsong::testing::SyntheticModels &m) {
    auto asr = build_recognizer(real_library(), entry("sensevoice"), m.sense_voice_dir(), "en", 2);
    if (!asr.has_value())
        throw std::runtime_error(asr.error());
    return std::move(*asr);
}

// The library is looked for beside the running executable, not at a path fixed at build time:
// the build links it into its own lib/sherpa-onnx for every executable one folder below.
TEST(SherpaOnnxLibrary, IsLookedForBesideTheExecutable) {
    const auto expected = (std::filesystem::path(QUILLSONG_BINARY_DIR) / "lib" / "sherpa-onnx");
    // lexically_normal tidies the expected path as text, without touching the disk. The returned
    // path is not tidied here, so it must already be in normal form.
    EXPECT_EQ(default_sherpa_onnx_dir(), expected.lexically_normal());
}

TEST(SherpaOnnxLibrary, LoadsThePinnedVersionAndRefusesOthers) {
    auto api = load_sherpa_onnx();
    ASSERT_TRUE(api.has_value()) << api.error();
    EXPECT_STREQ((*api)->GetVersionStr(), "2.0.3");
    // The same pointer comes back on the second call, so the API table is shared and can be kept
    // by reference.
    EXPECT_EQ(load_sherpa_onnx().value(), *api) << "loaded once";

    TempDir empty;
    // Runs while the folder is still empty; the file written further down turns this case into the
    // "could not be loaded" one. It also shows that another folder is really searched, although
    // the library is already loaded from the default one.
    auto missing = load_sherpa_onnx(empty.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr("was not found"));

    auto old = load_sherpa_onnx(QUILLSONG_OLD_SHERPA_ONNX_DIR);
    ASSERT_FALSE(old.has_value());
    // The library in this folder loads and reports its version, but it is refused because that is
    // not the one the build expects. The message names both versions.
    EXPECT_THAT(old.error(), HasSubstr("is version 1.13.2; this build needs version 2.0.3"));

    qt::write_file(empty / "libsherpa-onnx-c-api.so", "not a library");
    auto garbage = load_sherpa_onnx(empty.path());
    ASSERT_FALSE(garbage.has_value());
    EXPECT_THAT(garbage.error(), HasSubstr("could not be loaded"));
}

TEST(SherpaOnnxLibrary, SenseVoiceAndTransducerWriteAWordPerVoicedStretch) {
    const auto m = models();
    struct Model {
        std::string_view id;
        fs::path dir;
        std::string_view name;
    };
    const Model kinds[] = {
        {"sensevoice", m.sense_voice_dir(), entry("sensevoice").display_name},
        {"parakeet-tdt-v3", m.nemo_transducer_dir(), "Parakeet TDT v3 · EN + European"},
    };
    struct Case {
        std::vector<float> samples;
        std::uint32_t rate;
        std::string expected;
    };
    // 32000 zeros are two seconds, well over the minimum of 3200, so the empty text in the first
    // row comes from recognition and not from the length guard. One burst gives one word and three
    // bursts give three, joined by single spaces.
    const Case cases[] = {
        {zeros(32000), 16000, ""},
        {qt::noise_bursts_16k({300}), 16000, "speech"},
        {qt::noise_bursts_16k({300, 500, 300}), 16000, "speech speech speech"},
    };
    for (const Model &kind : kinds) {
        auto asr = build_recognizer(real_library(), entry(kind.id), kind.dir, "en", 2);
        ASSERT_TRUE(asr.has_value()) << asr.error();
        EXPECT_EQ((*asr)->name(), kind.name);
        for (const Case &c : cases) {
            auto text = (*asr)->transcribe(c.samples, c.rate);
            ASSERT_TRUE(text.has_value()) << text.error().display();
            EXPECT_EQ(*text, c.expected) << kind.id;
        }
    }
}

TEST(SherpaOnnxLibrary, SpokenSentenceBecomesWords) {
    const auto m = models();
    auto asr = real_sense_voice(m);
    auto speech = qt::spoken_sentence_16k();
    ASSERT_TRUE(speech.has_value()) << speech.error();
    auto text = asr->transcribe(*speech, 16000);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // MatchesRegex has to match the whole text, so this asks for at least two words and nothing
    // else around them.
    EXPECT_THAT(*text, ::testing::MatchesRegex("speech( speech)+"));
    // The same audio with its second half silenced has fewer voiced stretches.
    std::vector<float> half = *speech;
    // Zeroing instead of cutting keeps the length the same, so only the content differs between
    // the two calls. Fewer words then show up as a shorter string.
    std::fill(half.begin() + static_cast<std::ptrdiff_t>(half.size() / 2), half.end(), 0.0f);
    auto shorter = asr->transcribe(half, 16000);
    ASSERT_TRUE(shorter.has_value());
    EXPECT_LT(shorter->size(), text->size());
}

// A model directory whose name is not UTF-8 loads: the library opens the files by their bytes.
TEST(SherpaOnnxLibrary, ModelDirectoryWhoseNameIsNotUtf8Loads) {
    const auto m = models();
    quillsong::testing::TempDir dir;
    // 0xE8 followed by an ordinary letter is not valid UTF-8, though Linux accepts it in a file
    // name.
    const std::filesystem::path odd = dir.path() / "mod\xE8les";
    // Without options, copy creates the folder and takes the files directly inside it, but no
    // subfolders.
    std::filesystem::copy(m.paraformer_dir(), odd);
    auto asr = build_recognizer(real_library(), entry("paraformer-zh"), odd, "zh", 1);
    ASSERT_TRUE(asr.has_value()) << asr.error();
}

TEST(SherpaOnnxLibrary, ParaformerAndTheEdgesOfTheMinimumLength) {
    const auto m = models();
    auto asr =
        build_recognizer(real_library(), entry("paraformer-zh"), m.paraformer_dir(), "zh", 1);
    ASSERT_TRUE(asr.has_value()) << asr.error();
    EXPECT_EQ((*asr)->name(), "Paraformer · CPU");
    struct Case {
        std::size_t samples;
        std::uint32_t rate;
        std::string expected;
    };
    // Rates below 5 need one sample and reach the library, which resamples them harmlessly.
    const Case cases[] = {{3200, 16000, "你好"},
                          {3199, 16000, ""},
                          {1, 4, "你好"},
                          {4410, 22050, "你好"},
                          {0, 4, ""}};
    for (const Case &c : cases) {
        auto text = (*asr)->transcribe(zeros(c.samples), c.rate);
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(*text, c.expected) << c.samples << " at " << c.rate;
    }
    // A rate of 0 would end the process inside the library.
    auto refused = (*asr)->transcribe(zeros(1), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), QuillsongError::Kind::Asr);
    // The refused call must leave the recogniser usable, so a normal one follows on the same
    // object.
    EXPECT_EQ((*asr)->transcribe(zeros(3200), 16000).value_or("failed"), "你好");
}

TEST(SherpaOnnxLibrary, MissingOrDamagedFilesFailCleanly) {
    const auto m = models();
    TempDir dir;
    // With the tokens in place and model.onnx absent, the model file alone is to blame for the
    // first failure.
    fs::copy_file(m.paraformer_dir() / "tokens.txt", dir / "tokens.txt");
    auto missing = build_recognizer(real_library(), entry("paraformer-zh"), dir.path(), "zh", 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "speech recognition error: load Paraformer model");

    // The file now exists but holds 4096 equal bytes, which is no ONNX model. The error stays the
    // same as for a missing file, so callers cannot tell the two apart by the message.
    qt::write_file(dir / "model.onnx", std::string(4096, '\x5a'));
    auto damaged = build_recognizer(real_library(), entry("paraformer-zh"), dir.path(), "zh", 1);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error(), "speech recognition error: load Paraformer model");

    // SenseVoice looks for model.int8.onnx, which this folder lacks, so the model.onnx written
    // above does not help it.
    auto sense_voice = build_recognizer(real_library(), entry("sensevoice"), dir.path(), "en", 1);
    ASSERT_FALSE(sense_voice.has_value());
    EXPECT_EQ(sense_voice.error(), "speech recognition error: load SenseVoice model");
}

// A valid model of the wrong kind ends the process inside the library's create call. Model files
// are verified against the manifest before they are loaded; this shows why that must stay so.
TEST(SherpaOnnxLibrary, ModelOfTheWrongKindEndsTheProcess) {
    const auto m = models();
    const SherpaOnnxApi &api = real_library();
    TempDir plain_as_sense_voice;
    // The model is stored under the name SenseVoice loads and gets a genuine tokens file, so
    // loading gets as far as reading the metadata.
    fs::copy_file(m.plain_model(), plain_as_sense_voice / "model.int8.onnx");
    fs::copy_file(m.sense_voice_dir() / "tokens.txt", plain_as_sense_voice / "tokens.txt");
    TempDir sense_voice_as_transducer;
    // One SenseVoice model fills all three roles of the transducer, so each file is found and
    // parsed before the missing metadata is noticed.
    for (std::string_view file : {"encoder.onnx", "decoder.onnx", "joiner.onnx"})
        fs::copy_file(m.sense_voice_dir() / "model.int8.onnx",
                      sense_voice_as_transducer.path() / file);
    fs::copy_file(m.nemo_transducer_dir() / "tokens.txt", sense_voice_as_transducer / "tokens.txt");

    struct Case {
        std::string_view what;
        std::function<bool()> load;
        std::string_view message;
    };
    // The loaders capture by reference and run later, inside the child, so the table, the models
    // and both temporary folders must stay in scope until the loop below is done.
    const Case cases[] = {
        {"a model without metadata as SenseVoice",
         [&] {
             return build_recognizer(api, entry("sensevoice"), plain_as_sense_voice.path(), "en", 1)
                 .has_value();
         },
         "'vocab_size' does not exist in the metadata"},
        {"a SenseVoice model as a transducer",
         [&] {
             return build_recognizer(api, entry("parakeet-tdt-v3"),
                                     sense_voice_as_transducer.path(), "en", 1)
                 .has_value();
         },
         "'subsampling_factor' does not exist in the metadata"},
        {"a model without metadata as punctuation",
         [&] { return SherpaPunctuator::open(api, m.plain_model()).has_value(); },
         "'tokens' does not exist in the metadata"},
    };
    for (const Case &c : cases) {
        auto child = run_in_child([&] { return c.load() ? 0 : 1; });
        // The lambda itself returns 0 or 1, so 255 marks an exit that did not come from it. The
        // message is checked as well, to tie the exit to the expected metadata key.
        EXPECT_TRUE(child.exited_with(255)) << c.what << ": status " << child.status;
        EXPECT_THAT(child.stderr_text, HasSubstr(std::string(c.message))) << c.what;
    }
}

// With the library's debug output on, it prints the configuration it read; every field we set
// must show up in its place, which proves our struct layouts (recogniser and punctuation) against
// the loaded binary.
TEST(SherpaOnnxLibrary, EveryConfiguredFieldReachesTheLibrary) {
    const SherpaOnnxApi &api = real_library();
    // Paths and thread counts differ between the entries (3, 2, 4 and 7), so a field that lands in
    // the wrong place shows up as wrong text instead of matching by chance.
    std::vector<RecognizerConfig> configs = {
        paraformer_config("/canary/para.onnx", "/canary/para-tokens.txt", 3),
        parakeet_config("/canary/enc.onnx", "/canary/dec.onnx", "/canary/join.onnx",
                        "/canary/tdt-tokens.txt", 2, "nemo_transducer"),
        sense_voice_config("/canary/sv.onnx", "/canary/sv-tokens.txt", "zh", 4),
        qwen3_config("/canary/front.onnx", "/canary/qenc.onnx", "/canary/qdec.onnx",
                     "/canary/tokenizer", 7),
    };
    const std::string punctuation_model = "/canary/punct.onnx";
    // The child returns 1 as soon as a creation succeeds and 0 when all of them fail as expected.
    // Its standard error, where the library prints the configuration, is what the parent then
    // searches.
    auto child = run_in_child([&] {
        for (RecognizerConfig &config : configs) {
            config.debug = true;
            // The files do not exist: creation fails after the configuration is printed.
            if (SherpaRecognizer::create(api, config, "canary").has_value())
                return 1;
        }
        const auto punctuation = punctuation_config(punctuation_model, true);
        return api.CreateOfflinePunctuation(&punctuation) == nullptr ? 0 : 1;
    });
    ASSERT_TRUE(child.exited_with(0)) << child.status << child.stderr_text;
    const std::string &out = child.stderr_text;
    // The strings are looked for anywhere in the output, without regard to order. Each quotes
    // neighbouring fields together, so a value shifted by one member breaks the match; adjacent
    // literals without a comma between them form one string.
    for (std::string_view expected : {
             "sampling_rate=16000, feature_dim=80",
             "paraformer=OfflineParaformerModelConfig(model=\"/canary/para.onnx\")",
             "tokens=\"/canary/para-tokens.txt\", num_threads=3, debug=True, provider=\"cpu\"",
             "encoder_filename=\"/canary/enc.onnx\", decoder_filename=\"/canary/dec.onnx\", "
             "joiner_filename=\"/canary/join.onnx\"",
             "tokens=\"/canary/tdt-tokens.txt\", num_threads=2, debug=True, provider=\"cpu\", "
             "model_type=\"nemo_transducer\"",
             "sense_voice=OfflineSenseVoiceModelConfig(model=\"/canary/sv.onnx\", "
             "language=\"zh\", use_itn=True)",
             "tokens=\"/canary/sv-tokens.txt\", num_threads=4",
             "qwen3_asr=OfflineQwen3ASRModelConfig(conv_frontend=\"/canary/front.onnx\", "
             "encoder=\"/canary/qenc.onnx\", decoder=\"/canary/qdec.onnx\", "
             "tokenizer=\"/canary/tokenizer\", hotwords=\"\", max_total_len=512, "
             "max_new_tokens=256, temperature=1e-06, top_p=0.8, seed=42)",
             "tokens=\"\", num_threads=7",
             // The member after the older layout's end reads as zero: the library default.
             "ctc_fst_decoder_config=OfflineCtcFstDecoderConfig(graph=\"\", max_active=3000)",
             "decoding_method=\"greedy_search\", max_active_paths=4",
             "OfflinePunctuationModelConfig(ct_transformer=\"/canary/punct.onnx\", "
             "num_threads=2, debug=True, provider=\"cpu\")",
         })
        EXPECT_THAT(out, HasSubstr(std::string(expected)));
}

} // namespace
