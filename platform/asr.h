#pragma once

// The offline recognisers over sherpa-onnx: one type per model kind of the catalogue, all
// transcribing through one routine that gives a whole recording to a fresh offline stream.
//
// Thread contract: a recogniser is built on the preparing thread and then used by one thread at a
// time (the engine worker); it may move between threads. Each transcription uses its own stream.
// Building and transcribing block for as long as the library takes.

#include "core/model_catalogue.h"
#include "core/traits.h"
#include "platform/sherpa_onnx.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillsong {

// Everything a recogniser is configured with, as owned text; c_config() points into it.
struct RecognizerConfig {
    ModelKind kind = ModelKind::Paraformer;
    // Paraformer and SenseVoice: the one model file. Transducer and Qwen3-ASR: the encoder.
    std::string model;
    std::string decoder;
    std::string joiner;
    // Qwen3-ASR's convolutional front end.
    std::string frontend;
    // Qwen3-ASR: the directory with the tokenizer files.
    std::string tokenizer;
    // Empty for Qwen3-ASR, which has no tokens file.
    std::string tokens;
    std::string model_type;
    std::string sense_voice_language;
    // At least 1.
    std::int32_t threads = 1;
    // The library prints the configuration it received to standard error.
    bool debug = false;

    // The library's struct, zeroed and then filled; valid while this object lives unchanged.
    SherpaOnnxOfflineRecognizerConfig c_config() const;
};

RecognizerConfig paraformer_config(const std::filesystem::path &model,
                                   const std::filesystem::path &tokens, std::uint32_t threads);
RecognizerConfig parakeet_config(const std::filesystem::path &encoder,
                                 const std::filesystem::path &decoder,
                                 const std::filesystem::path &joiner,
                                 const std::filesystem::path &tokens, std::uint32_t threads,
                                 std::string_view model_type);
// language is the configured language: "zh" selects Chinese, anything else automatic detection.
RecognizerConfig sense_voice_config(const std::filesystem::path &model,
                                    const std::filesystem::path &tokens, std::string_view language,
                                    std::uint32_t threads);
RecognizerConfig qwen3_config(const std::filesystem::path &frontend,
                              const std::filesystem::path &encoder,
                              const std::filesystem::path &decoder,
                              const std::filesystem::path &tokenizer_dir, std::uint32_t threads);

// The library's recognizer, destroyed with the library's own function.
class SherpaRecognizer {
public:
    // "load {load_name} model" (speech-recognition kind) when the library refuses the
    // configuration or cannot read a model file.
    static QResult<SherpaRecognizer>
    create(const SherpaOnnxApi &api, const RecognizerConfig &config, std::string_view load_name);
    SherpaRecognizer(SherpaRecognizer &&other) noexcept;
    SherpaRecognizer &operator=(SherpaRecognizer &&other) noexcept;
    SherpaRecognizer(const SherpaRecognizer &) = delete;
    SherpaRecognizer &operator=(const SherpaRecognizer &) = delete;
    ~SherpaRecognizer();

    const SherpaOnnxApi &api() const { return *m_api; }
    const SherpaOnnxOfflineRecognizer *get() const { return m_handle; }

private:
    SherpaRecognizer(const SherpaOnnxApi *api, const SherpaOnnxOfflineRecognizer *handle)
        : m_api(api), m_handle(handle) {}

    const SherpaOnnxApi *m_api;
    const SherpaOnnxOfflineRecognizer *m_handle;
};

// One recording to text. A rate of 0 or beyond what the library's 32-bit parameter holds fails
// whatever the length; otherwise fewer samples than a fifth of a second (at least one) give the
// empty text without touching the library, and a length beyond 32 bits fails. Each failure comes
// before the library is called: it would end the process or read a negative number. No result, or a
// result that is not a JSON object with a text member, fails with "sherpa-onnx returned no
// recognition result". The text is returned as the library wrote it (invalid UTF-8 replaced),
// untrimmed.
QResult<std::string> transcribe_offline(const SherpaRecognizer &recognizer,
                                        std::span<const float> samples, std::uint32_t sample_rate);

// The behaviour shared by the four recognisers; they differ only in how they are configured.
class SherpaOfflineAsr : public Asr {
public:
    QResult<std::string> transcribe(std::span<const float> samples,
                                    std::uint32_t sample_rate) override {
        return transcribe_offline(m_recognizer, samples, sample_rate);
    }
    std::string_view name() const override { return m_name; }

protected:
    SherpaOfflineAsr(SherpaRecognizer recognizer, std::string name)
        : m_recognizer(std::move(recognizer)), m_name(std::move(name)) {}

private:
    SherpaRecognizer m_recognizer;
    std::string m_name;
};

class SherpaParaformerAsr final : public SherpaOfflineAsr {
public:
    static QResult<std::unique_ptr<SherpaParaformerAsr>> open(const SherpaOnnxApi &api,
                                                              const std::filesystem::path &model,
                                                              const std::filesystem::path &tokens,
                                                              std::uint32_t threads);

private:
    using SherpaOfflineAsr::SherpaOfflineAsr;
};

class SherpaParakeetAsr final : public SherpaOfflineAsr {
public:
    static QResult<std::unique_ptr<SherpaParakeetAsr>>
    open(const SherpaOnnxApi &api, const std::filesystem::path &encoder,
         const std::filesystem::path &decoder, const std::filesystem::path &joiner,
         const std::filesystem::path &tokens, std::uint32_t threads, std::string_view model_type);

private:
    using SherpaOfflineAsr::SherpaOfflineAsr;
};

class SherpaSenseVoiceAsr final : public SherpaOfflineAsr {
public:
    static QResult<std::unique_ptr<SherpaSenseVoiceAsr>>
    open(const SherpaOnnxApi &api, const std::filesystem::path &model,
         const std::filesystem::path &tokens, std::string_view language, std::uint32_t threads,
         std::string display_name);

private:
    using SherpaOfflineAsr::SherpaOfflineAsr;
};

class SherpaQwen3Asr final : public SherpaOfflineAsr {
public:
    static QResult<std::unique_ptr<SherpaQwen3Asr>>
    open(const SherpaOnnxApi &api, const std::filesystem::path &frontend,
         const std::filesystem::path &encoder, const std::filesystem::path &decoder,
         const std::filesystem::path &tokenizer_dir, std::uint32_t threads,
         std::string display_name);

private:
    using SherpaOfflineAsr::SherpaOfflineAsr;
};

// The recogniser for a catalogue entry whose files in model_dir are in place and verified, or the
// display text of the failure ("speech recognition error: load Paraformer model").
Result<std::unique_ptr<Asr>, std::string> build_recognizer(const SherpaOnnxApi &api,
                                                           const ModelEntry &entry,
                                                           const std::filesystem::path &model_dir,
                                                           std::string_view language,
                                                           std::uint32_t threads);
// The same with the library this build loads; a library that cannot be loaded gives its reason.
Result<std::unique_ptr<Asr>, std::string> build_recognizer(const ModelEntry &entry,
                                                           const std::filesystem::path &model_dir,
                                                           std::string_view language,
                                                           std::uint32_t threads);

// A path as text for the library: its bytes as they are. File names are bytes on Linux; a name
// that is not UTF-8 (a home directory named in another encoding) must reach the library as it is
// on disk, or it names a file that does not exist.
std::string path_text(const std::filesystem::path &path);

} // namespace quillsong
