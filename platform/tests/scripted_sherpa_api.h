#pragma once

// A function table standing in for the speech-recognition library in unit tests: it records the
// configurations it is given, counts handles, and answers with scripted results. The library's
// interface is plain C function pointers, so the script is process-wide state; a test resets it
// by constructing a ScriptedSherpaApi.

#include "platform/sherpa_onnx.h"

#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

// The configuration of one CreateOfflineRecognizer call, strings copied.
struct RecordedRecognizerConfig {
    SherpaOnnxOfflineRecognizerConfig raw{};
    std::optional<std::string> paraformer, encoder, decoder, joiner, tokens, provider, model_type,
        decoding_method, sense_voice_model, sense_voice_language, qwen_frontend, qwen_encoder,
        qwen_decoder, qwen_tokenizer;
};

struct ScriptedSherpaState {
    bool refuse_recognizer = false;
    bool refuse_punctuation = false;
    // Nothing: the JSON result is null.
    std::optional<std::string> json = R"({"text": "scripted text"})";
    std::optional<std::string> punctuated = "punctuated";
    std::vector<RecordedRecognizerConfig> recognizers;
    std::vector<std::string> punctuation_models;
    std::vector<std::string> punctuation_inputs;
    int live_recognizers = 0;
    int streams_created = 0;
    int live_streams = 0;
    int live_json = 0;
    int live_punctuation = 0;
    int live_punctuated_texts = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> accepted; // (rate, samples)
};

class ScriptedSherpaApi {
public:
    ScriptedSherpaApi();
    const SherpaOnnxApi &api() const { return m_api; }
    ScriptedSherpaState &state();

private:
    SherpaOnnxApi m_api;
};

} // namespace quillsong::testing
