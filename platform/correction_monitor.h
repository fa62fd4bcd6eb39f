#pragma once

// What the engine worker needs of the correction monitor: after a transcript was delivered it
// watches the text field that received it for a while, notices the user's edits of it and
// reports (heard, corrected) pairs that the worker turns into replacement rules.
//
// Every arm starts a new watch generation; events carry the generation of the watch that
// produced them, so the worker drops those of an older watch that may still arrive after a new
// arm.
//
// Thread contract: arm, generation and try_recv are called from the engine worker only; the
// watch itself runs on the monitor's own thread. Destroying the monitor stops that thread and
// joins it. No operation blocks for long (arm reads the focused element once).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {

// A phrase as delivered and as the user corrected it.
struct CorrectionPair {
    std::string inserted;
    std::string corrected;

    bool operator==(const CorrectionPair &) const = default;
};

struct CorrectionEvent {
    enum class Kind {
        // The user started editing the watched text.
        Edited,
        // The watch ended with the pairs found by comparing the delivered and the edited text.
        Learned,
        // The watch ended without pairs.
        Finished,
    };

    Kind kind = Kind::Finished;
    std::uint64_t generation = 0;
    // Only for Learned, never empty there.
    std::vector<CorrectionPair> pairs;

    bool operator==(const CorrectionEvent &) const = default;
};

class CorrectionMonitor {
public:
    virtual ~CorrectionMonitor() = default;
    // Ends any running watch and, unless text is empty or window is zero, watches the focused
    // text field for edits of text during window. Returns the new watch's generation (never 0).
    // An empty text or a zero window only ends the running watch.
    virtual std::uint64_t arm(std::string text, std::chrono::milliseconds window) = 0;
    // The generation of the current watch.
    virtual std::uint64_t generation() const = 0;
    // The next event without waiting, or nothing.
    virtual std::optional<CorrectionEvent> try_recv() = 0;
};

} // namespace quillsong
