#include "platform/clipboard.h"

#include "testing/fake_delivery.h"

#include <gtest/gtest.h>

namespace quillsong {
namespace {

using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeKeySynth;
using testing::FakePasteboard;

struct Fixture {
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeKeySynth> synth = std::make_shared<FakeKeySynth>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeElement> field = std::make_shared<FakeElement>("field-1");
    ClipboardService clipboard{pasteboard, accessibility, synth, fast()};

    Fixture() { accessibility->focus = FakeAccessibility::target(field); }
    static ClipboardSettings fast() {
        ClipboardSettings settings;
        settings.paste_wait = std::chrono::milliseconds(1);
        settings.copy_poll_interval = std::chrono::milliseconds(1);
        return settings;
    }
};

// The selection copy for teach: what the focused application puts on the clipboard when it is
// sent the copy shortcut, what the copy returns, and that the user's clipboard is back after it.
TEST(ClipboardSelectionCopy, ReturnsTheSelectionAndPutsThePreviousClipboardBack) {
    struct Case {
        std::string name;
        bool terminal;
        // What the application copies; nothing: no selection.
        std::optional<std::string> selection;
        std::string shortcut;
        std::optional<std::string> copied;
        std::optional<std::string> error;
    };
    const std::string largest(max_selection_bytes, 's');
    const std::string too_large = largest + "s";
    const std::vector<Case> cases = {
        {"a selection", false, "sélection", "synth.shortcut copy", "sélection", std::nullopt},
        // Ctrl+C would interrupt the program running in the terminal.
        {"a terminal", true, "ls -l", "synth.shortcut terminal-copy", "ls -l", std::nullopt},
        {"nothing selected", false, std::nullopt, "synth.shortcut copy", std::nullopt,
         std::nullopt},
        {"the largest selection", false, largest, "synth.shortcut copy", largest, std::nullopt},
        {"a selection too large", false, too_large, "synth.shortcut copy", std::nullopt,
         "the selected text is too large for a Quillsong dictionary entry"},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.accessibility->terminal = c.terminal;
        f.pasteboard->external_write_text("the user's clipboard");
        f.synth->on_shortcut = [&](Shortcut) {
            if (c.selection)
                f.pasteboard->external_write_text(*c.selection);
        };
        auto copied = f.clipboard.copy_selection();
        ASSERT_FALSE(f.synth->log->empty()) << c.name;
        EXPECT_EQ(f.synth->log->back(), c.shortcut) << c.name;
        if (c.error) {
            ASSERT_FALSE(copied) << c.name;
            EXPECT_EQ(copied.error().message(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(copied) << c.name << ": " << copied.error().message();
            EXPECT_EQ(*copied, c.copied) << c.name;
        }
        EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "the user's clipboard")
            << c.name;
    }
}

// A type the owner lists but refuses to give holds nothing to put back: the paste goes ahead
// and the clipboard comes back with everything the owner did give.
TEST(ClipboardPaste, LeavesOutTypesTheOwnerRefusesToGive) {
    Fixture f;
    ClipboardItem picture = FakePasteboard::text_item("a picture");
    picture.formats.push_back({"image/png", "png bytes", "image/png", 8});
    ClipboardItem offered = picture;
    offered.formats.push_back({"image/x-ico", "", "image/x-ico", 8});
    f.pasteboard->items = {offered};
    f.pasteboard->refused_types = {"image/x-ico"};
    std::optional<std::string> pasted;
    f.synth->on_shortcut = [&](Shortcut) {
        pasted = f.pasteboard->read_string(plain_text_type, 1000);
    };
    auto result =
        f.clipboard.paste("dictated", Shortcut::Paste, []() -> QResult<void> { return {}; });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(pasted, "dictated");
    EXPECT_EQ(f.pasteboard->items, std::vector<ClipboardItem>{picture});
}

} // namespace
} // namespace quillsong
