#pragma once

// Turns the input events of one evdev node into HID input values:
// - a key or button event takes its HID usage from the EV_MSC/MSC_SCAN event the kernel sends just
//   before it (page << 16 | usage); the element is the event code;
// - gamepads whose driver sends no scan codes have their buttons mapped to the button page by
//   their evdev codes;
// - a hat (ABS_HAT0X and ABS_HAT0Y, each -1 to 1) becomes one hat switch value 0 to 7 (8 when
//   centred), reported at the end of each report;
// - auto-repeat (value 2) and everything else is dropped.
//
// Thread contract: one decoder per node, used by one thread.

#include "platform/hotkey/hid_listener.h"

#include <linux/input.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillsong::evdev {

class EvdevDecoder {
public:
    // The HID values one event completes (often none).
    std::vector<hotkey::HidInput> feed(const input_event &event);

private:
    std::optional<std::uint32_t> m_scan;
    int m_hat_x = 0;
    int m_hat_y = 0;
    bool m_hat_changed = false;
};

// Reads every whole event available on a non-blocking descriptor into the decoder and hands each
// HID value to sink. Partial events are kept in `pending` for the next call. Returns false when
// the descriptor is gone (the device was unplugged, or the end of a recording).
template <class Sink>
bool read_events(int fd, EvdevDecoder &decoder, std::vector<unsigned char> &pending, Sink &&sink);

// The event reader itself, not a template: reads what is available into `pending`; false at end
// of file or on an error other than "try again".
bool read_available(int fd, std::vector<unsigned char> &pending);

template <class Sink>
bool read_events(int fd, EvdevDecoder &decoder, std::vector<unsigned char> &pending, Sink &&sink) {
    const bool open = read_available(fd, pending);
    std::size_t offset = 0;
    while (pending.size() - offset >= sizeof(input_event)) {
        input_event event;
        std::copy_n(pending.data() + offset, sizeof(event),
                    reinterpret_cast<unsigned char *>(&event));
        offset += sizeof(event);
        for (const auto &value : decoder.feed(event))
            sink(value);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return open;
}

} // namespace quillsong::evdev
