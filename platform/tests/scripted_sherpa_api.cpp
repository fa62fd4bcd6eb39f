/*
 * Fakes a speech library as a table of free functions that share one file-level state. Creating
 * and destroying handles moves counters, inputs are appended to lists, and answers come from
 * fields a test sets beforehand, such as the JSON text or the refuse flags. A test builds the
 * object first and changes the state afterwards, since construction wipes it, then compares the
 * counts and lists once the code under test has run.
 */
#include "scripted_sherpa_api.h"

#include <cstring>

namespace quillsong::testing {

namespace {

ScriptedSherpaState g_state;
// Distinct non-null addresses to hand out as opaque handles.
char g_recognizer_token;
char g_stream_token;
char g_punctuation_token;

// A null pointer stays apart from an empty string: null gives nullopt, an empty text gives a value
// of length zero. The result owns its characters, so it outlives the caller's buffers.
std::optional<std::string> copy(const char *text) {
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

const char *version() {
    return "2.0.3";
}

const SherpaOnnxOfflineRecognizer *
create_recognizer(const SherpaOnnxOfflineRecognizerConfig *config) {
    RecordedRecognizerConfig recorded;
    // This copy is shallow: numbers are kept, but the char pointers inside still point at the
    // caller's memory, hence the separate string copies below.
    recorded.raw = *config;
    const SherpaOnnxOfflineModelConfig &m = config->model_config;
    recorded.paraformer = copy(m.paraformer.model);
    recorded.encoder = copy(m.transducer.encoder);
    recorded.decoder = copy(m.transducer.decoder);
    recorded.joiner = copy(m.transducer.joiner);
    recorded.tokens = copy(m.tokens);
    recorded.provider = copy(m.provider);
    recorded.model_type = copy(m.model_type);
    recorded.decoding_method = copy(config->decoding_method);
    recorded.sense_voice_model = copy(m.sense_voice.model);
    recorded.sense_voice_language = copy(m.sense_voice.language);
    recorded.qwen_frontend = copy(m.qwen3_asr.conv_frontend);
    recorded.qwen_encoder = copy(m.qwen3_asr.encoder);
    recorded.qwen_decoder = copy(m.qwen3_asr.decoder);
    recorded.qwen_tokenizer = copy(m.qwen3_asr.tokenizer);
    // Recorded before the refusal check, so a refused attempt is still listed while the live count
    // stays put.
    g_state.recognizers.push_back(recorded);
    if (g_state.refuse_recognizer)
        return nullptr;
    ++g_state.live_recognizers;
    return reinterpret_cast<const SherpaOnnxOfflineRecognizer *>(&g_recognizer_token);
}

void destroy_recognizer(const SherpaOnnxOfflineRecognizer *) {
    --g_state.live_recognizers;
}

const SherpaOnnxOfflineStream *create_stream(const SherpaOnnxOfflineRecognizer *) {
    // Destroying a stream does not lower this total: three streams opened and closed leave 3 here
    // and 0 live.
    ++g_state.streams_created;
    ++g_state.live_streams;
    return reinterpret_cast<const SherpaOnnxOfflineStream *>(&g_stream_token);
}

void destroy_stream(const SherpaOnnxOfflineStream *) {
    --g_state.live_streams;
}

void accept(const SherpaOnnxOfflineStream *, std::int32_t rate, const float *, std::int32_t n) {
    g_state.accepted.emplace_back(rate, n);
}

void decode(const SherpaOnnxOfflineRecognizer *, const SherpaOnnxOfflineStream *) {}

const char *result_json(const SherpaOnnxOfflineStream *) {
    if (!g_state.json)
        return nullptr;
    ++g_state.live_json;
    // The copy has to come from malloc, because free_json hands the pointer to std::free.
    return ::strdup(g_state.json->c_str());
}

void free_json(const char *json) {
    --g_state.live_json;
    std::free(const_cast<char *>(json));
}

const SherpaOnnxOfflinePunctuation *
create_punctuation(const SherpaOnnxOfflinePunctuationConfig *config) {
    g_state.punctuation_models.emplace_back(config->model.ct_transformer);
    if (g_state.refuse_punctuation)
        return nullptr;
    ++g_state.live_punctuation;
    return reinterpret_cast<const SherpaOnnxOfflinePunctuation *>(&g_punctuation_token);
}

void destroy_punctuation(const SherpaOnnxOfflinePunctuation *) {
    --g_state.live_punctuation;
}

const char *add_punct(const SherpaOnnxOfflinePunctuation *, const char *text) {
    g_state.punctuation_inputs.emplace_back(text);
    if (!g_state.punctuated)
        return nullptr;
    ++g_state.live_punctuated_texts;
    return ::strdup(g_state.punctuated->c_str());
}

void free_text(const char *text) {
    --g_state.live_punctuated_texts;
    std::free(const_cast<char *>(text));
}

} // namespace

// The slots are filled by position, so this list must follow the member order of SherpaOnnxApi.
ScriptedSherpaApi::ScriptedSherpaApi()
    : m_api{version,
            create_recognizer,
            destroy_recognizer,
            create_stream,
            destroy_stream,
            accept,
            decode,
            result_json,
            free_json,
            create_punctuation,
            destroy_punctuation,
            add_punct,
            free_text} {
    g_state = ScriptedSherpaState{};
}

ScriptedSherpaState &ScriptedSherpaApi::state() {
    return g_state;
}

} // namespace quillsong::testing
