#pragma once

// The vocabulary of physical controls: the configured Trigger a user binds to the talk, send or
// teach action, the DeviceSelector that narrows a HID trigger to one device, the TriggerId of a
// control that is actually pressed and the TriggerEvent the input listeners send to the engine.
// Plain values and pure functions, safe on any thread; TriggerBindings is the one shared object.
//
// Every size bound counts UTF-8 bytes. The fmt formatters give the debug text used in log lines,
// e.g. [MouseButton(X2), Key("F13"), Key("AltRight")] or DeviceDisconnected(7).

#include "core/result.h"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillsong {

// The two thumb buttons of a mouse.
enum class MouseButton : std::uint8_t { X1, X2 };

enum class GamepadButton : std::uint8_t {
    South,
    East,
    West,
    North,
    LeftShoulder,
    RightShoulder,
    LeftThumb,
    RightThumb,
    Start,
    Back,
    Guide,
    DpadUp,
    DpadDown,
    DpadLeft,
    DpadRight,
};

std::string_view mouse_button_name(MouseButton button);
std::string_view gamepad_button_name(GamepadButton button);

// The device a HID trigger must come from. An absent field matches any device.
struct DeviceSelector {
    std::optional<std::string> stable_id; // at most 2,048 bytes
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::optional<std::string> serial; // at most 2,048 bytes

    bool operator==(const DeviceSelector &) const = default;

    // Whether some device could match both selectors.
    bool overlaps(const DeviceSelector &other) const;
};

// The five kinds of control, in their fixed order. They live in their own namespace because the
// button enums above share their names; use them as Trigger::Key and so on.
namespace trigger_variant {

struct MouseButton {
    quillsong::MouseButton button;
    bool operator==(const MouseButton &) const = default;
};

// A keyboard key by its canonical name (see canonical_key_name) or, without an alias, as stored.
struct Key {
    std::string name; // 1 to 64 bytes
    bool operator==(const Key &) const = default;
};

struct GamepadButton {
    DeviceSelector device;
    quillsong::GamepadButton button;
    bool operator==(const GamepadButton &) const = default;
};

// A HID consumer-control usage (media keys and the like).
struct ConsumerControl {
    DeviceSelector device;
    std::uint16_t usage;
    bool operator==(const ConsumerControl &) const = default;
};

// A button on any HID usage page; control 0 stands for any control element with that usage.
struct HidButton {
    DeviceSelector device;
    std::uint16_t usage_page;
    std::uint16_t usage;
    std::uint32_t control;
    bool operator==(const HidButton &) const = default;
};

} // namespace trigger_variant

// One configured physical control. Equality is structural: same variant, every field equal,
// texts byte for byte. Use std::visit, std::get_if and std::holds_alternative directly on it.
struct Trigger : std::variant<trigger_variant::MouseButton, trigger_variant::Key,
                              trigger_variant::GamepadButton, trigger_variant::ConsumerControl,
                              trigger_variant::HidButton> {
    using MouseButton = trigger_variant::MouseButton;
    using Key = trigger_variant::Key;
    using GamepadButton = trigger_variant::GamepadButton;
    using ConsumerControl = trigger_variant::ConsumerControl;
    using HidButton = trigger_variant::HidButton;
    using Variant = std::variant<MouseButton, Key, GamepadButton, ConsumerControl, HidButton>;

    using Variant::Variant;

    const Variant &as_variant() const { return *this; }
    bool operator==(const Trigger &other) const { return as_variant() == other.as_variant(); }
};

// The canonical name ("ControlLeft") of an accepted key alias ("leftctrl", in any ASCII letter
// case), or nothing; callers then use the name as written.
std::optional<std::string_view> canonical_key_name(std::string_view name);

// Whether the two triggers would fire on the same physical control. Triggers of different
// variants never overlap.
bool triggers_overlap(const Trigger &a, const Trigger &b);

// Success, or the message of the trigger's first size violation.
Result<void, std::string> validate_trigger_bounds(const Trigger &trigger);

// Where a pressed control comes from.
enum class TriggerSource : std::uint8_t {
    Keyboard = 0,
    Mouse = 1,
    ConsumerControl = 2,
    Gamepad = 3,
    Hid = 4,
    Synthetic = 5,
};

std::string_view trigger_source_name(TriggerSource source);

// The identity of one pressed control, the same in its press and its release.
struct TriggerId {
    TriggerSource source = TriggerSource::Keyboard;
    std::uint64_t device = 0;
    std::uint32_t control = 0;

    bool operator==(const TriggerId &) const = default;
};

enum class TriggerEventKind : std::uint8_t {
    TalkPressed,
    TalkReleased,
    SendTapped,
    TeachTapped,
    DeviceDisconnected,
    ForceStop,
    Cancel,
    Quit,
};

std::string_view trigger_event_kind_name(TriggerEventKind kind);

// One event on the trigger bus. Trivially copyable, so the bus can hold events in a fixed ring
// without allocating. Build events with the named constructors; `id` is meaningful only for the
// four control events and `device` only for DeviceDisconnected (equality ignores the other).
struct TriggerEvent {
    TriggerEventKind kind = TriggerEventKind::Quit;
    TriggerId id{};
    std::uint64_t device = 0;

