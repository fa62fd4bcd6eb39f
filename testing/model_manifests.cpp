/*
 * Writes a manifest as JSON text for the whole model catalogue plus the punctuation model, picking
 * each model's digest by whether its id is in the caller's set, and hands the text to
 * ModelManifest::parse.
 */
#include "testing/model_manifests.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace quillsong::testing {

ModelManifest manifest_knowing(const std::set<std::string_view> &known) {
    const std::string zeros(64, '0');
    const std::string digest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string json = "{";
    const auto add_model = [&](std::string_view id, std::span<const ModelFile> files) {
        const std::string &sha = known.contains(id) ? digest : zeros;
        // A json of length 1 holds just the opening brace, so the first model gets no comma before
        // it; a stray comma would make the parse fail.
        json += (json.size() > 1 ? ",\"" : "\"") + std::string(id) + "\": {";
        for (std::size_t i = 0; i < files.size(); ++i)
            json += (i > 0 ? ",\"" : "\"") + std::string(files[i].name) + "\": {\"sha256\": \"" +
                    sha + "\", \"size\": 1}";
        json += "}";
    };
    for (const ModelEntry &model : MODEL_CATALOGUE)
        add_model(model.id, model.files);
    // The punctuation model is a single file, passed as a span of one.
    add_model(punct_model_id, std::span(&punct_model_file, 1));
    json += "}";
    auto manifest = ModelManifest::parse(json);
    if (!manifest) {
        // The fixture itself is wrong: no test result would mean anything.
        std::fprintf(stderr, "test manifest does not parse: %s\n", manifest.error().c_str());
        std::abort();
    }
    return std::move(*manifest);
}

ModelManifest manifest_knowing_every_model() {
    std::set<std::string_view> every{punct_model_id};
    for (const ModelEntry &model : MODEL_CATALOGUE)
        every.insert(model.id);
    return manifest_knowing(every);
}

} // namespace quillsong::testing
