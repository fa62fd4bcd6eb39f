#pragma once

// The correction monitor over the accessibility layer: after a transcript was delivered it
// watches the text field that got it, finds the transcript there, notices the user's edits and,
// once the field is emptied, aligns the delivered text with the edited one (correction_diff.h).
// Once the text is found (looked for at every poll, for a second at most), the field is read
// when the accessibility layer says its text changed or the focus moved, and once a second in
// case a program does not say; where the layer cannot follow those events, at every poll.
//
// Thread contract: the engine worker owns the monitor and calls arm, generation and try_recv;
// the thread "quillsong-correction-monitor" runs the watch. Shared state sits under one mutex; the
// worker waits on its condition variable, which a new arm, the drop and every change the
// accessibility layer reports signal. Dropping the monitor stops and joins the thread, also while
// the thread waits for room in a full event channel.

#include "core/channel.h"
#include "core/thread.h"
#include "platform/accessibility.h"
#include "platform/correction_diff.h"
#include "platform/correction_monitor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillsong {

struct CorrectionMonitorSettings {
    std::chrono::milliseconds find_deadline{1000};
    std::chrono::milliseconds poll{50};
    // How often a field whose changes are followed is read all the same, for programs that do
    // not report every change of their text.
    std::chrono::milliseconds reported_poll{1000};
    // How long after the first change the watch waits for the field to be emptied.
    std::chrono::milliseconds edit_limit{120000};
    std::size_t channel_capacity = 8;
    CorrectionLimits limits;
};

class FieldCorrectionMonitor final : public CorrectionMonitor {
public:
    // Reads the watched field's text; nothing when it cannot be read or the focus moved (as the
    // watch on the field, made when the watch began, says).
    using FieldReader =
        std::function<std::optional<std::string>(const FocusTarget &, FocusWatch &)>;

    // Starts the thread; when it cannot start, logs "could not start correction monitor: {}"
    // and arming has no effect.
    explicit FieldCorrectionMonitor(std::shared_ptr<Accessibility> accessibility,
                                    CorrectionMonitorSettings settings = {});
    // For tests: a field reader of their own.
    FieldCorrectionMonitor(std::shared_ptr<Accessibility> accessibility, FieldReader reader,
                           CorrectionMonitorSettings settings);
    ~FieldCorrectionMonitor() override;
    FieldCorrectionMonitor(const FieldCorrectionMonitor &) = delete;
    FieldCorrectionMonitor &operator=(const FieldCorrectionMonitor &) = delete;

    std::uint64_t arm(std::string text, std::chrono::milliseconds window) override;
    std::uint64_t generation() const override;
    std::optional<CorrectionEvent> try_recv() override;

private:
    struct Job {
        FocusTarget target;
        std::string text;
        std::chrono::milliseconds window{0};
        std::uint64_t generation = 0;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Job> job; // armed, not yet taken
        std::uint64_t generation = 0;
        bool stopped = false;
        // Changes the accessibility layer reported for the watched field.
        std::uint64_t changes = 0;
    };
    // Whether the watched field's changes are followed, and the last one seen.
    struct Changes {
        bool followed = false;
        std::uint64_t seen = 0;
    };

    void run();
    void watch(Job job);
    // False when stopped or superseded; otherwise waits until a change is reported (at most
    // until `until`), or one poll where changes are not followed, and asks again.
    bool wait_for_change(std::uint64_t generation, Changes &changes,
                         std::chrono::steady_clock::time_point until);
    // Sends, waiting for room while the job is current; false when it gave up.
    bool send(CorrectionEvent event);

    std::shared_ptr<Accessibility> m_accessibility;
    FieldReader m_reader;
    CorrectionMonitorSettings m_settings;
    std::shared_ptr<Shared> m_shared;
    Sender<CorrectionEvent> m_sender;
    Receiver<CorrectionEvent> m_receiver;
    WorkerThread m_thread;
};

} // namespace quillsong
