#pragma once

// The microphones a user can pick on the settings page. Every call enumerates afresh and never
// fails: an enumeration failure gives an empty list, unreadable or unusable devices are left out.
// Devices that share a name get labels that tell them apart ("DupMic · 1/2").
//
// Thread contract: any thread that may use the host.

#include "platform/audio_facility.h"

#include <string>
#include <vector>

namespace quillsong::audio {

struct DeviceChoiceRecord {
    std::string id;          // the device id text
    std::string name;        // the device's name
    std::string description; // the display form of its description
};

struct InputDeviceChoice {
    std::string id; // the selector: "quillsong-audio-device:" + device id text
    std::string label;
    std::string name;

    bool operator==(const InputDeviceChoice &) const = default;
};

// One record per input-capable device whose identity and description can be read, in the
// system's order.
std::vector<DeviceChoiceRecord> device_choice_records(AudioHost &host);

// Filters, sorts, de-duplicates and labels the records.
std::vector<InputDeviceChoice> choices_from_records(std::vector<DeviceChoiceRecord> records);

std::vector<InputDeviceChoice> list_input_device_choices(AudioHost &host);

} // namespace quillsong::audio
