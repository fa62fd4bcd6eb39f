#pragma once

// One ordered record of the calls several fakes received, so a test can check the order in which
// the engine drove its interfaces ("audio.start", "injector.inject hello", ...).

#include <memory>
#include <string>
#include <vector>

namespace quillsong::testing {

using CallLog = std::vector<std::string>;

inline std::shared_ptr<CallLog> make_call_log() {
    return std::make_shared<CallLog>();
}

} // namespace quillsong::testing
