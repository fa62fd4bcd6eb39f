#include "platform/linux/evdev/udev_node_source.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

namespace quillsong::evdev {

namespace {

struct DeviceFree {
    void operator()(udev_device *device) const { udev_device_unref(device); }
};
using Device = std::unique_ptr<udev_device, DeviceFree>;

struct EnumerateFree {
    void operator()(udev_enumerate *enumerate) const { udev_enumerate_unref(enumerate); }
};

std::string text(const char *value) {
    return value ? std::string(value) : std::string();
}

// The physical device of an event node: the parent of its input device, when that parent is a
// device of some subsystem (a virtual input device's parent is none).
std::string physical_device(udev_device *node) {
    udev_device *input = udev_device_get_parent_with_subsystem_devtype(node, "input", nullptr);
    udev_device *parent = input ? udev_device_get_parent(input) : nullptr;
    if (!parent || !udev_device_get_subsystem(parent))
        return {};
    return text(udev_device_get_syspath(parent));
}

// Whether udev's daemon runs (its control socket is there). Without it no device is ever set up,
// and every node is taken as it is.
bool udev_runs() {
    return ::access("/run/udev/control", F_OK) == 0;
}

// The record of an event node, or nothing for the input subsystem's other devices.
std::optional<NodeRecord> record_of(udev_device *device, NodeRecord::Change change) {
    const std::string name = text(udev_device_get_sysname(device));
    const std::string devnode = text(udev_device_get_devnode(device));
    if (!name.starts_with("event") || devnode.empty())
        return std::nullopt;
    NodeRecord record{change, name, devnode,
                      change == NodeRecord::Change::Added ? physical_device(device) : ""};
    record.ready = udev_device_get_is_initialized(device) > 0 || !udev_runs();
    return record;
}

} // namespace

void UdevNodeSource::UdevFree::operator()(udev *handle) const {
    udev_unref(handle);
}

void UdevNodeSource::MonitorFree::operator()(udev_monitor *monitor) const {
    udev_monitor_unref(monitor);
}

Result<std::unique_ptr<NodeSource>, std::string> UdevNodeSource::open() {
    std::unique_ptr<UdevNodeSource> source(new UdevNodeSource());
    source->m_udev.reset(udev_new());
    if (!source->m_udev)
        return fail(fmt::format("cannot reach udev: {}", std::strerror(errno)));
    // The monitor is opened before the nodes are listed, so that none comes unseen in between.
    source->m_monitor.reset(udev_monitor_new_from_netlink(source->m_udev.get(), "udev"));
    if (!source->m_monitor)
        return fail(fmt::format("cannot watch udev for input devices: {}", std::strerror(errno)));
    if (const int r = udev_monitor_filter_add_match_subsystem_devtype(source->m_monitor.get(),
                                                                      "input", nullptr);
        r < 0)
        return fail(fmt::format("cannot watch udev for input devices: {}", std::strerror(-r)));
    if (const int r = udev_monitor_enable_receiving(source->m_monitor.get()); r < 0)
        return fail(fmt::format("cannot watch udev for input devices: {}", std::strerror(-r)));
    return std::unique_ptr<NodeSource>(std::move(source));
}

int UdevNodeSource::fd() const {
    return udev_monitor_get_fd(m_monitor.get());
}

std::vector<NodeRecord> UdevNodeSource::present() {
    std::vector<NodeRecord> records;
    std::unique_ptr<udev_enumerate, EnumerateFree> enumerate(udev_enumerate_new(m_udev.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "input") < 0 ||
        udev_enumerate_add_match_sysname(enumerate.get(), "event*") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return records;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        const Device device(
            udev_device_new_from_syspath(m_udev.get(), udev_list_entry_get_name(entry)));
        if (!device)
            continue; // gone since it was listed
        if (auto record = record_of(device.get(), NodeRecord::Change::Added))
            records.push_back(std::move(*record));
    }
    return records;
}

std::vector<NodeRecord> UdevNodeSource::changes() {
    std::vector<NodeRecord> records;
    // The monitor's socket does not block: nothing waiting ends the loop. A burst that overflowed
    // its buffer (ENOBUFS) lost events, which the listener makes up for by listing again.
    for (;;) {
        errno = 0;
        const Device device{udev_monitor_receive_device(m_monitor.get())};
        if (!device) {
            if (errno == ENOBUFS)
                records.push_back(NodeRecord{NodeRecord::Change::Lost, "", "", ""});
            break;
        }
        const std::string_view action =
            udev_device_get_action(device.get()) ? udev_device_get_action(device.get()) : "";
        // A change (its permissions set again, say) is another chance to open the node.
        const auto change =
            action == "remove" ? NodeRecord::Change::Removed : NodeRecord::Change::Added;
        if (auto record = record_of(device.get(), change))
            records.push_back(std::move(*record));
    }
    return records;
}

} // namespace quillsong::evdev
