#pragma once

// The text cleaners a recogniser's raw text passes through before the dictionary rules: joining
// spelled-out letters, punctuating Chinese text with the offline punctuation model, repairing
// punctuation, spacing and capitals, and removing the spaces some recognisers put between
// Japanese, Chinese or Korean characters.
//
// Thread contract: the stateless cleaners may be shared freely; a SherpaPunctuator is used by one
// thread at a time (the engine worker). Only the punctuator can fail.

#include "core/traits.h"
#include "platform/sherpa_onnx.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillsong {

// Joins runs of two or more single ASCII letters of one case separated by single spaces into one
// upper-case word ("see u s a now" -> "see USA now"); all other spacing is kept. Letters of
// different case are words of a sentence, not a spelled acronym ("Am I a robot?" stays).
class AcronymCollapser final : public TextCleaner {
public:
    QResult<std::string> clean(std::string_view text) override;
};

// The punctuation model's configuration: a CT-Transformer model at model_path, 2 threads, the
// processor. Points into model_path, which must outlive it. debug makes the library print the
// configuration it read to standard error.
SherpaOnnxOfflinePunctuationConfig punctuation_config(const std::string &model_path,
                                                      bool debug = false);

// Adds punctuation with the offline CT-Transformer punctuation model, then normalises. Text that
// already holds punctuation is only normalised; blank text is returned as it came.
class SherpaPunctuator final : public TextCleaner {
public:
    // "load punctuation model" (speech-recognition kind) when the library refuses the model.
    static QResult<std::unique_ptr<SherpaPunctuator>> open(const SherpaOnnxApi &api,
                                                           const std::filesystem::path &model);
    ~SherpaPunctuator() override;
    SherpaPunctuator(const SherpaPunctuator &) = delete;
    SherpaPunctuator &operator=(const SherpaPunctuator &) = delete;

    // "punctuation returned no result" when the text holds a NUL character or the model gives
    // nothing back.
    QResult<std::string> clean(std::string_view text) override;

private:
    SherpaPunctuator(const SherpaOnnxApi *api, const SherpaOnnxOfflinePunctuation *handle)
        : m_api(api), m_handle(handle) {}

    const SherpaOnnxApi *m_api;
    const SherpaOnnxOfflinePunctuation *m_handle;
};

// Full-width punctuation after Latin text becomes ASCII punctuation and a space, runs of spaces
// shrink to one, a missing space after a sentence end is put back, and sentences start with a
// capital letter.
std::string normalize_text(std::string_view text);

class Normalizer final : public TextCleaner {
public:
    QResult<std::string> clean(std::string_view text) override { return normalize_text(text); }
};

// Drops a single space between two East Asian characters ("日本 語" -> "日本語").
class JapaneseSpaceCollapser final : public TextCleaner {
public:
    QResult<std::string> clean(std::string_view text) override;
};

} // namespace quillsong
