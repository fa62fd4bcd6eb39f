/*
 * Plays back scripted recordings. A successful start() moves the front of the queue into current,
 * the reads copy parts of it without consuming any, and a successful stop() hands it over and
 * leaves an empty one. The reads ignore active, so they also work before a start and after a stop.
 */
#include "testing/fake_audio_capture.h"

#include <algorithm>
#include <utility>

namespace quillsong::testing {

QResult<void> FakeAudioCapture::start() {
    log->push_back("audio.start");
    // Fails before anything else changes, so the queued recording is still there for the next
    // start.
    if (fail_next_start)
        return fail(*std::exchange(fail_next_start, std::nullopt));
    current = {};
    if (!recordings.empty()) {
        current = std::move(recordings.front());
        recordings.pop_front();
    }
    active = true;
    return {};
}

QResult<AudioRecording> FakeAudioCapture::stop() {
    log->push_back("audio.stop");
    active = false;
    // active is already false here, but current keeps its samples after a failed stop.
    if (fail_next_stop)
        return fail(*std::exchange(fail_next_stop, std::nullopt));
    return std::exchange(current, {});
}

QResult<AudioRecording> FakeAudioCapture::snapshot() {
    return snapshot_since(0);
}

QResult<AudioRecording> FakeAudioCapture::snapshot_since(std::uint64_t offset) {
    log->push_back("audio.snapshot_since " + std::to_string(offset));
    if (fail_next_snapshot)
        return fail(*std::exchange(fail_next_snapshot, std::nullopt));
    // An offset past the end is cut to the size and gives an empty recording.
    const auto from = std::min<std::uint64_t>(offset, current.samples.size());
    AudioRecording out;
    out.sample_rate = current.sample_rate;
    out.samples.assign(current.samples.begin() + static_cast<std::ptrdiff_t>(from),
                       current.samples.end());
    return out;
}

QResult<AudioTail> FakeAudioCapture::tail_since(std::uint64_t offset, std::size_t window) {
    log->push_back("audio.tail_since " + std::to_string(offset));
    if (fail_next_snapshot)
        return fail(*std::exchange(fail_next_snapshot, std::nullopt));
    const auto from = std::min<std::uint64_t>(offset, current.samples.size());
    const auto available = current.samples.size() - static_cast<std::size_t>(from);
    // With 100 samples, offset 30 and window 20, available is 70 and last holds samples 80 to 99.
    const auto keep = std::min(available, window);
    AudioTail tail;
    tail.available = available;
    tail.last.assign(current.samples.end() - static_cast<std::ptrdiff_t>(keep),
                     current.samples.end());
    tail.sample_rate = current.sample_rate;
    return tail;
}

QResult<AudioRecording> FakeAudioCapture::snapshot_range(std::uint64_t offset,
                                                         std::uint64_t count) {
    log->push_back("audio.snapshot_range " + std::to_string(offset) + " " + std::to_string(count));
    if (fail_next_snapshot)
        return fail(*std::exchange(fail_next_snapshot, std::nullopt));
    const auto from = std::min<std::uint64_t>(offset, current.samples.size());
    // Limiting count to what is left before adding keeps a huge count from overflowing: with 100
    // samples, offset 90 and count 50 end at 100.
    const auto to = from + std::min<std::uint64_t>(count, current.samples.size() - from);
    AudioRecording out;
    out.sample_rate = current.sample_rate;
    out.samples.assign(current.samples.begin() + static_cast<std::ptrdiff_t>(from),
                       current.samples.begin() + static_cast<std::ptrdiff_t>(to));
    return out;
}

std::optional<std::string> FakeAudioCapture::take_error() {
    return std::exchange(stream_error, std::nullopt);
}

} // namespace quillsong::testing
