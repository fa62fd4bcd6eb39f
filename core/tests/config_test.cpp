/*
 * Checks the settings record from four sides: the exact TOML text it is written as, what the
 * reader accepts or refuses and with which message, the bounds a record must keep, and how older
 * versions are migrated. Most tests loop over a table of cases that pairs an input with the exact
 * expected text or record, so a changed message or layout shows up here first. Golden files under
 * core/tests/data pin whole documents, and two fixtures from the fuzz corpus drive the nesting
 * limit. The last test sends random records through writer and reader, then has Python's tomllib
 * read the same documents as a second opinion.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quillsong;

namespace {

// Opened in binary so the bytes compare exactly with what the writer produced. A missing file
// gives an empty string, which then shows up as a mismatch in the calling test.
std::string read_data_file(const std::string &name) {
    std::ifstream in(std::string(QUILLSONG_SOURCE_DIR) + "/core/tests/data/" + name,
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The record that settings_devices.toml spells out; a change here needs the same change in that
// file. It mixes a selector with only vendor and product set, an empty selector, and two ignored
// apps, which is enough to make the written list span several lines.
Config devices_record() {
    Config config;
    config.talk = {Trigger::Key{"F13"}};
    config.send = {Trigger::GamepadButton{DeviceSelector{std::nullopt, 1356, 3302, std::nullopt},
                                          GamepadButton::South}};
    config.teach = {Trigger::HidButton{DeviceSelector{}, 65280, 1, 0}};
    config.input_device = "Desk Microphone";
    config.ignored_meeting_apps = {"app.one", "app.two"};
    config.onboarded = true;
    return config;
}

// Writes a record and returns its text. A refusal is recorded as a test failure and gives an empty
// string, so the caller runs on and its own comparison fails as well; error() is evaluated only in
// that case.
std::string render(const Config &config, SettingsRendering rendering = SettingsRendering::File) {
    auto text = serialize_settings(config, rendering);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.value_or("");
}

// The message of a failed read: the last line of the report.
std::string read_error(std::string_view text) {
    auto config = parse_settings_document(text);
    // A document that is read after all gives a marker no real message equals, so the comparison
    // in the caller fails with a readable text.
    if (config)
        return "<read without error>";
    const auto &report = config.error();
    // Without a newline rfind gives npos, and npos + 1 wraps to 0, so a report of a single line
    // comes back whole.
    return report.substr(report.rfind('\n') + 1);
}

} // namespace

// The written text is compared byte for byte with the golden files: key order, blank lines and
// quoting are all part of what is pinned.
TEST(SettingsDocument, WritesTheExactDocuments) {
    EXPECT_EQ(render(Config{}), read_data_file("settings_default.toml"));
    const auto file = read_data_file("settings_devices.toml");
    EXPECT_EQ(render(devices_record()), file);

    // The two renderings differ, for this record, only in the list of apps: File puts one entry on
    // each line, Comparison keeps the list on one line. The expected text is therefore made from
    // the golden file by swapping that one passage. The passage must occur in the file, or replace
    // throws for a position out of range.
    auto comparison = file;
    const std::string multiline = "ignored_meeting_apps = [\n    \"app.one\",\n    \"app.two\",\n]";
    comparison.replace(comparison.find(multiline), multiline.size(),
                       "ignored_meeting_apps = [\"app.one\", \"app.two\"]");
    EXPECT_EQ(render(devices_record(), SettingsRendering::Comparison), comparison);

    // A list with a single entry stays on one line in the File rendering too. The newlines around
    // the searched text make sure the whole line matches, not a part of a longer one.
    Config one_app;
    one_app.ignored_meeting_apps = {"app.one"};
    EXPECT_NE(render(one_app).find("\nignored_meeting_apps = [\"app.one\"]\n"), std::string::npos);
}

// The way back from the golden files: together with the test above it shows that the files and the
// records stand for each other in both directions.
TEST(SettingsDocument, ReadsTheGoldenDocumentsBack) {
    EXPECT_EQ(parse_settings_document(read_data_file("settings_default.toml")).value(), Config{});
    EXPECT_EQ(parse_settings_document(read_data_file("settings_devices.toml")).value(),
              devices_record());
}

// Each text is written through the model field, and the form the writer chose is cut out of the
// document and compared with its delimiters.
TEST(SettingsDocument, StringsTakeTheFirstFormThatFits) {
    struct Case {
        std::string text;
        std::string written;
    };
    // Plain quotes serve until the text holds a backslash or a double quote; then single quotes
    // avoid escapes, as in 'back\slash'. An apostrophe rules those out and leads to a tripled
    // form, as in """it's "x"""". A newline also calls for a tripled form, with a line break after
    // the opening quotes that TOML drops on reading. Control characters such as \x07 need escapes,
    // which only the double-quoted forms have. The last case holds both kinds of tripled quotes
    // and falls back to plain quotes with escapes.
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"tab\there", "\"tab\\there\""},
        {"back\\slash", "'back\\slash'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"it's\\", "'''it's\\'''"},
        {"a\\b\nit's", "'''\na\\b\nit's'''"},
        {"bell\x07", "\"bell\\u0007\""},
        {"del\x7f and '", "\"del\\u007F and '\""},
        {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
        {"''' and \\ and \"\"\"", "\"''' and \\\\ and \\\"\\\"\\\"\""},
    };
    for (const auto &c : cases) {
        Config config;
        config.model = c.text;
        const auto text = render(config);
        // The 9 is the length of "\nmodel = ", so start is the first character of the value. The
        // end is the line break before language, which relies on the writer putting language
        // directly after model; another key between them would end up in the compared text.
        const auto start = text.find("\nmodel = ") + 9;
        const auto end = text.find("\nlanguage = ");
        EXPECT_EQ(text.substr(start, end - start), c.written) << c.text;
        // The chosen form must also read back to the same text, so a form that looks right but
        // loses a character is caught.
        EXPECT_EQ(parse_settings_document(text).value().model, c.text) << text;
    }
}

TEST(SettingsDocument, WriterRefusesTextThatIsNotUtf8) {
    Config config;
    // The byte 0xff occurs nowhere in valid UTF-8. The writer has to report an error for it
    // instead of producing a document, since TOML text must be UTF-8.
    config.language = "\xff";
    EXPECT_EQ(serialize_settings(config, SettingsRendering::File).error(),
              "an error occurred when writing a value");
}

// What the reader lets pass, and what it fills in for keys that are absent.
TEST(SettingsDocument, ReadingRules) {
    Config one_key;
    one_key.talk = {Trigger::Key{"F13"}};
    one_key.config_version = 0;
    // A document without config_version reads as version 0, not as the current version that
    // Config{} carries. This is how an old file is told apart from a new one, and why the expected
    // records here set 0 by hand.
    Config versionless;
    versionless.config_version = 0;
    // An explicit empty list is kept empty; reading does not put the default talk controls back.
    // That is left to migrate.
    Config talk_empty = versionless;
    talk_empty.talk.clear();
    // Inside talk an unknown key such as colour is ignored, while the same gamepad_button table
    // under teach is refused with "unexpected keys in table" (see ReadingErrorMessages).
    Config lenient_gamepad = versionless;
    lenient_gamepad.talk = {Trigger::GamepadButton{DeviceSelector{}, GamepadButton::South}};
    Config hid_without_control = versionless;
    hid_without_control.teach = {Trigger::HidButton{DeviceSelector{}, 12, 64, 0}};
    // The unknown key name in the device table is ignored even under teach, and even though its
    // value is a number. The vendor and product that the document leaves out stay unset.
    Config device_extra_keys = versionless;
    device_extra_keys.teach = {
        Trigger::ConsumerControl{DeviceSelector{"usb-1", std::nullopt, std::nullopt, "S1"}, 205}};

    struct Case {
        std::string text;
        Config expected;
    };
    // The three documents that expect one_key show that talk may be an inline table, a table under
    // a header or an array with one element, all giving the same list.
    const std::vector<Case> cases = {
        {"", versionless},
        {"config_version = 4\n", Config{}},
        {"colour = \"red\"\n", versionless},
        {"talk = { key = \"F13\" }\n", one_key},
        {"[talk]\nkey = \"F13\"\n", one_key},
        {"talk = [{ key = \"F13\" }]\n", one_key},
        {"talk = []\n", talk_empty},
        {"[[talk]]\ngamepad_button = { button = \"south\", colour = \"red\" }\n", lenient_gamepad},
        {"[[teach]]\nhid_button = { usage_page = 12, usage = 64 }\n", hid_without_control},
        {"[[teach]]\n[teach.consumer_control]\nusage = 205\n[teach.consumer_control.device]\n"
         "stable_id = \"usb-1\"\nserial = \"S1\"\nname = 7\n",
         device_extra_keys},
    };
    for (const auto &c : cases) {
        auto config = parse_settings_document(c.text);
        // Stops the test on a failed read, because the next line dereferences the result.
        ASSERT_TRUE(config.has_value()) << c.text << "\n" << config.error();
        EXPECT_EQ(*config, c.expected) << c.text;
    }
    // Written back, a missing control and a missing device appear explicitly.
    const auto text = render(hid_without_control);
    // The value 0 and the empty device table were absent from the text that was read; the writer
    // spells them out, so a file that is read and saved gains these lines.
    EXPECT_NE(text.find("control = 0\n\n[teach.hid_button.device]\n"), std::string::npos) << text;
}

// Pins the wording of each refusal. Only the last line of a report is compared here; the position
// is covered by ErrorsNameTheirPosition.
TEST(SettingsDocument, ReadingErrorMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The talk and send lists accept either one trigger or a list, and a failure inside them is
    // reported only as this general message. Under teach, which takes a list alone, the same
    // mistake gets an exact one: mouse_button = "X1" yields "unknown variant `X1`, expected `x1`
    // or `x2`" there, but this text under talk.
    const std::string one_or_many = "data did not match any variant of untagged enum OneOrMany";
    // The integer cases sit just outside the range: 4294967296 is one more than a u32 can hold.
    // The two colour cases show that a number too large to represent fails the whole document even
    // under an unknown key, whose value would otherwise be ignored.
    const std::vector<Case> cases = {
        {"min_record_ms = -1", "invalid value: integer `-1`, expected u32"},
        {"min_record_ms = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"min_record_ms = true", "invalid type: boolean `true`, expected u32"},
        {"correction_window_ms = 2.5", "invalid type: floating point `2.5`, expected u32"},
        {"model = 3", "invalid type: integer `3`, expected a string"},
        // A date or time is a table of its parts to the record reader.
        {"min_record_ms = 1979-05-27T07:32:00Z", "invalid type: map, expected u32"},
        {"paste_insert = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        {"ignored_meeting_apps = \"a\"", "invalid type: string \"a\", expected a sequence"},
        {"ignored_meeting_apps = [1]", "invalid type: integer `1`, expected a string"},
        {"teach = { key = \"F13\" }", "invalid type: map, expected a sequence"},
        {"teach = [{}]", "wanted exactly 1 element, found 0 elements"},
        {"teach = [{ key = \"a\", mouse_button = \"x1\" }]",
         "wanted exactly 1 element, more than 1 element"},
        {"teach = [3]", "wanted string or table"},
        {"teach = [\"key\"]", "invalid type: unit variant, expected newtype variant"},
        {"teach = [\"hid_button\"]", "invalid type: unit variant, expected struct variant"},
        {"teach = [{ pedal = 1 }]",
         "unknown variant `pedal`, expected one of `mouse_button`, `key`, `gamepad_button`, "
         "`consumer_control`, `hid_button`"},
        {"[[teach]]\nmouse_button = \"X1\"", "unknown variant `X1`, expected `x1` or `x2`"},
        {"[[teach]]\ngamepad_button = { button = \"a\" }",
         "unknown variant `a`, expected one of `south`, `east`, `west`, `north`, "
         "`left_shoulder`, `right_shoulder`, `left_thumb`, `right_thumb`, `start`, `back`, "
         "`guide`, `dpad_up`, `dpad_down`, `dpad_left`, `dpad_right`"},
        {"[[teach]]\ngamepad_button = { button = \"south\", colour = \"red\" }",
         "unexpected keys in table: colour, available keys: device, button"},
        {"[[teach]]\nhid_button = { usage = 1, size = 2, control = 3, colour = 4 }",
         "unexpected keys in table: size, colour, available keys: device, usage_page, usage, "
         "control"},
        {"[[teach]]\ngamepad_button = {}", "missing field `button`"},
        {"[[teach]]\nconsumer_control = {}", "missing field `usage`"},
        {"[[teach]]\nhid_button = { usage = 1 }", "missing field `usage_page`"},
        {"[[teach]]\nconsumer_control = { usage = 70000 }",
         "invalid value: integer `70000`, expected u16"},
        {"[[teach]]\nhid_button = { usage_page = 1, usage = 1, control = -1 }",
         "invalid value: integer `-1`, expected u32"},
        {"[[teach]]\nconsumer_control = 5",
         "invalid type: integer `5`, expected struct variant Trigger::ConsumerControl"},
        {"[[teach]]\nconsumer_control = { usage = 1, device = [] }",
         "invalid type: sequence, expected struct DeviceSelector"},
        {"[[teach]]\nconsumer_control = { usage = 1, device = { vendor_id = \"x\" } }",
         "invalid type: string \"x\", expected u16"},
        {"[[talk]]\nmouse_button = \"X1\"", one_or_many},
        {"talk = 5", one_or_many},
        {"send = [{ key = 1 }]", one_or_many},
        {"min_record_ms = 99999999999999999999", "integer number overflowed"},
        {"colour = 99999999999999999999", "integer number overflowed"},
        {"colour = 1e400", "floating-point number overflowed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(SettingsDocument, ErrorsNameTheirPosition) {
    // The faulty value starts at column 17: min_record_ms takes 13 characters and " = " three
    // more. The caret in the report stands under the minus sign.
    const auto report = parse_settings_document("model = \"x\"\nmin_record_ms = -1\n").error();
    EXPECT_EQ(report, "TOML parse error at line 2, column 17\n"
                      "  |\n"
                      "2 | min_record_ms = -1\n"
                      "  |                 ^\n"
                      "invalid value: integer `-1`, expected u32");
    const auto syntax = parse_settings_document("talk = [").error();
    EXPECT_TRUE(syntax.starts_with("TOML parse error at line 1, column ")) << syntax;
    const auto duplicate = parse_settings_document("model = \"a\"\nmodel = \"b\"\n").error();
    EXPECT_TRUE(duplicate.starts_with("TOML parse error at line 2, column ")) << duplicate;
}

namespace {

// These documents also serve as seeds in the fuzz corpus, so renaming or removing one there breaks
// the nesting test. A missing file reads as an empty string, which the size check in that test
// catches.
std::string read_deep_fixture(const std::string &name) {
    std::ifstream in(std::string(QUILLSONG_SOURCE_DIR) +
                         "/core/fuzz/corpus/settings_document_fuzz/" + name,
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Joins the part to itself the given number of times: "a." three times is "a.a.a.", and zero times
// is an empty string.
std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

} // namespace

TEST(SettingsDocument, DeepNestingIsRefusedBeforeTheParserBuildsIt) {
    // The documents below are sized from the limit itself, so they stay on the right side of it
    // when the constant changes within reason.
    const auto limit = max_settings_nesting;
    const std::string message =
        fmt::format("tables and values nest more than {} levels deep", limit);
    // A hundred thousand levels in 200 KB, as a dotted key and as a table header: the parser's
    // own recursion would overflow the stack.
    for (const auto *name : {"deep_dotted_key.toml", "deep_table_header.toml"}) {
        const auto text = read_deep_fixture(name);
        // Makes sure the fixture was found and is still large, so a missing or shortened file is
        // named as the cause instead of showing up as a nesting result.
        ASSERT_GT(text.size(), 50'000u) << name;
        const auto report = parse_settings_document(text);
        ASSERT_FALSE(report.has_value()) << name;
        EXPECT_TRUE(report.error().starts_with("TOML parse error at line 2, column ")) << name;
        EXPECT_TRUE(report.error().ends_with(message)) << name;
    }
    struct Case {
        std::string text;
        bool refused;
    };
    // Levels add up across every way of nesting. A header with half the limit and a key with
    // another half go over it together, while a half and a quarter stay below. Inline tables and
    // arrays count as well. The cases with 10 * limit parts are meant to pass: their dots or
    // commas open no deeper level, so a check that merely counted characters would refuse them.
    const std::vector<Case> cases = {
        {"x." + repeated("a.", limit) + "a = 1\n", true},
        {"x." + repeated("a.", limit - 10) + "a = 1\n", false},
        {"[" + repeated("a.", limit) + "a]\n", true},
        {"[[" + repeated("a.", limit) + "a]]\n", true},
        {"[" + repeated("a.", limit / 2) + "a]\n" + repeated("b.", limit / 2) + "b = 1\n", true},
        {"[" + repeated("a.", limit / 2) + "a]\n" + repeated("b.", limit / 4) + "b = 1\n", false},
        {"x = " + repeated("{ a.a.a = ", limit / 3) + "1" + repeated(" }", limit / 3) + "\n", true},
        {"x = " + repeated("[", limit + 1) + repeated("]", limit + 1) + "\n", true},
        // Dots inside strings, quoted keys and comments are no keys.
        {"model = \"" + repeated("a.", 10 * limit) + "\"\n", false},
        {"model = '" + repeated("a.", 10 * limit) + "'\n", false},
        {"model = \"\"\"\n" + repeated("a.\\\"\"\"\n", 10 * limit) + "\"\"\"\n", false},
        {"model = '''\n" + repeated("a.\n", 10 * limit) + "'''\n", false},
        {"\"" + repeated("a.", 10 * limit) + "\" = 1\n", false},
        {"# " + repeated("a.", 10 * limit) + "\nmodel = \"x\"\n", false},
        // Each line starts again from its table; many short keys are fine.
        {repeated("a.b.c = 1\n", 10 * limit), false},
        {"x = [" + repeated("1.5, ", 10 * limit) + "]\n", false},
    };
    for (const auto &c : cases) {
        // The check is called by itself, without the parser behind it. The document that repeats
        // "a.b.c = 1" defines one key many times, which the full reader would refuse for a
        // different reason, although its nesting is fine.
        const auto checked = check_settings_nesting(c.text);
        // A document can hold thousands of characters, so only its first 60 go into the failure
        // message.
        EXPECT_EQ(!checked.has_value(), c.refused) << c.text.substr(0, 60);
        if (!checked) {
            EXPECT_TRUE(checked.error().ends_with(message)) << checked.error();
        }
    }
}

// Each case makes one change to a default record, and the first case proves that the default
// itself passes.
TEST(SettingsRecord, BoundsChecks) {
    struct Case {
        std::function<void(Config &)> change;
        std::string message; // empty when valid
    };
    // Limits are tested at the edge: 33 triggers are refused where 32 are allowed, and a key name
    // of 64 bytes passes where 65 fails. The correction window has a gap: 0 is allowed, 1 and 1999
    // are not, and 2000 to 30000 are allowed again.
    const std::vector<Case> cases = {
        {[](Config &) {}, ""},
        {[](Config &c) { c.talk.assign(33, Trigger::Key{"a"}); },
         "talk has 33 triggers; at most 32 are allowed"},
        {[](Config &c) { c.send = {Trigger::Key{""}}; }, "trigger key name must not be empty"},
        {[](Config &c) { c.teach = {Trigger::Key{std::string(65, 'k')}}; },
         "trigger key name is 65 UTF-8 bytes; at most 64 are allowed"},
        {[](Config &c) { c.teach = {Trigger::Key{std::string(64, 'k')}}; }, ""},
        {[](Config &c) { c.language = std::string(129, 'l'); },
         "language is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) { c.model = std::string(129, 'm'); },
         "model is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) { c.talk_mode = std::string(129, 't'); },
         "talk_mode is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) { c.overlay_style = std::string(129, 'o'); },
         "overlay_style is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) {
             // Every length at its maximum at once: 128 for the four general texts, 32 for ui_lang
             // and 4096 for input_device. This shows that the limits are inclusive.
             c.language = c.model = c.talk_mode = c.overlay_style = std::string(128, 'x');
             c.ui_lang = std::string(32, 'u');
             c.input_device = std::string(4096, 'd');
         },
         ""},
        {[](Config &c) { c.ui_lang = std::string(33, 'u'); },
         "ui_lang is 33 UTF-8 bytes; at most 32 are allowed"},
        {[](Config &c) { c.input_device = std::string(4097, 'd'); },
         "input_device is 4097 UTF-8 bytes; at most 4096 are allowed"},
        {[](Config &c) { c.ignored_meeting_apps.assign(33, "a"); },
         "ignored_meeting_apps has 33 entries; at most 32 are allowed"},
        {[](Config &c) {
             // Dots, colons, underscores and hyphens are allowed in an identity besides letters
             // and digits; a space or a slash is not.
             c.ignored_meeting_apps = {"com.example.app", "Zoom:1_a-b"};
         },
         ""},
        {[](Config &c) {
             // Identities are compared with their case, so these two are different entries, while
             // the exact repeat further down is refused.
             c.ignored_meeting_apps = {"app", "APP"};
         },
         ""},
        {[](Config &c) { c.ignored_meeting_apps = {"has space"}; },
         "ignored meeting application identities must use 1 to 160 ASCII identifier bytes"},
        {[](Config &c) { c.ignored_meeting_apps = {"a/b"}; },
         "ignored meeting application identities must use 1 to 160 ASCII identifier bytes"},
        {[](Config &c) { c.ignored_meeting_apps = {""}; },
         "ignored meeting application identities must use 1 to 160 ASCII identifier bytes"},
        {[](Config &c) { c.ignored_meeting_apps = {std::string(161, 'a')}; },
         "ignored meeting application identities must use 1 to 160 ASCII identifier bytes"},
        {[](Config &c) {
             c.ignored_meeting_apps = {"a", "a"};
         },
         "ignored_meeting_apps contains a duplicate identity"},
        {[](Config &c) { c.correction_window_ms = 0; }, ""},
        {[](Config &c) { c.correction_window_ms = 2000; }, ""},
        {[](Config &c) { c.correction_window_ms = 30000; }, ""},
        {[](Config &c) { c.correction_window_ms = 1; },
         "correction_window_ms must be 0 (off) or between 2000 and 30000"},
        {[](Config &c) { c.correction_window_ms = 1999; },
         "correction_window_ms must be 0 (off) or between 2000 and 30000"},
        {[](Config &c) { c.correction_window_ms = 30001; },
         "correction_window_ms must be 0 (off) or between 2000 and 30000"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Config config;
        cases[i].change(config);
        const auto result = config.validate_bounds();
        // A passing record is turned into an empty string, so one comparison covers both outcomes.
        // The index names the case, since the functions in the table cannot be printed.
        EXPECT_EQ(result ? std::string() : result.error(), cases[i].message) << "case " << i;
    }
}

// A record wrong in every field reports the first field in a fixed order; mending that field
// brings up the next one, so the message a user sees does not depend on how the checks happen
// to be arranged.
TEST(SettingsRecord, BoundsChecksReportTheFieldsInOrder) {
    struct Step {
        std::function<void(Config &)> mend;
        std::string message; // of the record with every earlier field mended
    };
    // The order of this list is the order of the checks. Moving a check in validate_bounds, or
    // adding one between two others, needs the same move here.
    const std::vector<Step> steps = {
        {[](Config &c) { c.talk.clear(); }, "talk has 33 triggers; at most 32 are allowed"},
        {[](Config &c) { c.send.clear(); }, "send has 33 triggers; at most 32 are allowed"},
        {[](Config &c) { c.teach.clear(); }, "teach has 33 triggers; at most 32 are allowed"},
        {[](Config &c) { c.language.clear(); },
         "language is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) { c.model.clear(); }, "model is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) { c.ui_lang.clear(); }, "ui_lang is 33 UTF-8 bytes; at most 32 are allowed"},
        {[](Config &c) { c.talk_mode.clear(); },
         "talk_mode is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) { c.overlay_style.clear(); },
         "overlay_style is 129 UTF-8 bytes; at most 128 are allowed"},
        {[](Config &c) { c.input_device.reset(); },
         "input_device is 4097 UTF-8 bytes; at most 4096 are allowed"},
        {[](Config &c) { c.ignored_meeting_apps.clear(); },
         "ignored_meeting_apps has 33 entries; at most 32 are allowed"},
        {[](Config &c) { c.correction_window_ms = 0; },
         "correction_window_ms must be 0 (off) or between 2000 and 30000"},
    };
    Config config;
    config.talk.assign(33, Trigger::Key{"a"});
    config.send.assign(33, Trigger::Key{"b"});
    config.teach.assign(33, Trigger::Key{"c"});
    config.language = std::string(129, 'l');
    config.model = std::string(129, 'm');
    config.ui_lang = std::string(33, 'u');
    config.talk_mode = std::string(129, 't');
    config.overlay_style = std::string(129, 'o');
    config.input_device = std::string(4097, 'd');
    // This list breaks two rules, being too long and full of repeats. The count is reported first,
    // and clearing the list mends both, so the message about duplicates never appears in the
    // steps.
    config.ignored_meeting_apps.assign(33, "a");
    config.correction_window_ms = 1;
    for (const auto &step : steps) {
        const auto result = config.validate_bounds();
        // The message is compared before the field is mended: step n sees fields 1 to n - 1 mended
        // and the rest still wrong.
        EXPECT_EQ(result ? std::string() : result.error(), step.message);
        step.mend(config);
    }
    // With the last field mended nothing may be left to report, which also shows that the steps
    // cover every fault put in above.
    EXPECT_TRUE(config.validate_bounds());
}

// Migrates a record of each older version and compares the whole result, not just the fields the
// case is about.
TEST(SettingsRecord, Migration) {
    // Both functions start from a fresh default record. Whatever after leaves alone must therefore
    // come out as the default, including config_version: a migrated record has to carry the
    // current version, though no case says so.
    struct Case {
        std::function<void(Config &)> before;
        std::function<void(Config &)> after;
    };
    const auto keys = [](std::initializer_list<const char *> names) {
        std::vector<Trigger> list;
        for (const auto *name : names)
            list.push_back(Trigger::Key{name});
        return list;
    };
    const std::vector<Case> cases = {
        // Repeats across lists go after key names are made canonical.
        {[&](Config &c) {
             // The name f13 becomes F13, which makes the second talk entry a repeat. Then F13 is
             // dropped from send, because talk already uses it. Removing repeats before fixing the
             // names would miss f13 next to F13.
             c.config_version = 2;
             c.talk = keys({"f13", "F13"});
             c.send = keys({"F13"});
         },
         [&](Config &c) {
             c.talk = keys({"F13"});
             c.send.clear();
         }},
        {[](Config &c) {
             // An empty talk list gets the default controls, and onboarded is set. The version 2
             // cases expect onboarded to stay as it was.
             c.config_version = 1;
             c.talk.clear();
         },
         [](Config &c) {
             c.talk = default_talk_triggers();
             c.onboarded = true;
         }},
        // The default talk controls come in first and keep their one action; send and teach
        // give theirs up.
        {[&](Config &c) {
             // The default talk controls include F13 and the X2 mouse button, so send loses f13
             // and teach loses X2, while F14 and F15 stay where they are.
             c.config_version = 2;
             c.talk.clear();
             c.send = keys({"f13", "F14"});
             c.teach = {Trigger::MouseButton{MouseButton::X2}, Trigger::Key{"F15"}};
         },
         [&](Config &c) {
             c.talk = default_talk_triggers();
             c.send = keys({"F14"});
             c.teach = keys({"F15"});
         }},
        {[](Config &c) {
             // From version 0 a set paste_insert is switched off, so the old value does not carry
             // over.
             c.config_version = 0;
             c.paste_insert = true;
         },
         [](Config &c) {
             c.paste_insert = false;
             c.onboarded = true;
         }},
        // Version 3 keeps its key names and repeats; only the language rule applies.
        {[&](Config &c) {
             c.config_version = 3;
             c.talk = keys({"leftctrl", "leftctrl"});
             c.language = "zh";
         },
         [&](Config &c) {
             // The repeated leftctrl survives untouched. Choosing zh with the default model
             // switches the model to sensevoice.
             c.talk = keys({"leftctrl", "leftctrl"});
             c.language = "zh";
             c.model = "sensevoice";
         }},
        {[](Config &c) {
             // The other side of the language rule: paraformer-zh is kept with zh, so the rule
             // does not simply overwrite every model.
             c.config_version = 3;
             c.language = "zh";
             c.model = "paraformer-zh";
         },
         [](Config &c) {
             c.language = "zh";
             c.model = "paraformer-zh";
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Config config;
        cases[i].before(config);
        Config expected;
        cases[i].after(expected);
        // The return value says whether the record was migrated, and is true in each of these
        // cases.
        EXPECT_TRUE(config.migrate()) << "case " << i;
        EXPECT_EQ(config, expected) << "case " << i;
    }
    // The current version and a newer one are left alone: migrate returns false, and even the
    // emptied talk list, which versions 1 and 2 would have filled, stays empty. A file from a
    // newer program is thus not rewritten to older rules.
    for (std::uint32_t version : {4u, 5u}) {
        Config config;
        config.config_version = version;
        config.talk.clear();
        const Config before = config;
        EXPECT_FALSE(config.migrate());
        EXPECT_EQ(config, before);
    }
}

namespace {

// Draws random records that keep every rule of validate_bounds, so a failure points at the writer
// or a reader and not at the input. One seed gives one sequence within the same standard library.
// The draws share one engine, so adding or reordering a field changes all values drawn after it.
class RecordGenerator {
public:
    explicit RecordGenerator(unsigned seed) : m_random(seed) {}

    // Text lengths count pieces, and a piece has at most 4 bytes. So ui_lang reaches at most 7 * 4
    // = 28 of its 32 bytes, and model 20 * 4 = 80 of its 128. Raising a count has to keep this
    // product within the field's limit.
    Config next() {
        Config config;
        config.talk = triggers();
        config.send = triggers();
        config.teach = triggers();
        config.min_record_ms = number<std::uint32_t>();
        config.paste_insert = coin();
        // Either off or within the allowed range, since the values from 1 to 1999 would fail the
        // bounds check.
        config.correction_window_ms = coin() ? 0 : pick(2000, 30000);
        config.live_caption = coin();
        config.cue_sounds = coin();
        config.model = text(20);
        config.language = text(20);
        if (coin())
            config.input_device = text(40);
        config.autostart = coin();
        config.smart_meeting_reminders = coin();
        // The index is part of each name, as in app0.17 and app1.17, so two entries can never be
        // equal even when the random part repeats.
        const auto apps = pick(0, 4);
        for (std::uint32_t i = 0; i < apps; ++i)
            config.ignored_meeting_apps.push_back(fmt::format("app{}.{}", i, pick(0, 999)));
        config.ui_lang = text(7);
        config.talk_mode = text(10);
        config.overlay_style = text(10);
        config.onboarded = coin();
        // Any version will do, because reading a document does not migrate it and the number must
        // come back as written.
        config.config_version = number<std::uint32_t>();
        return config;
    }

private:
    bool coin() { return pick(0, 1) == 1; }
    // Both ends are included, which is why coin asks for 0 to 1 and the choice of a text piece
    // ends at size - 1.
    std::uint32_t pick(std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(m_random);
    }
    template <class T> T number() {
        // Draws over the full range of T in 64 bits and narrows afterwards; the upper end is T's
        // own maximum, so the cast loses nothing. For std::uint16_t that is 0 to 65535.
        return static_cast<T>(std::uniform_int_distribution<std::uint64_t>(
            0, std::numeric_limits<T>::max())(m_random));
    }
    // Texts made of the characters that decide between the string forms.
    std::string text(std::uint32_t max) {
        // Each piece is complete UTF-8, with the longer characters kept whole, so any sequence of
        // them is valid and the writer does not refuse it. Quotes come singly and in runs because
        // a run of three would end a tripled string early.
        static const std::vector<std::string> pieces = {
            "a",  "Z",  " ",  "'",    "''",   "'''",      "\"",           "\"\"\"",           "\\",
            "\n", "\t", "\r", "\x01", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\x99", "#",
            "=",  "[",  "]"};
        std::string out;
        const auto count = pick(0, max);
        for (std::uint32_t i = 0; i < count; ++i)
            out += pieces[pick(0, static_cast<std::uint32_t>(pieces.size() - 1))];
        return out;
    }
    // An unset text and a set but empty one are both possible, since text(12) may draw no pieces.
    // The two must stay distinct on the way through the document.
    std::optional<std::string> optional_text() {
        if (coin())
            return std::nullopt;
        return text(12);
    }
    DeviceSelector device() {
        DeviceSelector selector;
        selector.stable_id = optional_text();
        if (coin())
            selector.vendor_id = number<std::uint16_t>();
        if (coin())
            selector.product_id = number<std::uint16_t>();
        selector.serial = optional_text();
        return selector;
    }
    // At most 4 triggers, well below the limit of 32. Repeats may occur; the bounds check does not
    // object to them.
    std::vector<Trigger> triggers() {
        std::vector<Trigger> list;
        const auto count = pick(0, 4);
        for (std::uint32_t i = 0; i < count; ++i) {
            switch (pick(0, 4)) {
            case 0:
                list.push_back(Trigger::MouseButton{coin() ? MouseButton::X1 : MouseButton::X2});
                break;
            case 1: {
                // An empty key name would fail the bounds check, so it is replaced by a fixed one.
                auto name = text(8);
                list.push_back(Trigger::Key{name.empty() ? "k" : name});
                break;
            }
            case 2:
                // The numbers 0 to 14 are the positions of the fifteen button names listed in
                // triggers_from_tomllib.
                list.push_back(
                    Trigger::GamepadButton{device(), static_cast<GamepadButton>(pick(0, 14))});
                break;
            case 3:
                list.push_back(Trigger::ConsumerControl{device(), number<std::uint16_t>()});
                break;
            default:
                list.push_back(Trigger::HidButton{device(), number<std::uint16_t>(),
                                                  number<std::uint16_t>(),
                                                  number<std::uint32_t>()});
            }
        }
        return list;
    }

    std::mt19937 m_random;
};

// Runs Python's tomllib over each document and returns, per document, the JSON of what it read
// (or the error it raised).
std::vector<nlohmann::json> read_with_tomllib(const std::vector<std::string> &documents) {
    // The documents travel as one JSON array, so their newlines, quotes and control characters
    // reach Python unchanged.
    nlohmann::json input = documents;
    // The script is passed to the shell between single quotes and must not contain an apostrophe.
    // Errors are caught per document and take that document's place in the output, so results and
    // documents keep the same index. The tomllib module is in the standard library from Python
    // 3.11 on.
    const std::string script = R"(
import json, sys, tomllib
out = []
for doc in json.load(sys.stdin):
    try:
        out.append(tomllib.loads(doc))
    except Exception as e:
        out.append({"error": str(e)})
json.dump(out, sys.stdout)
)";
    // A writable array, because mkstemp replaces the trailing X characters with the name it
    // picked.
    char in_path[] = "/tmp/quillsong-tomllib-in.XXXXXX";
    const int fd = mkstemp(in_path);
    EXPECT_GE(fd, 0);
    const auto payload = input.dump();
    EXPECT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    close(fd);
    const auto command = fmt::format("python3 -c '{}' < {}", script, in_path);
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    // Waits for Python to end and checks its exit status. The input file is removed only after
    // this, since the shell opens it by name.
    EXPECT_EQ(pclose(pipe), 0);
    unlink(in_path);
    return nlohmann::json::parse(output).get<std::vector<nlohmann::json>>();
}

// The record an independent TOML reader saw in a document (its tables given as JSON), built
// field by field without our reader.
DeviceSelector device_from_tomllib(const nlohmann::json &table) {
    // A key that is absent leaves its field unset, so a writer that wrote an empty text for an
    // unset one would be noticed.
    DeviceSelector device;
    if (table.contains("stable_id"))
        device.stable_id = table["stable_id"].get<std::string>();
    if (table.contains("vendor_id"))
        device.vendor_id = table["vendor_id"].get<std::uint16_t>();
    if (table.contains("product_id"))
        device.product_id = table["product_id"].get<std::uint16_t>();
    if (table.contains("serial"))
        device.serial = table["serial"].get<std::string>();
    return device;
}

std::vector<Trigger> triggers_from_tomllib(const nlohmann::json &list) {
    // The position of a name is cast to GamepadButton, so the order must match the values of that
    // enum. An unknown name gives 15, one past the last position, and matches no generated button.
    static const std::vector<std::string> buttons = {
        "south",          "east",       "west",        "north",     "left_shoulder",
        "right_shoulder", "left_thumb", "right_thumb", "start",     "back",
        "guide",          "dpad_up",    "dpad_down",   "dpad_left", "dpad_right"};
    std::vector<Trigger> triggers;
    for (const auto &element : list) {
        // A trigger is a table with a single entry whose key names the kind and whose value holds
        // the details.
        EXPECT_EQ(element.size(), 1u) << element;
        const auto only = element.begin();
        const std::string &variant = only.key();
        const nlohmann::json &value = only.value();
        if (variant == "mouse_button") {
            triggers.push_back(
                Trigger::MouseButton{value == "x1" ? MouseButton::X1 : MouseButton::X2});
        } else if (variant == "key") {
            triggers.push_back(Trigger::Key{value.get<std::string>()});
        } else if (variant == "gamepad_button") {
            const auto index =
                std::find(buttons.begin(), buttons.end(), value["button"]) - buttons.begin();
            triggers.push_back(Trigger::GamepadButton{device_from_tomllib(value["device"]),
                                                      static_cast<GamepadButton>(index)});
        } else if (variant == "consumer_control") {
            triggers.push_back(Trigger::ConsumerControl{device_from_tomllib(value["device"]),
                                                        value["usage"].get<std::uint16_t>()});
        } else {
            // Whatever is none of the kinds above is read as hid_button.
            triggers.push_back(Trigger::HidButton{
                device_from_tomllib(value["device"]), value["usage_page"].get<std::uint16_t>(),
                value["usage"].get<std::uint16_t>(), value["control"].get<std::uint32_t>()});
        }
    }
    return triggers;
}

// Expects every key except input_device to be present, because indexing a const JSON object does
// not add a missing one. A new settings field has to be added here too, or it would keep its
// default and the comparison would fail for records that set it.
Config config_from_tomllib(const nlohmann::json &read) {
    Config config;
    config.talk = triggers_from_tomllib(read["talk"]);
    config.send = triggers_from_tomllib(read["send"]);
    config.teach = triggers_from_tomllib(read["teach"]);
    config.min_record_ms = read["min_record_ms"].get<std::uint32_t>();
    config.paste_insert = read["paste_insert"].get<bool>();
    config.correction_window_ms = read["correction_window_ms"].get<std::uint32_t>();
    config.live_caption = read["live_caption"].get<bool>();
    config.cue_sounds = read["cue_sounds"].get<bool>();
    config.model = read["model"].get<std::string>();
    config.language = read["language"].get<std::string>();
    if (read.contains("input_device"))
        config.input_device = read["input_device"].get<std::string>();
    config.autostart = read["autostart"].get<bool>();
    config.smart_meeting_reminders = read["smart_meeting_reminders"].get<bool>();
    config.ignored_meeting_apps = read["ignored_meeting_apps"].get<std::vector<std::string>>();
    config.ui_lang = read["ui_lang"].get<std::string>();
    config.talk_mode = read["talk_mode"].get<std::string>();
    config.overlay_style = read["overlay_style"].get<std::string>();
    config.onboarded = read["onboarded"].get<bool>();
    config.config_version = read["config_version"].get<std::uint32_t>();
    return config;
}

} // namespace

TEST(SettingsDocument, RandomRecordsRoundTripAndReadTheSameElsewhere) {
    // The fixed seed repeats the same records on every run, so a failure can be reproduced.
    RecordGenerator generator(20260212);
    std::vector<Config> records = {Config{}, devices_record()};
    for (int i = 0; i < 300; ++i)
        records.push_back(generator.next());
    std::vector<std::string> documents;
    for (const auto &config : records) {
        // Checks the generator before the code under test: a record out of bounds would prove
        // nothing about the documents.
        ASSERT_TRUE(config.validate_bounds().has_value());
        // Both renderings must read back to the same record, so each record adds two documents in
        // a row.
        for (auto rendering : {SettingsRendering::File, SettingsRendering::Comparison}) {
            const auto text = render(config, rendering);
            auto read = parse_settings_document(text);
            ASSERT_TRUE(read.has_value()) << text << "\n" << read.error();
            EXPECT_EQ(*read, config) << text;
            documents.push_back(text);
        }
    }
    // All 604 documents, two for each of 302 records, go through a single Python process instead
    // of one process each.
    const auto independent = read_with_tomllib(documents);
    ASSERT_EQ(independent.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(documents[i]);
        // Stops at a document that tomllib refused, because the conversion below needs its keys.
        ASSERT_FALSE(independent[i].contains("error")) << independent[i]["error"];
        // Counts the top-level keys: 18 that are written for every record, and input_device when
        // it is set. An extra key would otherwise go unnoticed, since the conversion reads only
        // the names it knows. Two documents share a record, so documents 6 and 7 both belong to
        // record 3.
        EXPECT_EQ(independent[i].size(), records[i / 2].input_device ? 19u : 18u);
        EXPECT_EQ(config_from_tomllib(independent[i]), records[i / 2]);
    }
}
