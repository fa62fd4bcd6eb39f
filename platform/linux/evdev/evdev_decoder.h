#pragma once

// Turns the input events of one evdev node into HID input values:
// - a key or button event takes its HID usage from the EV_MSC/MSC_SCAN event the kernel sends just
//   before it (page << 16 | usage); the element is the event code. A key event without a scan code
//   (as the resynchronisation after dropped events delivers a press or a release) takes the usage
//   last scanned for its code on this node;
// - gamepads whose driver sends no scan codes have their buttons mapped to the button page by
//   their evdev codes;
// - a hat (ABS_HAT0X and ABS_HAT0Y, each -1 to 1) becomes one hat switch value 0 to 7 (8 when
//   centred), reported at the end of each report;
// - auto-repeat (value 2) and everything else is dropped.
//
// Events come from libevdev, which reads the node and, when the kernel dropped events
// (SYN_DROPPED), delivers the difference between the state last seen and the device's state, so
// a release lost in the drop still arrives.
//
// Thread contract: one decoder per node, used by one thread.

#include "platform/hotkey/hid_listener.h"
#include "platform/linux/evdev/evdev_locations.h"

#include <linux/input.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quillsong::evdev {

class EvdevDecoder {
public:
    // The HID values one event completes (often none).
    std::vector<hotkey::HidInput> feed(const input_event &event);
    // Events were dropped: the report under way is incomplete and is forgotten.
    void dropped();

private:
    std::optional<std::uint32_t> m_scan;
    // The usage (page, usage) last scanned for each event code, kept after the release: a press
    // the resynchronisation delivers has no scan code of its own.
    std::map<std::uint16_t, std::pair<std::uint16_t, std::uint16_t>> m_usages;
    int m_hat_x = 0;
    int m_hat_y = 0;
    bool m_hat_changed = false;
};

// A NextEvent (evdev_locations.h) reads one event as libevdev_next_event does: flags is
// LIBEVDEV_READ_FLAG_NORMAL or LIBEVDEV_READ_FLAG_SYNC; the result is
// LIBEVDEV_READ_STATUS_SUCCESS, LIBEVDEV_READ_STATUS_SYNC (a SYN_DROPPED in normal mode, an event
// of the difference in sync mode), -EAGAIN when nothing is left, or another negative errno. It is
// the seam under the listener: tests feed it recorded streams.

// The reader of a node through libevdev, with the node's facts as libevdev holds them, or
// nothing when libevdev cannot take the node.
std::optional<NodeReader> open_libevdev(int fd);

// Hands every event available to the decoder and each HID value to sink, and after a
// SYN_DROPPED the events of the difference libevdev computed. False when the node is gone (the
// device was unplugged, or a recording ended).
bool drain_events(const NextEvent &next, EvdevDecoder &decoder,
                  const std::function<void(const hotkey::HidInput &)> &sink);

} // namespace quillsong::evdev
