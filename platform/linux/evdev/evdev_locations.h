#pragma once

// Where the HID listener finds input devices. Apart from the listener's header, so that its users
// do not take in the kernel's input macros (KEY_A and the like).

#include <string>

namespace quillsong::evdev {

struct EvdevLocations {
    std::string devices = "/dev/input";
    // Where each node's device is described ("<class>/event3/device/device" leads to the
    // physical device); empty: every node is a device of its own.
    std::string sysfs_class = "/sys/class/input";
};

} // namespace quillsong::evdev
