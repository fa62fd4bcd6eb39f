#include "platform/inject.h"

#include "testing/fake_delivery.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quillsong {
namespace {

using ::testing::ElementsAre;
using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeKeySynth;
using testing::FakePasteboard;

const char *kNoField = "No text field was focused, so the transcript was copied to the "
                       "clipboard — paste it with Ctrl+V.";

struct Fixture {
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeKeySynth> synth = std::make_shared<FakeKeySynth>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<ClipboardService> clipboard;
    std::shared_ptr<FakeElement> field = std::make_shared<FakeElement>("field-1");
    std::shared_ptr<FakeElement> other_field = std::make_shared<FakeElement>("field-2");

    explicit Fixture(ClipboardSettings settings = fast()) {
        clipboard = std::make_shared<ClipboardService>(pasteboard, accessibility, synth, settings);
        accessibility->focus = FakeAccessibility::target(field);
    }
    static ClipboardSettings fast() {
        ClipboardSettings settings;
        settings.paste_wait = std::chrono::milliseconds(1);
        settings.copy_poll_interval = std::chrono::milliseconds(1);
        return settings;
    }
    SystemTextInjector injector(InsertMode mode = InsertMode::Type) {
        return SystemTextInjector({accessibility, synth, clipboard}, mode);
    }
};

TEST(SystemTextInjector, TypesInChunksOfTwentyCharactersCountingCharactersNotBytes) {
    Fixture f;
    auto injector = f.injector();
    // 45 characters, many of them several bytes long.
    const std::string text = "äöüß€😀ñçøåé中文字ÆŒ👋ĳ∑π" // 20
                             "abcdefghijklmnopqrst"    // 20
                             "Řřž\n\t";                // 5
    ASSERT_TRUE(injector.begin_utterance());
    ASSERT_TRUE(injector.inject_text(text, Separator::NoSpace));
    EXPECT_THAT(f.synth->typed,
                ElementsAre("äöüß€😀ñçøåé中文字ÆŒ👋ĳ∑π", "abcdefghijklmnopqrst", "Řřž\n\t"));
    EXPECT_EQ(f.synth->log->back(), "synth.finish");
}

TEST(SystemTextInjector, DeliversIntoTheFieldFocusedWhenTheTranscriptIsReady) {
    Fixture f;
    auto injector = f.injector();
    ASSERT_TRUE(injector.begin_utterance());
    f.accessibility->focus = FakeAccessibility::target(f.other_field);
    ASSERT_TRUE(injector.inject_text("hello", Separator::NoSpace));
    EXPECT_THAT(f.synth->typed, ElementsAre("hello"));
    EXPECT_EQ(injector.remembered_focus_target().element()->identity(), "field-2");
}

TEST(SystemTextInjector, AFieldThatTakesNoTypingGetsTheTextOnTheClipboard) {
    struct Case {
        const char *name;
        std::function<FocusTarget(Fixture &)> focus;
    };
    const std::vector<Case> cases = {
        {"password field",
         [](Fixture &f) {
             f.field->role = ElementRole::Password;
             return FakeAccessibility::target(f.field);
         }},
        {"not a text field",
         [](Fixture &f) {
             f.field->role = ElementRole::Other;
             return FakeAccessibility::target(f.field);
         }},
        // A busy application's element that does not say its role in time may be either.
        {"role not read in time",
         [](Fixture &f) {
             f.field->role = std::nullopt;
             return FakeAccessibility::target(f.field);
         }},
        {"nothing focused", [](Fixture &) { return FocusTarget::none(); }},
    };
    for (const auto &c : cases) {
        for (InsertMode mode : {InsertMode::Type, InsertMode::Paste}) {
            SCOPED_TRACE(
                fmt::format("{}, {}", c.name, mode == InsertMode::Type ? "typing" : "pasting"));
            Fixture f;
            f.accessibility->focus = c.focus(f);
            bool shortcut = false;
            f.synth->on_shortcut = [&](Shortcut) { shortcut = true; };
            auto injector = f.injector(mode);
            ASSERT_TRUE(injector.begin_utterance());
            auto result = injector.inject_text("secret words", Separator::NoSpace);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), QuillsongError::Kind::Message);
            EXPECT_EQ(result.error().message(), kNoField);
            EXPECT_TRUE(f.synth->typed.empty());
            EXPECT_FALSE(shortcut) << "nothing pasted";
            EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 100), "secret words");
        }
    }
}

