/*
 * Turns raw HID input values into presses and releases of device controls, and those into capture
 * answers or trigger events. on_input drops what can't be a trigger, finds the device's record and
 * has update_held_controls compare the controls an element holds now with those it held before;
 * the resulting edges go to on_press and on_release. Ids are built from the device hash, so a
 * record's identity has to stay fixed once it has produced an edge. add_device must come before
 * input for a device counts, and remove_device releases what the device still held.
 */
#include "platform/hotkey/hid_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace quillsong::hotkey {

namespace {

constexpr std::uint16_t generic_desktop = 1;
constexpr std::uint16_t button_page = 9;
constexpr std::uint16_t consumer_page = 12;
// HID leaves the pages from here up to 0xFFFF to vendors, which is also the largest 16-bit value,
// so a test against the lower bound is enough.
constexpr std::uint16_t first_vendor_page = 0xFF00;
constexpr std::uint16_t hat_switch = 0x39;

bool is_vendor_page(std::uint16_t page) {
    return page >= first_vendor_page;
}

bool is_vendor_control(const HidControl &control) {
    const auto *hid = std::get_if<hid_control::Hid>(&control);
    return hid && is_vendor_page(hid->usage_page);
}

// Gamepad buttons by their number on the button page; 7 and 8 (and 17 on) are not among them.
std::optional<GamepadButton> gamepad_button(std::uint16_t number) {
    switch (number) {
    case 1:
        return GamepadButton::South;
    case 2:
        return GamepadButton::East;
    case 3:
        return GamepadButton::West;
    case 4:
        return GamepadButton::North;
    case 5:
        return GamepadButton::LeftShoulder;
    case 6:
        return GamepadButton::RightShoulder;
    case 9:
        return GamepadButton::Back;
    case 10:
        return GamepadButton::Start;
    case 11:
        return GamepadButton::LeftThumb;
    case 12:
        return GamepadButton::RightThumb;
    case 13:
        return GamepadButton::DpadUp;
    case 14:
        return GamepadButton::DpadDown;
    case 15:
        return GamepadButton::DpadLeft;
    case 16:
        return GamepadButton::DpadRight;
    default:
        return std::nullopt;
    }
}

// Returns the full set of controls this one element holds down at this value, not what changed. An
// empty result means that nothing is held, which update_held_controls turns into releases of
// whatever the element held before.
std::vector<HidControl> controls_held(const DeviceRecord &record, const HidInput &input) {
    std::vector<HidControl> held;
    const auto pad = [](GamepadButton b) { return HidControl{hid_control::Gamepad{b}}; };
    if (input.usage_page == button_page) {
        if (input.value == 0 || record.device_class == DeviceClass::Keyboard ||
            record.device_class == DeviceClass::Mouse)
            return held;
        // A gamepad button without a name in the table falls through and is kept as a plain HID
        // button: number 7 becomes Hid{9, 7, cookie}.
        if (record.device_class == DeviceClass::Gamepad) {
            if (auto button = gamepad_button(input.usage)) {
                held.push_back(pad(*button));
                return held;
            }
        }
        held.push_back(hid_control::Hid{button_page, input.usage, input.cookie});
        return held;
    }
    if (input.usage_page == consumer_page) {
        if (record.device_class == DeviceClass::Mouse || input.value == 0)
            return held;
        // Array-style reports carry the usage as the value of an element of usage 0 or 1.
        std::uint16_t usage = input.usage;
        // Usage 1 with value 233 is read as usage 233, while value 1 is a plain "on" and keeps the
        // element's own usage. The upper bound keeps the cast from cutting off bits. The release
        // arrives as value 0 and needs no usage, because the stored set knows what was held.
        if (input.usage <= 1 && input.value > 1 && input.value < 65536)
            usage = static_cast<std::uint16_t>(input.value);
        held.push_back(hid_control::Consumer{usage});
        return held;
    }
    if (is_vendor_page(input.usage_page)) {
        if (input.value != 0)
            held.push_back(hid_control::Hid{input.usage_page, input.usage, input.cookie});
        return held;
    }
    if (input.usage_page != generic_desktop)
        return held;
    if (input.usage == hat_switch) {
        // Only hats with at least eight positions are read, as the steps below are eighths of a
        // turn. A value outside those eight counts as centred: with logical_min 0, a value of 8
        // holds nothing.
        if (input.logical_max - input.logical_min <= 6 || input.value < input.logical_min ||
            input.value > input.logical_min + 7)
            return held;
        const auto d = input.value - input.logical_min;
        // Positions run clockwise from up, and the odd ones are diagonals that hold two
        // directions. With logical_min 1, value 2 gives d = 1, which is up and right together;
        // moving on to value 3 gives d = 2, so up is released and right stays held without a new
        // press.
        if (d == 0 || d == 1 || d == 7)
            held.push_back(pad(GamepadButton::DpadUp));
        if (d >= 1 && d <= 3)
            held.push_back(pad(GamepadButton::DpadRight));
        if (d >= 3 && d <= 5)
            held.push_back(pad(GamepadButton::DpadDown));
        if (d >= 5 && d <= 7)
            held.push_back(pad(GamepadButton::DpadLeft));
        return held;
    }
    if (input.value == 0)
        return held;
    // Here right comes before left, the reverse of button numbers 15 and 16 in gamepad_button.
    switch (input.usage) {
    case 0x90:
        held.push_back(pad(GamepadButton::DpadUp));
        break;
    case 0x91:
        held.push_back(pad(GamepadButton::DpadDown));
        break;
    case 0x92:
        held.push_back(pad(GamepadButton::DpadRight));
        break;
    case 0x93:
        held.push_back(pad(GamepadButton::DpadLeft));
        break;
    default:
        break;
    }
    return held;
}

// Only buttons, consumer controls, vendor pages, the hat switch and the D-pad usages can be
// triggers; everything else (axes, keyboard keys, LEDs) is dropped before any work.
bool is_trigger_input(const HidInput &input) {
    if (input.usage_page == button_page || input.usage_page == consumer_page ||
        is_vendor_page(input.usage_page))
        return true;
    return input.usage_page == generic_desktop &&
           (input.usage == hat_switch || (input.usage >= 0x90 && input.usage <= 0x93));
}

std::uint16_t id_or_zero(std::optional<std::uint16_t> id) {
    return id.value_or(0);
}

} // namespace

