#include "platform/linux/evdev/evdev_listener.h"

#include "core/log.h"
#include "core/sys.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quillsong::evdev {

namespace {

constexpr std::string_view log_target = "quillsong_platform::evdev";

bool is_event_node(std::string_view name) {
    return name.starts_with("event");
}

// The physical device behind a node: its parent device in sysfs (for a USB HID device the HID
// interface shared by all its nodes), or nothing.
std::string physical_parent(const std::string &sysfs_class, const std::string &name) {
    if (sysfs_class.empty())
        return {};
    const std::string link = sysfs_class + "/" + name + "/device/device";
    char resolved[PATH_MAX];
    if (::realpath(link.c_str(), resolved) == nullptr)
        return {};
    return resolved;
}

} // namespace

EvdevListener::EvdevListener(EvdevLocations locations, hotkey::ListenerContext context,
                             TriggerEventSender sender)
    : m_directory(std::move(locations.devices)), m_sysfs_class(std::move(locations.sysfs_class)),
      m_open_reader(locations.open_reader ? std::move(locations.open_reader) : open_libevdev),
      m_core(std::move(context), std::move(sender)) {}

EvdevListener::~EvdevListener() {
    if (m_inotify >= 0)
        ::close(m_inotify);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

Result<std::unique_ptr<EvdevListener>, std::string>
EvdevListener::open(const EvdevLocations &locations, hotkey::ListenerContext context,
                    TriggerEventSender sender) {
    const std::string &directory = locations.devices;
    std::unique_ptr<EvdevListener> listener(
        new EvdevListener(locations, std::move(context), std::move(sender)));
    listener->m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    listener->m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (listener->m_epoll < 0 || listener->m_inotify < 0)
        return fail(fmt::format("cannot watch for input devices: {}", std::strerror(errno)));
    if (::inotify_add_watch(listener->m_inotify, directory.c_str(),
                            IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO) < 0)
        return fail(fmt::format("cannot watch {}: {}", directory, std::strerror(errno)));
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.ptr = nullptr;
    if (::epoll_ctl(listener->m_epoll, EPOLL_CTL_ADD, listener->m_inotify, &watch) < 0)
        return fail(fmt::format("cannot watch for input devices: {}", std::strerror(errno)));

    DIR *dir = ::opendir(directory.c_str());
    if (!dir)
        return fail(fmt::format("cannot read {}: {}", directory, std::strerror(errno)));
    std::size_t refused = 0, opened = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!is_event_node(name))
            continue;
        switch (listener->add_node(name)) {
        case NodeOpen::Opened:
            ++opened;
            break;
        case NodeOpen::Refused:
            ++refused;
            break;
        case NodeOpen::Unusable:
            break;
        }
    }
    ::closedir(dir);
    // Nothing readable now (no "input" group), yet a device the desktop hands to the user, a
    // game controller say, may be plugged in later: say why and keep watching. A node that is
    // gone or no input device says nothing of permissions.
    if (refused > 0 && opened == 0)
        listener->m_unreadable = fmt::format("no permission to read the input devices in {} "
                                             "(reading them needs membership of the \"input\" "
                                             "group)",
                                             directory);
    return listener;
}

EvdevListener::NodeOpen EvdevListener::add_node(const std::string &name) {
    if (m_nodes.contains(name))
        return NodeOpen::Opened;
    const std::string path = m_directory + "/" + name;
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
    const std::string parent = physical_parent(m_sysfs_class, name);
    const std::string group = parent.empty() ? path : parent;
    auto [key_it, new_device] = m_device_keys.try_emplace(group, m_next_device);
    if (new_device) {
        ++m_next_device;
        hotkey::DeviceFacts facts = std::move(reader->facts);
        if (!parent.empty())
            facts.fallback_ids.push_back("evdev-sysfs:" + parent);
        facts.fallback_ids.push_back("evdev-node:" + path);
        m_core.add_device(key_it->second, hotkey::make_device_record(facts));
    }
    auto &node = m_nodes[name];
    node.fd = std::move(*fd);
    node.device = key_it->second;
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
    std::erase_if(m_device_keys, [&](const auto &entry) { return entry.second == device; });
    m_core.remove_device(device);
}

void EvdevListener::read_directory_changes() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        for (ssize_t offset = 0; offset < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len ? event->name : "";
            if (!is_event_node(name))
                continue;
            if (event->mask & IN_DELETE)
                remove_node(name);
            else
                (void)add_node(name); // may fail until the node's permissions are set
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
        bool directory_changed = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                directory_changed = true;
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
        if (directory_changed)
            read_directory_changes();
        if (n < static_cast<int>(events.size()))
            return;
    }
}

} // namespace quillsong::evdev
