// Feeds arbitrary text to the reader of page messages. It must never crash or throw; whatever it
// accepts holds no NUL byte and starts with no byte-order mark (the plain parser stops at the one
// and skips the other, so it cannot be the judge of those), is JSON nested at most 128 levels that
// the plain parser reads the same way, and writing it back gives text that reads back as the same
// value; every other text the plain parser accepts within the depth limit is accepted too. A
// "rules" member also goes through the dictionary checks, which must hold their limits.

#include "app/webui/dictionary_save.h"
#include "app/webui/page_json.h"
#include "testing/fuzz_input.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace quillsong::testing;
    using namespace quillsong::webui;
    const auto text = fuzz_text(data, size);
    const auto value = parse_page_json(text);
    const std::size_t depth = json_nesting_depth(text);
    const bool framed =
        text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF");
    if (value && !framed)
        broken("a text with a NUL byte or a byte-order mark was accepted", text);
    if (framed && depth <= page_json_max_depth) {
        const auto plain = Json::parse(text, nullptr, false);
        if (plain.is_discarded() != !value.has_value())
            broken("the reader and the plain parser disagree", text);
    }
    if (!value)
        return 0;
    if (depth > page_json_max_depth)
        broken("a text nested too deeply was accepted", text);
    const auto written = to_page_json(*value);
    const auto again = parse_page_json(written);
    if (!again || *again != *value)
        broken("a value written back did not read back as itself", written);
    if (const auto *rules = member(*value, "rules")) {
        if (auto lines = validate_page_rules(*rules)) {
            std::size_t bytes = 0;
            for (const auto &line : *lines) {
                if (line.find_first_of("\r\n") != std::string::npos)
                    broken("an accepted rule line holds a line break", line);
                bytes += line.size() + 1;
            }
            if (lines->size() > dictionary_rule_limit || bytes >= dictionary_document_limit)
                broken("accepted rules exceed their limits", text);
        }
    }
    return 0;
}
