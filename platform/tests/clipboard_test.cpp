#include "platform/clipboard.h"

#include "core/log.h"
#include "testing/fake_delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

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
        TerminalKind terminal;
        // What the application copies; nothing: no selection.
        std::optional<std::string> selection;
        std::string shortcut;
        std::optional<std::string> copied;
        std::optional<std::string> error;
    };
    const std::string largest(max_selection_bytes, 's');
    const std::string too_large = largest + "s";
    const std::vector<Case> cases = {
        {"a selection", TerminalKind::NotTerminal, "sélection", "synth.shortcut copy", "sélection",
         std::nullopt},
        // Ctrl+C would interrupt the program running in the terminal.
        {"a terminal", TerminalKind::ShiftKeys, "ls -l", "synth.shortcut terminal-copy", "ls -l",
         std::nullopt},
        {"nothing selected", TerminalKind::NotTerminal, std::nullopt, "synth.shortcut copy",
         std::nullopt, std::nullopt},
        {"the largest selection", TerminalKind::NotTerminal, largest, "synth.shortcut copy",
         largest, std::nullopt},
        {"a selection too large", TerminalKind::NotTerminal, too_large, "synth.shortcut copy",
         std::nullopt, "the selected text is too large for a Quillsong dictionary entry"},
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

// What the paste refuses to take on: a clipboard past any limit of what it keeps for putting back
// (items, types, bytes, each counted over all items) is left untouched and nothing is pasted; a
// clipboard that refuses a write gets the user's content back where it can, and says so where it
// cannot.
TEST(ClipboardPaste, RefusesWhatItCouldNotPutBack) {
    const std::string too_large =
        "clipboard is too large or complex to preserve safely; no clipboard changes were made";
    const std::string restore_failed =
        "clipboard restore failed; the transcript remains available in Quillsong History";
    auto items_of = [](std::size_t count) {
        return std::vector<ClipboardItem>(count, FakePasteboard::text_item("copied"));
    };
    auto types_of = [](std::vector<std::size_t> per_item) {
        std::vector<ClipboardItem> items;
        for (std::size_t count : per_item) {
            ClipboardItem item;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string type = "application/x-type-" + std::to_string(i);
                item.formats.push_back({type, "x", type, 8});
            }
            items.push_back(std::move(item));
        }
        return items;
    };
    auto bytes_of = [](std::size_t first, std::size_t second) {
        ClipboardItem item = FakePasteboard::text_item(std::string(first, 'a'));
        item.formats.push_back({"image/png", std::string(second, 'b'), "image/png", 8});
        return std::vector<ClipboardItem>{item};
    };
    constexpr std::size_t half = 32 * 1024 * 1024;
    struct Case {
        const char *name;
        std::vector<ClipboardItem> clipboard;
        // Refuses the writes whose numbers (from 1) are listed.
        std::set<int> refused_writes;
        std::optional<std::string> error;
        bool shortcut_sent;
        bool clipboard_back; // the user's content is on the clipboard afterwards
    };
    const std::vector<Case> cases = {
        {"128 items", items_of(128), {}, std::nullopt, true, true},
        {"129 items", items_of(129), {}, too_large, false, true},
        {"512 types over two items", types_of({256, 256}), {}, std::nullopt, true, true},
        {"513 types over two items", types_of({257, 256}), {}, too_large, false, true},
        {"64 MiB over two types", bytes_of(half, half), {}, std::nullopt, true, true},
        {"a byte over 64 MiB", bytes_of(half, half + 1), {}, too_large, false, true},
        {"the pasted item refused",
         items_of(1),
         {1},
         "could not write temporary clipboard item",
         false,
         true},
        {"the pasted item and the restore refused",
         items_of(1),
         {1, 2},
         restore_failed,
         false,
         false},
        {"the restore after the paste refused", items_of(1), {2}, restore_failed, true, false},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.pasteboard->items = c.clipboard;
        int write = 0;
        f.pasteboard->hook = [&](const std::string &step) {
            if (step == "write")
                f.pasteboard->refuse_writes = c.refused_writes.contains(++write);
        };
        auto result =
            f.clipboard.paste("dictated", Shortcut::Paste, []() -> QResult<void> { return {}; });
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name << ": " << result.error().message();
        }
        EXPECT_EQ(!f.synth->log->empty(), c.shortcut_sent) << c.name;
        EXPECT_EQ(f.pasteboard->items == c.clipboard, c.clipboard_back) << c.name;
        if (c.error == too_large) {
            EXPECT_EQ(write, 0) << c.name << ": the clipboard was not touched";
        }
    }
}

