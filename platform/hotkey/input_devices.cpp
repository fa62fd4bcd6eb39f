/*
 * Turns the host's audio devices into the list of microphones offered to the user. Records are
 * read from the host first and then filtered, sorted, stripped of repeated ids and labelled in a
 * step that needs no host. The order of those steps matters: labels depend on which records remain
 * and on how they are grouped after sorting.
 */
#include "platform/hotkey/input_devices.h"

#include "core/unicode.h"
#include "platform/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace quillsong::audio {
namespace {

constexpr std::size_t max_id_bytes = 2048;

// Tests decoded code points rather than bytes, because the range 0x7F to 0x9F overlaps UTF-8
// continuation bytes: "Å" is stored as C3 85, and a byte test would reject it for the 85.
bool has_control_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = unicode::decode(text, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return true;
        pos += length;
    }
    return false;
}

// The result serves only as a sort key; labels and names keep their original spelling.
std::string lower_case(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = unicode::decode(text, pos);
        unicode::append_lower(out, c);
        pos += length;
    }
    return out;
}

bool usable(const DeviceChoiceRecord &record) {
    return !record.id.empty() && record.id.size() <= max_id_bytes &&
           !has_control_character(record.id) && !record.name.empty();
}

} // namespace

std::vector<DeviceChoiceRecord> device_choice_records(AudioHost &host) {
    std::vector<DeviceChoiceRecord> records;
    auto devices = host.devices();
    if (!devices)
        return records;
    // A device that fails any of these reads is skipped on its own, so one bad device does not
    // hide the others.
    for (const auto &device : *devices) {
        if (!device->input_capable())
            continue;
        auto id = device->id_text();
        if (!id)
            continue;
        auto description = device->description();
        if (!description)
            continue;
        records.push_back({*id, description->name, description->text});
    }
    return records;
}

std::vector<InputDeviceChoice> choices_from_records(std::vector<DeviceChoiceRecord> records) {
    std::erase_if(records, [](const DeviceChoiceRecord &r) { return !usable(r); });

    struct Keyed {
        std::string lower_name;
        DeviceChoiceRecord record;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(records.size());
    // The elements of a braced list are evaluated left to right, so the lower-case key is built
    // before the record is moved away.
    for (auto &record : records)
        keyed.push_back({lower_case(record.name), std::move(record)});
    // std::string compares bytes as unsigned, which is the order of the UTF-8 code points.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (const int c = a.lower_name.compare(b.lower_name); c != 0)
            return c < 0;
        return a.record.id.compare(b.record.id) < 0;
    });

    std::vector<DeviceChoiceRecord> sorted;
    // When an id occurs more than once, the record that sorts first survives. The set takes its
    // own copy of the id before the record is moved.
    std::unordered_set<std::string> seen;
    for (auto &k : keyed)
        if (seen.insert(k.record.id).second)
            sorted.push_back(std::move(k.record));

    std::vector<InputDeviceChoice> choices;
    choices.reserve(sorted.size());
    // Each pass handles one run of neighbours whose names match exactly, including case; start and
    // end bound the run as a half-open range.
    for (std::size_t start = 0; start < sorted.size();) {
        std::size_t end = start + 1;
        while (end < sorted.size() && sorted[end].name == sorted[start].name)
            ++end;
        const std::size_t count = end - start;
        for (std::size_t i = start; i < end; ++i) {
            const auto &record = sorted[i];
            std::string label;
            if (count == 1) {
                label = device_label(record.name);
            } else {
                const std::string base = device_label(record.description);
                // The count includes the record itself, so 1 means that no other device in the run
                // has this description.
                const auto same_description =
                    std::count_if(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                  sorted.begin() + static_cast<std::ptrdiff_t>(end),
                                  [&](const DeviceChoiceRecord &other) {
                                      return other.description == record.description;
                                  });
                // A description stands alone only if it is unique in the run and says more than
                // the name. Otherwise the position in the whole run is added: for descriptions A,
                // B, A the suffixes are 1/3, none and 3/3. Positions follow the sorted ids, so
                // they can change when a device comes or goes; the selector does not depend on
                // them.
                if (record.description != record.name && same_description == 1)
                    label = base;
                else
                    label = fmt::format("{} · {}/{}", base, i - start + 1, count);
            }
            choices.push_back(
                {std::string(selector_prefix) + record.id, std::move(label), record.name});
        }
        start = end;
    }
    return choices;
}

std::vector<InputDeviceChoice> list_input_device_choices(AudioHost &host) {
    return choices_from_records(device_choice_records(host));
}

} // namespace quillsong::audio
