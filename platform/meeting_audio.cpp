/*
 * Records the microphone as track 0 and the system's output as track 1, and sends both as float
 * blocks into one channel. start_meeting_audio finds the devices, builds and starts the streams,
 * and succeeds only once each has called back; the streams then pass to a MeetingAudioCapture.
 * Audio callbacks convert and send without waiting, so a full channel is recorded as an error. The
 * streams share a wakeup, used while starting, and one error slot, which take_error empties later.
 */
#include "platform/meeting_audio.h"

#include "platform/audio.h"
#include "platform/sample_convert.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>

namespace quillsong::audio {
namespace {

constexpr std::string_view pipeline_message =
    "the local meeting pipeline could not keep up; recording stopped before silently losing audio";

QuillsongError audio_error(std::string message) {
    return QuillsongError::audio(std::move(message));
}

const ResolveMessages &meeting_resolve_messages() {
    static const ResolveMessages messages{
        .no_default = "no default microphone",
        .enumerate_failed = "could not enumerate microphones",
        .unavailable = "selected microphone is unavailable",
        .ambiguous =
            [](std::string_view) {
                return std::string(
                    "more than one microphone has that name; select the exact device again");
            },
    };
    return messages;
}

// One per stream, kept alive by the data callback that holds it. frame_count is the number of
// frames this stream has delivered, from which each block's start time is worked out.
struct MeetingStreamState {
    Sender<MeetingAudioBlock> sender;
    std::shared_ptr<CallbackSeen> callback_seen;
    std::shared_ptr<FirstError> first_error;
    std::shared_ptr<std::atomic<std::uint64_t>> frame_count;
    std::size_t channels = 1;
    std::uint32_t sample_rate = 0;
    std::uint8_t track = 0;
};

void meeting_input_callback(MeetingStreamState &state, const SampleBlock &block) {
    // Marked even for an empty block, since starting only needs proof that the device calls back.
    state.callback_seen->mark();
    if (block.samples == 0)
        return;
    // Five samples on two channels, for example, cannot be split into frames. The whole block is
    // refused and the frame count stays put.
    if (block.samples % state.channels != 0) {
        store_first_error(*state.first_error, "audio callback returned incomplete frames");
        return;
    }
    const std::uint64_t frames = block.samples / state.channels;
    // fetch_add returns the count before this block, which is the position of its first frame. At
    // 48000 Hz stereo, blocks of 960 samples hold 480 frames, so the third block sees 960 and
    // starts at 20 ms. The count grows even if the send fails, so later blocks keep their true
    // times. Relaxed order is enough because the counter guards no other data.
    const std::uint64_t before = state.frame_count->fetch_add(frames, std::memory_order_relaxed);
    std::vector<float> samples(block.samples);
    convert_samples(block.format, block.data, block.samples, samples.data());
    // A send that waited for room would stall the audio callback, so this one gives up at once
    // when the channel is full.
    auto sent = state.sender.try_send(MeetingAudioBlock{
        .track = state.track,
        .samples = std::move(samples),
        .sample_rate = state.sample_rate,
        .channels = state.channels,
        .start_ms = meeting_start_ms(before, state.sample_rate),
    });
    if (!sent && sent.error().kind == TrySendErrorKind::Full)
        store_first_error(*state.first_error, pipeline_message);
    // A receiver that is gone wants nothing more: the block is dropped without an error.
}

struct BuiltStream {
    std::unique_ptr<InputStream> stream;
    std::string label;
    std::shared_ptr<CallbackSeen> callback_seen;
};

QResult<BuiltStream> build_meeting_stream(AudioHost &host, const DeviceHandle &device,
                                          const StreamConfig &config, std::uint8_t track,
                                          Sender<MeetingAudioBlock> sender,
                                          const std::shared_ptr<FirstError> &first_error,
                                          const std::shared_ptr<StartWakeup> &wakeup,
                                          std::chrono::milliseconds fragment) {
    // Later code depends on this check: the callback takes a remainder and divides by channels,
    // and meeting_start_ms divides by the sample rate, so zero in either would be a division by
    // zero.
    if (config.channels < 1 || config.channels > 32 || config.sample_rate == 0)
        return fail(audio_error(fmt::format("unsupported meeting audio layout: {} Hz, {} channels",
                                            config.sample_rate, config.channels)));
    auto callback_seen = std::make_shared<CallbackSeen>(wakeup);
    if (!is_pcm_format(config.format))
        return fail(audio_error(fmt::format("unsupported meeting sample format {}",
                                            sample_format_name(config.format))));
    auto state = std::make_shared<MeetingStreamState>(MeetingStreamState{
        .sender = std::move(sender),
        .callback_seen = callback_seen,
        .first_error = first_error,
        .frame_count = std::make_shared<std::atomic<std::uint64_t>>(0),
        .channels = config.channels,
        .sample_rate = config.sample_rate,
        .track = track,
    });
    DataCallback on_data = [state](const SampleBlock &block) {
        meeting_input_callback(*state, block);
    };
    // The error is stored before the wakeup, so that start_meeting_audio finds it in the slot when
    // it wakes and need not sit out its deadline.
    ErrorCallback on_error = [first_error, wakeup](std::string_view text) {
        store_first_error(*first_error, text);
        wakeup->notify();
    };
    auto stream = host.build_input_stream(device, StreamRequest{config, fragment},
                                          std::move(on_data), std::move(on_error));
    if (!stream)
        return fail(audio_error(fmt::format("build meeting stream: {}", stream.error())));
    return BuiltStream{std::move(*stream), track == 0 ? "microphone" : "system audio",
                       std::move(callback_seen)};
}

// Records in the device's own default input format; the rate and channel count travel with each
// block, and nothing is resampled here.
QResult<BuiltStream> build_microphone(AudioHost &host, const std::optional<std::string> &selection,
                                      Sender<MeetingAudioBlock> sender,
                                      const std::shared_ptr<FirstError> &first_error,
                                      const std::shared_ptr<StartWakeup> &wakeup,
                                      std::chrono::milliseconds fragment) {
    auto device = TRY(resolve_device(host, selection, meeting_resolve_messages()));
    auto config = device->default_input_config();
    if (!config)
        return fail(audio_error(fmt::format("microphone format: {}", config.error())));
    return build_meeting_stream(host, device, *config, 0, std::move(sender), first_error, wakeup,
                                fragment);
}

QResult<BuiltStream> build_system_audio(AudioHost &host, Sender<MeetingAudioBlock> sender,
                                        const std::shared_ptr<FirstError> &first_error,
                                        const std::shared_ptr<StartWakeup> &wakeup,
                                        std::chrono::milliseconds fragment) {
    auto device = host.default_output();
    if (!device)
        return fail(audio_error("no default system output device"));
    const auto &output = *device;
    // What the default output plays is recorded through its own input when it has one (a
    // headset), otherwise through its loopback; without either there is nothing to record.
    if (!output->input_capable() && !output->loopback_available())
        return fail(audio_error("system audio capture needs a sound server that can record the "
                                "default output; microphone recording and file import remain "
                                "available"));
    // The format has to come from the side being recorded: the device's input if it has one,
    // otherwise the output that the loopback copies.
    auto config =
        output->input_capable() ? output->default_input_config() : output->default_output_config();
    if (!config)
        return fail(audio_error(fmt::format("system output format: {}", config.error())));
    return build_meeting_stream(host, output, *config, 1, std::move(sender), first_error, wakeup,
                                fragment);
}

// Reads and empties the slot under one lock, so an error stored by a callback at that moment is
// neither lost nor reported twice.
std::optional<std::string> take_text(FirstError &slot) {
    return slot.with_lock(
        [](std::optional<std::string> &value) { return std::exchange(value, std::nullopt); });
}

} // namespace

// Rounds down: 72000 frames at 48000 Hz give 1500 ms, and 100 frames give 2. If frames times 1000
// does not fit in 64 bits, the largest value is divided instead of a wrapped one. The rate must
// not be zero.
std::uint64_t meeting_start_ms(std::uint64_t frames, std::uint32_t rate) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(frames, std::uint64_t{1000}, &product))
        product = std::numeric_limits<std::uint64_t>::max();
    return product / rate;
}

