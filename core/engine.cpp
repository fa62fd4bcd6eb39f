#include "core/engine.h"

#include "core/log.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_core::engine";

bool is_sentence_end(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' ||
           c == U'\uFF1F';
}

// A letter or digit of a script that puts spaces between words: Latin, Cyrillic, Greek,
// Devanagari and the like, but not Chinese, Japanese or Korean.
bool is_spaced_alphanumeric(char32_t c) {
    return unicode::is_alphanumeric(c) && unicode::is_spaced_script(c);
}

// An ASCII quotation mark is both the opening and the closing one: it opens when nothing but
// space comes before it, and closes otherwise.
bool is_ascii_quote(char32_t c) {
    return c == U'"' || c == U'\'';
}

// The text ends a word or a clause: a letter or digit, a closing bracket or quotation mark, or
// a terminal mark (".", "…", "।", "؟", ...), but not full-width punctuation.
bool ends_word_or_clause(std::string_view typed) {
    const unicode::Decoded last = unicode::decode_last(typed);
    const char32_t c = last.code_point;
    if (is_spaced_alphanumeric(c))
        return true;
    if (unicode::is_wide(c))
        return false;
    if (is_ascii_quote(c)) {
        const auto before = typed.substr(0, typed.size() - last.length);
        return !before.empty() && !unicode::is_white_space(unicode::decode_last(before).code_point);
    }
    return unicode::is_closing_punctuation(c) || unicode::is_terminal_punctuation(c);
}

// The chunk starts a word: a letter or digit, or an opening bracket, quotation mark or inverted
// mark ("¿", "¡") before one, but not full-width punctuation.
bool starts_word(std::string_view chunk) {
    const unicode::Decoded first = unicode::decode(chunk, 0);
    const char32_t c = first.code_point;
    if (is_spaced_alphanumeric(c))
        return true;
    if (unicode::is_wide(c))
        return false;
    if (is_ascii_quote(c))
        return first.length < chunk.size() &&
               !unicode::is_white_space(unicode::decode(chunk, first.length).code_point);
    return unicode::is_opening_punctuation(c);
}

// Two chunks need a space between them when the first ends a word or a clause and the second
// starts a word; otherwise the user gets "we metand left", "we met.And left" or "\"yes\"and".
// Wide-script text and its full-width punctuation are joined directly, as those scripts are
// written.
bool needs_separator(std::string_view typed, std::string_view chunk) {
    if (typed.empty() || chunk.empty())
        return false;
    return ends_word_or_clause(typed) && starts_word(chunk);
}

// The first word of a text: its leading White_Space skipped, then the longest run of other
// characters. Returns the byte offset where the word starts and the word; empty when there is
// none.
struct FirstWord {
    std::size_t offset = 0;
    std::string_view word;
};

FirstWord first_word(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const unicode::Decoded d = unicode::decode(text, start);
        if (!unicode::is_white_space(d.code_point))
            break;
        start += d.length;
    }
    std::size_t end = start;
    while (end < text.size()) {
        const unicode::Decoded d = unicode::decode(text, end);
        if (unicode::is_white_space(d.code_point))
            break;
        end += d.length;
    }
    return {start, text.substr(start, end - start)};
}

// The last character of text that is not White_Space, if any.
std::optional<char32_t> last_visible_character(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const unicode::Decoded d = unicode::decode_last(text.substr(0, end));
        if (!unicode::is_white_space(d.code_point))
            return d.code_point;
        end -= d.length;
    }
    return std::nullopt;
}

