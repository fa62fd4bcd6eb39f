/*
 * Checks how triggers turn into JSON text and back, and how a JSON value holding short codes such
 * as "key:F13" becomes a list of triggers. Writing is pinned to exact strings, and a set of
 * samples then goes through the writer and the reader to come out equal. Reading is tried on text
 * that must be accepted or refused, with the wording of some errors fixed as well. The last two
 * tests cover the codes, where some bad input is skipped with a warning and other input fails the
 * whole call.
 */
#include "core/log.h"
#include "core/trigger_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace quillsong;

namespace {

std::vector<Trigger> sample_triggers() {
    // The samples sit where a round trip could lose something: a key name with a quote, backslash,
    // tab, newline, control character and two-byte character, selectors that are empty, full or
    // set in one field, and the largest 16-bit usage page and 32-bit control.
    return {
        Trigger::MouseButton{MouseButton::X1},
        Trigger::MouseButton{MouseButton::X2},
        Trigger::Key{"F13"},
        Trigger::Key{"quote\" back\\ tab\t nl\n bell\x07 \xc3\xa9"},
        Trigger::GamepadButton{DeviceSelector{}, GamepadButton::DpadRight},
        Trigger::GamepadButton{DeviceSelector{"usb-1", 1356, 3302, "S\"1"}, GamepadButton::South},
        Trigger::ConsumerControl{DeviceSelector{std::nullopt, std::nullopt, 7, std::nullopt}, 205},
        Trigger::HidButton{DeviceSelector{}, 65535, 0, 4294967295u},
    };
}

} // namespace

