/*
 * Follows HID input from device facts to trigger events. Facts become a record with an identity
 * and a fingerprint; input updates the controls held in that record and yields press and release
 * edges; HidCore matches these against the bindings or hands them to an open capture. Because the
 * record remembers what is held, the result of an input depends on those before it. The HidCore
 * tests feed a HidRig and read the events from its simulated bus.
 */
#include "platform/hotkey/hid_listener.h"

#include "testing/simulated_input.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillsong::hotkey {
namespace {

using namespace std::chrono_literals;

HidControl pad(GamepadButton b) {
    return hid_control::Gamepad{b};
}

// The records share vendor, product and fallback id, so the tests vary just class, built-in flag
// and primary usage page.
DeviceRecord record_of(DeviceClass device_class, bool built_in = false,
                       std::uint16_t primary_page = 1) {
    DeviceFacts facts;
    facts.vendor_id = 0x1234;
    facts.product_id = 0x5678;
    facts.fallback_ids = {"evdev-phys:usb-1/input0"};
    facts.device_class = device_class;
    facts.built_in = built_in;
    facts.primary_usage_page = primary_page;
    return make_device_record(facts);
}

TEST(HidHeldControls, EdgesPerElement) {
    struct Step {
        HidInput input;
        std::vector<ControlEdge> edges;
    };
    struct Case {
        const char *what;
        DeviceClass device_class;
        std::vector<Step> steps;
        bool built_in = false;
    };
    // Usage 0x39 of page 1 is a hat; with a range of 0 to 7 its values go clockwise from up, and a
    // value outside the range means centred.
    const HidInput hat{1, 0x39, 7, 0, 0, 7};
    auto hat_at = [&](std::int64_t value) {
        HidInput input = hat;
        input.value = value;
        return input;
    };
    // Hat value 1 presses up and right; 2 is right alone, so just up is released; 8 lies outside 0
    // to 7 and releases right. The consumer array sends 0 on release, so the edge for 0xcd has to
    // come from what the record holds.
    const std::vector<Case> cases = {
        {"gamepad button 1 is South, press and release",
         DeviceClass::Gamepad,
         {{{9, 1, 304, 1}, {{pad(GamepadButton::South), true}}},
          {{9, 1, 304, 0}, {{pad(GamepadButton::South), false}}}}},
        {"gamepad button 7 is a plain HID button",
         DeviceClass::Gamepad,
         {{{9, 7, 310, 1}, {{hid_control::Hid{9, 7, 310}, true}}}}},
        {"buttons of a keyboard or mouse count for nothing",
         DeviceClass::Mouse,
         {{{9, 4, 275, 1}, {}}}},
        {"a pedal's buttons are HID buttons",
         DeviceClass::Other,
         {{{9, 2, 257, 1}, {{hid_control::Hid{9, 2, 257}, true}}}}},
        {"hat up-right presses two, centre releases both",
         DeviceClass::Gamepad,
         {{hat_at(1), {{pad(GamepadButton::DpadUp), true}, {pad(GamepadButton::DpadRight), true}}},
          {hat_at(2), {{pad(GamepadButton::DpadUp), false}}},
          {hat_at(8), {{pad(GamepadButton::DpadRight), false}}}}},
        {"a hat of four positions presses nothing",
         DeviceClass::Gamepad,
         {{{1, 0x39, 7, 1, 0, 3}, {}}}},
        {"consumer key from a keyboard",
         DeviceClass::Keyboard,
         {{{12, 0xe9, 115, 1}, {{hid_control::Consumer{233}, true}}},
          {{12, 0xe9, 115, 0}, {{hid_control::Consumer{233}, false}}}}},
        {"consumer array style: the value is the usage",
         DeviceClass::Other,
         {{{12, 1, 3, 0xcd, 0, 0x3ff}, {{hid_control::Consumer{0xcd}, true}}},
          {{12, 1, 3, 0, 0, 0x3ff}, {{hid_control::Consumer{0xcd}, false}}}}},
        {"consumer key from a mouse is ignored", DeviceClass::Mouse, {{{12, 0xe9, 115, 1}, {}}}},
        {"D-pad usages",
         DeviceClass::Gamepad,
         {{{1, 0x92, 9, 1}, {{pad(GamepadButton::DpadRight), true}}}}},
    };
    for (const auto &c : cases) {
        // One record serves all steps of a case, as the held controls live in it; a fresh one
        // would forget the press.
        auto record = record_of(c.device_class, c.built_in);
        int index = 0;
        for (const auto &step : c.steps)
            EXPECT_EQ(update_held_controls(record, step.input), step.edges)
                << c.what << ", step " << ++index;
    }
}

TEST(HidDeviceRecord, IdentityAndFingerprint) {
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);

