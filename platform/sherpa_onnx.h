#pragma once

// The parts of the sherpa-onnx C API that recognition and punctuation use, declared here from the
// binary layout of the pinned library (2.0.3), and the table of its functions that the loader
// fills with dlsym.
//
// The library ships without a header. Every struct below mirrors the x86-64 layout the library
// reads; the static_asserts after each one catch a field added or moved by mistake. Zero a whole
// struct (value-initialise it) before filling it in: a zero field means the library's default.
//
// Thread contract: load_sherpa_onnx may be called from any thread; the library is loaded once per
// process and never unloaded. The functions of the table follow the library's own rules: a
// recognizer or punctuation handle is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

extern "C" {

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxOfflinePunctuation;

struct SherpaOnnxFeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
    const char *encoder;
    const char *decoder;
    const char *joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
    const char *model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
    const char *model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
    const char *encoder;
    const char *decoder;
    const char *language;
    const char *task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
    const char *model;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
    const char *model;
    const char *language;
    std::int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
    const char *preprocessor;
    const char *encoder;
    const char *uncached_decoder;
    const char *cached_decoder;
    const char *merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
    const char *encoder;
    const char *decoder;
};

struct SherpaOnnxOfflineSingleModelConfig {
    const char *model;
};

struct SherpaOnnxOfflineCanaryModelConfig {
    const char *encoder;
    const char *decoder;
    const char *src_lang;
    const char *tgt_lang;
    std::int32_t use_pnc;
};

struct SherpaOnnxOfflineFunAsrNanoModelConfig {
    const char *encoder_adaptor;
    const char *llm;
    const char *embedding;
    const char *tokenizer;
    const char *system_prompt;
    const char *user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char *language;
    std::int32_t itn;
    const char *hotwords;
};

struct SherpaOnnxOfflineQwen3AsrModelConfig {
    const char *conv_frontend;
    const char *encoder;
    const char *decoder;
    const char *tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char *hotwords;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig {
    const char *encoder;
    const char *decoder;
    const char *language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};

struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineParaformerModelConfig paraformer;
    SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineTdnnModelConfig tdnn;
    const char *tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char *provider;
    const char *model_type;
    const char *modeling_unit;
    const char *bpe_vocab;
    const char *telespeech_ctc;
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
    SherpaOnnxOfflineSingleModelConfig dolphin;
    SherpaOnnxOfflineSingleModelConfig zipformer_ctc;
    SherpaOnnxOfflineCanaryModelConfig canary;
    SherpaOnnxOfflineSingleModelConfig wenet_ctc;
    SherpaOnnxOfflineSingleModelConfig omnilingual;
    SherpaOnnxOfflineSingleModelConfig medasr;
    SherpaOnnxOfflineFunAsrNanoModelConfig funasr_nano;
    SherpaOnnxOfflineSingleModelConfig fire_red_asr_ctc;
    SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
    SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
    const char *model;
    float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
    const char *dict_dir;
    const char *lexicon;
    const char *rule_fsts;
};

struct SherpaOnnxOfflineCtcFstDecoderConfig {
    const char *graph;
    std::int32_t max_active;
};

struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    const char *decoding_method;
    std::int32_t max_active_paths;
    const char *hotwords_file;
    float hotwords_score;
    const char *rule_fsts;
    const char *rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
    SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

struct SherpaOnnxOfflinePunctuationModelConfig {
    const char *ct_transformer;
    std::int32_t num_threads;
    std::int32_t debug;
    const char *provider;
};

struct SherpaOnnxOfflinePunctuationConfig {
    SherpaOnnxOfflinePunctuationModelConfig model;
};

} // extern "C"

// The library reads exactly these sizes and offsets; a struct one member short makes it read
// past the end of ours.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(sizeof(SherpaOnnxOfflinePunctuationConfig) == 24);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config) == 608);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config.max_active) ==
              616);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, paraformer) == 24);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, whisper.tail_paddings) == 72);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, num_threads) == 104);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, debug) == 108);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, provider) == 112);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, model_type) == 120);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, sense_voice.use_itn) == 168);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, moonshine) == 176);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, canary.use_pnc) == 280);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, funasr_nano.max_new_tokens) == 360);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, funasr_nano.hotwords) == 392);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr) == 408);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr.max_total_len) == 440);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr.seed) == 456);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr.hotwords) == 464);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, cohere_transcribe) == 472);
static_assert(offsetof(SherpaOnnxOfflinePunctuationConfig, model.provider) == 16);

namespace quillsong {

// The library functions recognition and punctuation call. A test may fill its own table to count
// or script calls; production code gets the one load_sherpa_onnx filled from the library.
struct SherpaOnnxApi {
    const char *(*GetVersionStr)();
    const SherpaOnnxOfflineRecognizer *(*CreateOfflineRecognizer)(
        const SherpaOnnxOfflineRecognizerConfig *config);
    void (*DestroyOfflineRecognizer)(const SherpaOnnxOfflineRecognizer *recognizer);
    const SherpaOnnxOfflineStream *(*CreateOfflineStream)(
        const SherpaOnnxOfflineRecognizer *recognizer);
    void (*DestroyOfflineStream)(const SherpaOnnxOfflineStream *stream);
    void (*AcceptWaveformOffline)(const SherpaOnnxOfflineStream *stream, std::int32_t sample_rate,
                                  const float *samples, std::int32_t n);
    void (*DecodeOfflineStream)(const SherpaOnnxOfflineRecognizer *recognizer,
                                const SherpaOnnxOfflineStream *stream);
    const char *(*GetOfflineStreamResultAsJson)(const SherpaOnnxOfflineStream *stream);
    void (*DestroyOfflineStreamResultJson)(const char *json);
    const SherpaOnnxOfflinePunctuation *(*CreateOfflinePunctuation)(
        const SherpaOnnxOfflinePunctuationConfig *config);
    void (*DestroyOfflinePunctuation)(const SherpaOnnxOfflinePunctuation *punctuation);
    const char *(*OfflinePunctuationAddPunct)(const SherpaOnnxOfflinePunctuation *punctuation,
                                              const char *text);
    void (*OfflinePunctuationFreeText)(const char *text);
};

// The only library version whose layout the declarations above match.
inline constexpr std::string_view sherpa_onnx_version = "2.0.3";
inline constexpr std::string_view sherpa_onnx_library = "libsherpa-onnx-c-api.so";

// Where this build looks for the library: "lib/sherpa-onnx" beside the folder of the running
// executable (the build puts it there for every executable of the build tree, and an installed
// copy carries it along), so the program finds it wherever it was installed or moved.
std::filesystem::path default_sherpa_onnx_dir();

// Loads the C API library from directory (ONNX Runtime must sit beside it) and resolves every
// function. Fails with a sentence naming the cause when the library is missing, cannot be loaded,
// lacks a function, or reports a version other than sherpa_onnx_version. The first successful
// load of a directory is kept for the rest of the process; a failure is retried on the next call.
Result<const SherpaOnnxApi *, std::string>
load_sherpa_onnx(const std::filesystem::path &directory = default_sherpa_onnx_dir());

} // namespace quillsong
