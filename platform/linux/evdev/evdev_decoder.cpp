/*
 * Turns the raw events of one evdev node into HID input values and reads from the node who and
 * what it is. The listener gets a reader and the device facts from open_libevdev, then calls
 * drain_events whenever the node is readable; that pulls events through the reader, passes them to
 * the node's decoder and hands each resulting value to the sink. The decoder keeps state between
 * calls (pending scan code, learned usages, hat position), so a node needs the same decoder for
 * its whole life and its events in order.
 */
#include "platform/linux/evdev/evdev_decoder.h"

#include <libevdev/libevdev.h>

#include <array>
#include <cerrno>
#include <memory>

namespace quillsong::evdev {

namespace {

constexpr std::uint16_t button_page = 9;

struct PadButton {
    std::uint16_t code;
    std::uint16_t number; // on the button page
};

// Buttons of gamepads without scan codes, numbered as on a HID gamepad.
constexpr std::array<PadButton, 14> pad_buttons = {{
    {BTN_SOUTH, 1},
    {BTN_EAST, 2},
    {BTN_WEST, 3},
    {BTN_NORTH, 4},
    {BTN_TL, 5},
    {BTN_TR, 6},
    {BTN_SELECT, 9},
    {BTN_START, 10},
    {BTN_THUMBL, 11},
    {BTN_THUMBR, 12},
    {BTN_DPAD_UP, 13},
    {BTN_DPAD_DOWN, 14},
    {BTN_DPAD_LEFT, 15},
    {BTN_DPAD_RIGHT, 16},
}};

// Hat positions clockwise from up, indexed by (y + 1) * 3 + (x + 1); 8 is centred.
constexpr std::array<std::int64_t, 9> hat_values = {7, 0, 1, 6, 8, 2, 5, 4, 3};

} // namespace

std::vector<hotkey::HidInput> EvdevDecoder::feed(const input_event &event) {
    std::vector<hotkey::HidInput> out;
    switch (event.type) {
    case EV_MSC:
        if (event.code == MSC_SCAN)
            m_scan = static_cast<std::uint32_t>(event.value);
        break;
    case EV_KEY: {
        // The scan code is taken out even when the event is an auto-repeat, so it can never be
        // applied to a later key.
        const auto scan = std::exchange(m_scan, std::nullopt);
        if (event.value == 2)
            break; // auto-repeat of a control already down
        const std::int64_t value = event.value != 0 ? 1 : 0;
        // A scan of 0x90001 gives page 9, usage 1.
        if (scan)
            m_usages[event.code] = {static_cast<std::uint16_t>(*scan >> 16),
                                    static_cast<std::uint16_t>(*scan & 0xffff)};
        // A scanned usage wins over the pad table, which serves only codes never scanned on this
        // node.
        if (const auto known = m_usages.find(event.code); known != m_usages.end()) {
            out.push_back({known->second.first, known->second.second, event.code, value, 0, 1});
            break;
        }
        // A code in neither place, such as BTN_TL2 on a pad without scan codes, yields nothing.
        for (const auto &button : pad_buttons) {
            if (button.code == event.code) {
                out.push_back({button_page, button.number, event.code, value, 0, 1});
                break;
            }
        }
        break;
    }
    case EV_ABS:
        if (event.code == ABS_HAT0X || event.code == ABS_HAT0Y) {
            // Reducing the value to its sign keeps the index into hat_values within 0 to 8.
            const int v = event.value < 0 ? -1 : (event.value > 0 ? 1 : 0);
            (event.code == ABS_HAT0X ? m_hat_x : m_hat_y) = v;
            m_hat_changed = true;
        }
        break;
    case EV_SYN:
        m_scan.reset();
        // Waiting for the end of the report lets a diagonal, which moves both axes, come out as
        // one value. Up is x 0, y -1: index 1, value 0. Right is x 1, y 0: index 5, value 2.
        if (event.code == SYN_REPORT && m_hat_changed) {
            m_hat_changed = false;
            const auto value =
                hat_values[static_cast<std::size_t>((m_hat_y + 1) * 3 + m_hat_x + 1)];
            out.push_back({1, 0x39, ABS_HAT0X, value, 0, 7});
        }
        break;
    default:
        break;
    }
    return out;
}

namespace {

// Identity and class of a node as libevdev read them when it took the node.
hotkey::DeviceFacts libevdev_facts(const libevdev *device) {
    hotkey::DeviceFacts facts;
    // An id of zero or one too wide for 16 bits is left unset.
    if (const int vendor = libevdev_get_id_vendor(device); vendor > 0 && vendor <= 0xffff)
        facts.vendor_id = static_cast<std::uint16_t>(vendor);
    if (const int product = libevdev_get_id_product(device); product > 0 && product <= 0xffff)
        facts.product_id = static_cast<std::uint16_t>(product);
    // Keyboards and pads wired into the machine itself.
    const int bus = libevdev_get_id_bustype(device);
    facts.built_in = bus == BUS_I8042 || bus == BUS_HOST || bus == BUS_I2C || bus == BUS_SPI;
    if (const char *uniq = libevdev_get_uniq(device))
        facts.serial = std::string(uniq);
    if (const char *phys = libevdev_get_phys(device))
        if (auto cleaned = hotkey::normalize_device_string(phys))
            facts.fallback_ids.push_back("evdev-phys:" + *cleaned);
    const auto has = [&](unsigned type, unsigned code) {
        return libevdev_has_event_code(device, type, code) == 1;
    };
    // The order decides for nodes with mixed abilities: one with both pad buttons and KEY_A is a
    // gamepad, and a keyboard with a pointer stays a keyboard. A node matching none keeps the
    // default class.
    if (has(EV_KEY, BTN_GAMEPAD) || has(EV_KEY, BTN_JOYSTICK)) {
        facts.device_class = hotkey::DeviceClass::Gamepad;
        facts.primary_usage_page = 1;
        facts.primary_usage = 5;
    } else if (has(EV_KEY, KEY_A)) {
        facts.device_class = hotkey::DeviceClass::Keyboard;
        facts.primary_usage_page = 1;
        facts.primary_usage = 6;
    } else if (has(EV_KEY, BTN_LEFT) && has(EV_REL, REL_X)) {
        facts.device_class = hotkey::DeviceClass::Mouse;
        facts.primary_usage_page = 1;
        facts.primary_usage = 2;
    }
    return facts;
}

} // namespace

std::optional<NodeReader> open_libevdev(int fd) {
    libevdev *raw = nullptr;
    if (libevdev_new_from_fd(fd, &raw) < 0)
        return std::nullopt;
    // Shared because a std::function must be copyable; the last copy of the reader frees the
    // handle. Freeing it does not close fd, which stays the caller's and must remain open while
    // the reader is used.
    std::shared_ptr<libevdev> device(raw, libevdev_free);
    auto facts = libevdev_facts(device.get());
    return NodeReader{[device](unsigned int flags, input_event &event) {
                          return libevdev_next_event(device.get(), flags, &event);
                      },
                      std::move(facts)};
}

// Learned usages and hat axes are kept, since the resynchronisation sends only what differs and
// relies on them for the rest.
void EvdevDecoder::dropped() {
    m_scan.reset();
}

// Returns true only once normal reading reports -EAGAIN, so the descriptor must be non-blocking or
// the loop would stall the listener's thread.
bool drain_events(const NextEvent &next, EvdevDecoder &decoder,
                  const std::function<void(const hotkey::HidInput &)> &sink) {
    unsigned int flags = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
        input_event event{};
        const int status = next(flags, event);
        if (status == -EAGAIN) {
            if (flags == LIBEVDEV_READ_FLAG_NORMAL)
                return true;
            // The difference is delivered; what follows is read as usual.
            flags = LIBEVDEV_READ_FLAG_NORMAL;
            continue;
        }
        if (status == -EINTR)
            continue;
        if (status < 0)
            return false;
        // In sync mode this same status marks an ordinary event of the difference, which must
        // reach the decoder; hence the check of flags. The SYN_DROPPED event itself is not fed.
        if (status == LIBEVDEV_READ_STATUS_SYNC && flags == LIBEVDEV_READ_FLAG_NORMAL) {
            // The kernel dropped events: libevdev now delivers the difference between the state
            // last read and the device's, a lost release among it.
            decoder.dropped();
            flags = LIBEVDEV_READ_FLAG_SYNC;
            continue;
        }
        for (const auto &value : decoder.feed(event))
            sink(value);
    }
}

} // namespace quillsong::evdev
