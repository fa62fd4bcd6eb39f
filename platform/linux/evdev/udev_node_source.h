#pragma once

// The event nodes of the input subsystem as udev knows them: those there now, and those it
// reports added or removed once its rules (permissions among them) have run. A node's physical
// device is the parent of its input device, shared by all the nodes of one device; a virtual
// device has none.
//
// Thread contract: one thread (the listener's); nothing blocks.

#include "platform/linux/evdev/evdev_locations.h"

#include <memory>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace quillsong::evdev {

class UdevNodeSource final : public NodeSource {
public:
    static Result<std::unique_ptr<NodeSource>, std::string> open();

    int fd() const override;
    std::vector<NodeRecord> present() override;
    std::vector<NodeRecord> changes() override;

private:
    struct UdevFree {
        void operator()(udev *handle) const;
    };
    struct MonitorFree {
        void operator()(udev_monitor *monitor) const;
    };

    UdevNodeSource() = default;

    std::unique_ptr<udev, UdevFree> m_udev;
    std::unique_ptr<udev_monitor, MonitorFree> m_monitor;
};

} // namespace quillsong::evdev