// Each byte is mixed in before the multiplication, which wraps modulo 2^64. Reading the bytes as
// unsigned char keeps values above 127 from being sign-extended into the upper bits of the hash.
// Empty input returns the starting value.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

DeviceRecord make_device_record(const DeviceFacts &facts) {
    DeviceRecord record;
    // An id of 0 is treated as not reported, so it ends up neither in a selector nor as a distinct
    // value in the hash text, where a missing id is also written as 0000.
    const auto valid = [](std::optional<std::uint16_t> id) {
        return id && *id != 0 ? id : std::nullopt;
    };
    record.vendor_id = valid(facts.vendor_id);
    record.product_id = valid(facts.product_id);
    if (facts.serial)
        record.serial = normalize_device_string(*facts.serial);
    if (record.serial)
        record.stable_id = *record.serial;
    else if (!facts.fallback_ids.empty())
        record.stable_id = facts.fallback_ids.front();
    record.built_in = facts.built_in;
    record.vendor_primary_page = is_vendor_page(facts.primary_usage_page);
    record.device_class = facts.device_class;
    // For vendor 0x1234, no product id, stable id "A1" and usage 1:5 this gives
    // "evdev:1234:0000:A1:usage:0001:0005". The hash goes into trigger ids, so any change to this
    // text changes the ids of all devices.
    const auto id_text =
        fmt::format("{}:{:04x}:{:04x}:{}:usage:{:04x}:{:04x}", device_id_prefix,
                    id_or_zero(record.vendor_id), id_or_zero(record.product_id), record.stable_id,
                    facts.primary_usage_page, facts.primary_usage);
    record.device_hash = fnv1a64(id_text);
    return record;
}

std::vector<ControlEdge> update_held_controls(DeviceRecord &record, const HidInput &input) {
    auto now = controls_held(record, input);
    // The first input of an element creates an empty set here, so whatever it holds then counts as
    // newly pressed.
    auto &before = record.pressed[input.cookie];
    std::vector<ControlEdge> edges;
    // Releases are found from the stored set, not worked out from the new value, so a press is
    // undone as the same control even if the device's class has changed in between. A consumer
    // element going from 233 straight to 234 yields the release of 233, then the press of 234.
    for (const auto &control : before) {
        if (std::find(now.begin(), now.end(), control) == now.end())
            edges.push_back({control, false});
    }
    for (const auto &control : now) {
        if (std::find(before.begin(), before.end(), control) == before.end())
            edges.push_back({control, true});
    }
    before = std::move(now);
    return edges;
}

TriggerId hid_trigger_id(std::uint64_t device_hash, const HidControl &control) {
    if (const auto *pad = std::get_if<hid_control::Gamepad>(&control))
        return {TriggerSource::Gamepad, device_hash, static_cast<std::uint32_t>(pad->button) + 1};
    if (const auto *consumer = std::get_if<hid_control::Consumer>(&control))
        return {TriggerSource::ConsumerControl, device_hash, consumer->usage};
    // std::get throws if the control is none of the three kinds, so a new kind needs its own
    // branch above.
    const auto &hid = std::get<hid_control::Hid>(control);
    // Page and usage fill the upper and lower 16 bits, and the element's number is mixed in so
    // that two elements with the same usage on one device get different ids. Page 9, usage 0x11
    // and control 3 give 0x00090011 ^ 0x180 = 0x00090191.
    const std::uint32_t usage = (std::uint32_t{hid.usage_page} << 16) | hid.usage;
    return {TriggerSource::Hid, device_hash, usage ^ std::rotl(hid.control, 7)};
}

