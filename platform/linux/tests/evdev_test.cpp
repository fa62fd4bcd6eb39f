#include "platform/linux/evdev/evdev_listener.h"

#include "core/sys.h"
#include "testing/simulated_input.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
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

// Nodes read from pipes, each saying facts of itself (none: a device of no class).
EvdevLocations pipe_locations(std::string devices, std::string sysfs_class = "",
                              hotkey::DeviceFacts facts = {}) {
    return {std::move(devices), std::move(sysfs_class),
            [facts](int fd) -> std::optional<NodeReader> {
                return NodeReader{pipe_reader(fd), facts};
            }};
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

// The listener itself on a directory of its own: nodes are named pipes carrying recorded streams.
// A pipe answers no device queries, so each node is a device of its own known by its path.
TEST(EvdevListener, HotPlugPressAndUnplug) {
    testing::TempDir dir;
    const std::string path = dir.path().string();
    testing::SimulatedInput shared({{Trigger::GamepadButton{{}, GamepadButton::South}}, {}, {}});
    auto listener = EvdevListener::open(pipe_locations(path), shared.context(), shared.sender);
    ASSERT_TRUE(listener) << listener.error();

    const std::string node = path + "/event7";
    ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
    const int writer = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    (*listener)->dispatch(); // sees the new node

    // A pipe has no capabilities, so the node is no gamepad: its button 1 is a plain HID button.
    shared.bindings->replace({{Trigger::HidButton{{}, 9, 1, 0}}, {}, {}});
    write_events(writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
    (*listener)->dispatch();
    auto pressed = shared.receiver.recv_timeout(0ms);
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->kind, TriggerEventKind::TalkPressed);
    EXPECT_EQ(pressed->id.source, TriggerSource::Hid);

    ::close(writer); // unplugged while held
    (*listener)->dispatch();
    auto released = shared.receiver.recv_timeout(0ms);
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, TriggerEvent::talk_released(pressed->id));
    auto gone = shared.receiver.recv_timeout(0ms);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, TriggerEvent::device_disconnected(pressed->id.device));
}