// Chunks are recognised and cleaned separately, so a cleaner capitalises the first word of every
// chunk, also one that continues a sentence. When the text typed so far does not end a sentence
// and the cleaner did nothing to the chunk's first word but upper-case its first letter, that
// letter is put back as the recogniser wrote it. Anything else the cleaner changed is kept.
std::string repair_first_letter(std::string_view live_text, std::string_view chunk,
                                std::string cleaned) {
    const std::optional<char32_t> last = last_visible_character(live_text);
    if (!last || is_sentence_end(*last))
        return cleaned;
    const FirstWord heard = first_word(chunk);
    if (heard.word.empty())
        return cleaned;
    const unicode::Decoded c = unicode::decode(heard.word, 0);
    if (!unicode::is_lowercase(c.code_point))
        return cleaned;
    const FirstWord written = first_word(cleaned);
    if (written.word.empty())
        return cleaned;
    const unicode::Decoded capital = unicode::decode(written.word, 0);
    if (unicode::upper_case(c.code_point) != written.word.substr(0, capital.length) ||
        written.word.substr(capital.length) != heard.word.substr(c.length))
        return cleaned;
    cleaned.replace(written.offset, capital.length, heard.word.substr(0, c.length));
    return cleaned;
}

// Root-mean-square amplitude, summed in 32-bit float in sample order.
float root_mean_square(std::span<const float> samples) {
    float sum = 0.0f;
    for (const float s : samples)
        sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

} // namespace

Engine::Engine(std::unique_ptr<AudioCapture> audio, std::unique_ptr<Asr> asr, Cleaners cleaners,
               std::unique_ptr<TextInjector> injector, bool toggle_mode,
               std::shared_ptr<Dictionary> dictionary, std::uint32_t min_record_ms,
               bool live_caption)
    : m_audio(std::move(audio)), m_asr(std::move(asr)), m_cleaners(std::move(cleaners)),
      m_injector(std::move(injector)), m_toggle_mode(toggle_mode),
      m_dictionary(std::move(dictionary)), m_min_record_ms(min_record_ms),
      m_live_caption(live_caption) {}

QResult<EngineOutcome> Engine::handle(const TriggerEvent &event) {
    switch (event.kind) {
    case TriggerEventKind::TalkPressed:
        if (!m_recording)
            return start(event.id);
        if (!m_toggle_at_start) {
            // Another talk control joins the recording; it ends when the last one is released.
            if (!is_held(event.id))
                m_held.push_back(event.id);
            return EngineOutcome::no_action();
        }
        // In toggle mode a press of a control still held is key repeat; a fresh press ends.
        if (is_held(event.id))
            return EngineOutcome::no_action();
        m_held.push_back(event.id);
        return finish_recording();
    case TriggerEventKind::TalkReleased:
        if (!m_recording || m_toggle_at_start) {
            release(event.id);
            return EngineOutcome::no_action();
        }
        if (!is_held(event.id))
            return EngineOutcome::no_action();
        release(event.id);
        if (m_held.empty())
            return finish_recording();
        return EngineOutcome::no_action();
    case TriggerEventKind::SendTapped:
        TRY(m_injector->send_enter());
        return EngineOutcome::sent();
    case TriggerEventKind::TeachTapped:
        return EngineOutcome::no_action();
    case TriggerEventKind::DeviceDisconnected: {
        const bool held_before = !m_held.empty();
        release_device(event.device);
        if (!m_recording)
            return EngineOutcome::no_action();
        if (m_toggle_at_start) {
            if (m_start_trigger && m_start_trigger->device == event.device)
                return finish_recording();
            return EngineOutcome::no_action();
        }
        if (held_before && m_held.empty())
            return finish_recording();
        return EngineOutcome::no_action();
    }
    case TriggerEventKind::ForceStop:
        return finish_recording();
    case TriggerEventKind::Cancel:
        if (!m_recording)
            return EngineOutcome::no_action();
        return cancel();
    case TriggerEventKind::Quit:
        return quit();
    }
    return EngineOutcome::no_action();
}

bool Engine::will_finish(const TriggerEvent &event) const {
    if (!m_recording)
        return false;
    switch (event.kind) {
    case TriggerEventKind::ForceStop:
        return true;
    case TriggerEventKind::TalkPressed:
        return m_toggle_at_start && !is_held(event.id);
    case TriggerEventKind::TalkReleased:
        return !m_toggle_at_start && m_held.size() == 1 && m_held.front() == event.id;
    case TriggerEventKind::DeviceDisconnected:
        if (m_toggle_at_start)
            return m_start_trigger && m_start_trigger->device == event.device;
        return !m_held.empty() && std::all_of(m_held.begin(), m_held.end(), [&](TriggerId id) {
            return id.device == event.device;
        });
    case TriggerEventKind::SendTapped:
    case TriggerEventKind::TeachTapped:
    case TriggerEventKind::Cancel:
    case TriggerEventKind::Quit:
        return false;
    }
    return false;
}

