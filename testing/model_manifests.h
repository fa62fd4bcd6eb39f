#pragma once

// Model manifests made up for tests: which catalogue models this build "can install" is decided
// by which digests the manifest knows, so the tests choose that set instead of depending on the
// manifest the build ships.

#include "core/model_catalogue.h"

#include <set>
#include <string_view>

namespace quillsong::testing {

// Every file of the listed models (the punctuation model among them, by its id) has a known
// digest; every other catalogue model's files have the unknown, all-zero digest.
ModelManifest manifest_knowing(const std::set<std::string_view> &known);

// Every catalogue model and the punctuation model are installable.
ModelManifest manifest_knowing_every_model();

} // namespace quillsong::testing