TEST(SystemTextInjector, AnApplicationWithoutReadableElementIsTypedInto) {
    Fixture f;
    f.accessibility->focus = FocusTarget::application_only(4242);
    auto injector = f.injector();
    ASSERT_TRUE(injector.begin_utterance());
    ASSERT_TRUE(injector.inject_text("into xterm", Separator::NoSpace));
    EXPECT_THAT(f.synth->typed, ElementsAre("into xterm"));
}

TEST(SystemTextInjector, AFocusChangeBetweenChunksStopsAndSaysHowMuchWasTyped) {
    Fixture f;
    auto injector = f.injector();
    ASSERT_TRUE(injector.begin_utterance());
    int chunks = 0;
    f.synth->before_type = [&] {
        if (++chunks == 1)
            f.accessibility->focus = FocusTarget::element(f.other_field, 200);
    };
    auto result = injector.inject_text(std::string(45, 'x'), Separator::NoSpace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "focused target changed before the operation completed; text was not inserted; "
              "the first 20 characters had already been typed");
    EXPECT_EQ(f.synth->typed.size(), 1u);
}

// The focus is read once, at the key press; the check at the start of the delivery and those
// before and between chunks ask the watch on that target instead of reading the focus again.
TEST(SystemTextInjector, TheChecksBetweenChunksAskTheWatchInsteadOfReadingTheFocus) {
    Fixture f;
    auto injector = f.injector();
    int checks = 0;
    f.accessibility->watch_check = [&]() -> QResult<void> {
        // At the start of the delivery, before the synthesiser is prepared, after it, before
        // the first chunk: then it moved.
        if (++checks <= 4)
            return {};
        return fail(QuillsongError::inject("the focus moved"));
    };
    ASSERT_TRUE(injector.begin_utterance());
    auto result = injector.inject_text(std::string(45, 'x'), Separator::NoSpace);
    EXPECT_EQ(f.accessibility->focus_reads, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "the focus moved; the first 20 characters had already been typed");
    EXPECT_EQ(f.synth->typed.size(), 1u);
    EXPECT_EQ(checks, 5);
}

// A whole dictation (key press, the text before the insertion point, the delivery, a live
// caption after it) reads the focus and the role once while the watch says the focus stayed;
// when it says the focus moved, the new target is read once and delivered into.
TEST(SystemTextInjector, ADictationReadsItsTargetOnceAndAgainOnlyWhenTheFocusMoved) {
    for (InsertMode mode : {InsertMode::Type, InsertMode::Paste}) {
        for (bool moved : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", mode == InsertMode::Type ? "typing" : "pasting",
                                     moved ? "moved during the recording" : "stayed"));
            Fixture f;
            f.field->before_caret = "one";
            f.other_field->before_caret = "two";
            f.synth->on_shortcut = [&](Shortcut) { f.pasteboard->target_reads_text(); };
            bool has_moved = false;
            f.accessibility->watch_check = [&]() -> QResult<void> {
                // Only the watch made at the key press sees the move.
                if (std::exchange(has_moved, false))
                    return fail(QuillsongError::inject("the focus moved"));
                return {};
            };
            auto injector = f.injector(mode);
            ASSERT_TRUE(injector.begin_utterance());
            if (moved) {
                f.accessibility->focus = FakeAccessibility::target(f.other_field);
                has_moved = true;
            }
            EXPECT_EQ(injector.text_before_insertion(), moved ? "wo" : "ne");
            ASSERT_TRUE(injector.inject_text("hello", Separator::Space));
            ASSERT_TRUE(injector.inject_text("again", Separator::Space));
            EXPECT_EQ(f.accessibility->focus_reads, moved ? 2 : 1);
            EXPECT_EQ(f.accessibility->role_reads, moved ? 2 : 1);
            EXPECT_EQ(injector.remembered_focus_target().element()->identity(),
                      moved ? "field-2" : "field-1");
            if (mode == InsertMode::Type) {
                EXPECT_THAT(f.synth->typed, ElementsAre(" hello", " again"));
            }
        }
    }
}

