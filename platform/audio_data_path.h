#pragma once

// The dictation microphone's data path: what runs on the audio thread for every block. Each
// block is converted to floats, mixed down to mono, resampled linearly to 16 kHz into the shared
// CaptureBuffer (never beyond 605 seconds), marks the stream alive and refreshes the level meter.
//
// The arithmetic is 32-bit float in a fixed order and must stay bit-exact: this code is built
// with -ffp-contract=off and never with -ffast-math.
//
// Thread contract: the data callback runs on the facility's audio thread and takes the buffer's
// lock once per block, holding it for the whole block; it never takes the first-error lock.
// CaptureBuffer itself is not synchronised: it lives inside a Guarded.

#include "core/guarded.h"
#include "platform/audio_facility.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::audio {

inline constexpr std::uint32_t output_rate = 16000;
// 605 seconds at 16 kHz.
inline constexpr std::size_t capture_cap = 9'680'000;

struct CaptureBuffer {
    // Mono samples at 16 kHz; at most capture_cap.
    std::vector<float> samples;
    // The previous mono input sample at the device rate.
    std::optional<float> last_input;
    // Input samples pushed since the last reset.
    std::uint64_t inputs = 0;
    // Output positions produced, also those dropped at the cap.
    std::uint64_t outputs = 0;
    // An output was dropped at the cap, or a push came with rate 0.
    bool overflow = false;

    // Empties the buffer for a new recording. The storage for the whole cap is reserved up front
    // so that the audio thread never reallocates (and copies tens of megabytes) under the lock;
    // untouched pages cost no memory.
    void reset();
    // Resamples one mono input sample at rate hertz into samples.
    void push(float x, std::uint32_t rate);
    // Appends one output position (stored unless the buffer is full).
    void append_output(float value);
};

// The level meter value 0..10,000 for a block with this sum of squares over frames mono samples
// (frames > 0).
std::uint16_t level_from_sum_of_squares(float sum_of_squares, std::size_t frames);

using FirstError = Guarded<std::optional<std::string>>;

// Stores text in the slot unless it already holds one.
void store_first_error(FirstError &slot, std::string_view text);

// Wakes the thread that starts streams whenever one of them delivers its first callback or
// reports an error, so that the start waits on a condition instead of polling.
//
// Lock order: an audio thread may notify while it holds a capture buffer's lock; the waiter's
// condition runs with this lock held and may take a first-error slot, but never a buffer's lock.
class StartWakeup {
public:
    void notify();
    // Waits until ready() or the deadline and returns ready() as last evaluated.
    template <class Ready>
    bool wait_until(std::chrono::steady_clock::time_point deadline, Ready ready) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_until(lock, deadline, ready);
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
};

// Whether a stream delivered its first callback. mark runs on the stream's audio thread for
// every block and takes the wake-up's lock only for the first.
class CallbackSeen {
public:
    explicit CallbackSeen(std::shared_ptr<StartWakeup> wakeup) : m_wakeup(std::move(wakeup)) {}
    void mark();
    bool seen() const { return m_seen.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_seen{false};
    std::shared_ptr<StartWakeup> m_wakeup;
};

// The state a dictation stream's data callback keeps for the stream's life.
struct DictationStreamState {
    std::shared_ptr<Guarded<CaptureBuffer>> buffer;
    std::shared_ptr<CallbackSeen> callback_seen;
    std::shared_ptr<std::atomic<std::uint16_t>> level;
    std::size_t channels = 1; // at least 1
    std::uint32_t rate = 0;
};

// Processes one block of interleaved samples of format F (DictationStreamState.channels per
// frame; a shorter last frame is still divided by the full channel count).
template <SampleFormat F>
void dictation_input_callback(const DictationStreamState &state, const void *data,
                              std::size_t samples);

// The data callback for a PCM format; nothing for DSD.
std::optional<DataCallback> make_dictation_callback(SampleFormat format,
                                                    DictationStreamState state);

} // namespace quillsong::audio