// A keyboard's main node and its "Consumer Control" node share their parent in sysfs: one device,
// which is gone only with its last node.
TEST(EvdevListener, NodesOfOneDeviceAreOneDevice) {
    testing::TempDir dir;
    const auto devices = dir / "dev";
    const auto sysfs = dir / "sys";
    std::filesystem::create_directories(devices);
    std::filesystem::create_directories(sysfs / "devices" / "0003:05AC:0267.0001");
    for (const char *node : {"event7", "event8"}) {
        std::filesystem::create_directories(sysfs / node / "device");
        std::filesystem::create_directory_symlink(sysfs / "devices" / "0003:05AC:0267.0001",
                                                  sysfs / node / "device" / "device");
    }
    std::vector<int> writers;
    for (const char *node : {"event7", "event8"}) {
        const auto path = (devices / node).string();
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        writers.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(writers.back(), 0);
    }
    testing::SimulatedInput shared(
        {{Trigger::ConsumerControl{{}, 233}}, {Trigger::HidButton{{}, 9, 1, 0}}, {}});
    auto listener = EvdevListener::open(pipe_locations(devices.string(), sysfs.string()),
                                        shared.context(), shared.sender);
    ASSERT_TRUE(listener) << listener.error();

    write_events(writers[0], {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
    write_events(writers[1], {ev(EV_MSC, MSC_SCAN, 0xc00e9), ev(EV_KEY, KEY_VOLUMEUP, 1), syn()});
    (*listener)->dispatch();
    auto sent = shared.receiver.try_recv();
    auto talk = shared.receiver.try_recv();
    ASSERT_TRUE(sent && talk);
    EXPECT_EQ(sent->kind, TriggerEventKind::SendTapped);
    EXPECT_EQ(talk->kind, TriggerEventKind::TalkPressed);
    EXPECT_EQ(sent->id.device, talk->id.device);

    ::close(writers[0]); // one node goes: the device stays
    (*listener)->dispatch();
    EXPECT_FALSE(shared.receiver.try_recv());
    ::close(writers[1]);
    (*listener)->dispatch();
    EXPECT_EQ(shared.receiver.try_recv(), TriggerEvent::talk_released(talk->id));
    EXPECT_EQ(shared.receiver.try_recv(), TriggerEvent::device_disconnected(talk->id.device));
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
        const std::string path = dir.path().string();
        const std::string node = path + "/event7";
        ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
        const int writer = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        hotkey::DeviceFacts facts;
        facts.vendor_id = 0x045e;
        facts.product_id = 0x028e;
        facts.serial = "PAD-0042";
        facts.device_class = c.device_class;
        testing::SimulatedInput shared({{pad, hid}, {}, {}});
        auto listener =
            EvdevListener::open(pipe_locations(path, "", facts), shared.context(), shared.sender);
        ASSERT_TRUE(listener) << listener.error();
        write_events(writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
        (*listener)->dispatch();
        const auto pressed = shared.receiver.try_recv();
        ::close(writer);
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
        const std::string path = dir.path().string();
        const std::string refused = path + "/event3";
        ASSERT_EQ(::mkfifo(refused.c_str(), 0600), 0);
        // CI runs as root, which no file mode keeps out: the open is refused through the seam.
        sys::ScopedFaultHook hook([&](sys::Call call, std::string_view subject) {
            return call == sys::Call::Open && subject == refused
                       ? std::optional<sys::Fault>(sys::Fault{c.error, {}})
                       : std::nullopt;
        });
        testing::SimulatedInput shared({{Trigger::HidButton{{}, 9, 1, 0}}, {}, {}});
        auto listener = EvdevListener::open(pipe_locations(path), shared.context(), shared.sender);
        ASSERT_TRUE(listener) << listener.error();
        ASSERT_EQ((*listener)->unreadable().has_value(), c.reported);
        if (!c.reported)
            continue;
        EXPECT_NE((*listener)->unreadable()->find("\"input\" group"), std::string::npos)
            << *(*listener)->unreadable();

        const std::string node = path + "/event7";
        ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
        const int writer = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        (*listener)->dispatch(); // sees the new node
        write_events(writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
        (*listener)->dispatch();
        auto pressed = shared.receiver.recv_timeout(0ms);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->kind, TriggerEventKind::TalkPressed);
        ::close(writer);
    }
}

// The listener reads nodes through libevdev, which takes only input devices: a node that answers
// no device queries (here a pipe) is not read, and is no lack of permission.
TEST(EvdevListener, ANodeThatIsNoInputDeviceIsNotRead) {
    testing::TempDir dir;
    const std::string path = dir.path().string();
    const std::string node = path + "/event7";
    ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
    const int writer = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    testing::SimulatedInput shared({{Trigger::HidButton{{}, 9, 1, 0}}, {}, {}});
    EvdevLocations locations; // read through libevdev
    locations.devices = path;
    locations.sysfs_class.clear();
    auto listener = EvdevListener::open(locations, shared.context(), shared.sender);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ((*listener)->unreadable(), std::nullopt);
    write_events(writer, {ev(EV_MSC, MSC_SCAN, 0x90001), ev(EV_KEY, BTN_SOUTH, 1), syn()});
    (*listener)->dispatch();
    EXPECT_FALSE(shared.receiver.try_recv());
    ::close(writer);
}

TEST(EvdevListener, AMissingDirectorySaysWhy) {
    testing::SimulatedInput shared({});
    auto listener =
        EvdevListener::open(pipe_locations("/nonexistent/input"), shared.context(), shared.sender);
    ASSERT_FALSE(listener);
    EXPECT_NE(listener.error().find("/nonexistent/input"), std::string::npos) << listener.error();
}

} // namespace
} // namespace quillsong::evdev