    static constexpr TriggerEvent talk_pressed(TriggerId id) {
        return {TriggerEventKind::TalkPressed, id, 0};
    }
    static constexpr TriggerEvent talk_released(TriggerId id) {
        return {TriggerEventKind::TalkReleased, id, 0};
    }
    static constexpr TriggerEvent send_tapped(TriggerId id) {
        return {TriggerEventKind::SendTapped, id, 0};
    }
    static constexpr TriggerEvent teach_tapped(TriggerId id) {
        return {TriggerEventKind::TeachTapped, id, 0};
    }
    static constexpr TriggerEvent device_disconnected(std::uint64_t device) {
        return {TriggerEventKind::DeviceDisconnected, {}, device};
    }
    static constexpr TriggerEvent force_stop() { return {TriggerEventKind::ForceStop, {}, 0}; }
    static constexpr TriggerEvent cancel() { return {TriggerEventKind::Cancel, {}, 0}; }
    static constexpr TriggerEvent quit() { return {TriggerEventKind::Quit, {}, 0}; }

    bool has_id() const {
        return kind == TriggerEventKind::TalkPressed || kind == TriggerEventKind::TalkReleased ||
               kind == TriggerEventKind::SendTapped || kind == TriggerEventKind::TeachTapped;
    }
    bool operator==(const TriggerEvent &other) const;
};

static_assert(std::is_trivially_copyable_v<TriggerEvent>);

// Press-type events (TalkPressed, SendTapped, TeachTapped) may be refused or dropped by the bus;
// every other event is critical and never lost.
bool is_press_type(TriggerEventKind kind);
inline bool is_press_type(const TriggerEvent &event) {
    return is_press_type(event.kind);
}

// The three trigger lists, shared under one mutex between the settings worker and the input
// listener. Any thread; snapshot and replace hold the lock only to copy. The generation grows with
// every replace, so a reader can keep its own copy and take a new one only after a change (the
// input listener does, so its callbacks never take the lock or allocate).
class TriggerBindings {
public:
    struct Lists {
        std::vector<Trigger> talk;
        std::vector<Trigger> send;
        std::vector<Trigger> teach;
        bool operator==(const Lists &) const = default;
    };

    TriggerBindings() = default;
    explicit TriggerBindings(Lists lists) : m_lists(std::move(lists)) {}

    // Unregisters its callback when destroyed; a call in progress ends first. It must not
    // outlive the bindings it came from.
    class Watch {
    public:
        Watch(const TriggerBindings *owner, std::uint64_t id) : m_owner(owner), m_id(id) {}
        Watch(Watch &&other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_id(other.m_id) {}
        Watch &operator=(Watch &&) = delete;
        Watch(const Watch &) = delete;
        ~Watch();

    private:
        const TriggerBindings *m_owner;
        std::uint64_t m_id;
    };

    Lists snapshot() const;
    void replace(Lists lists);
    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }
    // Calls on_change on the replacing thread after every replace, so a listener that sleeps
    // until something happens learns of new lists without polling the generation. on_change runs
    // under the watchers' lock: it must be quick, never block, and neither watch nor drop a
    // watch of this object (writing an eventfd is the intended use); it may read the lists.
    [[nodiscard]] Watch watch(std::function<void()> on_change) const;

private:
    struct Watcher {
        std::uint64_t id;
        std::function<void()> on_change;
    };

    mutable std::mutex m_mutex;
    Lists m_lists;
    std::atomic<std::uint64_t> m_generation{0};
    // Lock order: m_mutex is never held while this lock is taken, nor the other way round.
    mutable std::mutex m_watch_mutex;
    mutable std::vector<Watcher> m_watchers;
    mutable std::uint64_t m_next_watch = 0;
};

} // namespace quillsong

template <> struct std::hash<quillsong::DeviceSelector> {
    std::size_t operator()(const quillsong::DeviceSelector &selector) const noexcept;
};
template <> struct std::hash<quillsong::Trigger> {
    std::size_t operator()(const quillsong::Trigger &trigger) const noexcept;
};
template <> struct std::hash<quillsong::TriggerId> {
    std::size_t operator()(const quillsong::TriggerId &id) const noexcept;
};

namespace quillsong::detail {

// Formatters that ignore format specifications and print one debug text.
struct DebugFormatter {
    constexpr auto parse(fmt::format_parse_context &ctx) { return ctx.begin(); }
};

std::string debug_text(const DeviceSelector &selector);
std::string debug_text(const Trigger &trigger);
std::string debug_text(const std::vector<Trigger> &triggers);
std::string debug_text(const TriggerId &id);
std::string debug_text(const TriggerEvent &event);

} // namespace quillsong::detail

#define QUILLSONG_DEBUG_FORMATTER(Type)                                                            \
    template <> struct fmt::formatter<Type> : quillsong::detail::DebugFormatter {                  \
        auto format(const Type &value, fmt::format_context &ctx) const {                           \
            return fmt::format_to(ctx.out(), "{}", quillsong::detail::debug_text(value));          \
        }                                                                                          \
    };

QUILLSONG_DEBUG_FORMATTER(quillsong::DeviceSelector)
QUILLSONG_DEBUG_FORMATTER(quillsong::Trigger)
QUILLSONG_DEBUG_FORMATTER(std::vector<quillsong::Trigger>)
QUILLSONG_DEBUG_FORMATTER(quillsong::TriggerId)
QUILLSONG_DEBUG_FORMATTER(quillsong::TriggerEvent)

#undef QUILLSONG_DEBUG_FORMATTER