    DeviceFacts facts;
    facts.vendor_id = 0x046d;
    facts.product_id = 0;
    // The serial is trimmed and, being all zeros, counts as none, so the stable id is the first
    // fallback id.
    facts.serial = "  0000 ";
    facts.fallback_ids = {"evdev-phys:usb-0000:00:14.0-2/input0", "evdev-node:/dev/input/event5"};
    facts.primary_usage_page = 0x0c;
    facts.primary_usage = 1;
    auto record = make_device_record(facts);
    EXPECT_EQ(record.vendor_id, 0x046d);
    EXPECT_EQ(record.product_id, std::nullopt);
    EXPECT_EQ(record.serial, std::nullopt);
    EXPECT_EQ(record.stable_id, "evdev-phys:usb-0000:00:14.0-2/input0");
    // A missing product id is still written as 0000, and the usage page 0x0c and usage 1 end the
    // text as 000c:0001.
    EXPECT_EQ(record.device_hash,
              fnv1a64("evdev:046d:0000:evdev-phys:usb-0000:00:14.0-2/input0:usage:000c:0001"));

    facts.serial = " Ab12 ";
    record = make_device_record(facts);
    EXPECT_EQ(record.serial, "Ab12");
    EXPECT_EQ(record.stable_id, "Ab12");

    // Twins: told apart by serial, or without serials by where they are plugged in.
    DeviceFacts twin = facts;
    twin.serial = "Ab13";
    EXPECT_NE(make_device_record(twin).device_hash, record.device_hash);
    // Now the two differ just in the first fallback id, 14.0-2 against 14.0-3.
    facts.serial.reset();
    twin.serial.reset();
    twin.fallback_ids = {"evdev-phys:usb-0000:00:14.0-3/input0"};
    EXPECT_NE(make_device_record(twin).device_hash, make_device_record(facts).device_hash);
}

