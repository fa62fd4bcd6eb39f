/*
 * Builds offline speech recognisers on the sherpa-onnx C API and turns a buffer of samples into
 * text. build_recognizer chooses a class by model kind, that class's open fills a
 * RecognizerConfig, and SherpaRecognizer::create turns it into the C struct and takes ownership of
 * the handle. For each recording, transcribe_offline makes a new stream, feeds and decodes it, and
 * reads the text out of the JSON result. Recognisers keep a pointer to the function table they
 * were created with, so the table must outlive them.
 */
#include "platform/asr.h"

#include "core/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace quillsong {

namespace {

// These two describe the features given to the model, not the recording: transcribe_offline passes
// the recording's own rate along with the samples.
constexpr std::int32_t feature_sample_rate = 16000;
constexpr std::int32_t feature_dim = 80;
// Applied by build_recognizer to every kind except Qwen3Asr, which gets the caller's thread count.
constexpr std::uint32_t small_model_thread_cap = 4;
constexpr std::string_view no_result = "sherpa-onnx returned no recognition result";

// The pointer is borrowed, so text must stay alive and unchanged while it is in use. An empty
// string becomes null, the same value an unset field has in the zeroed C struct.
const char *c_text(const std::string &text) {
    return text.empty() ? nullptr : text.c_str();
}

std::int32_t thread_count(std::uint32_t threads) {
    // Clamping happens while the value is still unsigned, so 0 becomes 1 and 3000000000 becomes
    // 2147483647 instead of wrapping to a negative count.
    return static_cast<std::int32_t>(
        std::clamp<std::uint32_t>(threads, 1, std::numeric_limits<std::int32_t>::max()));
}

// A stream destroyed on every path out of a transcription.
struct StreamGuard {
    // A reference, so the function table has to outlive the guard.
    const SherpaOnnxApi &api;
    const SherpaOnnxOfflineStream *stream;
    ~StreamGuard() { api.DestroyOfflineStream(stream); }
};

// Parsing runs with exceptions off, so malformed JSON arrives as a discarded value and gives
// nothing. An empty "text" string is still a result, whereas a missing or null "text", or a
// top-level array, gives nothing.
std::optional<std::string> text_member(std::string_view json) {
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto it = parsed.find("text");
    if (it == parsed.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

// Returns the path's own characters without conversion, which relies on a platform whose native
// path string is std::string, as on Linux.
std::string path_text(const std::filesystem::path &path) {
    return path.native();
}

// The returned struct owns no strings: its pointers lead into this RecognizerConfig or to
// literals. Keep the config alive and unmodified until the library has read the struct.
SherpaOnnxOfflineRecognizerConfig RecognizerConfig::c_config() const {
    // Zeroing everything first matters because the switch below fills the block of one model kind
    // only; the blocks of the others stay null.
    SherpaOnnxOfflineRecognizerConfig c{};
    c.feat_config.sample_rate = feature_sample_rate;
    c.feat_config.feature_dim = feature_dim;
    c.decoding_method = "greedy_search";
    c.max_active_paths = 4;
    SherpaOnnxOfflineModelConfig &m = c.model_config;
    // threads is a plain field that can be set without going through thread_count, so the lower
    // bound is enforced here too.
    m.num_threads = std::max(threads, 1);
    m.debug = debug ? 1 : 0;
    m.provider = "cpu";
    m.tokens = c_text(tokens);
    m.model_type = c_text(model_type);
    switch (kind) {
    case ModelKind::Paraformer:
        m.paraformer.model = c_text(model);
        break;
    case ModelKind::Transducer:
        // For a transducer the main model file is the encoder, which parakeet_config passes to
        // model_config as model.
        m.transducer.encoder = c_text(model);
        m.transducer.decoder = c_text(decoder);
        m.transducer.joiner = c_text(joiner);
        break;
    case ModelKind::SenseVoice:
        m.sense_voice.model = c_text(model);
        m.sense_voice.language = c_text(sense_voice_language);
        m.sense_voice.use_itn = 1;
        break;
    case ModelKind::Qwen3Asr:
        m.qwen3_asr.conv_frontend = c_text(frontend);
        m.qwen3_asr.encoder = c_text(model);
        m.qwen3_asr.decoder = c_text(decoder);
        // This is a directory, unlike the other paths here, and qwen3_config sets no tokens file.
        m.qwen3_asr.tokenizer = c_text(tokenizer);
        m.qwen3_asr.max_total_len = 512;
        m.qwen3_asr.max_new_tokens = 256;
        // A temperature this close to zero makes sampling pick the likeliest token almost every
        // time, and the fixed seed keeps the remaining draws repeatable.
        m.qwen3_asr.temperature = 0.000001f;
        m.qwen3_asr.top_p = 0.8f;
        m.qwen3_asr.seed = 42;
        break;
    }
    return c;
}

namespace {

// What every kind of model is given: its kind, its main model file and the threads it may use.
RecognizerConfig model_config(ModelKind kind, const std::filesystem::path &model,
                              std::uint32_t threads) {
    // The kind stored here selects the branch in c_config, so each caller must then fill the extra
    // paths that its branch reads.
    RecognizerConfig config;
    config.kind = kind;
    config.model = path_text(model);
    config.threads = thread_count(threads);
    return config;
}

} // namespace

RecognizerConfig paraformer_config(const std::filesystem::path &model,
                                   const std::filesystem::path &tokens, std::uint32_t threads) {
    RecognizerConfig config = model_config(ModelKind::Paraformer, model, threads);
    config.tokens = path_text(tokens);
    return config;
}

RecognizerConfig parakeet_config(const std::filesystem::path &encoder,
                                 const std::filesystem::path &decoder,
                                 const std::filesystem::path &joiner,
                                 const std::filesystem::path &tokens, std::uint32_t threads,
                                 std::string_view model_type) {
    RecognizerConfig config = model_config(ModelKind::Transducer, encoder, threads);
    config.decoder = path_text(decoder);
    config.joiner = path_text(joiner);
    config.tokens = path_text(tokens);
    config.model_type = std::string(model_type);
    return config;
}

RecognizerConfig sense_voice_config(const std::filesystem::path &model,
                                    const std::filesystem::path &tokens, std::string_view language,
                                    std::uint32_t threads) {
    RecognizerConfig config = model_config(ModelKind::SenseVoice, model, threads);
    config.tokens = path_text(tokens);
    // Only the exact string "zh" is kept; "en", "zh-CN" and an empty string all become "auto".
    config.sense_voice_language = language == "zh" ? "zh" : "auto";
    return config;
}

RecognizerConfig qwen3_config(const std::filesystem::path &frontend,
                              const std::filesystem::path &encoder,
                              const std::filesystem::path &decoder,
                              const std::filesystem::path &tokenizer_dir, std::uint32_t threads) {
    RecognizerConfig config = model_config(ModelKind::Qwen3Asr, encoder, threads);
    config.frontend = path_text(frontend);
    config.decoder = path_text(decoder);
    config.tokenizer = path_text(tokenizer_dir);
    return config;
}

QResult<SherpaRecognizer> SherpaRecognizer::create(const SherpaOnnxApi &api,
                                                   const RecognizerConfig &config,
                                                   std::string_view load_name) {
    // config is the caller's and lives through the call below, so the pointers borrowed in c stay
    // valid while the library reads them.
    const SherpaOnnxOfflineRecognizerConfig c = config.c_config();
    const SherpaOnnxOfflineRecognizer *handle = api.CreateOfflineRecognizer(&c);
    // A null handle is the only sign of a failed load, and it is turned into an error before any
    // SherpaRecognizer exists to own it.
    if (handle == nullptr)
        return fail(QuillsongError::asr(fmt::format("load {} model", load_name)));
    return SherpaRecognizer(&api, handle);
}

// Emptying the source's handle leaves exactly one owner, so the moved-from destructor has nothing
// to destroy.
SherpaRecognizer::SherpaRecognizer(SherpaRecognizer &&other) noexcept
    : m_api(other.m_api), m_handle(std::exchange(other.m_handle, nullptr)) {}

SherpaRecognizer &SherpaRecognizer::operator=(SherpaRecognizer &&other) noexcept {
    // Without this test a self-move would destroy the handle and then keep the dangling pointer.
    // The old handle is released before m_api is replaced, because it must go back through the
    // table that created it.
    if (this != &other) {
        if (m_handle != nullptr)
            m_api->DestroyOfflineRecognizer(m_handle);
        m_api = other.m_api;
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

SherpaRecognizer::~SherpaRecognizer() {
    if (m_handle != nullptr)
        m_api->DestroyOfflineRecognizer(m_handle);
}

QResult<std::string> transcribe_offline(const SherpaRecognizer &recognizer,
                                        std::span<const float> samples, std::uint32_t sample_rate) {
    // The library takes both as int32_t: a rate of 0 ends the process inside its resampler, and a
    // larger value would arrive negative. Such a rate is refused whatever the length, so a bad
    // rate never passes for a recording too short to decode.
    constexpr auto int32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (sample_rate == 0 || sample_rate > int32_max)
        return fail(QuillsongError::asr(
            fmt::format("cannot recognise audio at a sample rate of {} Hz", sample_rate)));
    // A fifth of a second: 3200 samples at 16000 Hz, so 3199 give an empty text, not an error. At
    // rates below 5 the division yields 0, and the floor of 1 still keeps an empty buffer away
    // from the library.
    const std::size_t minimum = std::max<std::size_t>(sample_rate / 5, 1);
    if (samples.size() < minimum)
        return std::string();
    // The count is narrowed to int32_t below, so a larger one would change value. At 16000 Hz the
    // limit is about 37 hours.
    if (samples.size() > int32_max)
        return fail(QuillsongError::asr(
            fmt::format("cannot recognise a recording of {} samples at once", samples.size())));

    const SherpaOnnxApi &api = recognizer.api();
    const SherpaOnnxOfflineStream *stream = api.CreateOfflineStream(recognizer.get());
    if (stream == nullptr)
        return fail(QuillsongError::asr(std::string(no_result)));
    // Placed after the null test, so a null stream is never handed to the destroy call, and before
    // the decoding steps, so the returns below need no cleanup of their own.
    StreamGuard guard{api, stream};
    // An offline stream takes its audio exactly once; a second call aborts the process.
    api.AcceptWaveformOffline(stream, static_cast<std::int32_t>(sample_rate), samples.data(),
                              static_cast<std::int32_t>(samples.size()));
    api.DecodeOfflineStream(recognizer.get(), stream);
    const char *json = api.GetOfflineStreamResultAsJson(stream);
    if (json == nullptr)
        return fail(QuillsongError::asr(std::string(no_result)));
    // The copy must come before the library's string is released, since parsing happens
    // afterwards. nlohmann::json rejects ill-formed UTF-8, so it is given the output of
    // utf8::lossy and not the raw bytes.
    const std::string copied = utf8::lossy(json);
    api.DestroyOfflineStreamResultJson(json);
    auto text = text_member(copied);
    if (!text)
        return fail(QuillsongError::asr(std::string(no_result)));
    return std::move(*text);
}

QResult<std::unique_ptr<SherpaParaformerAsr>>
SherpaParaformerAsr::open(const SherpaOnnxApi &api, const std::filesystem::path &model,
                          const std::filesystem::path &tokens, std::uint32_t threads) {
    // TRY returns a load failure to the caller at once, so the object below is only built around a
    // live handle. The other open functions follow the same pattern.
    auto recognizer =
        TRY(SherpaRecognizer::create(api, paraformer_config(model, tokens, threads), "Paraformer"));
    return std::unique_ptr<SherpaParaformerAsr>(
        new SherpaParaformerAsr(std::move(recognizer), "Paraformer · CPU"));
}

QResult<std::unique_ptr<SherpaParakeetAsr>>
SherpaParakeetAsr::open(const SherpaOnnxApi &api, const std::filesystem::path &encoder,
                        const std::filesystem::path &decoder, const std::filesystem::path &joiner,
                        const std::filesystem::path &tokens, std::uint32_t threads,
                        std::string_view model_type) {
    auto recognizer = TRY(SherpaRecognizer::create(
        api, parakeet_config(encoder, decoder, joiner, tokens, threads, model_type),
        "Parakeet/Zipformer"));
    // This label is fixed, whereas the SenseVoice and Qwen3 classes take theirs from the caller.
    return std::unique_ptr<SherpaParakeetAsr>(
        new SherpaParakeetAsr(std::move(recognizer), "Parakeet TDT v3 · EN + European"));
}

QResult<std::unique_ptr<SherpaSenseVoiceAsr>>
SherpaSenseVoiceAsr::open(const SherpaOnnxApi &api, const std::filesystem::path &model,
                          const std::filesystem::path &tokens, std::string_view language,
                          std::uint32_t threads, std::string display_name) {
    auto recognizer = TRY(SherpaRecognizer::create(
        api, sense_voice_config(model, tokens, language, threads), "SenseVoice"));
    return std::unique_ptr<SherpaSenseVoiceAsr>(
        new SherpaSenseVoiceAsr(std::move(recognizer), std::move(display_name)));
}

QResult<std::unique_ptr<SherpaQwen3Asr>>
SherpaQwen3Asr::open(const SherpaOnnxApi &api, const std::filesystem::path &frontend,
                     const std::filesystem::path &encoder, const std::filesystem::path &decoder,
                     const std::filesystem::path &tokenizer_dir, std::uint32_t threads,
                     std::string display_name) {
    auto recognizer = TRY(SherpaRecognizer::create(
        api, qwen3_config(frontend, encoder, decoder, tokenizer_dir, threads), "Qwen3-ASR"));
    return std::unique_ptr<SherpaQwen3Asr>(
        new SherpaQwen3Asr(std::move(recognizer), std::move(display_name)));
}

Result<std::unique_ptr<Asr>, std::string> build_recognizer(const SherpaOnnxApi &api,
                                                           const ModelEntry &entry,
                                                           const std::filesystem::path &model_dir,
                                                           std::string_view language,
                                                           std::uint32_t threads) {
    // With 16 threads requested, the capped kinds get 4 and Qwen3Asr gets 16. A request for 0
    // passes through here and is raised to 1 by thread_count.
    const std::uint32_t capped = std::min(threads, small_model_thread_cap);
    // Starting from an error means a kind that matches no case reaches the failure return below.
    QResult<std::unique_ptr<Asr>> built = fail(QuillsongError::asr("unknown model kind"));
    switch (entry.kind) {
    case ModelKind::Paraformer:
        built = SherpaParaformerAsr::open(api, model_dir / "model.onnx", model_dir / "tokens.txt",
                                          capped);
        break;
    case ModelKind::Transducer:
        built = SherpaParakeetAsr::open(api, model_dir / "encoder.onnx", model_dir / "decoder.onnx",
                                        model_dir / "joiner.onnx", model_dir / "tokens.txt", capped,
                                        "nemo_transducer");
        break;
    case ModelKind::SenseVoice:
        // The file names are fixed per kind and resolved against model_dir, so a model's directory
        // must use exactly these names.
        built =
            SherpaSenseVoiceAsr::open(api, model_dir / "model.int8.onnx", model_dir / "tokens.txt",
                                      language, capped, std::string(entry.display_name));
        break;
    case ModelKind::Qwen3Asr:
        // The directory itself is passed as the tokenizer path, and threads goes in uncapped.
        built = SherpaQwen3Asr::open(
            api, model_dir / "conv_frontend.onnx", model_dir / "encoder.int8.onnx",
            model_dir / "decoder.int8.onnx", model_dir, threads, std::string(entry.display_name));
        break;
    }
    // This function reports errors as plain strings, so the QuillsongError is flattened to its
    // display text here.
    if (!built.has_value())
        return fail(built.error().display());
    return std::move(*built);
}

Result<std::unique_ptr<Asr>, std::string> build_recognizer(const ModelEntry &entry,
                                                           const std::filesystem::path &model_dir,
                                                           std::string_view language,
                                                           std::uint32_t threads) {
    // A library that fails to load is reported before any model is opened. The recogniser built
    // below keeps the table's address, so the table must live on after this function returns.
    auto api = load_sherpa_onnx();
    if (!api.has_value())
        return fail(std::move(api).error());
    return build_recognizer(**api, entry, model_dir, language, threads);
}

} // namespace quillsong
