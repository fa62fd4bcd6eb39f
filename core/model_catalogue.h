#pragma once

// The speech models the program knows, the languages it offers, and the manifest that gives the
// size and SHA-256 digest of every file it ever downloads.
//
// The tables are constant data. The embedded manifest is parsed once, on first use, into a
// process-wide cell that keeps either the parsed map or the error text; after that, readers on
// any thread need no lock. Code that installs files takes the manifest (or one Artifact) and the
// server's base address as parameters, so tests can use their own manifest of small files and
// their own server.

#include "core/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillsong {

// Which recogniser is built for a model.
enum class ModelKind : std::uint8_t {
    Paraformer = 0,
    Transducer = 1,
    SenseVoice = 2,
    Qwen3Asr = 3,
};

struct ModelFile {
    // The file name inside the model directory.
    std::string_view name;
    // The download address: the server's base address, "/", the model id, "/", the file name.
    std::string_view url;
};

struct ModelEntry {
    // Also the name of the model's directory and the path segment of its download addresses.
    std::string_view id;
    std::string_view display_name;
    // In download order.
    std::span<const ModelFile> files;
    ModelKind kind;
};

struct LanguageEntry {
    // Two-letter code, the value of the settings field `language`.
    std::string_view code;
    std::string_view native_name;
    // Catalogue id used when the settings' `model` is empty.
    std::string_view default_model;
};

struct AllowedModels {
    std::string_view language;
    std::span<const std::string_view> models;
};

// The base address of the model server this build downloads from (a build setting).
extern const std::string_view model_base_url;
// The certificate authorities model downloads trust (a build setting); empty for the system's.
extern const std::string_view model_ca_file;

extern const std::array<ModelEntry, 4> MODEL_CATALOGUE;
extern const std::array<LanguageEntry, 29> LANGUAGES;
// The models a user may choose explicitly; only three languages offer a choice.
extern const std::array<AllowedModels, 3> ALLOWED_MODELS;

// The punctuation model used with "paraformer-zh": in the manifest, never a speech model.
inline constexpr std::string_view punct_model_id = "punct";
extern const ModelFile punct_model_file;

// base + "/" + model id + "/" + file name.
std::string model_file_url(std::string_view base_url, std::string_view model_id,
                           std::string_view file_name);

const ModelEntry *find_catalogue_entry(std::string_view id);
const LanguageEntry *find_language(std::string_view code);
// The list for a language that offers a choice, or nothing.
std::optional<std::span<const std::string_view>> allowed_models_for(std::string_view language);

// The catalogue id for the settings' model and language: the model itself when it is a catalogue
// id (byte for byte, whatever the language), the language's best installable model when the model
// is empty (its default when none is installable), otherwise nothing ("punct" included).
std::optional<std::string_view> resolve_model_id(std::string_view model, std::string_view language);

struct Artifact {
    // 64 hexadecimal characters.
    std::string sha256;
    std::uint64_t size = 0;

    // The manifest gives a digest this build does not know as 64 zeros: no file can match it, so
    // such a file is never downloaded.
    bool digest_known() const;
};

// Model id -> file name -> Artifact.
class ModelManifest {
public:
    using Files = std::map<std::string, Artifact, std::less<>>;
    using Models = std::map<std::string, Files, std::less<>>;

    // Reads a manifest document: an object of models, each an object of files, each an object
    // with exactly the members "sha256" (64 hexadecimal characters) and "size" (an unsigned
    // integer). A missing, repeated or extra member, or a wrong type, fails with the reader's
    // message.
    static Result<ModelManifest, std::string> parse(std::string_view json);

    // "model manifest has no entry for {}/{}" when either the model or the file is missing.
    Result<Artifact, std::string> entry(std::string_view model_id,
                                        std::string_view file_name) const;
    const Models &models() const { return m_models; }

private:
    Models m_models;
};

// A manifest document parsed once, on first use, safe to race from several threads. A failed
// parse is kept as "invalid embedded model manifest: {}" and returned by every later lookup.
class ModelManifestCell {
public:
    explicit ModelManifestCell(std::string json) : m_json(std::move(json)) {}
    ModelManifestCell(const ModelManifestCell &) = delete;
    ModelManifestCell &operator=(const ModelManifestCell &) = delete;

    const Result<ModelManifest, std::string> &get() const;
    Result<Artifact, std::string> entry(std::string_view model_id,
                                        std::string_view file_name) const;

private:
    std::string m_json;
    mutable std::once_flag m_once;
    mutable std::optional<Result<ModelManifest, std::string>> m_parsed;
};

// The manifest built into the program (2,164 bytes of JSON).
extern const std::string_view embedded_model_manifest;

// The embedded manifest, parsed on first use.
const Result<ModelManifest, std::string> &load_embedded_model_manifest();
// A lookup in the embedded manifest.
Result<Artifact, std::string> manifest_entry(std::string_view model_id, std::string_view file_name);

// Whether this build can install a catalogue model: the manifest knows the digest of every file
// the model needs, the punctuation model's included for a model that uses one. An id the
// catalogue lacks is not installable.
bool model_installable(std::string_view model_id, const ModelManifest &manifest);
// The same over the embedded manifest; nothing is installable when it cannot be read.
bool model_installable(std::string_view model_id);

// The model a language gets when preferred cannot be installed: the first installable of
// preferred, the language's default and the models a user may choose (in their order); nothing
// when none is installable or the language table lacks the code.
std::optional<std::string_view> best_installable_model(std::string_view language,
                                                       std::optional<std::string_view> preferred,
                                                       const ModelManifest &manifest);
std::optional<std::string_view> best_installable_model(std::string_view language,
                                                       std::optional<std::string_view> preferred);

} // namespace quillsong