DeviceSelector capture_selector(const DeviceRecord &record) {
    DeviceSelector selector;
    selector.vendor_id = record.vendor_id;
    selector.product_id = record.product_id;
    selector.serial = record.serial;
    if (!record.vendor_id && !record.product_id && !record.serial)
        selector.stable_id = record.stable_id;
    return selector;
}

Trigger capture_trigger(const DeviceRecord &record, const HidControl &control) {
    auto selector = capture_selector(record);
    if (const auto *pad = std::get_if<hid_control::Gamepad>(&control))
        return Trigger::GamepadButton{std::move(selector), pad->button};
    if (const auto *consumer = std::get_if<hid_control::Consumer>(&control))
        return Trigger::ConsumerControl{std::move(selector), consumer->usage};
    const auto &hid = std::get<hid_control::Hid>(control);
    return Trigger::HidButton{std::move(selector), hid.usage_page, hid.usage, hid.control};
}

HidCore::HidCore(ListenerContext context, TriggerEventSender sender)
    : m_bindings(context.bindings), m_tracker(std::move(context), std::move(sender)) {}

void HidCore::add_device(std::uint64_t device, DeviceRecord record) {
    m_devices.try_emplace(device, std::move(record));
}

void HidCore::replace_device(std::uint64_t device, DeviceRecord record) {
    const auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    // Taking the whole record here would also lose the active flag and the held sets, and with
    // them the releases still to come.
    if (it->second.active)
        it->second.device_class = record.device_class;
    else
        it->second = std::move(record);
}

const DeviceRecord *HidCore::record(std::uint64_t device) const {
    const auto it = m_devices.find(device);
    return it == m_devices.end() ? nullptr : &it->second;
}

void HidCore::on_input(std::uint64_t device, const HidInput &input) {
    if (!is_trigger_input(input))
        return;
    const auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    DeviceRecord &record = it->second;
    // Vendor-page input counts only from external devices whose primary page is itself a vendor
    // page.
    if (is_vendor_page(input.usage_page) && (record.built_in || !record.vendor_primary_page))
        return;
    // Reports that repeat the same state end here, as they yield no edges.
    const auto edges = update_held_controls(record, input);
    if (edges.empty())
        return;
    // The first edge marks the device as active, which freezes its identity in replace_device and
    // makes remove_device announce its departure.
    if (!record.active) {
        record.active = true;
        m_tracker.emit(diagnostic::HidDeviceState{diagnostic::DeviceState::Active,
                                                  record.device_hash, id_or_zero(record.vendor_id),
                                                  id_or_zero(record.product_id)});
    }
    for (const auto &edge : edges) {
        if (edge.pressed)
            on_press(record, edge.control);
        else
            on_release(record, edge.control);
    }
}

void HidCore::on_release(const DeviceRecord &record, const HidControl &control) {
    const TriggerId id = hid_trigger_id(record.device_hash, control);
    m_tracker.note_up(id);
    // The release of a press that answered a capture ends here and sends no event.
    if (m_tracker.take_captured(id))
        return;
    (void)m_tracker.release_held(id);
}

void HidCore::on_press(const DeviceRecord &record, const HidControl &control) {
    const TriggerId id = hid_trigger_id(record.device_hash, control);
    if (!m_tracker.note_down(id))
        return;
    CaptureShared &capture = *m_tracker.context().capture;
    if (capture.is_capturing()) {
        const auto vendor = id_or_zero(record.vendor_id);
        const auto product = id_or_zero(record.product_id);
        // The press is used up here without being matched, so a vendor control that is already
        // bound doesn't fire while a capture is open.
        if (is_vendor_control(control)) {
            m_tracker.emit(diagnostic::VendorPageNotOffered{control, vendor, product});
            return;
        }
        m_tracker.emit(diagnostic::NativeOffer{control, vendor, product});
        // If the capture no longer takes the answer, the press goes on to matching like any other.
        if (capture.answer(serialized_capture_code(capture_trigger(record, control)))) {
            m_tracker.note_captured(id);
            return;
        }
    }
    if (!m_tracker.ready())
        return;
    m_bindings.refresh();
    const auto action = m_bindings.find([&](const std::vector<Trigger> &list) {
        return hid_triggers_match(list, record, control);
    });
    if (action)
        (void)m_tracker.deliver(id, *action);
}

void HidCore::remove_device(std::uint64_t device) {
    const auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    // Moved out before the erase, because the hash and ids are needed below, after the table entry
    // is gone.
    const DeviceRecord record = std::move(it->second);
    m_devices.erase(it);
    if (!record.active)
        return;
    // Ids from tap_trigger_id carry device 0; the source tests keep them out whatever this
    // device's hash is.
    m_tracker.release_all([&](const TriggerId &id) {
        return id.device == record.device_hash && id.source != TriggerSource::Keyboard &&
               id.source != TriggerSource::Mouse;
    });
    (void)m_tracker.send_critical(TriggerEvent::device_disconnected(record.device_hash));
    m_tracker.emit(diagnostic::HidDeviceState{diagnostic::DeviceState::Disconnected,
                                              record.device_hash, id_or_zero(record.vendor_id),
                                              id_or_zero(record.product_id)});
}

} // namespace quillsong::hotkey