TEST(TriggerJson, WritesTheCompactForm) {
    struct Case {
        Trigger trigger;
        std::string json;
    };
    // The comparison is on exact text, so field order and the lack of spaces count. Absent
    // selector fields are left out instead of being written as null, yet an empty selector still
    // gives "device":{} and a control of 0 is still written.
    const std::vector<Case> cases = {
        {Trigger::MouseButton{MouseButton::X2}, R"({"mouse_button":"x2"})"},
        {Trigger::Key{"F13"}, R"({"key":"F13"})"},
        {Trigger::GamepadButton{DeviceSelector{std::nullopt, 1356, 3302, std::nullopt},
                                GamepadButton::South},
         R"({"gamepad_button":{"device":{"vendor_id":1356,"product_id":3302},"button":"south"}})"},
        {Trigger::ConsumerControl{DeviceSelector{}, 205},
         R"({"consumer_control":{"device":{},"usage":205}})"},
        {Trigger::HidButton{DeviceSelector{"id", std::nullopt, std::nullopt, "s"}, 12, 64, 0},
         R"({"hid_button":{"device":{"stable_id":"id","serial":"s"},"usage_page":12,"usage":64,"control":0}})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serialize_trigger_json(c.trigger), c.json);
}

TEST(TriggerJson, EveryWrittenTriggerReadsBack) {
    for (const auto &trigger : sample_triggers()) {
        const auto json = serialize_trigger_json(trigger);
        auto read = deserialize_trigger_json(json);
        // The message after << is evaluated only when the assertion fails, so error() is not
        // called on a good result. ASSERT leaves the test here, which keeps the next line from
        // dereferencing a missing value.
        ASSERT_TRUE(read.has_value()) << json << ": " << read.error();
        EXPECT_EQ(*read, trigger) << json;
    }
}

TEST(TriggerJson, Reading) {
    struct Case {
        std::string json;
        std::optional<Trigger> expected; // nothing when the text must be refused
    };
    // Leniency is narrow: a missing device reads as an empty selector, a missing control as 0, a
    // null vendor_id as absent, and an unknown member is ignored. A null device is refused,
    // though. Numbers must be written as integers within range, so 1.0 and 1e2 fail, as do 70000
    // for a 16-bit usage and 4294967296, one past the 32-bit maximum.
    const std::vector<Case> cases = {
        {R"({"gamepad_button":{"button":"south"}})",
         Trigger::GamepadButton{DeviceSelector{}, GamepadButton::South}},
        {R"({"hid_button":{"usage_page":12,"usage":64}})",
         Trigger::HidButton{DeviceSelector{}, 12, 64, 0}},
        {R"({"consumer_control":{"device":{"vendor_id":null,"serial":"A1"},"usage":205,"colour":"red"}})",
         Trigger::ConsumerControl{DeviceSelector{std::nullopt, std::nullopt, std::nullopt, "A1"},
                                  205}},
        {"{ \"key\" : \"F13\" }\n", Trigger::Key{"F13"}},
        {R"({"key":"\u00e9\n"})", Trigger::Key{"\xc3\xa9\n"}},
        // Repeats inside a skipped member do not matter.
        {R"({"consumer_control":{"usage":1,"extra":{"a":1,"a":2},"extra":0}})",
         Trigger::ConsumerControl{DeviceSelector{}, 1}},
        {R"({"gamepad_button":{"device":null,"button":"south"}})", std::nullopt},
        {R"("key")", std::nullopt},
        {R"({"key":"F13","mouse_button":"x1"})", std::nullopt},
        {R"({"key":"F13","key":"F14"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"mouse_button":"X1"})", std::nullopt},
        {R"({"consumer_control":{"usage":70000}})", std::nullopt},
        {R"({"consumer_control":{"usage":-1}})", std::nullopt},
        {R"({"consumer_control":{"usage":1.0}})", std::nullopt},
        {R"({"consumer_control":{"usage":1e2}})", std::nullopt},
        {R"({"consumer_control":{"usage":1,"usage":2}})", std::nullopt},
        {R"({"consumer_control":{"usage":1,"device":{"serial":"a","serial":"b"}}})", std::nullopt},
        {R"({"consumer_control":{"device":{}}})", std::nullopt},
        {R"({"hid_button":{"usage_page":1,"usage":1,"control":4294967296}})", std::nullopt},
        {R"({"key":"F13"} x)", std::nullopt},
        {R"({"pedal":1})", std::nullopt},
        {"\"\xff\"", std::nullopt},
        {std::string(200, '[') + std::string(200, ']'), std::nullopt},
    };
    for (const auto &c : cases) {
        auto read = deserialize_trigger_json(c.json);
        // Only the refusal itself is checked here, not its reason, and the loop moves on because
        // there is no value to compare.
        if (!c.expected) {
            EXPECT_FALSE(read.has_value()) << c.json;
            continue;
        }
        ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
        EXPECT_EQ(*read, *c.expected) << c.json;
    }
}

TEST(TriggerJson, ErrorsNameTheirCause) {
    struct Case {
        std::string json;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"gamepad_button":{}})", "missing field `button`"},
        {R"({"pedal":1})", "unknown variant `pedal`, expected one of `mouse_button`, `key`, "
                           "`gamepad_button`, `consumer_control`, `hid_button`"},
        {R"({"hid_button":{"usage_page":1,"usage_page":2,"usage":1}})",
         "duplicate field `usage_page`"},
    };
    // Each text here must fail to read, since error() is taken without first testing for a value.
    for (const auto &c : cases)
        EXPECT_EQ(deserialize_trigger_json(c.json).error(), c.message) << c.json;
    // Only a fragment is matched, so the rest of the message may change without breaking the test.
    EXPECT_NE(deserialize_trigger_json(R"({"key":"F13"} x)").error().find("parse error"),
              std::string::npos);
    // Exactly one value: no NUL byte cutting the text short, no byte-order mark before it.
    const std::string value = R"({"key":"F13"})";
    // The NUL is added as a one-character string because a plain literal would end at it when
    // converted. The value before it is 13 bytes long, which puts the NUL at offset 13.
    EXPECT_EQ(deserialize_trigger_json(value + std::string(1, '\0') + "anything").error(),
              "NUL byte at offset 13, which JSON does not allow");
    EXPECT_EQ(deserialize_trigger_json("\xEF\xBB\xBF" + value).error(),
              "byte-order mark before the value, expected white space or a value at offset 0");
}

