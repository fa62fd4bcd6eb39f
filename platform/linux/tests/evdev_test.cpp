#include "platform/linux/evdev/evdev_listener.h"
#include "platform/linux/evdev/udev_node_source.h"

#include "core/sys.h"
#include "testing/simulated_input.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::evdev {
namespace {

using namespace std::chrono_literals;
using hotkey::HidInput;

input_event ev(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}
input_event syn() {
    return ev(EV_SYN, SYN_REPORT, 0);
}

bool operator==(const HidInput &a, const HidInput &b) {
    return a.usage_page == b.usage_page && a.usage == b.usage && a.cookie == b.cookie &&
           a.value == b.value && a.logical_min == b.logical_min && a.logical_max == b.logical_max;
}

void write_events(int fd, const std::vector<input_event> &events) {
    const auto *bytes = reinterpret_cast<const char *>(events.data());
    const auto size = events.size() * sizeof(input_event);
    ASSERT_EQ(::write(fd, bytes, size), static_cast<ssize_t>(size));
}

// A recording on a pipe, read as libevdev reads a node: one whole event per call, -EAGAIN when
// none is complete, -ENODEV once the writer closed it (as an unplugged device). A pipe answers no
// device queries, so libevdev itself cannot take it.
NextEvent pipe_reader(int fd) {
    auto pending = std::make_shared<std::vector<unsigned char>>();
    return [fd, pending](unsigned int, input_event &event) {
        for (;;) {
            if (pending->size() >= sizeof(input_event)) {
                std::memcpy(&event, pending->data(), sizeof(event));
                pending->erase(pending->begin(), pending->begin() + sizeof(event));
                return static_cast<int>(LIBEVDEV_READ_STATUS_SUCCESS);
            }
            unsigned char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0) {
                pending->insert(pending->end(), buffer, buffer + n);
                continue;
            }
            if (n == 0)
                return -ENODEV;
            return errno == EINTR ? -EINTR : -errno;
        }
    };
}

// Event nodes as the device manager describes them, fed by the test: those there when the
// listener opens, and those that come and go later, announced through a pipe the listener polls
// as it polls udev's monitor. Each node is a named pipe carrying a recorded stream, with the facts
// the test gives it (none: a device of no class).
struct NodeFeed {
    std::vector<NodeRecord> present;
    std::vector<NodeRecord> changes;
    std::map<std::string, hotkey::DeviceFacts> facts; // by node path
    std::array<int, 2> pipe{-1, -1};