MeetingAudioCapture::~MeetingAudioCapture() {
    // In list order: the microphone first.
    for (auto &stream : m_streams)
        stream.reset();
}

// Taking an error clears it, so a second call returns nothing until a callback stores another.
std::optional<std::string> MeetingAudioCapture::take_error() {
    if (!m_first_error)
        return std::nullopt;
    return take_text(*m_first_error);
}

QResult<MeetingAudioCapture>
start_meeting_audio(AudioHost &host, std::optional<std::string> selection, bool microphone,
                    bool system_audio, Sender<MeetingAudioBlock> sender, MeetingTimings timings) {
    if (!microphone && !system_audio)
        return fail(audio_error("select microphone, system audio, or both"));
    // An empty name counts as no selection.
    if (selection && selection->empty())
        selection.reset();

    auto first_error = std::make_shared<FirstError>();
    auto wakeup = std::make_shared<StartWakeup>();
    // Streams close in list order when this goes out of scope on a failure.
    struct StreamList {
        std::vector<BuiltStream> built;
        ~StreamList() {
            for (auto &b : built)
                b.stream.reset();
        }
    } streams;

    if (microphone) {
        auto built =
            TRY(build_microphone(host, selection, sender, first_error, wakeup, timings.fragment));
        streams.built.push_back(std::move(built));
    }
    // The microphone was given a copy of the sender and the last stream takes the original, so
    // from here on only the streams' callbacks hold senders.
    if (system_audio) {
        auto built =
            TRY(build_system_audio(host, std::move(sender), first_error, wakeup, timings.fragment));
        streams.built.push_back(std::move(built));
    } else {
        // The microphone stream holds its own copy.
        sender = {};
    }

    // Starts nothing until every requested stream is built, so a missing output device is reported
    // before the microphone has recorded anything.
    for (auto &b : streams.built)
        if (auto played = b.stream->play(); !played)
            return fail(audio_error(fmt::format("start meeting audio: {}", played.error())));

    // One deadline covers both streams, counted from after the last one was started.
    const auto deadline = std::chrono::steady_clock::now() + timings.first_callback_deadline;
    const auto all_seen = [&] {
        return std::all_of(streams.built.begin(), streams.built.end(),
                           [](const BuiltStream &b) { return b.callback_seen->seen(); });
    };
    (void)wakeup->wait_until(deadline, [&] {
        return all_seen() ||
               first_error->with_lock([](const auto &slot) { return slot.has_value(); });
    });
    // The flags decide, not the result of the wait. If every stream has called back, the start
    // succeeds even with an error in the slot, which is left for MeetingAudioCapture::take_error.
    // Otherwise a stored error explains more than a timeout and is reported first.
    if (!all_seen()) {
        if (auto error = take_text(*first_error))
            return fail(
                audio_error(fmt::format("meeting audio failed while starting: {}", *error)));
        // Names only the streams that stayed silent; if both did, the message begins "microphone
        // and system audio produced no audio callback".
        std::vector<std::string> silent;
        for (const auto &b : streams.built)
            if (!b.callback_seen->seen())
                silent.push_back(b.label);
        return fail(audio_error(fmt::format("{} produced no audio callback within {} ms",
                                            fmt::join(silent, " and "),
                                            timings.first_callback_deadline.count())));
    }

    // Moving the streams out leaves null pointers behind, so the StreamList destructor closes
    // nothing on success. The order is kept, which puts the microphone first when the capture
    // closes them.
    std::vector<std::unique_ptr<InputStream>> open;
    for (auto &b : streams.built)
        open.push_back(std::move(b.stream));
    return MeetingAudioCapture(std::move(open), std::move(first_error));
}

} // namespace quillsong::audio
