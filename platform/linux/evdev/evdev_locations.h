#pragma once

// Where the HID listener finds input devices. Apart from the listener's header, so that its users
// do not take in the kernel's input macros (KEY_A and the like).

#include "platform/hotkey/hid_listener.h"

#include <functional>
#include <optional>
#include <string>

struct input_event;

namespace quillsong::evdev {

// Reads one event of a node as libevdev_next_event does (see evdev_decoder.h).
using NextEvent = std::function<int(unsigned int flags, ::input_event &event)>;

// An opened node: how to read its events, and what it says of itself (ids, serial, physical
// path and the class its capabilities give).
struct NodeReader {
    NextEvent next;
    hotkey::DeviceFacts facts;
};

struct EvdevLocations {
    std::string devices = "/dev/input";
    // Where each node's device is described ("<class>/event3/device/device" leads to the
    // physical device); empty: every node is a device of its own.
    std::string sysfs_class = "/sys/class/input";
    // Makes the reader of an opened node, or nothing when the node is no input device. Unset:
    // libevdev. Tests read recorded streams from named pipes instead.
    std::function<std::optional<NodeReader>(int fd)> open_reader;
};

} // namespace quillsong::evdev
