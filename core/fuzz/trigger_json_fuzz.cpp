// Feeds arbitrary text to the trigger JSON reader and, when the text is JSON, to the reader of a
// settings page's trigger list. Neither may crash or throw, and every trigger read must come back
// unchanged when written and read again.

#include "core/log.h"
#include "core/trigger_json.h"
#include "testing/fuzz_input.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Skipped page codes are logged as warnings; at fuzzing speed that is only noise.
    ::setenv("QUILLSONG_LOG", "error", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace quillsong::testing;
    using namespace quillsong;
    const auto text = fuzz_text(data, size);
    if (auto trigger = deserialize_trigger_json(text)) {
        const auto written = serialize_trigger_json(*trigger);
        auto again = deserialize_trigger_json(written);
        if (!again || !(*again == *trigger))
            broken("a written trigger did not read back as itself", written);
    }
    (void)parse_trigger_entry(std::string("trigger:").append(text));
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded())
        (void)validate_trigger_actions(&value);
    return 0;
}
