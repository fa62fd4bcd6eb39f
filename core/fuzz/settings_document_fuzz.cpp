// Feeds arbitrary text to the settings-document reader. Whatever the text, the reader returns a
// record or an error and never crashes or throws. A record within bounds must come back unchanged
// when written and read again in both renderings, and migrating it keeps it within bounds.

#include "core/config.h"
#include "testing/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace quillsong::testing;
    using namespace quillsong;
    const auto text = fuzz_text(data, size);
    auto config = parse_settings_document(text);
    if (!config || !config->validate_bounds())
        return 0;
    for (auto rendering : {SettingsRendering::File, SettingsRendering::Comparison}) {
        auto written = serialize_settings(*config, rendering);
        if (!written)
            broken("a record that was read could not be written", text);
        auto again = parse_settings_document(*written);
        if (!again)
            broken("a written document could not be read back", *written);
        if (!(*again == *config))
            broken("a written document read back as another record", *written);
    }
    Config migrated = *config;
    migrated.migrate();
    if (!migrated.validate_bounds())
        broken("migration left the record outside its bounds", text);
    if (migrated.migrate())
        broken("a migrated record migrated again", text);
    return 0;
}