QResult<EngineOutcome> Engine::start(TriggerId id) {
    m_live_consumed = 0;
    m_live_text.clear();
    m_history_text.reset();
    const bool toggle = m_toggle_mode;
    m_held.assign(1, id);
    if (auto begun = m_injector->begin_utterance(); !begun) {
        m_held.clear();
        return fail(std::move(begun).error());
    }
    if (auto started = m_audio->start(); !started) {
        m_injector->end_utterance();
        m_held.clear();
        return fail(std::move(started).error());
    }
    m_recording = true;
    m_toggle_at_start = toggle;
    m_start_trigger = id;
    m_started_at = Clock::now();
    return EngineOutcome::started();
}

QResult<AudioRecording> Engine::stop_recording() {
    auto stopped = m_audio->stop();
    m_recording = false;
    m_started_at.reset();
    if (!stopped)
        reset();
    return stopped;
}

std::uint64_t Engine::minimum_samples(std::uint32_t sample_rate) const {
    return std::uint64_t{sample_rate} * m_min_record_ms / 1000;
}

QResult<EngineOutcome> Engine::finish_recording() {
    if (!m_recording)
        return EngineOutcome::no_action();
    // Where the time between the end of a recording and the delivered text goes, for the debug
    // log (the latency benchmark reads it).
    std::array<Clock::time_point, 5> marks{Clock::now()};
    const auto log_timings = [&marks](std::size_t reached) {
        for (std::size_t i = reached + 1; i < marks.size(); ++i)
            marks[i] = marks[reached];
        const auto ms = [&marks](std::size_t i) {
            return std::chrono::duration<double, std::milli>(marks[i] - marks[i - 1]).count();
        };
        log::debug(log_target,
                   "dictation timings: capture stop {:.2f} ms, recognition {:.2f} ms, cleaning "
                   "{:.2f} ms, delivery {:.2f} ms",
                   ms(1), ms(2), ms(3), ms(4));
    };
    auto stopped = stop_recording();
    if (!stopped)
        return fail(std::move(stopped).error());
    marks[1] = Clock::now();
    const AudioRecording &recording = *stopped;
    const std::uint64_t minimum = minimum_samples(recording.sample_rate);
    if (m_live_caption)
        return finish_with_live_captions(recording, minimum);

    std::string text;
    if (recording.samples.size() >= minimum) {
        auto heard = m_asr->transcribe(recording.samples, recording.sample_rate);
        if (!heard) {
            reset();
            return fail(std::move(heard).error());
        }
        text = unicode::trim(*heard);
    }
    marks[2] = Clock::now();
    std::string cleaned = run_cleaners(std::move(text));
    auto replaced = ci_replace(*m_dictionary, cleaned);
    if (!replaced) {
        m_history_text = std::move(cleaned);
        reset();
        return fail(std::move(replaced).error());
    }
    marks[3] = Clock::now();
    if (replaced->empty()) {
        reset();
        log_timings(3);
        return EngineOutcome::finished({});
    }
    // A dictation right after text it would run into is spaced from it like a live caption
    // from the one before.
    const std::string before = m_injector->text_before_insertion();
    const Separator separator =
        needs_separator(before, *replaced) ? Separator::Space : Separator::NoSpace;
    if (auto delivered = m_injector->inject_text(*replaced, separator); !delivered) {
        m_history_text = std::move(*replaced);
        reset();
        return fail(std::move(delivered).error());
    }
    marks[4] = Clock::now();
    reset();
    log_timings(4);
    return EngineOutcome::finished(std::move(*replaced));
}

