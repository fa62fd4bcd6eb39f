/*
 * Turns a microphone selection into a device and records from it into a shared 16 kHz mono buffer.
 * A capture is built with its device and configuration already read; start looks both up again,
 * empties the buffer and the error slot, opens a stream and waits for the first audio or error.
 * From then on the callbacks fill the buffer while the snapshot methods copy parts of it under its
 * lock. Stop closes the stream, pads the end and moves the samples out. Stream errors travel
 * through a separate slot, which is emptied when read.
 */
#include "platform/audio.h"

#include "core/log.h"
#include "core/unicode.h"

#include <fmt/format.h>

#include <new>

namespace quillsong::audio {
namespace {

constexpr std::string_view log_target = "quillsong_platform::audio";
constexpr std::string_view overflow_message = "recording exceeded the 605-second safety buffer";

QuillsongError audio_error(std::string message) {
    return QuillsongError::audio(std::move(message));
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

} // namespace

const ResolveMessages &microphone_resolve_messages() {
    static const ResolveMessages messages{
        .no_default = "no default input device",
        .enumerate_failed = "could not enumerate input devices",
        .unavailable = "selected input device is unavailable",
        .ambiguous =
            [](std::string_view selection) {
                // The label keeps the message short and on one line even when the selection holds
                // line breaks.
                return fmt::format(
                    "more than one input device is named '{}'; select the exact microphone again",
                    device_label(selection));
            },
    };
    return messages;
}

QResult<DeviceHandle> resolve_device(AudioHost &host, const std::optional<std::string> &selection,
                                     const ResolveMessages &messages) {
    if (!selection || selection->empty()) {
        auto device = host.default_input();
        // Without a microphone, PulseAudio makes the speakers' monitor the default source: what
        // the speakers play is never the microphone.
        if (!device || !(*device)->input_capable())
            return fail(audio_error(messages.no_default));
        return *device;
    }
    auto devices = host.devices();
    if (!devices)
        return fail(audio_error(fmt::format("{}: {}", messages.enumerate_failed, devices.error())));

    const std::string_view wanted = *selection;
    // The prefix is tested before names, so a device whose own name starts with it can only be
    // chosen by its id.
    if (wanted.starts_with(selector_prefix)) {
        const std::string_view id = wanted.substr(selector_prefix.size());
        // A bare prefix names nothing, whatever a device reports.
        if (id.empty())
            return fail(audio_error(messages.unavailable));
        for (const auto &device : *devices) {
            if (!device->input_capable())
                continue;
            // A device whose id cannot be read is passed over; it does not end the search.
            auto text = device->id_text();
            if (text && *text == id)
                return device;
        }
        return fail(audio_error(messages.unavailable));
    }

    auto named = [&](const DeviceHandle &device) {
        if (!device->input_capable())
            return false;
        auto description = device->description();
        return description && description->name == wanted;
    };
    auto candidate = std::find_if(devices->begin(), devices->end(), named);
    if (candidate == devices->end())
        return fail(audio_error(messages.unavailable));
    // The search goes on after the first match: with two devices of the same name there is no
    // telling which was meant, so neither is picked.
    if (std::find_if(std::next(candidate), devices->end(), named) != devices->end())
        return fail(audio_error(messages.ambiguous(wanted)));
    return *candidate;
}

QResult<DeviceHandle> resolve_input_device(AudioHost &host,
                                           const std::optional<std::string> &selection) {
    return resolve_device(host, selection, microphone_resolve_messages());
}

std::string device_label(std::string_view text) {
    std::string joined;
    bool pending_space = false;
    // Counts decoded characters, not bytes: 256 of them can take up to 1024 bytes of UTF-8.
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = unicode::decode(text, pos);
        pos += length;
        if (is_control(c) || unicode::is_white_space(c)) {
            // The space is only noted here and written when a visible character follows, so a run
            // of tabs and spaces between two words gives one space. With nothing written yet, a
            // leading run is dropped.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            if (characters == 256)
                break;
            joined.push_back(' ');
            ++characters;
            pending_space = false;
        }
        if (characters == 256)
            break;
        unicode::append_utf8(joined, c);
        ++characters;
    }
    if (joined.empty())
        return "Unnamed microphone";
    return joined;
}

MicrophoneCapture::MicrophoneCapture(std::shared_ptr<AudioHost> host,
                                     std::optional<std::string> selection,
                                     std::shared_ptr<LevelMeter> level, CaptureTimings timings)
    : m_host(std::move(host)), m_selection(std::move(selection)),
      m_buffer(std::make_shared<Guarded<CaptureBuffer>>()), m_level(std::move(level)),
      m_first_error(std::make_shared<FirstError>()), m_timings(timings) {}

MicrophoneCapture::~MicrophoneCapture() {
    close_stream();
}

QResult<std::unique_ptr<MicrophoneCapture>>
MicrophoneCapture::new_for_with_level(std::shared_ptr<AudioHost> host,
                                      std::optional<std::string> selection,
                                      std::shared_ptr<LevelMeter> level, CaptureTimings timings) {
    if (selection && selection->empty())
        selection.reset();
    auto device = TRY(resolve_input_device(*host, selection));
    auto config = device->default_input_config();
    if (!config)
        return fail(audio_error(fmt::format("default input config: {}", config.error())));
    log::info(log_target, "input device @ {} Hz, {} ch, {}", config->sample_rate, config->channels,
              sample_format_name(config->format));
    std::unique_ptr<MicrophoneCapture> capture(
        new MicrophoneCapture(std::move(host), std::move(selection), std::move(level), timings));
    capture->m_device = std::move(device);
    capture->m_config = *config;
    return capture;
}

void MicrophoneCapture::close_stream() {
    m_stream.reset();
}

// Reads and clears under one lock, so an error is handed out once and one arriving afterwards
// finds the slot free.
std::optional<std::string> MicrophoneCapture::take_first_error() {
    return m_first_error->with_lock(
        [](std::optional<std::string> &slot) { return std::exchange(slot, std::nullopt); });
}

QResult<void> MicrophoneCapture::start() {
    if (m_stream)
        return {};

    // Looked up again for each recording, so a default device that changed since the last one is
    // followed.
    m_device = TRY(resolve_input_device(*m_host, m_selection));
    auto config = m_device->default_input_config();
    if (!config)
        return fail(audio_error(fmt::format("default input config: {}", config.error())));
    m_config = *config;

    try {
        // Buffer and error slot are cleared before the new stream exists; done later, this could
        // wipe its first samples or its error.
        m_buffer->with_lock([](CaptureBuffer &buffer) { buffer.reset(); });
    } catch (const std::bad_alloc &) {
        // Reserving the whole recording up front failed; the buffer was left empty.
        return fail(audio_error("not enough memory for the capture buffer"));
    }
    (void)take_first_error();

    if (m_config.channels == 0)
        return fail(audio_error("input device reported zero channels"));
    // Every sample pushed at 0 Hz is dropped, and stop would report the loss as the 605-second
    // cap: refuse the device the way zero channels are refused.
    if (m_config.sample_rate == 0)
        return fail(audio_error("input device reported a sample rate of 0 Hz"));

    // Both callbacks hold this, since either can end the wait below. Shared ownership keeps it
    // alive after start returns, while the stream goes on calling them.
    auto wakeup = std::make_shared<StartWakeup>();
    auto callback_seen = std::make_shared<CallbackSeen>(wakeup);
    auto on_data = make_dictation_callback(m_config.format,
                                           DictationStreamState{.buffer = m_buffer,
                                                                .callback_seen = callback_seen,
                                                                .level = m_level,
                                                                .channels = m_config.channels,
                                                                .rate = m_config.sample_rate});
    if (!on_data)
        return fail(audio_error(
            fmt::format("unsupported sample format {}", sample_format_name(m_config.format))));
    ErrorCallback on_error = [first_error = m_first_error, wakeup](std::string_view text) {
        // Stored first, so that the woken waiter finds it. The slot's lock is free again before
        // notify takes the wakeup's own, because the waiting side takes the slot's lock inside its
        // condition.
        store_first_error(*first_error, text);
        wakeup->notify();
    };

    auto stream = m_host->build_input_stream(
        m_device, StreamRequest{.config = m_config, .fragment = m_timings.fragment},
        std::move(*on_data), std::move(on_error));
    if (!stream)
        return fail(audio_error(fmt::format("build input stream: {}", stream.error())));
    if (auto played = (*stream)->play(); !played)
        return fail(audio_error(fmt::format("play stream: {}", played.error())));

    // The stream (a local) closes on every early return below.
    const auto deadline = std::chrono::steady_clock::now() + m_timings.first_callback_deadline;
    // The condition must not take the buffer lock: the first callback notifies, through the
    // wakeup's lock, while holding it. False means the deadline passed with neither a callback nor
    // an error.
    const bool seen = wakeup->wait_until(deadline, [&] {
        return callback_seen->seen() ||
               m_first_error->with_lock([](const auto &slot) { return slot.has_value(); });
    });
    // Tested even when a callback did arrive: a stream that has already failed is not kept.
    if (auto error = take_first_error())
        return fail(audio_error(fmt::format("input stream failed while starting: {}", *error)));
    if (!seen)
        return fail(audio_error(fmt::format("input stream produced no audio callback within {} ms",
                                            m_timings.first_callback_deadline.count())));

    // Only a stream that has delivered a callback is stored, so is_active stays false after a
    // failed start.
    m_stream = std::move(*stream);
    return {};
}

QResult<AudioRecording> MicrophoneCapture::stop() {
    // Closed before the buffer is read: a callback running later would push input behind the
    // padding added below.
    close_stream();
    m_level->store(0, std::memory_order_relaxed);

    const std::uint32_t rate = m_config.sample_rate;
    auto [samples, overflow] = m_buffer->with_lock([rate](CaptureBuffer &buffer) {
        if (rate == 0) {
            buffer.overflow = true;
        } else {
            // The length the input should have at 16 kHz, rounded to nearest. At 8000 Hz, 100
            // inputs leave 199 outputs, since push goes no further than the last input; the target
            // is (1600000 + 4000) / 8000 = 200, so one copy of the last input is added. With no
            // input the target is 0.
            const std::uint64_t target = (buffer.inputs * output_rate + rate / 2) / rate;
            const float fill = buffer.last_input.value_or(0.0f);
            while (buffer.outputs < target) {
                buffer.append_output(fill);
                // Counted even when the cap drops the sample, or the loop would not end.
                ++buffer.outputs;
            }
        }
        return std::pair{std::exchange(buffer.samples, {}), buffer.overflow};
    });

    if (auto error = take_first_error())
        return fail(audio_error(fmt::format("input stream failed: {}", *error)));
    if (overflow)
        return fail(audio_error(std::string(overflow_message)));
    return AudioRecording{.samples = std::move(samples), .sample_rate = output_rate};
}

QResult<AudioRecording> MicrophoneCapture::snapshot_since(std::uint64_t offset) {
    return m_buffer->with_lock([offset](const CaptureBuffer &buffer) {
        // Offsets count 16 kHz samples, so 16000 skips the first second. An offset past the end is
        // cut to the size and gives an empty recording.
        const auto start =
            static_cast<std::size_t>(std::min<std::uint64_t>(offset, buffer.samples.size()));
        return AudioRecording{.samples = std::vector<float>(buffer.samples.begin() +
                                                                static_cast<std::ptrdiff_t>(start),
                                                            buffer.samples.end()),
                              .sample_rate = output_rate};
    });
}

QResult<AudioTail> MicrophoneCapture::tail_since(std::uint64_t offset, std::size_t window) {
    return m_buffer->with_lock([offset, window](const CaptureBuffer &buffer) {
        const auto &all = buffer.samples;
        const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, all.size()));
        const std::size_t keep = std::min(all.size() - start, window);
        AudioTail tail;
        // Counts everything after offset, though at most window samples are copied: of 100
        // samples, offset 40 and window 20 give 60 available and samples 80 to 99.
        tail.available = all.size() - start;
        tail.last.assign(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
        tail.sample_rate = output_rate;
        return tail;
    });
}

QResult<AudioRecording> MicrophoneCapture::snapshot_range(std::uint64_t offset,
                                                          std::uint64_t count) {
    return m_buffer->with_lock([offset, count](const CaptureBuffer &buffer) {
        const auto &all = buffer.samples;
        const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, all.size()));
        // Bounds count by what remains instead of adding it to offset, which could wrap. With 100
        // samples, offset 90 and count 50 give samples 90 to 99.
        const auto end =
            start + static_cast<std::size_t>(std::min<std::uint64_t>(count, all.size() - start));
        return AudioRecording{
            .samples = std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                          all.begin() + static_cast<std::ptrdiff_t>(end)),
            .sample_rate = output_rate};
    });
}

std::optional<std::string> MicrophoneCapture::take_error() {
    if (auto error = take_first_error())
        return error;
    // Reached only without a stream error, so an overflow waits for the next call. Reading clears
    // the flag; the next dropped sample sets it again.
    const bool overflow = m_buffer->with_lock(
        [](CaptureBuffer &buffer) { return std::exchange(buffer.overflow, false); });
    if (overflow)
        return std::string(overflow_message);
    return std::nullopt;
}

} // namespace quillsong::audio
