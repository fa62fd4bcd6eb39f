/*
 * Works out when two configured triggers can fire on the same control, whether their texts fit the
 * size limits, and how trigger values are compared, hashed and printed. The functions that take a
 * Trigger dispatch over its variant with std::visit, and the three HID alternatives go on to their
 * DeviceSelector. Two notions of sameness live side by side: equality and the hashes take stored
 * fields as they are, while overlap resolves key aliases and lets an absent selector field match
 * anything. The shared mutable state is in TriggerBindings, where replace swaps the lists and
 * raises the generation under one mutex, then runs the watchers' callbacks under a second.
 */
#include "core/trigger.h"

#include "core/key_names.h"
#include "core/utf8.h"

#include <array>
#include <utility>

namespace quillsong {

namespace {

constexpr std::size_t max_key_name_bytes = 64;
constexpr std::size_t max_selector_text_bytes = 2048;

// The aliases of the key-name table are 2 to 12 bytes, so longer names need no copy or search.
constexpr std::size_t min_alias_bytes = 2;
constexpr std::size_t max_alias_bytes = 12;

// Checks the whole table at compile time, because canonical_key_name rejects other lengths before
// it searches: a 13-byte alias would otherwise sit in the table and never match. Empty aliases are
// unused slots and are skipped.
constexpr bool alias_lengths_fit() {
    for (const auto &key : key_names) {
        for (const auto &alias : key.aliases) {
            if (!alias.empty() &&
                (alias.size() < min_alias_bytes || alias.size() > max_alias_bytes))
                return false;
        }
    }
    return true;
}
static_assert(alias_lengths_fit());

// The result views either the key table or the string passed in, so `name` must outlive it. A name
// without an alias stands for itself and is then compared byte for byte, case included.
std::string_view stored_or_canonical(const std::string &name) {
    return canonical_key_name(name).value_or(std::string_view(name));
}

// Stops at the first violation, so when both texts are too long the message is about stable_id.
// The vendor and product ids need no check, as any 16-bit value is in range.
Result<void, std::string> validate_selector(const DeviceSelector &selector) {
    if (selector.stable_id) {
        if (auto error = utf8::check_max_bytes("trigger stable_id", *selector.stable_id,
                                               max_selector_text_bytes))
            return fail(std::move(*error));
    }
    if (selector.serial) {
        if (auto error =
                utf8::check_max_bytes("trigger serial", *selector.serial, max_selector_text_bytes))
            return fail(std::move(*error));
    }
    return {};
}

// Merges the call operators of several lambdas into one visitor, and std::visit picks the one for
// the alternative held. None of the visitors below has a catch-all, so a new Trigger alternative
// fails to compile until each of them handles it.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// Spelled out for compilers without deduction for aggregates (the fuzzing build uses clang).
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// The old seed also enters through the two shifts, so the result depends on the order of the
// calls; changing that order changes the hash.
void hash_combine(std::size_t &seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// An absent value still contributes a fixed number, so every field takes its place in the mixing
// order whether it is set or not.
template <class T> std::size_t hash_optional(const std::optional<T> &value) {
    return value ? std::hash<T>{}(*value) : 0x51ed27aULL;
}

// Text is quoted and escaped, which keeps a stored text of None, printed as Some("None"), apart
// from an absent field, printed as None.
template <class T> std::string optional_debug(const std::optional<T> &value) {
    if (!value)
        return "None";
    if constexpr (std::is_same_v<T, std::string>)
        return fmt::format("Some({:?})", *value);
    else
        return fmt::format("Some({})", *value);
}

} // namespace

std::string_view mouse_button_name(MouseButton button) {
    switch (button) {
    case MouseButton::X1:
        return "X1";
    case MouseButton::X2:
        return "X2";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw integer. The
    // switch has no default, so a compiler that warns about unhandled enumerators can point here
    // when one is added; the name functions below follow the same pattern.
    return "?";
}

std::string_view gamepad_button_name(GamepadButton button) {
    switch (button) {
    case GamepadButton::South:
        return "South";
    case GamepadButton::East:
        return "East";
    case GamepadButton::West:
        return "West";
    case GamepadButton::North:
        return "North";
    case GamepadButton::LeftShoulder:
        return "LeftShoulder";
    case GamepadButton::RightShoulder:
        return "RightShoulder";
    case GamepadButton::LeftThumb:
        return "LeftThumb";
    case GamepadButton::RightThumb:
        return "RightThumb";
    case GamepadButton::Start:
        return "Start";
    case GamepadButton::Back:
        return "Back";
    case GamepadButton::Guide:
        return "Guide";
    case GamepadButton::DpadUp:
        return "DpadUp";
    case GamepadButton::DpadDown:
        return "DpadDown";
    case GamepadButton::DpadLeft:
        return "DpadLeft";
    case GamepadButton::DpadRight:
        return "DpadRight";
    }
    return "?";
}

std::string_view trigger_source_name(TriggerSource source) {
    switch (source) {
    case TriggerSource::Keyboard:
        return "Keyboard";
    case TriggerSource::Mouse:
        return "Mouse";
    case TriggerSource::ConsumerControl:
        return "ConsumerControl";
    case TriggerSource::Gamepad:
        return "Gamepad";
    case TriggerSource::Hid:
        return "Hid";
    case TriggerSource::Synthetic:
        return "Synthetic";
    }
    return "?";
}

std::string_view trigger_event_kind_name(TriggerEventKind kind) {
    switch (kind) {
    case TriggerEventKind::TalkPressed:
        return "TalkPressed";
    case TriggerEventKind::TalkReleased:
        return "TalkReleased";
    case TriggerEventKind::SendTapped:
        return "SendTapped";
    case TriggerEventKind::TeachTapped:
        return "TeachTapped";
    case TriggerEventKind::DeviceDisconnected:
        return "DeviceDisconnected";
    case TriggerEventKind::ForceStop:
        return "ForceStop";
    case TriggerEventKind::Cancel:
        return "Cancel";
    case TriggerEventKind::Quit:
        return "Quit";
    }
    return "?";
}

// Two selectors conflict only where both set a field and the values differ. One with just
// vendor_id 1 and one with just product_id 2 overlap, since a single device can have both. The
// relation is not transitive: an empty selector overlaps vendor 1 and vendor 2, which do not
// overlap each other, so it cannot replace equality.
bool DeviceSelector::overlaps(const DeviceSelector &other) const {
    if (stable_id && other.stable_id && *stable_id != *other.stable_id)
        return false;
    if (vendor_id && other.vendor_id && *vendor_id != *other.vendor_id)
        return false;
    if (product_id && other.product_id && *product_id != *other.product_id)
        return false;
    if (!serial || !other.serial)
        return true;
    return *serial == *other.serial;
}

std::optional<std::string_view> canonical_key_name(std::string_view name) {
    // This also bounds the loop below, which writes one byte of `lowered` for each byte of the
    // name.
    if (name.size() < min_alias_bytes || name.size() > max_alias_bytes)
        return std::nullopt;
    // Only ASCII letters are folded, so a name with other bytes can never match an alias.
    std::array<char, max_alias_bytes> lowered{};
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Cut to the name's own length, so the unused zero bytes of the buffer take no part in the
    // comparison.
    const std::string_view key(lowered.data(), name.size());
    for (const auto &entry : key_names) {
        for (const auto &alias : entry.aliases) {
            if (alias == key) // never an empty slot: key has at least two bytes
                return entry.name;
        }
    }
    return std::nullopt;
}

bool triggers_overlap(const Trigger &a, const Trigger &b) {
    // Besides settling different variants, this makes each std::get on `b` below valid; with
    // another alternative held it would throw.
    if (a.index() != b.index())
        return false;
    return std::visit(Overloaded{
                          [&](const Trigger::MouseButton &x) {
                              return x.button == std::get<Trigger::MouseButton>(b).button;
                          },
                          [&](const Trigger::Key &x) {
                              // Aliases are resolved at comparison time, so a stored "leftctrl"
                              // overlaps a stored "ControlLeft" although the two triggers are not
                              // equal.
                              return stored_or_canonical(x.name) ==
                                     stored_or_canonical(std::get<Trigger::Key>(b).name);
                          },
                          [&](const Trigger::GamepadButton &x) {
                              const auto &y = std::get<Trigger::GamepadButton>(b);
                              return x.button == y.button && x.device.overlaps(y.device);
                          },
                          [&](const Trigger::ConsumerControl &x) {
                              const auto &y = std::get<Trigger::ConsumerControl>(b);
                              return x.usage == y.usage && x.device.overlaps(y.device);
                          },
                          [&](const Trigger::HidButton &x) {
                              const auto &y = std::get<Trigger::HidButton>(b);
                              if (x.usage_page != y.usage_page || x.usage != y.usage)
                                  return false;
                              // Control 0 stands for every control element with the usage.
                              if (x.control != 0 && y.control != 0 && x.control != y.control)
                                  return false;
                              // Reached with controls 0 and 5 or 5 and 5, but not with 3 and 5;
                              // the device then decides.
                              return x.device.overlaps(y.device);
                          },
                      },
                      a.as_variant());
}

Result<void, std::string> validate_trigger_bounds(const Trigger &trigger) {
    // std::visit needs one return type from all the lambdas, hence the explicit Result on those
    // that return an empty success or a failure.
    return std::visit(
        Overloaded{
            [](const Trigger::MouseButton &) -> Result<void, std::string> { return {}; },
            [](const Trigger::Key &key) -> Result<void, std::string> {
                // The byte check below covers only the upper limit. Whether the name is a known
                // key is not checked here.
                if (key.name.empty())
                    return fail(std::string("trigger key name must not be empty"));
                if (auto error =
                        utf8::check_max_bytes("trigger key name", key.name, max_key_name_bytes))
                    return fail(std::move(*error));
                return {};
            },
            [](const Trigger::GamepadButton &x) { return validate_selector(x.device); },
            [](const Trigger::ConsumerControl &x) { return validate_selector(x.device); },
            [](const Trigger::HidButton &x) { return validate_selector(x.device); },
        },
        trigger.as_variant());
}

// The bus routes by this answer: a kind listed as true can be refused by send_press and removed
// from the queue by a purge, so a kind that must not be lost belongs in the false group.
bool is_press_type(TriggerEventKind kind) {
    switch (kind) {
    case TriggerEventKind::TalkPressed:
    case TriggerEventKind::SendTapped:
    case TriggerEventKind::TeachTapped:
        return true;
    case TriggerEventKind::TalkReleased:
    case TriggerEventKind::DeviceDisconnected:
    case TriggerEventKind::ForceStop:
    case TriggerEventKind::Cancel:
    case TriggerEventKind::Quit:
        return false;
    }
    return false;
}

// Compares only the payload that the kind uses, so two Quit events are equal even if their device
// fields differ.
bool TriggerEvent::operator==(const TriggerEvent &other) const {
    if (kind != other.kind)
        return false;
    if (has_id())
        return id == other.id;
    if (kind == TriggerEventKind::DeviceDisconnected)
        return device == other.device;
    return true;
}

// The copy is complete before the lock is released. A reader that pairs it with generation()
// should read the generation first: read afterwards, it could already count a later replace, and
// the old lists would then pass for current.
TriggerBindings::Lists TriggerBindings::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_lists;
}

void TriggerBindings::replace(Lists lists) {
    {
        // The old lists are freed after the lock is released.
        std::lock_guard lock(m_mutex);
        std::swap(m_lists, lists);
        // Raised after the swap and under the same lock, so a reader that sees the new number and
        // then calls snapshot gets these lists or later ones.
        m_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // Taken only after m_mutex is released, because a callback may call snapshot, which locks
    // m_mutex. With two replaces at once the callbacks need not run in the order of the swaps, so
    // a callback should read the current lists and not assume which replace it reports.
    std::lock_guard lock(m_watch_mutex);
    for (const auto &watcher : m_watchers)
        watcher.on_change();
}

// A replace that finished before the registration is not reported, so a listener should register
// first and take its snapshot afterwards. `on_change` must hold a callable, since replace calls it
// unchecked.
TriggerBindings::Watch TriggerBindings::watch(std::function<void()> on_change) const {
    std::lock_guard lock(m_watch_mutex);
    // Ids count up from 0 and are not reused when a watch goes, so a Watch removes just its own
    // entry even after others have left the vector.
    const std::uint64_t id = m_next_watch++;
    m_watchers.push_back({id, std::move(on_change)});
    return Watch(this, id);
}

TriggerBindings::Watch::~Watch() {
    // A moved-from Watch has no owner; the Watch it was moved into does the removal.
    if (!m_owner)
        return;
    std::lock_guard lock(m_owner->m_watch_mutex);
    std::erase_if(m_owner->m_watchers, [this](const Watcher &w) { return w.id == m_id; });
}

namespace detail {

std::string debug_text(const DeviceSelector &selector) {
    return fmt::format(
        "DeviceSelector {{ stable_id: {}, vendor_id: {}, product_id: {}, serial: {} }}",
        optional_debug(selector.stable_id), optional_debug(selector.vendor_id),
        optional_debug(selector.product_id), optional_debug(selector.serial));
}

// The fmt formatter of Trigger calls this function, so formatting `trigger` itself with {} in here
// would recurse without end. The same holds for the other overloads and their arguments.
std::string debug_text(const Trigger &trigger) {
    return std::visit(
        Overloaded{
            [](const Trigger::MouseButton &x) {
                return fmt::format("MouseButton({})", mouse_button_name(x.button));
            },
            [](const Trigger::Key &x) { return fmt::format("Key({:?})", x.name); },
            [](const Trigger::GamepadButton &x) {
                return fmt::format("GamepadButton {{ device: {}, button: {} }}",
                                   debug_text(x.device), gamepad_button_name(x.button));
            },
            [](const Trigger::ConsumerControl &x) {
                return fmt::format("ConsumerControl {{ device: {}, usage: {} }}",
                                   debug_text(x.device), x.usage);
            },
            [](const Trigger::HidButton &x) {
                return fmt::format(
                    "HidButton {{ device: {}, usage_page: {}, usage: {}, control: {} }}",
                    debug_text(x.device), x.usage_page, x.usage, x.control);
            },
        },
        trigger.as_variant());
}

// An empty list gives "[]"; the separator goes before each element but the first, so none trails.
std::string debug_text(const std::vector<Trigger> &triggers) {
    std::string text = "[";
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += debug_text(triggers[i]);
    }
    text += "]";
    return text;
}

std::string debug_text(const TriggerId &id) {
    return fmt::format("TriggerId {{ source: {}, device: {}, control: {} }}",
                       trigger_source_name(id.source), id.device, id.control);
}

std::string debug_text(const TriggerEvent &event) {
    const auto name = trigger_event_kind_name(event.kind);
    if (event.has_id())
        return fmt::format("{}({})", name, debug_text(event.id));
    if (event.kind == TriggerEventKind::DeviceDisconnected)
        return fmt::format("{}({})", name, event.device);
    return std::string(name);
}

} // namespace detail

} // namespace quillsong

// Mixes the same four fields that equality compares. Overlapping selectors usually hash
// differently, so a hash lookup finds equal selectors, not overlapping ones.
std::size_t std::hash<quillsong::DeviceSelector>::operator()(
    const quillsong::DeviceSelector &selector) const noexcept {
    using quillsong::hash_combine;
    std::size_t seed = quillsong::hash_optional(selector.stable_id);
    hash_combine(seed, quillsong::hash_optional(selector.vendor_id));
    hash_combine(seed, quillsong::hash_optional(selector.product_id));
    hash_combine(seed, quillsong::hash_optional(selector.serial));
    return seed;
}

std::size_t
std::hash<quillsong::Trigger>::operator()(const quillsong::Trigger &trigger) const noexcept {
    using quillsong::Trigger;
    // Starting from the variant index lets alternatives with the same numbers inside, such as a
    // ConsumerControl and a HidButton, begin from different seeds.
    std::size_t seed = trigger.index();
    auto mix = [&](std::size_t value) { quillsong::hash_combine(seed, value); };
    // Key names are hashed as stored, in line with the structural equality: two aliases of one key
    // are separate entries in a hash container, though triggers_overlap reports them as the same
    // control.
    std::visit(quillsong::Overloaded{
                   [&](const Trigger::MouseButton &x) { mix(static_cast<std::size_t>(x.button)); },
                   [&](const Trigger::Key &x) { mix(std::hash<std::string>{}(x.name)); },
                   [&](const Trigger::GamepadButton &x) {
                       mix(std::hash<quillsong::DeviceSelector>{}(x.device));
                       mix(static_cast<std::size_t>(x.button));
                   },
                   [&](const Trigger::ConsumerControl &x) {
                       mix(std::hash<quillsong::DeviceSelector>{}(x.device));
                       mix(x.usage);
                   },
                   [&](const Trigger::HidButton &x) {
                       mix(std::hash<quillsong::DeviceSelector>{}(x.device));
                       mix(x.usage_page);
                       mix(x.usage);
                       mix(x.control);
                   },
               },
               trigger.as_variant());
    return seed;
}

// Covers all three fields of the id, so the release of a control finds the entry stored under its
// press.
std::size_t
std::hash<quillsong::TriggerId>::operator()(const quillsong::TriggerId &id) const noexcept {
    std::size_t seed = static_cast<std::size_t>(id.source);
    quillsong::hash_combine(seed, std::hash<std::uint64_t>{}(id.device));
    quillsong::hash_combine(seed, id.control);
    return seed;
}
