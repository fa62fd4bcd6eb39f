#pragma once

// Where the HID listener finds input devices. Apart from the listener's header, so that its users
// do not take in the kernel's input macros (KEY_A and the like).

#include "core/result.h"
#include "platform/hotkey/hid_listener.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// One event node as the device manager describes it.
struct NodeRecord {
    // Lost: the source missed changes (a burst overflowed its buffer); a record of no node, after
    // which the nodes there now are listed again.
    enum class Change { Added, Removed, Lost };
    Change change = Change::Added;
    // The node's name ("event7") and the path to open it by.
    std::string name;
    std::string devnode;
    // The physical device all of its nodes share (for a USB HID device its HID interface, by its
    // sysfs path), or empty when it has none: the node is a device of its own.
    std::string physical;
    // The device manager has set the node up (its permissions among them). A listed node that is
    // not yet set up is opened when the manager reports it added, not before: its refusal now
    // says nothing of the user's groups.
    bool ready = true;
};

// Where the listener learns of event nodes: those there now, then those that come and go.
// Thread contract: the listener's thread only; nothing blocks.
class NodeSource {
public:
    virtual ~NodeSource() = default;
    // Readable while changes wait.
    virtual int fd() const = 0;
    virtual std::vector<NodeRecord> present() = 0;
    // The nodes that came or went since the last call, in order.
    virtual std::vector<NodeRecord> changes() = 0;
};

struct EvdevLocations {
    // Opens the source of nodes, or says why it cannot. Unset: udev. Tests feed records of their
    // own instead.
    std::function<Result<std::unique_ptr<NodeSource>, std::string>()> open_source;
    // Makes the reader of an opened node, or nothing when the node is no input device. Unset:
    // libevdev. Tests read recorded streams from named pipes instead.
    std::function<std::optional<NodeReader>(int fd)> open_reader;
};

} // namespace quillsong::evdev