// What the key press could not tell is read again at the delivery: an element that did not
// say its role in time may turn out a password field, and an application whose element could
// not be read may show it now.
TEST(SystemTextInjector, ATargetThatToldTooLittleAtTheKeyPressIsReadAgain) {
    struct Case {
        const char *name;
        std::function<void(Fixture &)> at_key_press;
        std::function<void(Fixture &)> at_delivery;
        bool typed;
    };
    const std::vector<Case> cases = {
        {"role unreadable, then a password field", [](Fixture &f) { f.field->role = std::nullopt; },
         [](Fixture &f) { f.field->role = ElementRole::Password; }, false},
        {"role unreadable, then a text field", [](Fixture &f) { f.field->role = std::nullopt; },
         [](Fixture &f) { f.field->role = ElementRole::Text; }, true},
        // Its application's tree did not answer this time: it may still be a password field.
        {"role unreadable, then the application alone",
         [](Fixture &f) { f.field->role = std::nullopt; },
         [](Fixture &f) { f.accessibility->focus = FocusTarget::application_only(100); }, false},
        {"application only, then its password field",
         [](Fixture &f) { f.accessibility->focus = FocusTarget::application_only(100); },
         [](Fixture &f) {
             f.field->role = ElementRole::Password;
             f.accessibility->focus = FakeAccessibility::target(f.field);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.accessibility->watch_check = []() -> QResult<void> { return {}; };
        auto injector = f.injector();
        c.at_key_press(f);
        ASSERT_TRUE(injector.begin_utterance());
        c.at_delivery(f);
        EXPECT_EQ(bool(injector.inject_text("secret", Separator::NoSpace)), c.typed);
        EXPECT_EQ(f.synth->typed.size(), c.typed ? 1u : 0u);
        EXPECT_EQ(f.accessibility->focus_reads, 2);
    }
}

// An application whose element the key press could not read (the talk key's grab held its
// focus) names that element by its focus events once it has the focus back: the delivery reads
// the element's role and text, not the whole focus again. When the events name none, the role
// cannot be read or the application's window left the front, the focus is read as before; a
// password field named by the events gets nothing, nor does one whose role cannot be read when
// the application's tree does not answer the read either.
TEST(SystemTextInjector, AnElementNamedByTheFocusEventsSparesReadingTheFocusAgain) {
    struct Case {
        const char *name;
        std::optional<std::optional<ElementRole>> gained; // outer nothing: no element gained
        bool window_left;
        bool tree_silent; // the focus read afresh finds the application alone
        int focus_reads;
        const char *target;
        const char *before;
        bool typed;
    };
    const std::vector<Case> cases = {
        {"a text field gained the focus", ElementRole::Text, false, false, 1, "field-2", "ab",
         true},
        {"a password field gained it", ElementRole::Password, false, false, 1, "field-2", "",
         false},
        {"its role cannot be read", std::optional<ElementRole>(), false, false, 2, "field-1", "xy",
         true},
        {"its role cannot be read, nor the application's tree", std::optional<ElementRole>(), false,
         true, 3, "field-2", "", false},
        {"no element gained it", std::nullopt, false, false, 2, "field-1", "xy", true},
        {"the window left the front", ElementRole::Text, true, false, 2, "field-1", "xy", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.field->before_caret = "xy";
        f.other_field->before_caret = "ab";
        bool window_left = false;
        f.accessibility->watch_check = [&]() -> QResult<void> {
            if (std::exchange(window_left, false))
                return fail(QuillsongError::inject("the focus moved"));
            return {};
        };
        f.accessibility->focus = FocusTarget::application_only(100);
        auto injector = f.injector();
        ASSERT_TRUE(injector.begin_utterance());
        // Read afresh, the focus is the field of the same application.
        if (!c.tree_silent)
            f.accessibility->focus = FakeAccessibility::target(f.field);
        if (c.gained) {
            f.other_field->role = *c.gained;
            f.accessibility->gained = FakeAccessibility::target(f.other_field);
        }
        window_left = c.window_left;

        EXPECT_EQ(injector.text_before_insertion(), c.before);
        EXPECT_EQ(bool(injector.inject_text("hello", Separator::NoSpace)), c.typed);
        EXPECT_EQ(f.synth->typed.size(), c.typed ? 1u : 0u);
        EXPECT_EQ(f.accessibility->focus_reads, c.focus_reads);
        const FocusTarget target = injector.remembered_focus_target();
        ASSERT_EQ(target.kind(), FocusTarget::Kind::Element);
        EXPECT_EQ(target.element()->identity(), c.target);
    }
}

TEST(SystemTextInjector, AFocusChangeBeforeTypingKeepsTheUnchangedMessage) {
    Fixture f;
    auto injector = f.injector();
    ASSERT_TRUE(injector.begin_utterance());
    f.accessibility->focus_script = {FakeAccessibility::target(f.field),
                                     FakeAccessibility::target(f.other_field)};
    auto result = injector.inject_text("hello", Separator::NoSpace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "focused target changed before the operation completed; text was not inserted");
    EXPECT_TRUE(f.synth->typed.empty());
}

TEST(SystemTextInjector, TypingFailureAndSynthesiserFailureAreReported) {
    Fixture f;
    auto injector = f.injector();
    f.synth->fail_prepare = QuillsongError::inject("no display");
    auto result = injector.inject_text("hello", Separator::NoSpace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "init input synth: no display");
    f.synth->fail_type = QuillsongError::inject("lost the connection");
    result = injector.inject_text("hello", Separator::NoSpace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "type text: lost the connection");
}

TEST(SystemTextInjector, EnterBackspaceAndEmptyText) {
    Fixture f;
    auto injector = f.injector();
    ASSERT_TRUE(injector.inject_text("", Separator::NoSpace));
    EXPECT_TRUE(f.synth->log->empty()) << "an empty text touches nothing";

    // Return needs no focus check: the focus may have moved since the recording started.
    f.accessibility->focus = FocusTarget::none();
    ASSERT_TRUE(injector.send_enter());
    ASSERT_TRUE(injector.backspace(0));
    auto erased = injector.backspace(3);
    ASSERT_FALSE(erased);
    EXPECT_EQ(erased.error().message(), "could not identify the focused target when recording "
                                        "started; text was not inserted");

    f.accessibility->focus = FakeAccessibility::target(f.field);
    ASSERT_TRUE(injector.begin_utterance());
    ASSERT_TRUE(injector.backspace(3));
    EXPECT_THAT(*f.synth->log, ElementsAre("synth.tap return 1", "synth.tap backspace 3"));
}

// Terminals take Ctrl+Shift+V; those whose keys paste only the primary selection are typed into.
TEST(SystemTextInjector, PasteModeUsesTheTerminalShortcutInTerminals) {
    struct Case {
        TerminalKind terminal;
        std::string last_call;
        std::optional<std::string> pasted; // what the target read from the clipboard
    };
    const std::vector<Case> cases = {
        {TerminalKind::NotTerminal, "synth.shortcut paste", "dictated"},
        {TerminalKind::ShiftKeys, "synth.shortcut terminal-paste", "dictated"},
        {TerminalKind::NoPasteKey, "synth.finish", std::nullopt},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.accessibility->terminal = c.terminal;
        auto injector = f.injector(InsertMode::Paste);
        f.pasteboard->external_write_text("before");
        std::optional<std::string> pasted;
        f.synth->on_shortcut = [&](Shortcut) {
            pasted = f.pasteboard->read_string(plain_text_type, 1000);
        };
        ASSERT_TRUE(injector.begin_utterance());
        ASSERT_TRUE(injector.inject_text("dictated", Separator::NoSpace));
        EXPECT_EQ(f.synth->log->back(), c.last_call) << c.last_call;
        EXPECT_EQ(pasted, c.pasted) << c.last_call;
        EXPECT_EQ(f.synth->typed,
                  c.pasted ? std::vector<std::string>{} : std::vector<std::string>{"dictated"})
            << c.last_call;
        EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "before") << c.last_call;
    }
}

// A target that takes the paste key for something else never reads the clipboard: the paste is
// reported, and the transcript stays on the clipboard for the user.
TEST(SystemTextInjector, APasteNobodyReadIsReportedAndLeavesTheTextOnTheClipboard) {
    ClipboardSettings settings = Fixture::fast();
    settings.paste_read_cap = std::chrono::milliseconds(50);
    Fixture f(settings);
    auto injector = f.injector(InsertMode::Paste);
    f.pasteboard->external_write_text("before");
    f.pasteboard->served = 0; // this clipboard counts the reads of its data
    ASSERT_TRUE(injector.begin_utterance());
    auto pasted = injector.inject_text("dictated", Separator::NoSpace);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message(),
              "The focused program did not take the paste, so the transcript was copied to the "
              "clipboard — paste it with that program's own paste command.");
    EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "dictated");

    // A target that reads it is a paste like any other.
    f.pasteboard->external_write_text("before");
    f.synth->on_shortcut = [&](Shortcut) { f.pasteboard->target_reads_text(); };
    ASSERT_TRUE(injector.inject_text("dictated", Separator::NoSpace));
    EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "before");
}

