#pragma once

// Tiny speech and punctuation models that the real sherpa-onnx library loads and runs, and audio
// to feed them, made at test time by testing/models/make_models.py (Debian's python3-onnx) and
// espeak-ng. The models recognise nothing real: the SenseVoice-shaped one writes "speech" once
// per voiced stretch, the Paraformer-shaped one always answers "你好", the punctuation model puts
// "，" after "world" and "？" after "you", and the NeMo-transducer-shaped one (encoder, decoder,
// joiner) writes "speech" at the start of each voiced stretch.
//
// Files are made once per build tree and generator version, below the build directory, and
// reused by every later test process; concurrent first calls are safe.

#include "core/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillsong::testing {

struct SyntheticModels {
    // sensevoice/{model.int8.onnx,tokens.txt}, paraformer/{model.onnx,tokens.txt},
    // nemo/{encoder.onnx,decoder.onnx,joiner.onnx,tokens.txt}, punct/model.onnx, plain/model.onnx
    // (valid, without metadata: the library ends the process when asked to load it, so only
    // children may try).
    std::filesystem::path root;

    std::filesystem::path sense_voice_dir() const { return root / "sensevoice"; }
    std::filesystem::path paraformer_dir() const { return root / "paraformer"; }
    std::filesystem::path nemo_transducer_dir() const { return root / "nemo"; }
    std::filesystem::path punctuation_model() const { return root / "punct" / "model.onnx"; }
    std::filesystem::path plain_model() const { return root / "plain" / "model.onnx"; }
};

// Generates the models when this build tree has none of the current generator's yet.
Result<SyntheticModels, std::string> synthetic_models();

// "Hello world, this is a short test of the speech recognizer." spoken by espeak-ng, as 16 kHz
// mono samples in [-1, 1].
Result<std::vector<float>, std::string> spoken_sentence_16k();

// 16 kHz samples: silence, then for each entry a stretch of noise of that many milliseconds
// followed by 400 ms of silence. Deterministic.
std::vector<float> noise_bursts_16k(const std::vector<int> &burst_ms);

} // namespace quillsong::testing
