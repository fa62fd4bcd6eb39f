#pragma once

// Model preparation: turns the settings' model and language into a ready recogniser and cleaner
// chain. It resolves the model, makes sure every file is on disk and verified (downloading what
// is missing or damaged, with progress lines for the pages), builds the recogniser, fetches and
// loads the punctuation model when the model needs one, and assembles the cleaners.
//
// Thread contract: prepare_model runs on the engine worker and blocks it for the whole
// preparation (minutes while downloading); any thread may raise its CancelSignal, which ends it
// at the next step with Cancelled. Neither may be called with the shared runtime-state lock
// held: progress reports take it (prepare_model runs without any lock).

#include "app/app_shared.h"
#include "app/models/model_download.h"
#include "app/models/model_files.h"
#include "core/cancel_signal.h"
#include "core/config.h"
#include "core/model_catalogue.h"
#include "core/traits.h"
#include "platform/sherpa_onnx.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

struct PreparedModel {
    // Applied in order to every recognised text.
    std::vector<std::unique_ptr<TextCleaner>> cleaners;
    std::unique_ptr<Asr> asr;
    // The catalogue entry's display name.
    std::string display_name;
};

// Where model files come from and how recognisers and the punctuator are built. The defaults are
// the real ones; tests put in their own server, manifest and builders.
struct ModelSources {
    using RecognizerBuilder = std::function<Result<std::unique_ptr<Asr>, std::string>(
        const ModelEntry &entry, const std::filesystem::path &model_dir, std::string_view language,
        std::uint32_t threads)>;
    using PunctuatorBuilder =
        std::function<QResult<std::unique_ptr<TextCleaner>>(const std::filesystem::path &model)>;

    std::string base_url{model_base_url};
    // Nothing: the manifest built into the program.
    const ModelManifest *manifest = nullptr;
    ModelDownloadPolicy policy;
    // Where the speech-recognition library is loaded from when the builders below are empty.
    std::filesystem::path library_dir = default_sherpa_onnx_dir();
    // Nothing: recognisers and the punctuator over the library in library_dir.
    RecognizerBuilder build_recognizer;
    PunctuatorBuilder build_punctuator;
};

// Prepares the settings' model for its language. Errors: Cancelled ("model preparation
// cancelled") at any step once the signal is raised; NoProgress when a lock or download ran out
// of time and a later retry may succeed; Unavailable ("this build cannot install model {id}: the
// checksum of {file} is not known") before any request when the manifest lacks a digest, which no
// retry can change; Fatal otherwise ("unknown model id \"whisper\"", "no
// language chosen yet", "download tokens.txt: ...", the recogniser's own error text, ...). Files
// verified and published stay on disk for the next attempt; nothing half-built is returned.
ModelResult<PreparedModel> prepare_model(const Config &config,
                                         const std::filesystem::path &data_root,
                                         std::uint32_t threads, const CancelSignal &cancel,
                                         AppShared &shared, std::uint64_t generation,
                                         const ModelSources &sources = {});

// Writes a progress line ("Downloading {label} … {pct}%  ({done} / {total} MB)") into
// status and the progress record into model_download, but only while generation
// is still the current settings generation and the application is not shutting down. Holds the
// runtime-state lock throughout and takes the two slots' locks under it, one after the other.
void report_model_progress(AppShared &shared, std::uint64_t generation, std::string_view label,
                           std::uint64_t done, std::uint64_t total);

} // namespace quillsong
