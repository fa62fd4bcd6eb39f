#include "platform/linux/evdev/evdev_listener.h"

#include "core/log.h"
#include "core/sys.h"
#include "platform/linux/evdev/udev_node_source.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quillsong::evdev {

namespace {

constexpr std::string_view log_target = "quillsong_platform::evdev";

// How much a class says of a device with several nodes: a mouse's "Consumer Control" node does not
// make it a device of no class, a keyboard's pointer node does not make it a mouse.
int class_weight(hotkey::DeviceClass device_class) {
    switch (device_class) {
    case hotkey::DeviceClass::Gamepad:
        return 3;
    case hotkey::DeviceClass::Keyboard:
        return 2;
    case hotkey::DeviceClass::Mouse:
        return 1;
    case hotkey::DeviceClass::Other:
        return 0;
    }
    return 0;
}

} // namespace

EvdevListener::EvdevListener(EvdevLocations locations, hotkey::ListenerContext context,
                             TriggerEventSender sender)
    : m_open_reader(locations.open_reader ? std::move(locations.open_reader) : open_libevdev),
      m_core(std::move(context), std::move(sender)) {}

EvdevListener::~EvdevListener() {
    // The nodes' descriptors close with them, before the epoll set.
    m_nodes.clear();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

Result<std::unique_ptr<EvdevListener>, std::string>
EvdevListener::open(const EvdevLocations &locations, hotkey::ListenerContext context,
                    TriggerEventSender sender) {
    std::unique_ptr<EvdevListener> listener(
        new EvdevListener(locations, std::move(context), std::move(sender)));
    auto source = locations.open_source ? locations.open_source() : UdevNodeSource::open();
    if (!source)
        return fail(std::move(source.error()));
    listener->m_source = std::move(*source);
    listener->m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (listener->m_epoll < 0)
        return fail(fmt::format("cannot watch for input devices: {}", std::strerror(errno)));
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.ptr = nullptr;
    if (::epoll_ctl(listener->m_epoll, EPOLL_CTL_ADD, listener->m_source->fd(), &watch) < 0)
        return fail(fmt::format("cannot watch for input devices: {}", std::strerror(errno)));

    // Nothing readable now (no "input" group), yet a device the desktop hands to the user, a
    // game controller say, may be plugged in later: say why and keep watching.
    if (listener->add_present())
        listener->m_unreadable = "no permission to read the input devices (reading them needs "
                                 "membership of the \"input\" group)";
    return listener;
}

bool EvdevListener::add_present() {
    std::size_t refused = 0, opened = 0;
    for (const auto &record : m_source->present()) {
        if (!record.ready)
            continue; // its add comes once it is set up
        switch (add_node(record)) {
        case NodeOpen::Opened:
            ++opened;
            break;
        case NodeOpen::Refused:
            ++refused;
            break;
        case NodeOpen::Unusable:
            break; // gone, or no input device: nothing of permissions
        }
    }
    return refused > 0 && opened == 0;
}

EvdevListener::NodeOpen EvdevListener::add_node(const NodeRecord &record) {
    const std::string &name = record.name;
    if (m_nodes.contains(name))
        return NodeOpen::Opened;
    const std::string &path = record.devnode;
    auto fd = sys::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        const int error = fd.error().os_error();
        log::debug(log_target, "cannot open {}: {}", path, fd.error().display());
        return error == EACCES || error == EPERM ? NodeOpen::Refused : NodeOpen::Unusable;
    }
    auto reader = m_open_reader(fd->get());
    if (!reader) {
        log::debug(log_target, "{} is no input device libevdev can read", path);
        return NodeOpen::Unusable;
    }
    const std::string &parent = record.physical;
    const std::string group = parent.empty() ? path : parent;
    hotkey::DeviceFacts facts = std::move(reader->facts);
    if (!parent.empty())
        facts.fallback_ids.push_back("evdev-sysfs:" + parent);
    facts.fallback_ids.push_back("evdev-node:" + path);
    auto [known, new_device] =
        m_devices.try_emplace(group, Device{m_next_device, facts.device_class});
    if (new_device) {
        ++m_next_device;
        m_core.add_device(known->second.id, hotkey::make_device_record(facts));
    } else if (class_weight(facts.device_class) > class_weight(known->second.device_class)) {
        // A device is its strongest node, whichever opened first: its class, and the usage its
        // triggers' identity is made from, so a binding survives a replug in another order.
        known->second.device_class = facts.device_class;
        m_core.replace_device(known->second.id, hotkey::make_device_record(facts));
    }
    auto &node = m_nodes[name];
    node.fd = std::move(*fd);
    node.device = known->second.id;
    node.next = std::move(reader->next);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &node;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, node.fd.get(), &event) < 0) {
        remove_node(name);
        return NodeOpen::Unusable;
    }
    log::debug(log_target, "watching {}", path);
    return NodeOpen::Opened;
}

void EvdevListener::remove_node(const std::string &name) {
    const auto it = m_nodes.find(name);
    if (it == m_nodes.end())
        return;
    const std::uint64_t device = it->second.device;
    (void)::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
    m_nodes.erase(it);
    for (const auto &[other, node] : m_nodes) {
        if (node.device == device)
            return; // another node of the same device is still there
    }
    std::erase_if(m_devices, [&](const auto &entry) { return entry.second.id == device; });
    m_core.remove_device(device);
}

void EvdevListener::read_node_changes() {
    for (const auto &record : m_source->changes()) {
        switch (record.change) {
        case NodeRecord::Change::Removed:
            remove_node(record.name);
            break;
        case NodeRecord::Change::Added:
            (void)add_node(record); // a node it cannot open now may come again as a change
            break;
        case NodeRecord::Change::Lost:
            // An added node may be among the lost: list them again (known ones stay as they
            // are). A removed one is dropped when its node fails to read.
            (void)add_present();
            break;
        }
    }
}

void EvdevListener::dispatch() {
    std::array<epoll_event, 16> events;
    for (;;) {
        const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 0);
        if (n <= 0)
            return;
        // Nodes leave the table only after the whole batch, so no pointer in it dangles.
        std::vector<std::string> gone;
        bool nodes_changed = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                nodes_changed = true;
                continue;
            }
            auto *node = static_cast<Node *>(events[i].data.ptr);
            const bool open =
                drain_events(node->next, node->decoder, [&](const hotkey::HidInput &input) {
                    m_core.on_input(node->device, input);
                });
            if (!open) {
                for (const auto &[name, candidate] : m_nodes)
                    if (&candidate == node)
                        gone.push_back(name);
            }
        }
        for (const auto &name : gone)
            remove_node(name);
        if (nodes_changed)
            read_node_changes();
        if (n < static_cast<int>(events.size()))
            return;
    }
}

} // namespace quillsong::evdev
