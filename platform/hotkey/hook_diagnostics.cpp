/*
 * Carries diagnostics from the input listeners to the log without making them wait for it. emit
 * copies an event into a fixed ring of cells and posts a semaphore; a thread started by start()
 * takes the events out in order, has describe turn them into text and hands that to the sink. When
 * the ring is full the event is counted instead of stored, and the drain thread reports the count
 * later. Events emitted before start() has succeeded are discarded uncounted.
 */
#include "platform/hotkey/hook_diagnostics.h"

#include <fmt/format.h>

#include <thread>

namespace quillsong::hotkey {

namespace {

// Inherits the call operators of several lambdas so that std::visit picks one by the type of the
// alternative. There is no catch-all in describe, so a diagnostic type without a lambda fails to
// compile.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::string device_ids(std::uint16_t vendor, std::uint16_t product) {
    return fmt::format("{:04x}:{:04x}", vendor, product);
}

} // namespace

std::pair<log::Level, std::string> describe(const HookDiagnostic &diagnostic) {
    using log::Level;
    return std::visit(
        Overloaded{
            [](const diagnostic::CaptureTimeout &) {
                // The std::string is spelled out because std::visit needs the same return type
                // from each lambda; a bare literal would make this a different pair.
                return std::pair{Level::Info,
                                 std::string("capture: timed out with nothing pressed")};
            },
            [](const diagnostic::UnbindableControl &) {
                return std::pair{Level::Info, std::string("capture: saw an unbindable control")};
            },
            [](const diagnostic::Answered &) {
                return std::pair{Level::Info, std::string("capture: answered by the input hook")};
            },
            [](const diagnostic::NativeOffer &offer) {
                return std::pair{Level::Info,
                                 fmt::format("capture: offering {} from native device ({})",
                                             hid_control_debug(offer.control),
                                             device_ids(offer.vendor_id, offer.product_id))};
            },
            [](const diagnostic::VendorPageNotOffered &refused) {
                return std::pair{
                    Level::Debug,
                    fmt::format("capture: not offering vendor-page {} from native device ({})",
                                hid_control_debug(refused.control),
                                device_ids(refused.vendor_id, refused.product_id))};
            },
            [](const diagnostic::HidDeviceState &device) {
                const char *state =
                    device.state == diagnostic::DeviceState::Active ? "active" : "disconnected";
                return std::pair{Level::Info,
                                 fmt::format("HID device {}: fingerprint={:016x} ({})", state,
                                             device.device_hash,
                                             device_ids(device.vendor_id, device.product_id))};
            },
            [](const diagnostic::TapDisabled &disabled) {
                return std::pair{
                    Level::Warn,
                    fmt::format("event tap disabled by the system (type {:#x}); re-enabling",
                                disabled.type)};
            },
        },
        diagnostic);
}

HookDiagnostics::HookDiagnostics()
    : HookDiagnostics([](log::Level level, const std::string &message) {
          if (log::enabled(level, hotkey_log_target))
              log::write(level, hotkey_log_target, message);
      }) {}

HookDiagnostics::HookDiagnostics(Sink sink) : m_sink(std::move(sink)) {
    // Cell i starts out free for position i. Relaxed stores are enough, as no other thread can use
    // the object yet.
    for (std::size_t i = 0; i < capacity; ++i)
        m_cells[i].sequence.store(i, std::memory_order_relaxed);
}

HookDiagnostics::~HookDiagnostics() {
    // Not joinable means that start() never succeeded, so there is no thread to stop.
    if (!m_thread.joinable())
        return;
    // The flag is set before the post, so the drain thread sees it when this post wakes it. Events
    // still queued may go unreported, and no producer may call emit once destruction begins.
    m_stopping.store(true, std::memory_order_release);
    m_available.release();
    m_thread.join();
}

Result<void, std::string> HookDiagnostics::start() {
    std::lock_guard lock(m_start_mutex);
    // A second call succeeds without starting another thread. After a failed start the flag stays
    // clear, so a later call can try again.
    if (m_started.load(std::memory_order_acquire))
        return {};
    auto thread = spawn_thread("quillsong-hook-diagnostics", [this] { drain(); });
    if (!thread)
        return fail(fmt::format("could not start hook diagnostic drain: {}", thread.error()));
    m_thread = std::move(*thread);
    // Set last, so that emit queues nothing unless a thread exists to drain it.
    m_started.store(true, std::memory_order_release);
    return {};
}

void HookDiagnostics::emit(const HookDiagnostic &diagnostic) noexcept {
    if (!m_started.load(std::memory_order_acquire))
        return;
    if (!try_push(diagnostic)) {
        m_dropped.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    m_available.release();
}

// A bounded multi-producer queue after Dmitry Vyukov's design: each cell's sequence number says
// whether it is free for the producer that claims position p (sequence == p) or filled for the
// consumer at p (sequence == p + 1). Producers claim positions with one compare-and-swap.
bool HookDiagnostics::try_push(const HookDiagnostic &diagnostic) noexcept {
    std::size_t position = m_enqueue.load(std::memory_order_relaxed);
    for (;;) {
        Cell &cell = m_cells[position % capacity];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        // With a capacity of 8, position 8 falls on cell 0. While position 0 is still unread there
        // the sequence is 1 and the difference -7: full. Once it has been read the sequence is 8
        // and the difference 0: free.
        const auto difference =
            static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position);
        if (difference == 0) {
            // On failure this loads the current position into `position`, and the loop looks at
            // that cell afresh.
            if (m_enqueue.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
                cell.value = diagnostic;
                // The release store publishes the value. Until then the consumer takes the cell
                // for unfilled, although its position is already claimed.
                cell.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        } else if (difference < 0) {
            return false; // full
        } else {
            // Another producer has already taken this position, so start over from the current
            // end.
            position = m_enqueue.load(std::memory_order_relaxed);
        }
    }
}

// For one consumer only: m_dequeue moves on without a compare-and-swap, so just the drain thread
// may call this.
bool HookDiagnostics::try_pop(HookDiagnostic &out) noexcept {
    Cell &cell = m_cells[m_dequeue % capacity];
    if (cell.sequence.load(std::memory_order_acquire) != m_dequeue + 1)
        return false;
    out = cell.value;
    // Frees the cell for the producer one lap ahead: with a capacity of 8, position 3 leaves
    // sequence 11. The value must be copied out first, as it may be overwritten from here on.
    cell.sequence.store(m_dequeue + capacity, std::memory_order_release);
    ++m_dequeue;
    return true;
}

void HookDiagnostics::drain() {
    for (;;) {
        m_available.acquire();
        if (m_stopping.load(std::memory_order_acquire))
            return;
        // Every post follows a completed push, so some producer claimed the next position; it
        // may still be writing it when a later producer's post arrived first.
        HookDiagnostic diagnostic;
        while (!try_pop(diagnostic))
            std::this_thread::yield();
        // The exchange reads and clears the count in one step, so drops that happen meanwhile go
        // into the next report.
        if (const auto dropped = m_dropped.exchange(0, std::memory_order_acq_rel); dropped != 0)
            m_sink(log::Level::Warn,
                   fmt::format("hook diagnostics dropped {} events while the queue was full",
                               dropped));
        const auto [level, text] = describe(diagnostic);
        m_sink(level, text);
    }
}

} // namespace quillsong::hotkey