QResult<EngineOutcome> Engine::finish_with_live_captions(const AudioRecording &recording,
                                                         std::uint64_t minimum) {
    const std::uint64_t n = recording.samples.size();
    const std::uint64_t consumed = std::min(m_live_consumed, n);
    // Before the first chunk the recording must reach the minimum length like any other; after
    // it, however short the tail, it is the end of something the user said.
    const bool has_tail = m_live_consumed == 0 ? n > 0 && n >= minimum : consumed < n;
    if (has_tail) {
        const auto tail = std::span(recording.samples).subspan(consumed);
        auto heard = m_asr->transcribe(tail, recording.sample_rate);
        if (!heard) {
            reset();
            return fail(std::move(heard).error());
        }
        if (auto delivered = deliver_text(unicode::trim(*heard)); !delivered) {
            reset();
            return fail(std::move(delivered).error());
        }
    }
    std::string typed = std::exchange(m_live_text, {});
    reset();
    return EngineOutcome::finished(std::move(typed));
}

QResult<EngineOutcome> Engine::cancel() {
    auto stopped = m_audio->stop();
    reset();
    if (!stopped)
        return fail(std::move(stopped).error());
    return EngineOutcome::no_action();
}

EngineOutcome Engine::quit() {
    if (m_recording) {
        if (auto stopped = m_audio->stop(); !stopped)
            log::warn(log_target, "audio stop while quitting failed: {}", stopped.error());
        reset();
    }
    return EngineOutcome::quit();
}

void Engine::reset() {
    m_recording = false;
    m_toggle_at_start = false;
    m_start_trigger.reset();
    m_held.clear();
    m_started_at.reset();
    m_live_consumed = 0;
    m_live_text.clear();
    m_injector->end_utterance();
}

std::string Engine::run_cleaners(std::string text) {
    if (text.empty())
        return text;
    for (const auto &cleaner : m_cleaners) {
        auto cleaned = cleaner->clean(text);
        if (!cleaned) {
            log::warn(log_target, "cleaner failed: {}", cleaned.error());
            continue;
        }
        text = std::move(*cleaned);
    }
    return text;
}

QResult<void> Engine::poll_audio_health() {
    std::optional<std::string> failure = m_audio->take_error();
    if (!failure)
        return {};
    if (m_recording) {
        m_recording = false;
        m_started_at.reset();
        if (auto stopped = m_audio->stop(); stopped)
            transcribe_remainder_to_history(*stopped);
        reset();
    }
    return fail(QuillsongError::audio(std::move(*failure)));
}

void Engine::transcribe_remainder_to_history(const AudioRecording &recording) {
    const std::uint64_t from =
        m_live_caption ? std::min<std::uint64_t>(m_live_consumed, recording.samples.size()) : 0;
    const auto remainder = std::span(recording.samples).subspan(from);
    if (remainder.empty())
        return;
    auto heard = m_asr->transcribe(remainder, recording.sample_rate);
    if (!heard)
        return;
    std::string cleaned = run_cleaners(std::string(unicode::trim(*heard)));
    auto replaced = ci_replace(*m_dictionary, cleaned);
    std::string text(unicode::trim(replaced ? *replaced : cleaned));
    if (!text.empty())
        m_history_text = std::move(text);
}

QResult<EngineOutcome> Engine::force_stop_to_history() {
    if (!m_recording)
        return EngineOutcome::no_action();
    auto stopped = stop_recording();
    if (!stopped)
        return fail(std::move(stopped).error());
    transcribe_remainder_to_history(*stopped);
    reset();
    return EngineOutcome::no_action();
}

