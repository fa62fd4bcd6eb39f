// Feeds arbitrary blocks at arbitrary rates and channel counts through the resampler and the
// segmenter, as a meeting worker does. Neither may crash; every segment must lie inside the
// stream, start no earlier than the one before it and end no earlier than it, and a stream the
// resampler accepted whole must come out at its exact 16 kHz length.

#include "meeting/audio.h"
#include "testing/fuzz_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Reads the fuzzer's bytes front to back; past the end every read is 0.
class Bytes {
public:
    Bytes(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    std::uint8_t u8() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

float sample(Bytes &bytes) {
    const auto raw = static_cast<std::int16_t>(bytes.u16());
    // A few patterns stand for the values a broken decoder could hand over.
    switch (raw) {
    case 0x7ff0:
        return std::numeric_limits<float>::quiet_NaN();
    case 0x7ff1:
        return std::numeric_limits<float>::infinity();
    case 0x7ff2:
        return 3.5f;
    default:
        return static_cast<float>(raw) / 16384.0f;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace quillsong::meeting;
    using quillsong::testing::broken;
    const auto text = quillsong::testing::fuzz_text(data, size);
    Bytes bytes(data, size);
    // Rates from 1 kHz up: lower ones only make the stream longer, not different.
    const std::uint32_t rate = 1000 + bytes.u16() * 6u;
    const std::uint32_t channels = 1 + bytes.u8() % 33;

    LinearMonoResampler resampler;
    SpeechSegmenter segmenter;
    std::vector<SpeechSegment> segments;
    std::uint64_t frames = 0;
    std::uint64_t produced = 0;
    bool refused = false;
    while (!bytes.done()) {
        // Each block: its length in samples, now and then another channel count (0 to 15), then
        // the samples.
        const std::size_t length = bytes.u8() * 7u;
        const std::uint8_t flags = bytes.u8();
        const std::uint32_t block_channels = flags >= 0xf0 ? flags & 0x0f : channels;
        std::vector<float> block(length);
        for (float &x : block)
            x = sample(bytes);
        auto out = resampler.push(block, block_channels, rate);
        if (!out) {
            refused = true;
            continue;
        }
        frames += block.size() / block_channels;
        produced += out->size();
        auto done = segmenter.push(*out);
        segments.insert(segments.end(), done.begin(), done.end());
    }
    const auto tail = resampler.finish();
    produced += tail.size();
    auto done = segmenter.push(tail);
    segments.insert(segments.end(), done.begin(), done.end());
    done = segmenter.finish();
    segments.insert(segments.end(), done.begin(), done.end());

    // Every output position the input frames reach is emitted, and finish pads up to the rounded
    // length: above 16 kHz the first can be one more than the second.
    const std::uint64_t expected =
        frames == 0 ? 0
                    : std::max((frames * 16000 + rate / 2) / rate, (frames - 1) * 16000 / rate + 1);
    if (!refused && frames > 0 && produced != expected)
        broken(fmt::format("resampled {} frames at {} Hz to {} samples, not {}", frames, rate,
                           produced, expected)
                   .c_str(),
               text);
    // The last frame may be padded with up to 319 zeros.
    const std::uint64_t stream_ms = samples_to_ms(produced + SpeechSegmenter::frame_samples);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto &s = segments[i];
        if (s.start_ms > s.end_ms || s.end_ms > stream_ms)
            broken("a segment lies outside the stream", text);
        if (s.samples.size() < SpeechSegmenter::shortest_segment_samples ||
            s.samples.size() > SpeechSegmenter::forced_cut_samples)
            broken("a segment has an impossible length", text);
        if (i > 0 && (s.start_ms < segments[i - 1].start_ms || s.end_ms < segments[i - 1].end_ms))
            broken("segment positions went backwards", text);
    }
    return 0;
}