// Keys sent while another program holds the keyboard would go to it: the delivery waits for it
// to let go, and gives the text to the clipboard when it does not in time.
TEST(SystemTextInjector, NothingIsSentWhileAnotherProgramHoldsTheKeyboard) {
    for (const auto mode : {InsertMode::Type, InsertMode::Paste}) {
        Fixture f;
        SystemTextInjector injector({f.accessibility, f.synth, f.clipboard}, mode,
                                    std::chrono::milliseconds(300));
        f.synth->grabbed_polls = 2; // a menu closing
        f.synth->on_shortcut = [&](Shortcut) { f.pasteboard->target_reads_text(); };
        ASSERT_TRUE(injector.begin_utterance());
        ASSERT_TRUE(injector.inject_text("first", Separator::NoSpace));
        EXPECT_EQ(f.synth->grabbed_polls, 0);

        f.synth->log->clear();
        f.synth->grabbed_polls = 1000; // never lets go
        auto held = injector.inject_text("second", Separator::NoSpace);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().message(),
                  "Another program is holding the keyboard, so the transcript was copied to the "
                  "clipboard — paste it with Ctrl+V once that program lets go.");
        EXPECT_TRUE(f.synth->log->empty()) << "no key was sent";
        EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "second");
    }
}

// What comes before the insertion point: the field's own text before its caret when it shows
// it, else the end of the last delivery while the focus is still where that went.
TEST(SystemTextInjector, TellsTheTextBeforeTheInsertionPoint) {
    Fixture f;
    auto injector = f.injector();
    EXPECT_EQ(injector.text_before_insertion(), "");

    f.field->before_caret = "one two";
    EXPECT_EQ(injector.text_before_insertion(), "wo");
    f.field->before_caret = "«é";
    EXPECT_EQ(injector.text_before_insertion(), "«é") << "characters, not bytes";
    f.field->before_caret = "";
    EXPECT_EQ(injector.text_before_insertion(), "") << "the caret at the start of the field";

    // A field that shows no caret (a terminal, a program without accessibility).
    f.field->before_caret.reset();
    ASSERT_TRUE(injector.inject_text("speech é", Separator::NoSpace));
    EXPECT_EQ(injector.text_before_insertion(), " é");
    f.accessibility->focus = FakeAccessibility::target(f.other_field);
    EXPECT_EQ(injector.text_before_insertion(), "") << "another field";
    f.accessibility->focus = FocusTarget::application_only(100);
    EXPECT_EQ(injector.text_before_insertion(), "") << "its element not read this time";
    f.accessibility->focus = FakeAccessibility::target(f.field);
    EXPECT_EQ(injector.text_before_insertion(), " é");
    f.synth->fail_type = QuillsongError::inject("the display went away");
    ASSERT_FALSE(injector.inject_text("more", Separator::NoSpace));
    EXPECT_EQ(injector.text_before_insertion(), "") << "a failed delivery";

    f.accessibility->focus = FocusTarget::application_only(200);
    ASSERT_TRUE(injector.inject_text("in a terminal", Separator::NoSpace));
    EXPECT_EQ(injector.text_before_insertion(), "al");
}

