/*
 * Watches one text field at a time on a thread of its own and reports what the user changed in the
 * delivered text. arm puts a job into a single slot, run takes it out, and watch first looks for
 * the text in the field, then follows its edits until the field becomes empty, when the last
 * non-empty content is compared with the first. The mutex guards the slot, the generation, the
 * stop flag and the change counter, and one condition variable signals all of them. A new
 * generation ends the running watch at its next wait; events travel back through a bounded
 * channel.
 */
#include "platform/field_correction_monitor.h"

#include "core/log.h"
#include "core/unicode.h"
#include "platform/inject.h"

#include <fmt/format.h>

#include <algorithm>

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_platform::inject";

// Decodes to code points so that search positions and the diff count in the same unit.
std::u32string decode_all(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode(text, pos);
        out.push_back(decoded.code_point);
        pos += decoded.length;
    }
    return out;
}

// Every position where needle occurs in haystack, in characters.
std::vector<std::pair<std::size_t, std::size_t>> find_all(std::u32string_view haystack,
                                                          std::u32string_view needle) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (needle.empty())
        return out;
    // The search resumes one character after each hit, so overlapping occurrences count: "aa" in
    // "aaa" gives (0, 2) and (1, 3).
    for (std::size_t at = haystack.find(needle); at != std::u32string_view::npos;
         at = haystack.find(needle, at + 1))
        out.emplace_back(at, at + needle.size());
    return out;
}

} // namespace

// The pointer is copied, not moved, into the delegated call because the reader's closure captures
// it too.
FieldCorrectionMonitor::FieldCorrectionMonitor(std::shared_ptr<Accessibility> accessibility,
                                               CorrectionMonitorSettings settings)
    : FieldCorrectionMonitor(
          accessibility,
          [accessibility](const FocusTarget &target, FocusWatch &watch) {
              return read_focused_text_value(*accessibility, target, watch);
          },
          settings) {}

FieldCorrectionMonitor::FieldCorrectionMonitor(std::shared_ptr<Accessibility> accessibility,
                                               FieldReader reader,
                                               CorrectionMonitorSettings settings)
    : m_accessibility(std::move(accessibility)), m_reader(std::move(reader)), m_settings(settings),
      m_shared(std::make_shared<Shared>()) {
    auto [sender, receiver] = channel<CorrectionEvent>(m_settings.channel_capacity);
    m_sender = std::move(sender);
    m_receiver = std::move(receiver);
    // Started last, since run uses the shared state and the channel at once. If the start fails
    // the object stays usable: arm still counts generations but leaves no job.
    auto thread = spawn_thread("quillsong-correction-monitor", [this] { run(); });
    if (!thread) {
        log::error(log_target, "could not start correction monitor: {}", thread.error().display());
        return;
    }
    m_thread = std::move(*thread);
}

FieldCorrectionMonitor::~FieldCorrectionMonitor() {
    {
        // The flag is set under the mutex so that a thread between testing its condition and going
        // to sleep cannot miss the wake-up. The join must follow, because the thread works on this
        // object.
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopped = true;
        m_shared->job.reset();
    }
    m_shared->cv.notify_all();
    if (m_thread.joinable() && m_thread.join())
        log::error(log_target, "correction monitor panicked during shutdown");
}

std::uint64_t FieldCorrectionMonitor::arm(std::string text, std::chrono::milliseconds window) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_shared->mutex);
        // 1, 2, ..., 2^64 - 1, then 1 again: 0 never names a watch.
        m_shared->generation = m_shared->generation == UINT64_MAX ? 1 : m_shared->generation + 1;
        generation = m_shared->generation;
        m_shared->job.reset();
    }
    m_shared->cv.notify_all();
    if (text.empty() || window.count() <= 0 || !m_thread.joinable())
        return generation;
    // The focus is read without the mutex, so a slow accessibility call does not hold up the watch
    // thread or the change callback. That gap is why the generation and the stop flag are tested
    // again before the job is stored.
    FocusTarget target = m_accessibility->current_focus();
    if (target.kind() == FocusTarget::Kind::None)
        return generation;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->stopped || m_shared->generation != generation)
            return generation;
        m_shared->job = Job{std::move(target), std::move(text), window, generation};
    }
    m_shared->cv.notify_all();
    return generation;
}

std::uint64_t FieldCorrectionMonitor::generation() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->generation;
}

std::optional<CorrectionEvent> FieldCorrectionMonitor::try_recv() {
    auto event = m_receiver.try_recv();
    if (!event)
        return std::nullopt;
    // A worker waiting for room may send now.
    m_shared->cv.notify_all();
    return std::move(*event);
}

// Returns whether the watch may go on, not whether the field changed: a timeout also gives true,
// and the caller reads the field and checks its own deadline.
bool FieldCorrectionMonitor::wait_for_change(std::uint64_t generation, Changes &changes,
                                             std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(m_shared->mutex);
    auto current = [&] { return !m_shared->stopped && m_shared->generation == generation; };
    if (!current())
        return false;
    if (changes.followed) {
        // Sleeps until a change is reported, but at most reported_poll, so the field is read again
        // even if no report comes, and not beyond until.
        m_shared->cv.wait_until(
            lock, std::min(until, std::chrono::steady_clock::now() + m_settings.reported_poll),
            [&] { return !current() || m_shared->changes != changes.seen; });
        // Noted before the caller reads, so a change reported during that read makes the next wait
        // return at once.
        changes.seen = m_shared->changes;
    } else {
        // Without change reports this sleeps for one poll interval; only a stop or a new
        // generation cuts it short.
        m_shared->cv.wait_for(lock, m_settings.poll, [&] { return !current(); });
    }
    return current();
}

