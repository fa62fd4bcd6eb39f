/*
 * Turns the blocks a stream delivers into capped 16 kHz mono audio and a level reading.
 * make_dictation_callback picks the conversion for the sample format once; the callback it returns
 * then averages each frame's channels and resamples into the buffer, all under the buffer lock.
 * The first block also wakes the thread waiting for the stream to start, and errors go to a slot
 * that keeps the earliest one.
 */
#include "platform/audio_data_path.h"

#include "platform/sample_convert.h"

#include <algorithm>
#include <cmath>

namespace quillsong::audio {

void CaptureBuffer::reset() {
    // Release the previous recording's storage before reserving, so two caps never coexist.
    std::vector<float>().swap(samples);
    // Taken at once, so that push_back never has to reallocate on the audio thread while the lock
    // is held.
    samples.reserve(capture_cap);
    last_input.reset();
    inputs = 0;
    outputs = 0;
    overflow = false;
}

void CaptureBuffer::append_output(float value) {
    if (samples.size() >= capture_cap)
        overflow = true;
    else
        samples.push_back(value);
}

void CaptureBuffer::push(float x, std::uint32_t rate) {
    if (rate == 0) {
        overflow = true;
        return;
    }
    if (inputs == 0) {
        append_output(x);
        last_input = x;
        inputs = 1;
        outputs = 1;
        return;
    }
    const float p = last_input.value_or(x);
    const float d = x - p;
    // Output k lies at k / 16000 s and input n at n / rate s; both are scaled by 16000 * rate, so
    // times compare as exact integers. At 44100 Hz, output 1 is at 44100, between inputs 2 (32000)
    // and 3 (48000): e = 12100 and t = 0.75625.
    const std::uint64_t base = (inputs - 1) * output_rate;
    const std::uint64_t end = inputs * output_rate;
    while (outputs * rate <= end) {
        if (samples.size() >= capture_cap) {
            overflow = true;
        } else {
            const std::uint64_t e = outputs * rate - base;
            const float t = static_cast<float>(e) / 16000.0f;
            const float scaled = d * t;
            samples.push_back(p + scaled);
        }
        ++outputs;
    }
    last_input = x;
    ++inputs;
}

// Needs at least one frame. An RMS of 0.1 gives 0.6 to the power 0.7, a level of about 6990; from
// an RMS of 1/6 on it stays at 10000. NaN becomes full level, since converting it to an integer is
// undefined.
std::uint16_t level_from_sum_of_squares(float sum_of_squares, std::size_t frames) {
    const float rms = std::sqrt(sum_of_squares / static_cast<float>(frames));
    float v = std::pow(rms * 6.0f, 0.7f);
    v = std::isnan(v) ? 1.0f : std::min(v, 1.0f);
    v = std::clamp(v, 0.0f, 1.0f);
    return static_cast<std::uint16_t>(v * 10000.0f);
}

void store_first_error(FirstError &slot, std::string_view text) {
    slot.with_lock([&](std::optional<std::string> &value) {
        if (!value)
            value.emplace(text);
    });
}

void StartWakeup::notify() {
    // What the waiter's condition reads was changed before this point; passing through the lock
    // makes sure a waiter that evaluated it before the change is asleep now and gets the notice.
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
}

void CallbackSeen::mark() {
    if (m_seen.load(std::memory_order_relaxed))
        return;
    m_seen.store(true, std::memory_order_release);
    m_wakeup->notify();
}

template <SampleFormat F>
void dictation_input_callback(const DictationStreamState &state, const void *data,
                              std::size_t samples) {
    using Traits = SampleTraits<F>;
    const auto *in = static_cast<const typename Traits::type *>(data);
    const std::size_t channels = state.channels;
    const float divisor = static_cast<float>(channels);
    state.buffer->with_lock([&](CaptureBuffer &buffer) {
        state.callback_seen->mark();
        float sum_of_squares = 0.0f;
        std::size_t frames = 0;
        // channels must not be 0, or the loop would never advance; MicrophoneCapture::start
        // refuses such a device.
        for (std::size_t start = 0; start < samples; start += channels) {
            const std::size_t end = std::min(start + channels, samples);
            // Negative zero is the neutral start of a float sum: beginning at 0.0 would turn a
            // sample of -0.0 into 0.0.
            float sum = -0.0f;
            for (std::size_t i = start; i < end; ++i)
                sum += Traits::to_f32(in[i]);
            const float mono = sum / divisor;
            buffer.push(mono, state.rate);
            sum_of_squares += mono * mono;
            ++frames;
        }
        if (frames > 0)
            state.level->store(level_from_sum_of_squares(sum_of_squares, frames),
                               std::memory_order_relaxed);
    });
}

std::optional<DataCallback> make_dictation_callback(SampleFormat format,
                                                    DictationStreamState state) {
    // Stays empty when dispatch_pcm_format does not call the lambda, which start reports as an
    // unsupported format.
    std::optional<DataCallback> callback;
    dispatch_pcm_format(format, [&](auto tag) {
        callback = [state = std::move(state)](const SampleBlock &block) {
            dictation_input_callback<decltype(tag)::value>(state, block.data, block.samples);
        };
    });
    return callback;
}

#define QUILLSONG_INSTANTIATE(F)                                                                   \
    template void dictation_input_callback<SampleFormat::F>(const DictationStreamState &,          \
                                                            const void *, std::size_t);
QUILLSONG_INSTANTIATE(I8)
QUILLSONG_INSTANTIATE(I16)
QUILLSONG_INSTANTIATE(I24)
QUILLSONG_INSTANTIATE(I32)
QUILLSONG_INSTANTIATE(I64)
QUILLSONG_INSTANTIATE(U8)
QUILLSONG_INSTANTIATE(U16)
QUILLSONG_INSTANTIATE(U24)
QUILLSONG_INSTANTIATE(U32)
QUILLSONG_INSTANTIATE(U64)
QUILLSONG_INSTANTIATE(F32)
QUILLSONG_INSTANTIATE(F64)
#undef QUILLSONG_INSTANTIATE

} // namespace quillsong::audio
