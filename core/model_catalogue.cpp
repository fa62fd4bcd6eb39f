/*
 * Holds the constant tables of models, languages and per-language choices, and decides which model
 * a request ends up with. A manifest text is parsed strictly into a map of model, file and
 * artifact, and a process-wide cell keeps the outcome for later lookups. model_installable joins
 * the two sides: a catalogue entry names the files, the manifest must know a digest for each.
 * best_installable_model ranks candidates with that test, and resolve_model_id builds on it when
 * the settings name no model. The ids and file names returned as views point into the static
 * tables, so they stay valid for the whole run.
 */
#include "core/model_catalogue.h"

#include "core/decimal.h"
#include "core/json_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#ifndef QUILLSONG_MODEL_BASE_URL
#error "QUILLSONG_MODEL_BASE_URL must be defined by the build"
#endif
// Empty: the system's trust store.
#ifndef QUILLSONG_MODEL_CA_FILE
#define QUILLSONG_MODEL_CA_FILE ""
#endif

namespace quillsong {

const std::string_view model_base_url = QUILLSONG_MODEL_BASE_URL;
const std::string_view model_ca_file = QUILLSONG_MODEL_CA_FILE;

namespace {

// Joins adjacent string literals at compile time, so id and file must be literals, not variables.
// The pair "punct" and "model.onnx" gives the base address followed by "/punct/model.onnx". The
// result has static storage, which is what lets ModelFile hold it as a view.
#define QUILLSONG_MODEL_URL(id, file) QUILLSONG_MODEL_BASE_URL "/" id "/" file
#define QUILLSONG_MODEL_FILE(id, file)                                                             \
    ModelFile {                                                                                    \
        file, QUILLSONG_MODEL_URL(id, file)                                                        \
    }

// File names here must match the manifest's keys byte for byte: model_installable looks each one
// up, and a single name it cannot find makes the whole model uninstallable.
constexpr std::array parakeet_files{
    QUILLSONG_MODEL_FILE("parakeet-tdt-v3", "encoder.onnx"),
    QUILLSONG_MODEL_FILE("parakeet-tdt-v3", "decoder.onnx"),
    QUILLSONG_MODEL_FILE("parakeet-tdt-v3", "joiner.onnx"),
    QUILLSONG_MODEL_FILE("parakeet-tdt-v3", "tokens.txt"),
};
constexpr std::array paraformer_files{
    QUILLSONG_MODEL_FILE("paraformer-zh", "model.onnx"),
    QUILLSONG_MODEL_FILE("paraformer-zh", "tokens.txt"),
};
constexpr std::array sensevoice_files{
    QUILLSONG_MODEL_FILE("sensevoice", "model.int8.onnx"),
    QUILLSONG_MODEL_FILE("sensevoice", "tokens.txt"),
};
constexpr std::array qwen3_files{
    QUILLSONG_MODEL_FILE("qwen3-asr-0.6b", "conv_frontend.onnx"),
    QUILLSONG_MODEL_FILE("qwen3-asr-0.6b", "encoder.int8.onnx"),
    QUILLSONG_MODEL_FILE("qwen3-asr-0.6b", "decoder.int8.onnx"),
    QUILLSONG_MODEL_FILE("qwen3-asr-0.6b", "merges.txt"),
    QUILLSONG_MODEL_FILE("qwen3-asr-0.6b", "tokenizer_config.json"),
    QUILLSONG_MODEL_FILE("qwen3-asr-0.6b", "vocab.json"),
};

// The order is a ranking: best_installable_model walks these lists from the front once the
// preferred model and the language's default have failed. For "en" the default "parakeet-tdt-v3"
// is therefore tried before "sensevoice", although it stands second here.
constexpr std::array<std::string_view, 3> allowed_en{"sensevoice", "parakeet-tdt-v3",
                                                     "qwen3-asr-0.6b"};
constexpr std::array<std::string_view, 1> allowed_hi{"qwen3-asr-0.6b"};
constexpr std::array<std::string_view, 3> allowed_zh{"paraformer-zh", "sensevoice",
                                                     "qwen3-asr-0.6b"};

// A build may embed another manifest (a file defining manifest_text); the product embeds this one.
#ifdef QUILLSONG_MODEL_MANIFEST_INCLUDE
#include QUILLSONG_MODEL_MANIFEST_INCLUDE
#else
// Seven digests are not known to this build and are left as zeros: the models that need those
// files are refused before any download until the digests are filled in.
constexpr std::string_view manifest_text = R"json({
  "parakeet-tdt-v3": {
    "encoder.onnx": {
      "sha256": "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247",
      "size": 652184281
    },
    "decoder.onnx": {
      "sha256": "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e",
      "size": 11845275
    },
    "joiner.onnx": {
      "sha256": "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3",
      "size": 6355277
    },
    "tokens.txt": {
      "sha256": "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d",
      "size": 93939
    }
  },
  "paraformer-zh": {
    "model.onnx": {
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size": 243371218
    },
    "tokens.txt": {
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size": 75756
    }
  },
  "sensevoice": {
    "model.int8.onnx": {
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size": 239233841
    },
    "tokens.txt": {
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size": 315894
    }
  },
  "qwen3-asr-0.6b": {
    "conv_frontend.onnx": {
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size": 44148281
    },
    "encoder.int8.onnx": {
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size": 182491662
    },
    "decoder.int8.onnx": {
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "size": 755914231
    },
    "merges.txt": {
      "sha256": "8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5",
      "size": 1671853
    },
    "tokenizer_config.json": {
      "sha256": "4942d005604266809309cabc9f4e9cb89ce855d59b14681fdc0e1cc62ea26c4c",
      "size": 12487
    },
    "vocab.json": {
      "sha256": "ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910",
      "size": 2776833
    }
  },
  "punct": {
    "model.onnx": {
      "sha256": "e93593a6dbd69a07f8734ef269dbe861a379755f8d1c8354719432116f2c44bd",
      "size": 294372519
    }
  }
})json";
// Pins the length of the built-in text, so an edit that adds or loses a character stops the build
// until the number is changed too. Replacing one 64-character digest with another leaves the
// length as it is. A manifest included in its place is not measured.
static_assert(manifest_text.size() == 2164);
#endif

