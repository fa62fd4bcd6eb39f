// Feeds arbitrary text to the readers of "meeting.json" and of transcript lines. Neither may
// crash or throw; every record read must be written and read back as itself, and a written
// transcript line must stay on one line.

#include "meeting/model_json.h"
#include "testing/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace quillsong::testing;
    using namespace quillsong::meeting;
    const auto text = fuzz_text(data, size);
    if (auto meeting = read_meeting_json(text)) {
        const auto written = write_meeting_json(*meeting);
        if (!written)
            broken("a meeting that was read could not be written", text);
        const auto again = read_meeting_json(*written);
        if (!again || !(*again == *meeting))
            broken("a written meeting did not read back as itself", *written);
    }
    if (auto segment = read_segment_json(text)) {
        const auto written = write_segment_json(*segment);
        if (!written)
            broken("a segment that was read could not be written", text);
        if (written->find('\n') != std::string::npos)
            broken("a written transcript line holds a line feed", *written);
        const auto again = read_segment_json(*written);
        if (!again || !(*again == *segment))
            broken("a written segment did not read back as itself", *written);
    }
    return 0;
}