TEST(TriggerCodes, ValidateTriggerActions) {
    using Json = nlohmann::json;
    const std::vector<Trigger> f13 = {Trigger::Key{"F13"}};
    struct Case {
        std::optional<Json> value; // nothing: the key is missing
        // nothing: no change
        std::optional<std::vector<Trigger>> list;
        std::string error;
    };
    // The four bytes of "key:" plus 16381 make 16385, one over the limit. The name is also far
    // beyond 64 bytes, so the expected message shows that the length of the whole code is checked
    // before the name.
    const std::string long_code = "key:" + std::string(16381, 'k');
    // Three outcomes are kept apart. A missing key or a value of the wrong type means no change,
    // "off" or codes that are all unreadable give an empty list, and an empty or oversized key
    // name is an error. Entries are counted before any are dropped: 33 numbers are refused
    // although a lone number in an array is merely skipped, while 32 times "off" passes.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, ""},
        {Json(5), std::nullopt, ""},
        {Json(nullptr), std::nullopt, ""},
        {Json("off"), std::vector<Trigger>{}, ""},
        {Json::array({"off", "key:F13"}), f13, ""},
        {Json::array({"mouse_x1", 7, "key:f13"}),
         std::vector<Trigger>{Trigger::MouseButton{MouseButton::X1}, Trigger::Key{"F13"}}, ""},
        {Json("key:leftctrl"), std::vector<Trigger>{Trigger::Key{"ControlLeft"}}, ""},
        {Json("key:Esc"), std::vector<Trigger>{Trigger::Key{"Esc"}}, ""},
        {Json(R"(trigger:{"consumer_control":{"usage":205}})"),
         std::vector<Trigger>{Trigger::ConsumerControl{DeviceSelector{}, 205}}, ""},
        {Json("trigger:{bad"), std::vector<Trigger>{}, ""},
        // A NUL byte ends nothing: the code is not one JSON value and is skipped.
        {Json(std::string(R"(trigger:{"key":"F13"})") + std::string(1, '\0') + "x"),
         std::vector<Trigger>{}, ""},
        {Json("F13"), std::vector<Trigger>{}, ""},
        {Json::array({"nonsense", "key:F13"}), f13, ""},
        {Json("key:"), std::nullopt, "trigger key name must not be empty"},
        {Json("key:" + std::string(65, 'k')), std::nullopt,
         "trigger key name is 65 UTF-8 bytes; at most 64 are allowed"},
        {Json::array({long_code}), std::nullopt,
         "trigger code exceeds the 16384-byte safety limit"},
        {Json(std::vector<Json>(33, Json(1))), std::nullopt,
         "a trigger action has 33 entries; at most 32 are allowed"},
        {Json(std::vector<Json>(32, Json("off"))), std::vector<Trigger>{}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        // A null pointer stands for the missing key, which differs from a pointer to a JSON null
        // even though both lead to no change.
        auto result = validate_trigger_actions(c.value ? &*c.value : nullptr);
        if (!c.error.empty()) {
            ASSERT_FALSE(result.has_value()) << "case " << i;
            EXPECT_EQ(result.error(), c.error) << "case " << i;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << "case " << i << ": " << result.error();
        // Both sides are optionals, so an empty list does not compare equal to no list.
        EXPECT_EQ(*result, c.list) << "case " << i;
    }
}

TEST(TriggerCodes, SkippedCodesAreLogged) {
    // The capture has to exist before the validation call, because the last check looks for the
    // warning which that call logs.
    log::CaptureRecords records;
    const nlohmann::json value = "keyboard:F13";
    EXPECT_EQ(validate_trigger_actions(&value).value(), std::vector<Trigger>{});
    EXPECT_TRUE(records.contains(log::Level::Warn, "skipping unreadable trigger code"));
}
