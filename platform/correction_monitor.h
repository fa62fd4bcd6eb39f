#pragma once

// The correction monitor: after a transcript was delivered it watches the text field that got
// it, finds the transcript there, notices the user's edits and, once the field is emptied,
// aligns the delivered text with the edited one into (heard, corrected) pairs that the engine
// turns into replacement rules.
//
// Thread contract: the engine worker owns the monitor and calls arm, generation and try_recv;
// the thread "quillsong-correction-monitor" runs the watch. Shared state sits under one mutex; the
// worker waits on its condition variable in 50 ms slices, so a new arm or the drop is seen
// within 50 ms. Dropping the monitor stops and joins the thread, also while the thread waits
// for room in a full event channel.

#include "core/channel.h"
#include "core/thread.h"
#include "platform/accessibility.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong {

struct CorrectionPair {
    std::string heard;     // as delivered
    std::string corrected; // as the user left it

    bool operator==(const CorrectionPair &) const = default;
};

struct CorrectionEvent {
    enum class Kind {
        Edited,   // the user started editing the delivered text
        Learned,  // pairs found by the final comparison
        Finished, // the watch ended without pairs
    };
    Kind kind;
    std::uint64_t generation;
    std::vector<CorrectionPair> pairs; // Learned only
};

// One token of a text: a run of word characters, a run of white space, or any other single
// character (each CJK ideograph, each punctuation mark); its range in characters.
struct CorrectionUnit {
    std::u32string text;
    std::size_t start;
    std::size_t end;
};

std::vector<CorrectionUnit> correction_units(std::u32string_view text);

struct CorrectionLimits {
    std::size_t max_region_characters = 512;
    std::size_t max_hunks = 4;
    std::size_t max_side_bytes = 16384;
};

// The pairs of the edits made inside the delivered text, for each position (start, end in
// characters) where it was found in the field's text as found.
std::vector<CorrectionPair>
diff_correction_units(std::u32string_view found, std::u32string_view edited,
                      std::span<const std::pair<std::size_t, std::size_t>> positions,
                      const CorrectionLimits &limits = {});

struct CorrectionMonitorSettings {
    std::chrono::milliseconds find_deadline{1000};
    std::chrono::milliseconds poll{50};
    // How long after the first change the watch waits for the field to be emptied.
    std::chrono::milliseconds edit_limit{120000};
    std::size_t channel_capacity = 8;
    CorrectionLimits limits;
};

class CorrectionMonitor {
public:
    // Reads the watched field's text; nothing when it cannot be read or the focus moved.
    using FieldReader = std::function<std::optional<std::string>(const FocusTarget &)>;

    // Starts the thread; when it cannot start, logs "could not start correction monitor: {}"
    // and arming has no effect.
    CorrectionMonitor(std::shared_ptr<Accessibility> accessibility,
                      CorrectionMonitorSettings settings = {});
    // For tests: a field reader of their own.
    CorrectionMonitor(std::shared_ptr<Accessibility> accessibility, FieldReader reader,
                      CorrectionMonitorSettings settings);
    ~CorrectionMonitor();
    CorrectionMonitor(const CorrectionMonitor &) = delete;
    CorrectionMonitor &operator=(const CorrectionMonitor &) = delete;

    // Ends any running watch and, unless text is empty or window zero, watches the focused
    // field for edits of text during window. Returns the new generation (never 0).
    std::uint64_t arm(std::string_view text, std::chrono::milliseconds window);
    std::uint64_t generation() const;
    // The next event, without waiting.
    std::optional<CorrectionEvent> try_recv();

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
    };

    void run();
    void watch(Job job);
    // False when stopped or superseded; otherwise waits up to one poll and asks again.
    bool is_current(std::uint64_t generation);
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
