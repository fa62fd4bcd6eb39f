#pragma once

// The HID listener's decisions, free of any platform type: a table of known devices, the press
// and release edges of the controls each input value holds down, and for every edge what the
// keyboard tap does for keys: answer an open capture, or match the control against talk, send
// and teach and send its event on the trigger bus. A platform backend (evdev on Linux) reports
// devices, their input values and their removal.
//
// Thread contract: one HidCore per listener run, used on the listener thread only.

#include "platform/hotkey/listener_core.h"
#include "platform/hotkey/trigger_match.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong::hotkey {

enum class DeviceClass { Gamepad, Keyboard, Mouse, Other };

// One input value of one element: usage page and usage, the element's identity on its device
// (the cookie), the value and the element's logical range.
struct HidInput {
    std::uint16_t usage_page;
    std::uint16_t usage;
    std::uint32_t cookie;
    std::int64_t value;
    std::int64_t logical_min = 0;
    std::int64_t logical_max = 1;
};

// What a backend knows of a device before it becomes a record.
struct DeviceFacts {
    std::optional<std::uint16_t> vendor_id; // only 1 to 65535 count
    std::optional<std::uint16_t> product_id;
    std::optional<std::string> serial; // as reported; cleaned here
    // Identities that tell devices apart when they report no serial, best first, each with its
    // prefix ("evdev-phys:usb-0000:00:14.0-2/input0").
    std::vector<std::string> fallback_ids;
    bool built_in = false;
    std::uint16_t primary_usage_page = 0;
    std::uint16_t primary_usage = 0;
    DeviceClass device_class = DeviceClass::Other;
};

struct DeviceRecord : DeviceIdentity {
    std::uint64_t device_hash = 0;
    bool built_in = false;
    bool vendor_primary_page = false;
    bool active = false;
    DeviceClass device_class = DeviceClass::Other;
    // For each element (by cookie) the controls it holds down.
    std::map<std::uint32_t, std::vector<HidControl>> pressed;
};

// Prefix of the device-id text hashed into a device's fingerprint.
inline constexpr std::string_view device_id_prefix = "evdev";

// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::string_view bytes);

// The record of a device: the serial cleaned, the stable id (the serial, else the first fallback
// id), and the hash of "evdev:VVVV:PPPP:<stable id>:usage:PPPP:UUUU".
DeviceRecord make_device_record(const DeviceFacts &facts);

struct ControlEdge {
    HidControl control;
    bool pressed;
    bool operator==(const ControlEdge &) const = default;
};

// The edges one input value causes on its element: releases of controls that left the element's
// set, then presses of those that entered it. The set is replaced.
std::vector<ControlEdge> update_held_controls(DeviceRecord &record, const HidInput &input);

TriggerId hid_trigger_id(std::uint64_t device_hash, const HidControl &control);

// The selector a captured control is bound with: vendor and product ids and serial when the
// device reports them, the stable id only when it reports none of them.
DeviceSelector capture_selector(const DeviceRecord &record);

// The trigger that binds this control of that device.
Trigger capture_trigger(const DeviceRecord &record, const HidControl &control);

class HidCore {
public:
    HidCore(ListenerContext context, TriggerEventSender sender);

    // A device appeared; `device` is the backend's key for it. A known key is left alone.
    void add_device(std::uint64_t device, DeviceRecord record);
    // A later node tells the device better (a stronger class): it becomes the device's record,
    // identity included, while the device has produced no control edge, so no trigger changes
    // its id under a held control; after that only its class is taken. An unknown key is ignored.
    void replace_device(std::uint64_t device, DeviceRecord record);
    void on_input(std::uint64_t device, const HidInput &input);
    // The device went away: held talk controls are released, then DeviceDisconnected, when it
    // had produced a control edge.
    void remove_device(std::uint64_t device);

    const DeviceRecord *record(std::uint64_t device) const;

private:
    void on_press(const DeviceRecord &record, const HidControl &control);
    void on_release(const DeviceRecord &record, const HidControl &control);

    BindingsView m_bindings;
    ControlTracker m_tracker;
    std::map<std::uint64_t, DeviceRecord> m_devices;
};

} // namespace quillsong::hotkey