    NodeFeed() { EXPECT_EQ(::pipe2(pipe.data(), O_NONBLOCK | O_CLOEXEC), 0); }
    ~NodeFeed() {
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    void announce(NodeRecord record) {
        changes.push_back(std::move(record));
        EXPECT_EQ(::write(pipe[1], "!", 1), 1);
    }
};

class FedNodeSource final : public NodeSource {
public:
    explicit FedNodeSource(std::shared_ptr<NodeFeed> feed) : m_feed(std::move(feed)) {}
    int fd() const override { return m_feed->pipe[0]; }
    std::vector<NodeRecord> present() override { return m_feed->present; }
    std::vector<NodeRecord> changes() override {
        char drained[64];
        while (::read(m_feed->pipe[0], drained, sizeof(drained)) > 0) {
        }
        return std::exchange(m_feed->changes, {});
    }

private:
    std::shared_ptr<NodeFeed> m_feed;
};

// The path an open descriptor was opened by.
std::string path_of(int fd) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

EvdevLocations fed_locations(const std::shared_ptr<NodeFeed> &feed) {
    return {[feed]() -> Result<std::unique_ptr<NodeSource>, std::string> {
                return std::unique_ptr<NodeSource>(new FedNodeSource(feed));
            },
            [feed](int fd) -> std::optional<NodeReader> {
                const auto facts = feed->facts.find(path_of(fd));
                return NodeReader{pipe_reader(fd), facts == feed->facts.end()
                                                       ? hotkey::DeviceFacts{}
                                                       : facts->second};
            }};
}

// A node as a named pipe in dir, with its writer end open.
struct PipeNode {
    NodeRecord record;
    int writer = -1;
};
PipeNode pipe_node(const testing::TempDir &dir, const std::string &name,
                   const std::string &physical = "") {
    const std::string path = (dir / name).string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(writer, 0);
    return {{NodeRecord::Change::Added, name, path, physical}, writer};
}

NodeRecord removed(NodeRecord record) {
    record.change = NodeRecord::Change::Removed;
    return record;
}

// Recorded streams, as a device node delivers them, decoded as the listener decodes real nodes.
TEST(EvdevDecoder, RecordedStreams) {
    struct Case {
        const char *what;
        std::vector<input_event> stream;
        std::vector<HidInput> values;
    };
    const std::vector<Case> cases = {
        {"HID gamepad: scan code names the button",
         {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn(),
          ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 0), syn()},
         {{9, 1, BTN_SOUTH, 1, 0, 1}, {9, 1, BTN_SOUTH, 0, 0, 1}}},
        {"pad without scan codes: buttons by their evdev codes",
         {ev(EV_KEY, BTN_NORTH, 1), syn(), ev(EV_KEY, BTN_DPAD_LEFT, 1), syn()},
         {{9, 4, BTN_NORTH, 1, 0, 1}, {9, 15, BTN_DPAD_LEFT, 1, 0, 1}}},
        {"consumer control: volume up, auto-repeat dropped",
         {ev(EV_MSC, MSC_SCAN, 0xc00e9), ev(EV_KEY, KEY_VOLUMEUP, 1), syn(),
          ev(EV_KEY, KEY_VOLUMEUP, 2), syn(), ev(EV_MSC, MSC_SCAN, 0xc00e9),
          ev(EV_KEY, KEY_VOLUMEUP, 0), syn()},
         {{12, 0xe9, KEY_VOLUMEUP, 1, 0, 1}, {12, 0xe9, KEY_VOLUMEUP, 0, 0, 1}}},
        {"a keyboard key without scan code is not a HID control",
         {ev(EV_KEY, KEY_A, 1), syn()},
         {}},
        {"hat rebuilt from its two axes at the end of each report",
         {ev(EV_ABS, ABS_HAT0Y, -1), ev(EV_ABS, ABS_HAT0X, 1), syn(), ev(EV_ABS, ABS_HAT0Y, 0),
          syn(), ev(EV_ABS, ABS_HAT0X, 0), syn(), ev(EV_ABS, ABS_X, 300), syn()},
         {{1, 0x39, ABS_HAT0X, 1, 0, 7},
          {1, 0x39, ABS_HAT0X, 2, 0, 7},
          {1, 0x39, ABS_HAT0X, 8, 0, 7}}},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        write_events(fds[1], c.stream);
        // Half an event first: the reader keeps it until the rest arrives.
        EvdevDecoder decoder;
        const NextEvent next = pipe_reader(fds[0]);
        std::vector<HidInput> values;
        EXPECT_TRUE(
            drain_events(next, decoder, [&](const HidInput &value) { values.push_back(value); }));
        ::close(fds[1]);
        EXPECT_FALSE(
            drain_events(next, decoder, [&](const HidInput &value) { values.push_back(value); }));
        ::close(fds[0]);
        ASSERT_EQ(values.size(), c.values.size()) << c.what;
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_TRUE(values[i] == c.values[i]) << c.what << ", value " << i;
    }
}

TEST(EvdevDecoder, AnEventSplitAcrossReadsIsKeptWhole) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const std::vector<input_event> stream = {ev(EV_MSC, MSC_SCAN, 0x90002), ev(EV_KEY, 0x101, 1)};
    const auto *bytes = reinterpret_cast<const char *>(stream.data());
    const std::size_t half = sizeof(input_event) + 5;
    EvdevDecoder decoder;
    const NextEvent next = pipe_reader(fds[0]);
    std::vector<HidInput> values;
    auto sink = [&](const HidInput &value) { values.push_back(value); };
    ASSERT_EQ(::write(fds[1], bytes, half), static_cast<ssize_t>(half));
    EXPECT_TRUE(drain_events(next, decoder, sink));
    EXPECT_TRUE(values.empty());
    const auto rest = stream.size() * sizeof(input_event) - half;
    ASSERT_EQ(::write(fds[1], bytes + half, rest), static_cast<ssize_t>(rest));
    EXPECT_TRUE(drain_events(next, decoder, sink));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(values[0] == (HidInput{9, 2, 0x101, 1, 0, 1}));
    ::close(fds[0]);
    ::close(fds[1]);
}

