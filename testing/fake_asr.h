#pragma once

#include "core/traits.h"
#include "testing/call_log.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::testing {

// A recogniser that maps samples to text. Answers come from `answers` in order while any are
// left, then from `respond` (by default `text`, whatever the samples). Every input is kept.
class FakeAsr final : public Asr {
public:
    explicit FakeAsr(std::shared_ptr<CallLog> call_log = make_call_log())
        : log(std::move(call_log)) {}

    QResult<std::string> transcribe(std::span<const float> samples,
                                    std::uint32_t sample_rate) override;
    std::string_view name() const override { return display_name; }

    struct Input {
        std::vector<float> samples;
        std::uint32_t sample_rate;
    };

    std::deque<QResult<std::string>> answers;
    std::function<QResult<std::string>(std::span<const float>, std::uint32_t)> respond;
    std::string text = "hello world";
    std::string display_name = "fake recogniser";
    std::vector<Input> inputs;
    // Receives "asr.transcribe N" with the number of samples.
    std::shared_ptr<CallLog> log;
};

} // namespace quillsong::testing