QResult<void> Engine::tick_partial() {
    if (!m_recording || !m_live_caption)
        return {};
    TRY(poll_audio_health());
    // Only the end of the audio is looked at for a pause: a room that never pauses would
    // otherwise copy the whole recording since the last cut, under the capture's lock, on
    // every tick.
    auto tail = m_audio->tail_since(m_live_consumed, live_pause_window);
    if (!tail)
        return fail_live_tick(std::move(tail).error());
    const std::uint64_t n = tail->available;
    if (n < live_min_new_samples)
        return {};
    if (root_mean_square(tail->last) >= live_pause_rms)
        return {}; // still speaking
    if (m_live_consumed == 0 && n < minimum_samples(tail->sample_rate))
        return {};
    // The chunk is the audio up to the end of the tail that showed the pause.
    auto fresh = m_audio->snapshot_range(m_live_consumed, n);
    if (!fresh)
        return fail_live_tick(std::move(fresh).error());
    const std::span<const float> samples = fresh->samples;
    auto heard = m_asr->transcribe(samples, fresh->sample_rate);
    if (!heard)
        return fail_live_tick(std::move(heard).error());
    if (auto delivered = deliver_text(unicode::trim(*heard)); !delivered)
        return fail_live_tick(std::move(delivered).error());
    m_live_consumed += samples.size();
    return {};
}

QResult<void> Engine::fail_live_tick(QuillsongError error) {
    if (m_recording) {
        if (auto stopped = m_audio->stop(); !stopped)
            log::warn(log_target, "audio stop after live-caption failure also failed: {}",
                      stopped.error());
        reset();
    }
    return fail(std::move(error));
}

QResult<void> Engine::deliver_text(std::string_view chunk) {
    std::string text = repair_first_letter(m_live_text, chunk, run_cleaners(std::string(chunk)));
    auto replaced = ci_replace(*m_dictionary, text);
    if (!replaced) {
        m_history_text = std::move(text);
        return fail(std::move(replaced).error());
    }
    const std::string_view result = unicode::trim(*replaced);
    if (result.empty())
        return {};
    // The first chunk is spaced from what the field held before the recording.
    const std::string before =
        m_live_text.empty() ? m_injector->text_before_insertion() : m_live_text;
    const Separator separator =
        needs_separator(before, result) ? Separator::Space : Separator::NoSpace;
    std::string piece = separator == Separator::Space ? " " : "";
    piece += result;
    if (auto delivered = m_injector->inject_text(result, separator); !delivered) {
        m_history_text = m_live_text + piece;
        return fail(std::move(delivered).error());
    }
    m_live_text += m_live_text.empty() ? std::string(result) : piece;
    return {};
}

QResult<std::string> Engine::transcribe_meeting_segment(std::span<const float> samples,
                                                        std::uint32_t sample_rate) {
    if (m_recording)
        return fail(QuillsongError::audio("push-to-talk is currently recording"));
    if (samples.empty() || sample_rate == 0)
        return fail(QuillsongError::audio("meeting segment contains no usable audio"));
    std::string heard = TRY(m_asr->transcribe(samples, sample_rate));
    std::string cleaned = run_cleaners(std::string(unicode::trim(heard)));
    std::string replaced = TRY(ci_replace(*m_dictionary, cleaned));
    return std::string(unicode::trim(replaced));
}

bool Engine::swap_asr(std::unique_ptr<Asr> asr, Cleaners cleaners) {
    if (m_recording)
        return false;
    m_asr = std::move(asr);
    m_cleaners = std::move(cleaners);
    return true;
}

std::unique_ptr<AudioCapture> Engine::replace_audio(std::unique_ptr<AudioCapture> audio) {
    if (m_recording)
        return audio;
    m_audio = std::move(audio);
    return nullptr;
}

std::unique_ptr<TextInjector> Engine::replace_injector(std::unique_ptr<TextInjector> injector) {
    if (m_recording)
        return injector;
    m_injector = std::move(injector);
    return nullptr;
}

std::optional<std::string> Engine::take_history_text() {
    return std::exchange(m_history_text, std::nullopt);
}

void Engine::clear_live_progress() {
    m_live_consumed = 0;
    m_live_text.clear();
}

bool Engine::is_held(TriggerId id) const {
    return std::find(m_held.begin(), m_held.end(), id) != m_held.end();
}

void Engine::release(TriggerId id) {
    std::erase(m_held, id);
}

void Engine::release_device(std::uint64_t device) {
    std::erase_if(m_held, [&](TriggerId id) { return id.device == device; });
}

} // namespace quillsong