// One call of libevdev_next_event in a recording: the mode the reader must ask in, and what
// libevdev answers.
struct Read {
    unsigned int flags;
    int status;
    input_event event{};
};

constexpr unsigned normal_mode = LIBEVDEV_READ_FLAG_NORMAL;
constexpr unsigned sync_mode = LIBEVDEV_READ_FLAG_SYNC;
constexpr int success = LIBEVDEV_READ_STATUS_SUCCESS;
constexpr int synced = LIBEVDEV_READ_STATUS_SYNC;

Read in_normal(input_event event) {
    return {normal_mode, success, event};
}
Read dropped() {
    return {normal_mode, synced, ev(EV_SYN, SYN_DROPPED, 0)};
}
Read in_sync(input_event event) {
    return {sync_mode, synced, event};
}

// Streams with dropped events, fed as libevdev delivers them: after SYN_DROPPED the reader asks
// for the difference in sync mode until -EAGAIN, then reads on as usual. A press or release lost
// in the drop arrives with the difference and takes the usage last scanned for its code, never
// that of a scan code the drop cut off.
TEST(EvdevDecoder, ADroppedReleaseArrivesWithTheResynchronisation) {
    struct Case {
        const char *what;
        std::vector<Read> reads;
        bool open;
        std::vector<HidInput> values;
    };
    const std::vector<Case> cases = {
        {"a held HID button released during the drop",
         {in_normal(ev(EV_MSC, MSC_SCAN, 0x90001)),
          in_normal(ev(EV_KEY, BTN_SOUTH, 1)),
          in_normal(syn()),
          dropped(),
          in_sync(ev(EV_KEY, BTN_SOUTH, 0)),
          in_sync(syn()),
          {sync_mode, -EAGAIN},
          in_normal(ev(EV_MSC, MSC_SCAN, 0x90001)),
          in_normal(ev(EV_KEY, BTN_SOUTH, 1)),
          in_normal(syn()),
          {normal_mode, -EAGAIN}},
         true,
         {{9, 1, BTN_SOUTH, 1, 0, 1}, {9, 1, BTN_SOUTH, 0, 0, 1}, {9, 1, BTN_SOUTH, 1, 0, 1}}},
        {"a scan code cut off by the drop names nothing of the difference",
         {in_normal(ev(EV_MSC, MSC_SCAN, 0xc00e9)),
          in_normal(ev(EV_KEY, KEY_VOLUMEUP, 1)),
          in_normal(syn()),
          in_normal(ev(EV_MSC, MSC_SCAN, 0x90002)),
          dropped(),
          in_sync(ev(EV_KEY, KEY_VOLUMEUP, 0)),
          in_sync(syn()),
          {sync_mode, -EAGAIN},
          {normal_mode, -EAGAIN}},
         true,
         {{12, 0xe9, KEY_VOLUMEUP, 1, 0, 1}, {12, 0xe9, KEY_VOLUMEUP, 0, 0, 1}}},
        {"a HID control pressed during the drop, known from an earlier press",
         {in_normal(ev(EV_MSC, MSC_SCAN, 0xc00e9)),
          in_normal(ev(EV_KEY, KEY_VOLUMEUP, 1)),
          in_normal(syn()),
          in_normal(ev(EV_MSC, MSC_SCAN, 0xc00e9)),
          in_normal(ev(EV_KEY, KEY_VOLUMEUP, 0)),
          in_normal(syn()),
          dropped(),
          in_sync(ev(EV_KEY, KEY_VOLUMEUP, 1)),
          in_sync(syn()),
          {sync_mode, -EAGAIN},
          in_normal(ev(EV_MSC, MSC_SCAN, 0xc00e9)),
          in_normal(ev(EV_KEY, KEY_VOLUMEUP, 0)),
          in_normal(syn()),
          {normal_mode, -EAGAIN}},
         true,
         {{12, 0xe9, KEY_VOLUMEUP, 1, 0, 1},
          {12, 0xe9, KEY_VOLUMEUP, 0, 0, 1},
          {12, 0xe9, KEY_VOLUMEUP, 1, 0, 1},
          {12, 0xe9, KEY_VOLUMEUP, 0, 0, 1}}},
        {"a pad button and the hat centred during the drop",
         {in_normal(ev(EV_KEY, BTN_NORTH, 1)),
          in_normal(ev(EV_ABS, ABS_HAT0Y, -1)),
          in_normal(syn()),
          dropped(),
          in_sync(ev(EV_KEY, BTN_NORTH, 0)),
          in_sync(ev(EV_ABS, ABS_HAT0Y, 0)),
          in_sync(syn()),
          {sync_mode, -EAGAIN},
          {normal_mode, -EAGAIN}},
         true,
         {{9, 4, BTN_NORTH, 1, 0, 1},
          {1, 0x39, ABS_HAT0X, 0, 0, 7},
          {9, 4, BTN_NORTH, 0, 0, 1},
          {1, 0x39, ABS_HAT0X, 8, 0, 7}}},
        {"the device gone while the difference is read",
         {in_normal(ev(EV_MSC, MSC_SCAN, 0x90001)),
          in_normal(ev(EV_KEY, BTN_SOUTH, 1)),
          in_normal(syn()),
          dropped(),
          {sync_mode, -ENODEV}},
         false,
         {{9, 1, BTN_SOUTH, 1, 0, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t at = 0;
        const NextEvent next = [&](unsigned int flags, input_event &event) {
            if (at >= c.reads.size()) {
                ADD_FAILURE() << "read past the end of the recording";
                return -ENODEV;
            }
            const Read &read = c.reads[at++];
            EXPECT_EQ(flags, read.flags) << "read " << at - 1;
            event = read.event;
            return read.status;
        };
        EvdevDecoder decoder;
        std::vector<HidInput> values;
        EXPECT_EQ(
            drain_events(next, decoder, [&](const HidInput &value) { values.push_back(value); }),
            c.open);
        EXPECT_EQ(at, c.reads.size()) << "the whole recording is read";
        ASSERT_EQ(values.size(), c.values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_TRUE(values[i] == c.values[i]) << "value " << i;
    }
}

// The listener itself: nodes reported by the feed after it opened are read, and a node reported
// gone, or whose stream ends, is a device unplugged.
TEST(EvdevListener, HotPlugPressAndUnplug) {
    for (const bool reported_gone : {false, true}) {
        SCOPED_TRACE(reported_gone ? "reported removed" : "its stream ends");
        testing::TempDir dir;
        auto feed = std::make_shared<NodeFeed>();
        testing::SimulatedInput shared({{Trigger::HidButton{{}, 9, 1, 0}}, {}, {}});
        auto listener = EvdevListener::open(fed_locations(feed), shared.context(), shared.sender);
        ASSERT_TRUE(listener) << listener.error();

        const auto node = pipe_node(dir, "event7");
        write_events(node.writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
        (*listener)->dispatch();
        EXPECT_FALSE(shared.receiver.try_recv()) << "a node not reported yet is not read";
        feed->announce(node.record);
        (*listener)->dispatch(); // opens the node
        (*listener)->dispatch(); // reads what waits in it
        auto pressed = shared.receiver.recv_timeout(0ms);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->kind, TriggerEventKind::TalkPressed);
        EXPECT_EQ(pressed->id.source, TriggerSource::Hid);

        // Unplugged while held.
        if (reported_gone)
            feed->announce(removed(node.record));
        else
            ::close(node.writer);
        (*listener)->dispatch();
        EXPECT_EQ(shared.receiver.try_recv(), TriggerEvent::talk_released(pressed->id));
        EXPECT_EQ(shared.receiver.try_recv(),
                  TriggerEvent::device_disconnected(pressed->id.device));
        if (reported_gone)
            ::close(node.writer);
    }
}

// A keyboard's main node and its "Consumer Control" node share their physical device: one
// device, which is gone only with its last node.
TEST(EvdevListener, NodesOfOneDeviceAreOneDevice) {
    testing::TempDir dir;
    const std::string keyboard = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:05AC:0267.0001";
    const std::vector<PipeNode> nodes = {pipe_node(dir, "event7", keyboard),
                                         pipe_node(dir, "event8", keyboard)};
    auto feed = std::make_shared<NodeFeed>();
    feed->present = {nodes[0].record, nodes[1].record};
    testing::SimulatedInput shared(
        {{Trigger::ConsumerControl{{}, 233}}, {Trigger::HidButton{{}, 9, 1, 0}}, {}});
    auto listener = EvdevListener::open(fed_locations(feed), shared.context(), shared.sender);
    ASSERT_TRUE(listener) << listener.error();

    write_events(nodes[0].writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
    write_events(nodes[1].writer,
                 {ev(EV_MSC, MSC_SCAN, 0xc00e9), ev(EV_KEY, KEY_VOLUMEUP, 1), syn()});
    (*listener)->dispatch();
    auto sent = shared.receiver.try_recv();
    auto talk = shared.receiver.try_recv();
    ASSERT_TRUE(sent && talk);
    EXPECT_EQ(sent->kind, TriggerEventKind::SendTapped);
    EXPECT_EQ(talk->kind, TriggerEventKind::TalkPressed);
    EXPECT_EQ(sent->id.device, talk->id.device);

    ::close(nodes[0].writer); // one node goes: the device stays
    (*listener)->dispatch();
    EXPECT_FALSE(shared.receiver.try_recv());
    ::close(nodes[1].writer);
    (*listener)->dispatch();
    EXPECT_EQ(shared.receiver.try_recv(), TriggerEvent::talk_released(talk->id));
    EXPECT_EQ(shared.receiver.try_recv(), TriggerEvent::device_disconnected(talk->id.device));
}

// A "Consumer Control" node has no class of its own. Whichever of a device's nodes opens first,
// and whether the main one is there at the start or plugged in later, the device is what its main
// node says: a mouse's side button and consumer keys stay the desktop's instead of becoming HID
// triggers, and a keyboard's consumer key keeps the identity its keyboard node gives, so a binding
// still matches after a replug opens the nodes in another order. A device whose nodes have no
// class keeps its buttons as HID triggers.
TEST(EvdevListener, ADeviceTakesItsClassFromAllItsNodes) {
    using hotkey::DeviceClass;
    struct Case {
        const char *what;
        bool consumer_first;
        bool main_later;
        DeviceClass main_class;
        bool side_heard;
    };
    const std::vector<Case> cases = {
        {"mouse: consumer node first", true, false, DeviceClass::Mouse, false},
        {"mouse: mouse node first", false, false, DeviceClass::Mouse, false},
        {"mouse: mouse node plugged in later", true, true, DeviceClass::Mouse, false},
        {"keyboard: consumer node first", true, false, DeviceClass::Keyboard, false},
        {"keyboard: keyboard node first", false, false, DeviceClass::Keyboard, false},
        {"keyboard: keyboard node plugged in later", true, true, DeviceClass::Keyboard, false},
        {"no node with a class", true, false, DeviceClass::Other, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string device = "/sys/devices/pci0000:00/usb1/1-3/1-3:1.0/0003:046D:C077.0002";
        const auto main = pipe_node(dir, "event4", device);
        const auto consumer = pipe_node(dir, "event5", device);
        auto feed = std::make_shared<NodeFeed>();
        auto &main_facts = feed->facts[main.record.devnode];
        main_facts.device_class = c.main_class;
        if (c.main_class != DeviceClass::Other) {
            main_facts.primary_usage_page = 1; // Generic Desktop: Mouse or Keyboard
            main_facts.primary_usage = c.main_class == DeviceClass::Mouse ? 2 : 6;
        }
        feed->present = c.consumer_first ? std::vector<NodeRecord>{consumer.record, main.record}
                                         : std::vector<NodeRecord>{main.record, consumer.record};
        if (c.main_later)
            feed->present = {consumer.record};
        testing::SimulatedInput shared(
            {{Trigger::HidButton{{}, 9, 4, 0}, Trigger::ConsumerControl{{}, 233}}, {}, {}});
        auto listener = EvdevListener::open(fed_locations(feed), shared.context(), shared.sender);
        ASSERT_TRUE(listener) << listener.error();
        if (c.main_later) {
            feed->announce(main.record);
            (*listener)->dispatch();
        }
        write_events(main.writer, {ev(EV_MSC, MSC_SCAN, 0x90004), ev(EV_KEY, BTN_SIDE, 1), syn()});
        (*listener)->dispatch();
        EXPECT_EQ(shared.receiver.try_recv().has_value(), c.side_heard);
        if (c.main_class != DeviceClass::Other) {
            write_events(consumer.writer,
                         {ev(EV_MSC, MSC_SCAN, 0xc00e9), ev(EV_KEY, KEY_VOLUMEUP, 1), syn()});
            (*listener)->dispatch();
            const auto pressed = shared.receiver.try_recv();
            if (c.main_class == DeviceClass::Mouse) {
                EXPECT_FALSE(pressed);
            } else {
                ASSERT_TRUE(pressed);
                EXPECT_EQ(pressed->id.source, TriggerSource::ConsumerControl);
                hotkey::DeviceFacts strongest = main_facts;
                strongest.fallback_ids = {"evdev-sysfs:" + device};
                EXPECT_EQ(pressed->id.device, hotkey::make_device_record(strongest).device_hash);
            }
        }
        ::close(main.writer);
        ::close(consumer.writer);
    }
}

// A node's class and identity are what its reader says of it: the same recorded press is a
// gamepad button, a plain HID button, or nothing (a mouse's buttons stay the desktop's), and the
// device's fingerprint follows its ids and serial.
TEST(EvdevListener, ANodeIsTheDeviceItsReaderDescribes) {
    struct Case {
        hotkey::DeviceClass device_class;
        std::optional<Trigger> heard;
    };
    const Trigger pad{Trigger::GamepadButton{{}, GamepadButton::South}};
    const Trigger hid{Trigger::HidButton{{}, 9, 1, 0}};
    for (const auto &c :
         {Case{hotkey::DeviceClass::Gamepad, pad}, Case{hotkey::DeviceClass::Other, hid},
          Case{hotkey::DeviceClass::Mouse, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(c.device_class));
        testing::TempDir dir;
        const auto node = pipe_node(dir, "event7");
        hotkey::DeviceFacts facts;
        facts.vendor_id = 0x045e;
        facts.product_id = 0x028e;
        facts.serial = "PAD-0042";
        facts.device_class = c.device_class;
        auto feed = std::make_shared<NodeFeed>();
        feed->present = {node.record};
        feed->facts[node.record.devnode] = facts;
        testing::SimulatedInput shared({{pad, hid}, {}, {}});
        auto listener = EvdevListener::open(fed_locations(feed), shared.context(), shared.sender);
        ASSERT_TRUE(listener) << listener.error();
        write_events(node.writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
        (*listener)->dispatch();
        const auto pressed = shared.receiver.try_recv();
        ::close(node.writer);
        if (!c.heard) {
            EXPECT_FALSE(pressed);
            continue;
        }
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->kind, TriggerEventKind::TalkPressed);
        EXPECT_EQ(pressed->id.source, c.heard == pad ? TriggerSource::Gamepad : TriggerSource::Hid);
        EXPECT_EQ(pressed->id.device, hotkey::make_device_record(facts).device_hash);
    }
}

// Without the "input" group no node of the keyboards and mice can be read, yet the desktop may
// give the user a game controller or pedal plugged in later: the listener says why nothing is
// read now and keeps watching for nodes it can read. Only a refused permission says so: a node
// that went away before it could be opened says nothing of the group.
TEST(EvdevListener, UnreadableNodesAreReportedAndLaterOnesStillHeard) {
    struct Case {
        int error;
        bool reported;
    };
    for (const auto &c :
         {Case{EACCES, true}, Case{EPERM, true}, Case{ENOENT, false}, Case{ENODEV, false}}) {
        SCOPED_TRACE(std::strerror(c.error));
        testing::TempDir dir;
        const auto refused = pipe_node(dir, "event3");
        auto feed = std::make_shared<NodeFeed>();
        feed->present = {refused.record};
        // CI runs as root, which no file mode keeps out: the open is refused through the seam.
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            return call == sys::Call::Open && subject == refused.record.devnode
                       ? std::optional<sys::Fault>(sys::Fault{c.error, {}})
                       : std::nullopt;
        });
        testing::SimulatedInput shared({{Trigger::HidButton{{}, 9, 1, 0}}, {}, {}});
        auto listener = EvdevListener::open(fed_locations(feed), shared.context(), shared.sender);
        ::close(refused.writer);
        ASSERT_TRUE(listener) << listener.error();
        ASSERT_EQ((*listener)->unreadable().has_value(), c.reported);
        if (!c.reported)
            continue;
        EXPECT_NE((*listener)->unreadable()->find("\"input\" group"), std::string::npos)
            << *(*listener)->unreadable();

        const auto node = pipe_node(dir, "event7");
        feed->announce(node.record);
        (*listener)->dispatch(); // opens the new node
        write_events(node.writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
        (*listener)->dispatch();
        auto pressed = shared.receiver.recv_timeout(0ms);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->kind, TriggerEventKind::TalkPressed);
        ::close(node.writer);
    }
}

// At start-up udev may still be setting nodes up (their permissions not yet given): such a node
// is not opened from the list, so its refusal does not blame the "input" group, and udev's add,
// once the node is set up, opens it. When the source lost changes (its buffer overflowed), the
// listener lists the nodes again, so a node whose add was lost is still read.
TEST(EvdevListener, NodesNotSetUpWaitAndLostChangesAreListedAgain) {
    struct Case {
        const char *what;
        bool lost; // else: listed before udev set it up, then added
    };
    for (const auto &c : {Case{"not set up at start", false}, Case{"its add lost", true}}) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const auto node = pipe_node(dir, "event7");
        auto feed = std::make_shared<NodeFeed>();
        NodeRecord early = node.record;
        early.ready = false;
        if (!c.lost)
            feed->present = {early};
        // CI runs as root, which no file mode keeps out: the open is refused through the seam
        // until udev has set the node up.
        bool set_up = false;
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            return !set_up && call == sys::Call::Open && subject == node.record.devnode
                       ? std::optional<sys::Fault>(sys::Fault{EACCES, {}})
                       : std::nullopt;
        });
        testing::SimulatedInput shared({{Trigger::HidButton{{}, 9, 1, 0}}, {}, {}});
        auto listener = EvdevListener::open(fed_locations(feed), shared.context(), shared.sender);
        ASSERT_TRUE(listener) << listener.error();
        EXPECT_EQ((*listener)->unreadable(), std::nullopt);

        set_up = true;
        if (c.lost) {
            feed->present = {node.record};
            feed->announce(NodeRecord{NodeRecord::Change::Lost, "", "", ""});
        } else {
            feed->announce(node.record);
        }
        (*listener)->dispatch(); // opens the node
        write_events(node.writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
        (*listener)->dispatch();
        const auto pressed = shared.receiver.recv_timeout(0ms);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->kind, TriggerEventKind::TalkPressed);
        ::close(node.writer);
    }
}

// The listener reads nodes through libevdev, which takes only input devices: a node that answers
// no device queries (here a pipe) is not read, and is no lack of permission.
TEST(EvdevListener, ANodeThatIsNoInputDeviceIsNotRead) {
    testing::TempDir dir;
    const auto node = pipe_node(dir, "event7");
    auto feed = std::make_shared<NodeFeed>();
    feed->present = {node.record};
    EvdevLocations locations = fed_locations(feed);
    locations.open_reader = nullptr; // read through libevdev
    testing::SimulatedInput shared({{Trigger::HidButton{{}, 9, 1, 0}}, {}, {}});
    auto listener = EvdevListener::open(locations, shared.context(), shared.sender);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ((*listener)->unreadable(), std::nullopt);
    write_events(node.writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
    (*listener)->dispatch();
    EXPECT_FALSE(shared.receiver.try_recv());
    ::close(node.writer);
}

// Without a source of nodes (no udev) there is no listener, and the input listener is told why.
TEST(EvdevListener, ASourceThatCannotOpenSaysWhy) {
    testing::SimulatedInput shared({});
    EvdevLocations locations;
    locations.open_source = []() -> Result<std::unique_ptr<NodeSource>, std::string> {
        return fail(std::string("cannot reach udev: No such file or directory"));
    };
    auto listener = EvdevListener::open(locations, shared.context(), shared.sender);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(), "cannot reach udev: No such file or directory");
}

// udev's own list and monitor: only event nodes, each by its device path, and asking for changes
// when none wait returns at once (the listener asks on its input thread).
TEST(UdevNodeSource, ListsEventNodesAndNeverBlocks) {
    auto source = UdevNodeSource::open();
    ASSERT_TRUE(source) << source.error();
    EXPECT_GE((*source)->fd(), 0);
    for (const auto &record : (*source)->present()) {
        EXPECT_TRUE(record.name.starts_with("event")) << record.name;
        EXPECT_EQ(std::filesystem::path(record.devnode).filename(), record.name);
        EXPECT_EQ(record.change, NodeRecord::Change::Added);
    }
    EXPECT_EQ((*source)->changes().size(), 0u);
}

} // namespace
} // namespace quillsong::evdev