// A paste target reads the clipboard only when it handles the keystroke, a busy one late: the
// previous clipboard comes back no sooner than paste_wait, and beyond it only once the target has
// read the pasted text, or at the cap when it never does. A clipboard that cannot tell when it is
// read is put back after paste_wait.
TEST(ClipboardPaste, PutsTheClipboardBackOnlyOnceThePasteTargetHasReadIt) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    enum class Target { ReadsAtOnce, ReadsLate, NeverReads };
    struct Case {
        std::string name;
        bool can_tell; // whether the clipboard knows when another program reads it
        Target target;
        std::chrono::milliseconds cap;
        std::vector<std::string> order;
        bool gives_up; // waits the whole cap and says so in the log
    };
    const auto wait = 50ms;
    // Well beyond paste_wait, well before the generous caps.
    const auto late = 200ms;
    const std::vector<Case> cases = {
        {"reads at once", true, Target::ReadsAtOnce, 30s, {"paste", "read", "restore"}, false},
        {"reads late", true, Target::ReadsLate, 30s, {"paste", "read", "restore"}, false},
        {"never reads", true, Target::NeverReads, 400ms, {"paste", "restore"}, true},
        {"cannot tell", false, Target::ReadsLate, 30s, {"paste", "restore"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ClipboardSettings settings = Fixture::fast();
        settings.paste_wait = wait;
        settings.paste_read_cap = c.cap;
        ClipboardService clipboard{f.pasteboard, f.accessibility, f.synth, settings};
        f.pasteboard->external_write_text("the user's clipboard");
        if (c.can_tell)
            f.pasteboard->served = 0;

        std::vector<std::string> order;
        std::optional<std::string> read;
        Clock::time_point pasted_at, restored_at;
        auto target_reads = [&] {
            read = f.pasteboard->target_reads_text();
            order.push_back("read");
        };
        f.synth->on_shortcut = [&](Shortcut) {
            pasted_at = Clock::now();
            order.push_back("paste");
            if (c.target == Target::ReadsAtOnce)
                target_reads();
        };
        f.pasteboard->hook = [&](const std::string &step) {
            if (order.empty() || order.back() == "restore")
                return;
            if (step == "served_count" && c.target == Target::ReadsLate && !read &&
                Clock::now() - pasted_at >= late)
                target_reads();
            if (step == "clear") {
                restored_at = Clock::now();
                order.push_back("restore");
            }
        };
        log::CaptureRecords records;

        auto result =
            clipboard.paste("dictated", Shortcut::Paste, []() -> QResult<void> { return {}; });
        EXPECT_EQ(order, c.order);
        if (read) {
            EXPECT_EQ(read, "dictated");
        }
        if (c.gives_up) {
            // Nothing was pasted: said so, and the transcript is left on the clipboard.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                      "The focused program did not take the paste, so the transcript was copied "
                      "to the clipboard — paste it with that program's own paste command.");
            EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "dictated");
        } else {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "the user's clipboard");
        }
        EXPECT_GE(restored_at - pasted_at, wait);
        if (c.gives_up) {
            EXPECT_GE(restored_at - pasted_at, c.cap);
        } else {
            EXPECT_LT(restored_at - pasted_at, c.cap);
        }
        EXPECT_EQ(records.contains(log::Level::Info, "did not read the clipboard"), c.gives_up);
    }
}

// The user copying while the paste waits for its target wins over the restore, as at any other
// moment of the paste; a target that never read the paste has still not been given the text.
TEST(ClipboardPaste, AUserCopyWhileWaitingForTheTargetIsKept) {
    Fixture f;
    ClipboardSettings settings = Fixture::fast();
    settings.paste_read_cap = std::chrono::milliseconds(200);
    ClipboardService clipboard{f.pasteboard, f.accessibility, f.synth, settings};
    f.pasteboard->external_write_text("the user's clipboard");
    f.pasteboard->served = 0;
    bool pasted = false, copied = false;
    f.synth->on_shortcut = [&](Shortcut) { pasted = true; };
    f.pasteboard->hook = [&](const std::string &step) {
        if (pasted && !copied && step == "served_count") {
            copied = true;
            f.pasteboard->external_write_text("the user's newer copy");
        }
    };
    log::CaptureRecords records;

    auto result =
        clipboard.paste("dictated", Shortcut::Paste, []() -> QResult<void> { return {}; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "The focused program did not take the paste, so the transcript was not inserted.");
    EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "the user's newer copy");
    EXPECT_TRUE(records.contains(log::Level::Info,
                                 "clipboard changed during paste; preserving the newer value"));
}

} // namespace
} // namespace quillsong