// The space that parts a dictation from the text before it belongs in the field; text left on
// the clipboard for the user to paste elsewhere comes without it.
TEST(SystemTextInjector, TheSeparatorGoesIntoTheFieldButNeverOntoTheClipboard) {
    {
        Fixture f;
        auto injector = f.injector();
        ASSERT_TRUE(injector.begin_utterance());
        ASSERT_TRUE(injector.inject_text("next", Separator::Space));
        EXPECT_THAT(f.synth->typed, ElementsAre(" next"));
    }
    {
        Fixture f;
        auto injector = f.injector(InsertMode::Paste);
        std::optional<std::string> pasted;
        f.synth->on_shortcut = [&](Shortcut) {
            pasted = f.pasteboard->read_string(plain_text_type, 1000);
        };
        ASSERT_TRUE(injector.begin_utterance());
        ASSERT_TRUE(injector.inject_text("next", Separator::Space));
        EXPECT_EQ(pasted, " next");
    }
    struct Fallback {
        std::string name;
        std::function<void(Fixture &)> arrange;
    };
    const std::vector<Fallback> fallbacks = {
        {"no text field", [](Fixture &f) { f.accessibility->focus = FocusTarget::none(); }},
        {"keyboard held", [](Fixture &f) { f.synth->grabbed_polls = 1000; }},
    };
    for (const auto &c : fallbacks) {
        Fixture f;
        SystemTextInjector injector({f.accessibility, f.synth, f.clipboard}, InsertMode::Type,
                                    std::chrono::milliseconds(100));
        ASSERT_TRUE(injector.begin_utterance());
        c.arrange(f);
        ASSERT_FALSE(injector.inject_text("next", Separator::Space)) << c.name;
        EXPECT_EQ(f.pasteboard->read_string(plain_text_type, 1000), "next") << c.name;
        EXPECT_TRUE(f.synth->typed.empty()) << c.name;
    }
}