using Json = nlohmann::json;

// The JSON reader keeps the last of two equal keys without a word, so repeated members are
// caught while reading: one set of keys per open object.
Result<Json, std::string> parse_rejecting_repeated_members(std::string_view text) {
    // A framing error ends the read before the JSON parser sees the text.
    if (auto framing = json_framing_error(text))
        return fail(std::move(*framing));
    // Used as a stack with the innermost open object at the back. Because each object has its own
    // set, "tokens.txt" may appear under several models, while twice inside one model is a repeat.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    auto callback = [&](int, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            // insert reports false in second when the key is already in the set. Only the first
            // repeat is recorded, so the error names the earliest one in the text; dump puts the
            // name in quotes.
            if (!open_objects.empty() &&
                !open_objects.back().insert(parsed.get<std::string>()).second && !repeated)
                repeated = fmt::format("repeated member {}", parsed.dump());
            break;
        case Json::parse_event_t::array_start:
        // Arrays and plain values carry no keys of their own, so they leave the stack alone.
        case Json::parse_event_t::array_end:
        case Json::parse_event_t::value:
            break;
        }
        // True keeps the element in the document. False would merely discard it and not stop the
        // parse, which is why a repeat is remembered and reported after parsing.
        return true;
    };
    try {
        Json document = Json::parse(text.begin(), text.end(), callback);
        // Reached only when the text parsed to its end: with both a repeated member and a later
        // syntax error, the syntax error is what the caller gets.
        if (repeated)
            return fail(*repeated);
        return document;
    } catch (const Json::exception &error) {
        return fail(std::string(error.what()));
    }
}