TEST(HidDeviceRecord, CaptureSelectorAndTriggerIds) {
    auto record = record_of(DeviceClass::Other);
    // Vendor and product id suffice, so the stable id is left out; the bare device below has
    // neither and falls back on it.
    EXPECT_EQ(capture_selector(record),
              (DeviceSelector{std::nullopt, 0x1234, 0x5678, std::nullopt}));
    DeviceFacts bare;
    bare.fallback_ids = {"evdev-node:/dev/input/event9"};
    EXPECT_EQ(
        capture_selector(make_device_record(bare)),
        (DeviceSelector{"evdev-node:/dev/input/event9", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(hid_trigger_id(7, pad(GamepadButton::South)),
              (TriggerId{TriggerSource::Gamepad, 7, 1}));
    EXPECT_EQ(hid_trigger_id(7, pad(GamepadButton::DpadRight)),
              (TriggerId{TriggerSource::Gamepad, 7, 15}));
    EXPECT_EQ(hid_trigger_id(7, hid_control::Consumer{233}),
              (TriggerId{TriggerSource::ConsumerControl, 7, 233}));
    // Page 9 and usage 1 pack into 0x90001; control 3 shifted by 7 is 0x180, which makes 0x90181.
    EXPECT_EQ(hid_trigger_id(7, hid_control::Hid{9, 1, 3}),
              (TriggerId{TriggerSource::Hid, 7, 0x90001u ^ (3u << 7)}));
}

struct HidRig {
    // The order of the lists counts: bindings in the first give talk events, in the second send
    // events.
    explicit HidRig(TriggerBindings::Lists lists) : shared(std::move(lists)) {}
    testing::SimulatedInput shared;
    // Built from shared, so it must stay declared after it.
    HidCore core{shared.context(), shared.sender};
};

TEST(HidCoreDecisions, BindingsCaptureAndUnplug) {
    const DeviceSelector any{};
    const DeviceSelector vendor{std::nullopt, 0x1234, std::nullopt, std::nullopt};
    // The final 0 of a HidButton sets no condition on the control number: button 7 arrives as
    // control 310 and still matches.
    HidRig rig({{Trigger::HidButton{any, 9, 7, 0}, Trigger::ConsumerControl{vendor, 233}},
                {Trigger::GamepadButton{any, GamepadButton::DpadRight}},
                {Trigger::HidButton{any, 0xff00, 1, 0}}});
    auto gamepad = record_of(DeviceClass::Gamepad);
    // Events name a device by its fingerprint, not by the 1 passed to add_device.
    const auto pad_hash = gamepad.device_hash;
    rig.core.add_device(1, gamepad);
    // Its vendor 0x1234 fits the consumer binding, so it is the class that keeps the mouse silent.
    rig.core.add_device(2, record_of(DeviceClass::Mouse));
    // The third list binds this control for any device; the built-in flag is what mutes it.
    rig.core.add_device(3, record_of(DeviceClass::Other, /*built_in=*/true, 0xff00));
    rig.core.add_device(4, record_of(DeviceClass::Keyboard));

    rig.core.on_input(1, {9, 7, 310, 1});         // talk: button 7 as a HID button
    rig.core.on_input(1, {1, 0x39, 16, 2, 0, 7}); // send: hat right
    rig.core.on_input(1, {1, 0x39, 16, 8, 0, 7}); // centred: send ends silently
    rig.core.on_input(2, {12, 0xe9, 115, 1});     // a mouse's consumer key: ignored
    rig.core.on_input(3, {0xff00, 1, 5, 1});      // vendor page of a built-in device: ignored
    rig.core.on_input(4, {1, 0x30, 0, 100});      // an axis: not a control
    rig.core.remove_device(4);                    // never active: nothing
    // Unplugging releases what is held before the disconnect is sent, so talk does not stay on.
    rig.core.remove_device(1);                    // talk still held
    const TriggerId button7 = hid_trigger_id(pad_hash, hid_control::Hid{9, 7, 310});
    EXPECT_EQ(
        rig.shared.received(),
        (std::vector<TriggerEvent>{
            TriggerEvent::talk_pressed(button7),
            TriggerEvent::send_tapped(hid_trigger_id(pad_hash, pad(GamepadButton::DpadRight))),
            TriggerEvent::talk_released(button7),
            TriggerEvent::device_disconnected(pad_hash),
        }));
}

TEST(HidCoreDecisions, ConsumerKeyOfAKeyboardIsCapturedWithItsSelector) {
    HidRig rig({});
    DeviceFacts facts;
    facts.vendor_id = 1452;
    facts.product_id = 615;
    facts.device_class = DeviceClass::Keyboard;
    facts.fallback_ids = {"evdev-phys:x"};
    rig.core.add_device(1, make_device_record(facts));
    rig.shared.capture->start_for("talk", 60s);
    // The press completes the capture: 0xe9 is stored as usage 233, the device by vendor and
    // product id.
    rig.core.on_input(1, {12, 0xe9, 115, 1});
    rig.core.on_input(1, {12, 0xe9, 115, 0}); // the captured control's release does nothing
    EXPECT_EQ(
        rig.shared.capture->take_result(),
        (CaptureResult{
            "talk",
            R"(trigger:{"consumer_control":{"device":{"vendor_id":1452,"product_id":615},"usage":233}})"}));
    EXPECT_TRUE(rig.shared.received().empty());
}

TEST(HidCoreDecisions, VendorControlsAreNotOfferedToACapture) {
    // The binding fits, so the silence below is due to the open capture, not to a mismatch.
    HidRig rig({{Trigger::HidButton{{}, 0xff00, 1, 0}}, {}, {}});
    rig.core.add_device(1, record_of(DeviceClass::Other, false, 0xff00));
    rig.shared.capture->start_for("talk", 60s);
    rig.core.on_input(1, {0xff00, 1, 5, 1});
    EXPECT_TRUE(rig.shared.capture->is_capturing());
    EXPECT_FALSE(rig.shared.capture->has_result());
    EXPECT_TRUE(rig.shared.received().empty()); // nor matched while the capture is open
    // Released here so that the press after the capture is a fresh edge.
    rig.core.on_input(1, {0xff00, 1, 5, 0});
    rig.shared.capture->answer("");
    (void)rig.shared.capture->take_result();
    rig.core.on_input(1, {0xff00, 1, 5, 1}); // no capture: a vendor device's control fires
    EXPECT_EQ(rig.shared.received().size(), 1u);
}

// A later node's better record becomes the device's own only while the device has produced no
// edge: a control held under the old identity is released under it, never stranded.
TEST(HidCoreDecisions, ABetterRecordReplacesOnlyADeviceNotYetActive) {
    HidRig rig({{Trigger::ConsumerControl{{}, 233}}, {}, {}});
    // Page 0 against the default 1 gives the two records different fingerprints; the class is not
    // part of the fingerprint text.
    const auto plain = record_of(DeviceClass::Other, false, 0);
    const auto keyboard = record_of(DeviceClass::Keyboard);
    rig.core.add_device(1, plain);
    rig.core.add_device(2, plain);
    rig.core.on_input(2, {12, 0xe9, 115, 1}); // device 2 holds its consumer key
    rig.core.replace_device(1, keyboard);
    rig.core.replace_device(2, keyboard);
    rig.core.replace_device(3, keyboard); // unknown: nothing
    EXPECT_EQ(rig.core.record(1)->device_hash, keyboard.device_hash);
    // The active device keeps its fingerprint but takes the new class.
    EXPECT_EQ(rig.core.record(2)->device_hash, plain.device_hash);
    EXPECT_EQ(rig.core.record(2)->device_class, DeviceClass::Keyboard);
    EXPECT_EQ(rig.core.record(3), nullptr);
    rig.core.on_input(2, {12, 0xe9, 115, 0});
    rig.core.on_input(1, {12, 0xe9, 115, 1});
    const TriggerId held = hid_trigger_id(plain.device_hash, hid_control::Consumer{233});
    EXPECT_EQ(rig.shared.received(), (std::vector<TriggerEvent>{
                                         TriggerEvent::talk_pressed(held),
                                         TriggerEvent::talk_released(held),
                                         TriggerEvent::talk_pressed(hid_trigger_id(
                                             keyboard.device_hash, hid_control::Consumer{233})),
                                     }));
}

TEST(HidCoreDecisions, NotReadyOrFullPassesWithoutRecording) {
    HidRig rig({{Trigger::GamepadButton{{}, GamepadButton::South}}, {}, {}});
    rig.core.add_device(1, record_of(DeviceClass::Gamepad));
    rig.shared.ready->store(false);
    rig.core.on_input(1, {9, 1, 304, 1});
    rig.core.on_input(1, {9, 1, 304, 0});
    rig.shared.ready->store(true);
    {
        // Keeps the bus full to the end of this block, so the press cannot be sent.
        auto full = rig.shared.hold_bus();
        rig.core.on_input(1, {9, 1, 304, 1});
    }
    // Had the failed press been recorded as held, this release would send talk_released.
    rig.core.on_input(1, {9, 1, 304, 0});
    EXPECT_TRUE(rig.shared.received().empty());
    // With the receiver gone the next send fails, and the core clears ready in answer.
    rig.shared.drop_receiver();
    rig.core.on_input(1, {9, 1, 304, 1});
    EXPECT_FALSE(rig.shared.ready->load());
}

} // namespace
} // namespace quillsong::hotkey
