#pragma once

// The HID listener on Linux: every evdev node of the input subsystem, opened read-only and
// without an exclusive grab (the listener only watches; the desktop keeps every device), read
// through libevdev (which resynchronises after dropped events), and found through udev, which
// reports nodes that come and go. The nodes of one physical device (a keyboard's "Consumer
// Control" and "System Control" nodes, say) share one device record, found through their common
// parent device, so unplugging it releases its held controls and reports it gone once. The
// device is described by its strongest node (by class), whichever node opened first: a mouse
// whose "Consumer Control" node opened first is still a mouse, and its triggers' identity is
// the same in any order.
//
// Reading the nodes needs the "input" group or root, except for the devices the desktop hands to
// the user (game controllers, usually). When no node can be read, unreadable() says why; the
// listener still watches for nodes it can read, and the input listener carries on with keys and
// mouse buttons.
//
// Thread contract: used by the listener thread only; fd() is one descriptor (an epoll set of the
// nodes and the node source) to poll, and dispatch() never blocks.

#include "core/sys.h"
#include "platform/hotkey/hid_listener.h"
#include "platform/linux/evdev/evdev_decoder.h"
#include "platform/linux/evdev/evdev_locations.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong::evdev {

class EvdevListener {
public:
    static Result<std::unique_ptr<EvdevListener>, std::string> open(const EvdevLocations &locations,
                                                                    hotkey::ListenerContext context,
                                                                    TriggerEventSender sender);
    ~EvdevListener();
    EvdevListener(const EvdevListener &) = delete;
    EvdevListener &operator=(const EvdevListener &) = delete;

    int fd() const { return m_epoll; }
    void dispatch();
    // Why no node could be read when the listener opened (every one there was refused), or
    // nothing. The listener watches for new nodes all the same.
    const std::optional<std::string> &unreadable() const { return m_unreadable; }

private:
    struct Node {
        sys::Fd fd;
        std::uint64_t device = 0;
        NextEvent next;
        EvdevDecoder decoder;
    };

    EvdevListener(EvdevLocations locations, hotkey::ListenerContext context,
                  TriggerEventSender sender);
    // How opening a node went: Refused is a permission the user lacks, Unusable a node that is
    // gone or no input device.
    enum class NodeOpen { Opened, Refused, Unusable };
    NodeOpen add_node(const NodeRecord &record);
    // Opens the nodes the source lists now (those set up); true when some were refused and none
    // opened.
    bool add_present();
    void remove_node(const std::string &name);
    void read_node_changes();

    // A physical device: its key in the core, and the strongest class of its nodes so far.
    struct Device {
        std::uint64_t id = 0;
        hotkey::DeviceClass device_class = hotkey::DeviceClass::Other;
    };

    std::function<std::optional<NodeReader>(int fd)> m_open_reader;
    hotkey::HidCore m_core;
    std::unique_ptr<NodeSource> m_source;
    int m_epoll = -1;
    std::map<std::string, Node> m_nodes;     // by node name ("event3")
    std::map<std::string, Device> m_devices; // by physical device (or the node's path)
    std::uint64_t m_next_device = 1;
    std::optional<std::string> m_unreadable;
};

} // namespace quillsong::evdev