// Turns one manifest leaf into an Artifact, checking unknown members first, then missing ones,
// then types. The where argument is the "model/file" path that goes into each message.
Result<Artifact, std::string> read_artifact(const std::string &where, const Json &value) {
    if (!value.is_object())
        return fail(fmt::format("{} is not an object", where));
    for (const auto &[name, member] : value.items()) {
        if (name != "sha256" && name != "size")
            return fail(fmt::format("unexpected member {} in {}", Json(name).dump(), where));
    }
    auto sha = value.find("sha256");
    if (sha == value.end())
        return fail(fmt::format("missing member \"sha256\" in {}", where));
    auto size = value.find("size");
    if (size == value.end())
        return fail(fmt::format("missing member \"size\" in {}", where));
    // The type test has to come first, since get_ref throws on a value that is not a string and
    // nothing here catches it.
    if (!sha->is_string() || !is_sha256_hex(sha->get_ref<const std::string &>()))
        return fail(
            fmt::format("\"sha256\" of {} is not 64 lower-case hexadecimal characters", where));
    // The parser stores an integer as unsigned only if it has no minus sign and fits 64 bits. So 0
    // and 93939 pass, while -1, 12.0, "12" and 18446744073709551616 (read as floating point) are
    // refused.
    if (!size->is_number_unsigned())
        return fail(fmt::format("\"size\" of {} is not an unsigned integer", where));
    return Artifact{sha->get<std::string>(), size->get<std::uint64_t>()};
}

} // namespace

// Each entry's files member is a span over one of the constexpr arrays above, which must keep
// static storage for it to stay valid.
const std::array<ModelEntry, 4> MODEL_CATALOGUE{{
    {"parakeet-tdt-v3", "Parakeet TDT v3 · auto-detects 25 languages", parakeet_files,
     ModelKind::Transducer},
    {"paraformer-zh", "Paraformer · Mandarin Chinese + English", paraformer_files,
     ModelKind::Paraformer},
    {"sensevoice", "SenseVoice · Korean, Japanese, Chinese & English", sensevoice_files,
     ModelKind::SenseVoice},
    {"qwen3-asr-0.6b", "Qwen3-ASR 0.6B · Hindi + high-context multilingual", qwen3_files,
     ModelKind::Qwen3Asr},
}};

// Each default_model must be an id in MODEL_CATALOGUE. A misspelt one would never count as
// installable, yet resolve_model_id could still return it, because its fallback does not look the
// id up again.
const std::array<LanguageEntry, 29> LANGUAGES{{
    {"zh", "Mandarin Chinese + English", "sensevoice"},
    {"hi", "हिन्दी (Hindi)", "qwen3-asr-0.6b"},
    {"en", "English", "parakeet-tdt-v3"},
    {"ko", "한국어", "sensevoice"},
    {"ja", "日本語", "sensevoice"},
    {"bg", "Български", "parakeet-tdt-v3"},
    {"hr", "Hrvatski", "parakeet-tdt-v3"},
    {"cs", "Čeština", "parakeet-tdt-v3"},
    {"da", "Dansk", "parakeet-tdt-v3"},
    {"nl", "Nederlands", "parakeet-tdt-v3"},
    {"et", "Eesti", "parakeet-tdt-v3"},
    {"fi", "Suomi", "parakeet-tdt-v3"},
    {"fr", "Français", "parakeet-tdt-v3"},
    {"de", "Deutsch", "parakeet-tdt-v3"},
    {"el", "Ελληνικά", "parakeet-tdt-v3"},
    {"hu", "Magyar", "parakeet-tdt-v3"},
    {"it", "Italiano", "parakeet-tdt-v3"},
    {"lv", "Latviešu", "parakeet-tdt-v3"},
    {"lt", "Lietuvių", "parakeet-tdt-v3"},
    {"mt", "Malti", "parakeet-tdt-v3"},
    {"pl", "Polski", "parakeet-tdt-v3"},
    {"pt", "Português (Portugal)", "parakeet-tdt-v3"},
    {"ro", "Română", "parakeet-tdt-v3"},
    {"sk", "Slovenčina", "parakeet-tdt-v3"},
    {"sl", "Slovenščina", "parakeet-tdt-v3"},
    {"es", "Español", "parakeet-tdt-v3"},
    {"sv", "Svenska", "parakeet-tdt-v3"},
    {"ru", "Русский", "parakeet-tdt-v3"},
    {"uk", "Українська", "parakeet-tdt-v3"},
}};

