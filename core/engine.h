#pragma once

// The push-to-talk state machine. It starts and stops the capture, passes the samples to the
// recogniser, runs the cleaner chain, applies the replacement rules and delivers the result
// through the injector. A transcript that was produced but could not be delivered is kept as
// history text for the worker to record, so it is never lost silently.
//
// Two states, idle and recording; a recording is fixed at its start as hold (ends when the last
// held talk control is released) or toggle (ends at the next fresh press). Every way back to idle
// goes through one reset, so the injector's end_utterance runs exactly once per started
// recording.
//
// With live captions on, tick_partial types the speech in chunks at pauses while the user is
// still speaking, repairing the joins between separately recognised chunks.
//
// Thread contract: used only on the engine worker thread; the worker sets the toggle mode between
// events (it is read when a recording starts, so a change never affects a recording in progress).
// The only state shared with other threads is the dictionary, whose lock ci_replace holds for one
// text's whole pass.
// Operations block on the interfaces they call (transcription can take seconds).

#include "core/dictionary.h"
#include "core/error.h"
#include "core/traits.h"
#include "core/trigger.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

// The success result of Engine::handle; text is meaningful only for Finished (possibly empty).
struct EngineOutcome {
    enum class Kind { Started, Sent, NoAction, Quit, Finished };

    Kind kind = Kind::NoAction;
    std::string text;

    static EngineOutcome started() { return {Kind::Started, {}}; }
    static EngineOutcome sent() { return {Kind::Sent, {}}; }
    static EngineOutcome no_action() { return {Kind::NoAction, {}}; }
    static EngineOutcome quit() { return {Kind::Quit, {}}; }
    static EngineOutcome finished(std::string text) { return {Kind::Finished, std::move(text)}; }

    bool operator==(const EngineOutcome &) const = default;
};

// Live captions cut a chunk only at a pause: at least live_min_new_samples of new audio whose
// last live_pause_window samples have a root-mean-square amplitude below live_pause_rms (sample
// scale -1 to 1). At 16 kHz that is 0.3 s of new audio ending in 0.4 s of quiet.
inline constexpr std::uint64_t live_min_new_samples = 4800;
inline constexpr std::uint64_t live_pause_window = 6400;
inline constexpr float live_pause_rms = 0.015f;

class Engine {
public:
    using Clock = std::chrono::steady_clock;
    using Cleaners = std::vector<std::unique_ptr<TextCleaner>>;

    // The longest recording; the worker's watchdog ends one that runs longer.
    static constexpr std::chrono::seconds max_recording{600};

    Engine(std::unique_ptr<AudioCapture> audio, std::unique_ptr<Asr> asr, Cleaners cleaners,
           std::unique_ptr<TextInjector> injector, bool toggle_mode,
           std::shared_ptr<Dictionary> dictionary, std::uint32_t min_record_ms, bool live_caption);

    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Feeds one trigger event through the state table. The engine is idle after any failed
    // finish, cancel or start.
    QResult<EngineOutcome> handle(const TriggerEvent &event);
    // Whether handle would finish the current recording for this event; changes nothing. The
    // worker uses it to play the stop cue before the possibly slow finish.
    bool will_finish(const TriggerEvent &event) const;

    // Takes a pending capture failure. While recording it ends the recording, keeping what was
    // said so far (and not yet typed) as history text, and returns the failure as an audio error.
    QResult<void> poll_audio_health();
    // Ends a recording without typing anything; what was said goes to history text. NoAction.
    QResult<EngineOutcome> force_stop_to_history();
    // The live-caption step, called periodically while recording. Any failure ends the
    // recording; text typed so far stays typed.
    QResult<void> tick_partial();
    // Transcribes, cleans and replaces one meeting segment between dictations; leaves the
    // engine's state untouched. Fails while a push-to-talk recording runs.
    QResult<std::string> transcribe_meeting_segment(std::span<const float> samples,
                                                    std::uint32_t sample_rate);

    // Installs a new recogniser and cleaner chain when idle; while recording refuses (false) and
    // drops both.
    bool swap_asr(std::unique_ptr<Asr> asr, Cleaners cleaners);
    // Install the replacement when idle and return nothing; while recording hand it back.
    std::unique_ptr<AudioCapture> replace_audio(std::unique_ptr<AudioCapture> audio);
    std::unique_ptr<TextInjector> replace_injector(std::unique_ptr<TextInjector> injector);

    bool recording() const { return m_recording; }
    std::optional<Clock::time_point> started_at() const { return m_started_at; }
    std::optional<TriggerId> start_trigger() const { return m_start_trigger; }
    bool toggle_at_start() const { return m_toggle_at_start; }
    std::span<const TriggerId> held() const { return m_held; }
    const std::string &live_text() const { return m_live_text; }
    std::uint64_t live_consumed() const { return m_live_consumed; }
    const std::optional<std::string> &history_text() const { return m_history_text; }
    // Takes the undelivered transcript, leaving none.
    std::optional<std::string> take_history_text();
    std::string_view asr_name() const { return m_asr->name(); }

    // Settings the worker writes between recordings.
    std::uint32_t min_record_ms() const { return m_min_record_ms; }
    void set_min_record_ms(std::uint32_t ms) { m_min_record_ms = ms; }
    bool toggle_mode() const { return m_toggle_mode; }
    void set_toggle_mode(bool on) { m_toggle_mode = on; }
    bool live_caption() const { return m_live_caption; }
    void set_live_caption(bool on) { m_live_caption = on; }
    // Forgets the live-caption progress; for the worker when it applies new settings.
    void clear_live_progress();

private:
    QResult<EngineOutcome> start(TriggerId id);
    QResult<EngineOutcome> finish_recording();
    // Stops the capture and ends the recording; a failed stop also resets the engine.
    QResult<AudioRecording> stop_recording();
    QResult<EngineOutcome> finish_with_live_captions(const AudioRecording &recording,
                                                     std::uint64_t minimum);
    QResult<EngineOutcome> cancel();
    EngineOutcome quit();
    void reset();
    QResult<void> fail_live_tick(QuillsongError error);

    std::string run_cleaners(std::string text);
    void transcribe_remainder_to_history(const AudioRecording &recording);
    QResult<void> deliver_text(std::string_view chunk);
    std::uint64_t minimum_samples(std::uint32_t sample_rate) const;

    bool is_held(TriggerId id) const;
    void release(TriggerId id);
    // Removes every held id of the device.
    void release_device(std::uint64_t device);

    std::unique_ptr<AudioCapture> m_audio;
    std::unique_ptr<Asr> m_asr;
    Cleaners m_cleaners;
    std::unique_ptr<TextInjector> m_injector;
    bool m_toggle_mode;
    std::shared_ptr<Dictionary> m_dictionary;
    std::uint32_t m_min_record_ms;
    bool m_live_caption;

    bool m_recording = false;
    bool m_toggle_at_start = false;
    std::optional<Clock::time_point> m_started_at;
    std::optional<TriggerId> m_start_trigger;
    std::vector<TriggerId> m_held;
    std::string m_live_text;
    std::uint64_t m_live_consumed = 0;
    std::optional<std::string> m_history_text;
};

} // namespace quillsong