// Enter and erasing change the line after the last delivery: in a field that shows no caret,
// its end no longer tells what comes before the insertion point.
TEST(SystemTextInjector, EnterAndBackspaceForgetTheEndOfTheLastDelivery) {
    struct Case {
        std::string name;
        std::function<QResult<void>(SystemTextInjector &)> key;
    };
    const std::vector<Case> cases = {
        {"enter", [](SystemTextInjector &injector) { return injector.send_enter(); }},
        {"backspace", [](SystemTextInjector &injector) { return injector.backspace(2); }},
    };
    for (const auto &c : cases) {
        Fixture f;
        auto injector = f.injector();
        f.accessibility->focus = FocusTarget::application_only(200);
        ASSERT_TRUE(injector.begin_utterance());
        ASSERT_TRUE(injector.inject_text("in a terminal", Separator::NoSpace));
        ASSERT_EQ(injector.text_before_insertion(), "al") << c.name;
        ASSERT_TRUE(c.key(injector)) << c.name;
        EXPECT_EQ(injector.text_before_insertion(), "") << c.name;
    }
}

TEST(SplitIntoChunks, NeverCutsACharacter) {
    EXPECT_THAT(split_into_chunks("a€😀b", 2), ElementsAre("a€", "😀b"));
    EXPECT_TRUE(split_into_chunks("", 20).empty());
}

TEST(ReadFocusedTextValue, ReadsOnlyAnUnchangedTextField) {
    Fixture f;
    f.field->value = "the value";
    const auto target = FakeAccessibility::target(f.field);
    EXPECT_EQ(read_focused_text_value(*f.accessibility, target), "the value");

    f.field->value = std::string(max_field_value_bytes + 1, 'x');
    EXPECT_EQ(read_focused_text_value(*f.accessibility, target), std::nullopt);

    f.field->value = "the value";
    f.accessibility->focus_script = {target, FakeAccessibility::target(f.other_field)};
    EXPECT_EQ(read_focused_text_value(*f.accessibility, target), std::nullopt)
        << "the focus moved during the read";

    f.field->role = ElementRole::Password;
    EXPECT_EQ(read_focused_text_value(*f.accessibility, target), std::nullopt);
}

} // namespace
} // namespace quillsong
