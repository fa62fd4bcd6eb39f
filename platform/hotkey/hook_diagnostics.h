#pragma once

// Log lines from inside input callbacks. A callback must never wait or do slow work, yet its
// decisions (a capture that timed out, an unbindable control, a device that came or went) are
// worth a record. Callbacks emit small HookDiagnostic values into a fixed ring of 128 slots;
// one thread, "quillsong-hook-diagnostics", turns them into log records (target
// "quillsong_platform::hotkey").
//
// Thread contract: emit may be called from any thread, never blocks and never allocates (one
// atomic slot claim and a semaphore post). start may be called from any thread; it starts the
// drain once, and only a successful start counts. Before the drain is started every emitted
// diagnostic is discarded without a trace; once it runs, a diagnostic that finds the ring full is
// discarded and counted, and the drain reports the count before the next record it writes.
// The drain stops and is joined when the object is destroyed.

#include "core/log.h"
#include "core/thread.h"
#include "platform/hotkey/trigger_match.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillsong::hotkey {

inline constexpr std::string_view hotkey_log_target = "quillsong_platform::hotkey";

namespace diagnostic {

struct CaptureTimeout {};
struct UnbindableControl {};
struct Answered {};
// A HID control offered to an open capture.
struct NativeOffer {
    HidControl control;
    std::uint16_t vendor_id; // 0 when the device reports none
    std::uint16_t product_id;
};
struct VendorPageNotOffered {
    HidControl control;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
};
enum class DeviceState { Active, Disconnected };
struct HidDeviceState {
    DeviceState state;
    std::uint64_t device_hash;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
};
// The input hook was switched off by the system (the platform's event type).
struct TapDisabled {
    std::uint32_t type;
};

} // namespace diagnostic

using HookDiagnostic =
    std::variant<diagnostic::CaptureTimeout, diagnostic::UnbindableControl, diagnostic::Answered,
                 diagnostic::NativeOffer, diagnostic::VendorPageNotOffered,
                 diagnostic::HidDeviceState, diagnostic::TapDisabled>;
static_assert(std::is_trivially_copyable_v<HookDiagnostic>);

// The level and text a diagnostic is logged with.
std::pair<log::Level, std::string> describe(const HookDiagnostic &diagnostic);

class HookDiagnostics {
public:
    static constexpr std::size_t capacity = 128;
    // Where the drain writes; by default the logger under hotkey_log_target.
    using Sink = std::function<void(log::Level, const std::string &)>;

    HookDiagnostics();
    explicit HookDiagnostics(Sink sink);
    ~HookDiagnostics();
    HookDiagnostics(const HookDiagnostics &) = delete;
    HookDiagnostics &operator=(const HookDiagnostics &) = delete;

    // Starts the drain thread unless it runs already. Fails with
    // "could not start hook diagnostic drain: {}" (the system's reason).
    Result<void, std::string> start();
    bool started() const { return m_started.load(std::memory_order_acquire); }

    void emit(const HookDiagnostic &diagnostic) noexcept;

    // Diagnostics discarded for a full ring and not yet reported.
    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_acquire); }

private:
    struct Cell {
        std::atomic<std::size_t> sequence;
        HookDiagnostic value;
    };

    bool try_push(const HookDiagnostic &diagnostic) noexcept;
    bool try_pop(HookDiagnostic &out) noexcept;
    void drain();

    Sink m_sink;
    std::array<Cell, capacity> m_cells;
    std::atomic<std::size_t> m_enqueue{0};
    std::size_t m_dequeue = 0; // the drain's own
    std::counting_semaphore<> m_available{0};
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopping{false};
    std::mutex m_start_mutex;
    WorkerThread m_thread;
};

} // namespace quillsong::hotkey
