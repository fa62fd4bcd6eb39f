#pragma once

// The HID listener on Linux: every evdev node under the input directory, opened read-only and
// without an exclusive grab (the listener only watches; the desktop keeps every device), read
// through libevdev (which resynchronises after dropped events), and watched for nodes that come
// and go. The nodes of one physical device (a keyboard's "Consumer
// Control" and "System Control" nodes, say) share one device record, found through their common
// parent in sysfs, so unplugging it releases its held controls and reports it gone once.
//
// Reading the nodes needs the "input" group or root, except for the devices the desktop hands to
// the user (game controllers, usually). When no node can be read, unreadable() says why; the
// listener still watches for nodes it can read, and the input listener carries on with keys and
// mouse buttons.
//
// Thread contract: used by the listener thread only; fd() is one descriptor (an epoll set of the
// nodes and the directory watch) to poll, and dispatch() never blocks.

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
    NodeOpen add_node(const std::string &name);
    void remove_node(const std::string &name);
    void read_directory_changes();

    std::string m_directory;
    std::string m_sysfs_class;
    std::function<std::optional<NodeReader>(int fd)> m_open_reader;
    hotkey::HidCore m_core;
    int m_epoll = -1;
    int m_inotify = -1;
    std::map<std::string, Node> m_nodes;                // by node name ("event3")
    std::map<std::string, std::uint64_t> m_device_keys; // by physical device (sysfs parent)
    std::uint64_t m_next_device = 1;
    std::optional<std::string> m_unreadable;
};

} // namespace quillsong::evdev