// Delivers the event, retrying while the channel is full; false means that the receiver is gone or
// the monitor is stopping. A newer arm does not cancel the retry, so the event may arrive with an
// old generation.
bool FieldCorrectionMonitor::send(CorrectionEvent event) {
    for (;;) {
        auto sent = m_sender.try_send(std::move(event));
        if (sent)
            return true;
        if (sent.error().kind == TrySendErrorKind::Disconnected)
            return false;
        // A failed send hands the event back; without taking it again the next round would send a
        // moved-from value.
        event = std::move(sent.error().value);
        // The channel is full: wait for the engine to read, but never past a stop, so that
        // dropping the monitor does not wait for a reader that will not come.
        std::unique_lock lock(m_shared->mutex);
        if (m_shared->stopped)
            return false;
        // try_recv notifies without holding the mutex, so its signal can fall just before this
        // wait. The timeout turns such a loss into a short delay.
        m_shared->cv.wait_for(lock, m_settings.poll);
        if (m_shared->stopped)
            return false;
    }
}

void FieldCorrectionMonitor::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_shared->mutex);
            m_shared->cv.wait(lock, [&] { return m_shared->stopped || m_shared->job; });
            if (m_shared->stopped)
                return;
            // The job is moved out and the mutex released before watch runs, as watch locks it
            // again itself.
            job = std::move(*m_shared->job);
            m_shared->job.reset();
        }
        watch(std::move(job));
    }
}

void FieldCorrectionMonitor::watch(Job job) {
    using Clock = std::chrono::steady_clock;
    const std::u32string inserted = decode_all(job.text);

    // Follow the field's changes from before the first read, so that none falls between.
    Changes changes;
    {
        std::lock_guard lock(m_shared->mutex);
        changes.seen = m_shared->changes;
    }
    // The callback holds the shared state and not this, so a late report does not touch a
    // destroyed monitor.
    const auto subscription = m_accessibility->follow_changes(job.target, [shared = m_shared] {
        {
            std::lock_guard lock(shared->mutex);
            ++shared->changes;
        }
        shared->cv.notify_all();
    });
    const auto focus = m_accessibility->watch_focus(job.target);
    // The text was typed a moment ago and the field may be taking it in before the changes are
    // followed: it is looked for at every poll, for a second at most.
    Changes polling;

    // Find the delivered text in the field.
    const auto find_started = Clock::now();
    std::u32string found;
    std::vector<std::pair<std::size_t, std::size_t>> positions;
    for (;;) {
        if (Clock::now() - find_started > m_settings.find_deadline)
            return;
        // In this phase a failed read is simply retried until the deadline; once the text is
        // found, a failed read ends the watch.
        if (auto value = m_reader(job.target, *focus)) {
            found = decode_all(*value);
            positions = find_all(found, inserted);
            if (!positions.empty())
                break;
        }
        if (!wait_for_change(job.generation, polling, find_started + m_settings.find_deadline))
            return;
    }
    // The counter was noted before following began, so changes reported during the search make the
    // first wait below return immediately.
    changes.followed = subscription != nullptr;

    // Watch for edits.
    const auto found_at = Clock::now();
    std::optional<Clock::time_point> edited_at;
    std::u32string last_non_empty = found;
    for (;;) {
        // Until the first edit the window counts from the moment the text was found; afterwards
        // edit_limit counts from that edit, and further edits do not extend it.
        const auto until = edited_at ? *edited_at + m_settings.edit_limit : found_at + job.window;
        if (!wait_for_change(job.generation, changes, until))
            return;
        const auto reading = m_reader(job.target, *focus);
        const auto now = Clock::now();
        if (!edited_at) {
            // No event is sent when the watch ends before an edit was seen.
            if (now - found_at > job.window || !reading)
                return;
            const std::u32string text = decode_all(*reading);
            if (text == found)
                continue;
            if (!send({CorrectionEvent::Kind::Edited, job.generation, {}}))
                return;
            edited_at = now;
            // If the first change seen is already an empty field, the found text stays as the last
            // content; the next empty reading then compares it with itself and gives Finished.
            if (!text.empty())
                last_non_empty = text;
            continue;
        }
        // A lost field or an expired limit ends with Finished, and the edits seen so far are not
        // compared.
        if (!reading || now - *edited_at > m_settings.edit_limit) {
            send({CorrectionEvent::Kind::Finished, job.generation, {}});
            return;
        }
        const std::u32string text = decode_all(*reading);
        if (!text.empty()) {
            last_non_empty = text;
            continue;
        }
        // An emptied field is the only point where pairs are made. If "teh cat" was edited to "the
        // cat" and then cleared, the last content is compared and gives the pair ("teh", "the").
        auto pairs = diff_correction_units(found, last_non_empty, positions, m_settings.limits);
        if (pairs.empty())
            send({CorrectionEvent::Kind::Finished, job.generation, {}});
        else
            send({CorrectionEvent::Kind::Learned, job.generation, std::move(pairs)});
        return;
    }
}

} // namespace quillsong
