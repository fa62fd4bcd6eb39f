/*
 * Plays a scripted recogniser. Each call is logged and its samples are copied before an answer is
 * chosen, so a call that returns an error is recorded as well.
 */
#include "testing/fake_asr.h"

namespace quillsong::testing {

QResult<std::string> FakeAsr::transcribe(std::span<const float> samples,
                                         std::uint32_t sample_rate) {
    log->push_back("asr.transcribe " + std::to_string(samples.size()));
    inputs.push_back({{samples.begin(), samples.end()}, sample_rate});
    if (!answers.empty()) {
        QResult<std::string> answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
    if (respond)
        return respond(samples, sample_rate);
    return text;
}

} // namespace quillsong::testing