// A language without a row here has no candidates beyond the preferred model and its default.
const std::array<AllowedModels, 3> ALLOWED_MODELS{{
    {"en", allowed_en},
    {"hi", allowed_hi},
    {"zh", allowed_zh},
}};

// Kept out of MODEL_CATALOGUE, so find_catalogue_entry does not find "punct" and a user cannot
// select it as a speech model; model_installable checks it separately.
const ModelFile punct_model_file = QUILLSONG_MODEL_FILE("punct", "model.onnx");

const std::string_view embedded_model_manifest = manifest_text;

// One character other than '0' is enough: 63 zeros followed by a 1 count as a known digest.
bool Artifact::digest_known() const {
    return sha256.find_first_not_of('0') != std::string::npos;
}

// The parts are joined as given, without escaping or trimming, so base_url should come without a
// trailing slash. With this build's own base address the result equals the url stored in the
// tables.
std::string model_file_url(std::string_view base_url, std::string_view model_id,
                           std::string_view file_name) {
    return fmt::format("{}/{}/{}", base_url, model_id, file_name);
}

// Compares bytes exactly and returns a pointer into the table, or null, which callers must test
// before use.
const ModelEntry *find_catalogue_entry(std::string_view id) {
    for (const ModelEntry &entry : MODEL_CATALOGUE) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

// Codes match by exact bytes, so "EN" does not find "en".
const LanguageEntry *find_language(std::string_view code) {
    for (const LanguageEntry &entry : LANGUAGES) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

std::optional<std::span<const std::string_view>> allowed_models_for(std::string_view language) {
    for (const AllowedModels &entry : ALLOWED_MODELS) {
        if (entry.language == language)
            return entry.models;
    }
    return std::nullopt;
}

std::optional<std::string_view> resolve_model_id(std::string_view model,
                                                 std::string_view language) {
    // Returns the table's id and not the model argument: the bytes are equal, but the argument may
    // view a string that the caller soon destroys.
    if (const ModelEntry *entry = find_catalogue_entry(model))
        return entry->id;
    // A name that is set but unknown is reported as nothing instead of being quietly replaced by
    // the language's default.
    if (!model.empty())
        return std::nullopt;
    // Looked up here as well as in best_installable_model, because the argument of value_or is
    // evaluated even when it goes unused and needs a valid entry. For an empty model and "hi", the
    // default and the only allowed model are both "qwen3-asr-0.6b", so that is the answer whether
    // or not it can be installed.
    const LanguageEntry *entry = find_language(language);
    if (entry == nullptr)
        return std::nullopt;
    // The language's default stays the answer when nothing can be installed, so the failure
    // then names the model the language is meant to use.
    return best_installable_model(language, std::nullopt).value_or(entry->default_model);
}

// All or nothing: the first bad model or file rejects the whole document. Ids and file names are
// not compared with the catalogue, which is how "punct" gets in and how tests can bring their own
// names.
Result<ModelManifest, std::string> ModelManifest::parse(std::string_view json) {
    Json document = TRY(parse_rejecting_repeated_members(json));
    if (!document.is_object())
        return fail(std::string("the manifest is not an object"));
    ModelManifest manifest;
    for (const auto &[model_id, files] : document.items()) {
        if (!files.is_object())
            return fail(fmt::format("model {} is not an object", Json(model_id).dump()));
        // The subscript creates the model's map even if its object is empty; such a model is kept,
        // and any file lookup in it fails.
        Files &entries = manifest.m_models[model_id];
        for (const auto &[file_name, artifact] : files.items()) {
            entries[file_name] = TRY(read_artifact(model_id + "/" + file_name, artifact));
        }
    }
    return manifest;
}

// Hands out a copy, so the caller's Artifact does not depend on the manifest's lifetime. The maps'
// transparent comparison lets the views be searched without building strings.
Result<Artifact, std::string> ModelManifest::entry(std::string_view model_id,
                                                   std::string_view file_name) const {
    auto model = m_models.find(model_id);
    if (model != m_models.end()) {
        auto file = model->second.find(file_name);
        if (file != model->second.end())
            return file->second;
    }
    return fail(fmt::format("model manifest has no entry for {}/{}", model_id, file_name));
}

const Result<ModelManifest, std::string> &ModelManifestCell::get() const {
    // Threads arriving during the parse wait for it, and its result is visible to each of them
    // afterwards. A failed parse still completes the call, so it is not tried again; only an
    // exception leaving the lambda would let a later call retry. Since m_parsed is filled once,
    // the returned reference holds as long as the cell does.
    std::call_once(m_once, [this] {
        auto parsed = ModelManifest::parse(m_json);
        if (parsed)
            m_parsed.emplace(std::move(parsed));
        else
            m_parsed.emplace(
                fail(fmt::format("invalid embedded model manifest: {}", parsed.error())));
    });
    return *m_parsed;
}

Result<Artifact, std::string> ModelManifestCell::entry(std::string_view model_id,
                                                       std::string_view file_name) const {
    const auto &manifest = get();
    // A manifest that could not be read gives its parse error for every lookup, distinct from the
    // message for an absent entry.
    if (!manifest)
        return fail(manifest.error());
    return manifest->entry(model_id, file_name);
}

namespace {
// Built on the first call, with concurrent first calls handled by the language's rules for local
// statics. Construction only copies the text; parsing waits for the first get or entry.
const ModelManifestCell &embedded_manifest_cell() {
    static const ModelManifestCell cell{std::string(embedded_model_manifest)};
    return cell;
}
} // namespace

const Result<ModelManifest, std::string> &load_embedded_model_manifest() {
    return embedded_manifest_cell().get();
}

Result<Artifact, std::string> manifest_entry(std::string_view model_id,
                                             std::string_view file_name) {
    return embedded_manifest_cell().entry(model_id, file_name);
}

} // namespace quillsong

namespace quillsong {

bool model_installable(std::string_view model_id, const ModelManifest &manifest) {
    const ModelEntry *entry = find_catalogue_entry(model_id);
    if (entry == nullptr)
        return false;
    // An entry that is absent and one whose digest is unknown count the same here: either makes
    // the file unavailable.
    const auto known = [&](std::string_view id, std::string_view file) {
        auto artifact = manifest.entry(id, file);
        return artifact.has_value() && artifact->digest_known();
    };
    for (const ModelFile &file : entry->files) {
        if (!known(entry->id, file.name))
            return false;
    }
    // Only the Paraformer kind needs the punctuation file too. Even with all its own files known,
    // it is refused if the manifest has no usable "punct/model.onnx"; for other kinds the lookup
    // is skipped.
    return entry->kind != ModelKind::Paraformer || known(punct_model_id, punct_model_file.name);
}

bool model_installable(std::string_view model_id) {
    const auto &manifest = load_embedded_model_manifest();
    // The first test guards the dereference of the second.
    return manifest.has_value() && model_installable(model_id, *manifest);
}

std::optional<std::string_view> best_installable_model(std::string_view language,
                                                       std::optional<std::string_view> preferred,
                                                       const ModelManifest &manifest) {
    const LanguageEntry *entry = find_language(language);
    if (entry == nullptr)
        return std::nullopt;
    // The preferred model is not checked against the language's allowed list: for "hi" an
    // installable "sensevoice" wins although only "qwen3-asr-0.6b" is listed. The lookup result is
    // used without a null test because model_installable has already found the id.
    if (preferred && model_installable(*preferred, manifest))
        return find_catalogue_entry(*preferred)->id;
    if (model_installable(entry->default_model, manifest))
        return entry->default_model;
    // The default may come up again in the list, where it just fails a second time. If the default
    // fails for "en", the order is "sensevoice", "parakeet-tdt-v3", "qwen3-asr-0.6b"; for "ko",
    // which has no list, the search ends with nothing.
    if (const auto allowed = allowed_models_for(language)) {
        for (const std::string_view model : *allowed) {
            if (model_installable(model, manifest))
                return model;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> best_installable_model(std::string_view language,
                                                       std::optional<std::string_view> preferred) {
    const auto &manifest = load_embedded_model_manifest();
    // An unreadable manifest makes this nothing for every language; resolve_model_id then falls
    // back to the language's default.
    if (!manifest.has_value())
        return std::nullopt;
    return best_installable_model(language, preferred, *manifest);
}

} // namespace quillsong
