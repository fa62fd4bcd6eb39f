/*
 * Converts a sample buffer to floats, choosing the format once outside the loop; for a DSD format
 * the loop never runs and out stays untouched.
 */
#include "platform/sample_convert.h"

namespace quillsong::audio {

bool convert_samples(SampleFormat format, const void *data, std::size_t count, float *out) {
    return dispatch_pcm_format(format, [&](auto tag) {
        using Traits = SampleTraits<decltype(tag)::value>;
        const auto *in = static_cast<const typename Traits::type *>(data);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = Traits::to_f32(in[i]);
    });
}

} // namespace quillsong::audio
